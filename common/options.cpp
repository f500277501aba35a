/*
 * Recognises the options of a command line without printing errors or changing argv. matchOption
 * does the comparing both for ArgReader::next, which adds the position in argv and fetches values
 * given apart, and for findOption, which needs only the table row. The names and values handed out
 * are pointers into argv or the option table, so both must outlive them. Help and version requests
 * are recognised apart from the table, by infoOptionOf.
 */
#include "common/options.h"

#include <cstring>
#include <initializer_list>

#include "common/print.h"

const char* projectVersion() { return TOLVANE_VERSION; }

namespace {

InfoOption infoOptionOf(const char* arg, HelpStyle style) {
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
      (style == HelpStyle::DashAndSlash && std::strcmp(arg, "/?") == 0))
    return InfoOption::Help;
  if (std::strcmp(arg, "--version") == 0)
    return InfoOption::Version;
  return InfoOption::None;
}

}  // namespace

InfoOption infoOption(int argc, const char* const argv[], HelpStyle style) {
  if (argc != 2)
    return InfoOption::None;
  return infoOptionOf(argv[1], style);
}

bool isInfoOption(const char* arg, HelpStyle style) {
  return infoOptionOf(arg, style) != InfoOption::None;
}

void printVersion(std::ostream& out, const char* program) {
  print(out, "%s %s\n", program, projectVersion());
}

bool answerInfoOption(int argc, const char* const argv[], std::ostream& out,
                      const char* program, const std::string& usage, HelpStyle style) {
  switch (infoOption(argc, argv, style)) {
    case InfoOption::Help:
      print(out, "%s", usage.c_str());
      return true;
    case InfoOption::Version:
      printVersion(out, program);
      return true;
    case InfoOption::None:
      break;
  }
  return false;
}

namespace {

// The option of the table that `arg` names, and where its joined value
// begins (null when it has none); *name is the option's name as given.
const OptionSpec* matchOption(const char* arg, const OptionSpec* options, size_t count,
                              const char** name, const char** joined) {
  *joined = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const OptionSpec& o = options[i];
    for (const char* candidate : {o.longName, o.shortName}) {
      if (candidate == nullptr)
        continue;
      const size_t length = std::strlen(candidate);
      // A matching prefix makes only a candidate; what follows it decides. If -t takes a value,
      // -t5 gives "5" while -tx moves on to the next name. --timeout= gives an empty value, which
      // is not null and so still counts as joined.
      if (std::strncmp(arg, candidate, length) != 0)
        continue;
      const char* rest = arg + length;
      const bool isLong = candidate == o.longName;
      if (*rest == '\0' ||
          (o.takesValue && isLong && *rest == '=') ||
          (o.takesValue && !isLong && *rest >= '0' && *rest <= '9')) {
        *name = candidate;
        if (*rest != '\0')
          *joined = isLong ? rest + 1 : rest;
        return &o;
      }
    }
  }
  return nullptr;
}

}  // namespace

ArgReader::ArgReader(int argc, const char* const argv[], const OptionSpec* options, size_t count)
    : argc_(argc), argv_(argv), options_(options), count_(count) {}

Arg ArgReader::next() {
  Arg arg;
  arg.index = at_;
  if (at_ >= argc_)
    return arg;
  const char* text = argv_[at_++];
  arg.option = matchOption(text, options_, count_, &arg.name, &arg.value);
  if (arg.option == nullptr) {
    // A lone "-" is Unknown by this test, and an empty argument is an Operand.
    arg.kind = text[0] == '-' ? ArgKind::Unknown : ArgKind::Operand;
    arg.name = text;
    return arg;
  }
  arg.kind = ArgKind::Option;
  // Has to be set before a separate value is fetched, since afterwards value is non-null in both
  // cases.
  arg.joined = arg.value != nullptr;
  if (arg.option->takesValue && !arg.joined) {
    // The value is consumed here, so the following call starts after it. With nothing left, option
    // and name stay set for the program's message.
    if (at_ < argc_)
      arg.value = argv_[at_++];
    else
      arg.kind = ArgKind::MissingValue;
  }
  return arg;
}

const OptionSpec* findOption(const char* arg, const OptionSpec* options, size_t count) {
  const char* name = nullptr;
  const char* joined = nullptr;
  return matchOption(arg, options, count, &name, &joined);
}

bool parseWholeNumber(const char* text, long low, long high, long* value) {
  if (*text == '\0')
    return false;
  long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    // Stops before it could overflow: anything past `high` is refused anyway.
    if (n > (high - (*p - '0')) / 10)
      return false;
    n = n * 10 + (*p - '0');
  }
  // The lower bound can be tested only on the finished number: with low 10, "12" passes through 1
  // on the way.
  if (n < low)
    return false;
  *value = n;
  return true;
}
