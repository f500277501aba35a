#include "options.h"

#include <cstring>

#include "print.h"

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

bool isOption(const char* arg, const char* longName, const char* shortName) {
  return (longName != nullptr && std::strcmp(arg, longName) == 0) ||
         (shortName != nullptr && std::strcmp(arg, shortName) == 0);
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
  if (n < low)
    return false;
  *value = n;
  return true;
}
