/*
 * Checks the command-line helpers: spotting and answering help and version requests, walking
 * arguments against an option table, looking up one option, and reading a whole number within
 * bounds. The ArgReader tests share kTable, and readAll turns a full walk of the reader into one
 * string, so a single comparison covers kinds, names, values and positions. Output goes to string
 * streams, which lets the answers be compared as exact text.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Options, HelpAndVersionOnlyAsTheOnlyArgument) {
  const char* help[] = {"prog", "--help"};
  const char* version[] = {"prog", "--version"};
  const char* both[] = {"prog", "--help", "--version"};
  const char* file[] = {"prog", "./--help"};
  const char* none[] = {"prog"};
  const char* shortHelp[] = {"prog", "-h"};
  const char* slash[] = {"prog", "/?"};
  const char* other[] = {"prog", "-H"};
  // The count includes the program name, so 2 means exactly one argument. With 3, as in the case
  // of both options together, the request no longer stands alone and reads as None.
  EXPECT_EQ(infoOption(2, help), InfoOption::Help);
  EXPECT_EQ(infoOption(2, version), InfoOption::Version);
  EXPECT_EQ(infoOption(3, both), InfoOption::None);
  EXPECT_EQ(infoOption(2, file), InfoOption::None);
  EXPECT_EQ(infoOption(1, none), InfoOption::None);
  EXPECT_EQ(infoOption(2, shortHelp), InfoOption::Help);
  EXPECT_EQ(infoOption(2, other), InfoOption::None);
  // "/?" only where the system's commands take it: elsewhere it is a name.
  EXPECT_EQ(infoOption(2, slash), InfoOption::None);
  EXPECT_EQ(infoOption(2, slash, HelpStyle::DashAndSlash), InfoOption::Help);
  EXPECT_EQ(infoOption(2, shortHelp, HelpStyle::DashAndSlash), InfoOption::Help);
  EXPECT_TRUE(isInfoOption("--version"));
  EXPECT_TRUE(isInfoOption("-h"));
  EXPECT_FALSE(isInfoOption("/?"));
  EXPECT_TRUE(isInfoOption("/?", HelpStyle::DashAndSlash));
  EXPECT_FALSE(isInfoOption("--helpme", HelpStyle::DashAndSlash));
}

TEST(Options, VersionLineIsTheNameAndAThreePartVersion) {
  // The version comes from the build; a build that lost it would print
  // "mailkick \n" or a bare number.
  std::ostringstream out;
  printVersion(out, "mailkick");
  // regex_match has to cover the whole output, so text before the name, or a missing or second
  // newline, fails as well.
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("mailkick [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << out.str();
  EXPECT_EQ(out.str(), std::string("mailkick ") + projectVersion() + "\n");
}

// The name printed is the one passed in, not argv[0]: the version case runs as "C:\bin\prog.exe"
// and still answers "prog". An argument that is neither request returns false and writes nothing,
// which leaves it for the caller to handle.
TEST(Options, AnswersHelpAndVersionAndNothingElse) {
  const char* help[] = {"/usr/bin/prog", "--help"};
  const char* version[] = {"C:\\bin\\prog.exe", "--version"};
  const char* other[] = {"prog", "--helpme"};
  std::ostringstream out;
  EXPECT_TRUE(answerInfoOption(2, help, out, "prog", "usage: prog\n"));
  EXPECT_EQ(out.str(), "usage: prog\n");
  // Empties the stream, so that the next comparison sees only its own output.
  out.str("");
  EXPECT_TRUE(answerInfoOption(2, version, out, "prog", "usage: prog\n"));
  EXPECT_EQ(out.str(), std::string("prog ") + TOLVANE_VERSION + "\n");
  out.str("");
  EXPECT_FALSE(answerInfoOption(2, other, out, "prog", "usage: prog\n"));
  EXPECT_EQ(out.str(), "");
}

// The values 0 to 3 also index the ids array in readAll, so a new option needs its word there at
// the same position.
enum TestOption { CheckOption, CountOption, TimeoutOption, DirOption };
// Each row holds the id, the long name, the short name or null, and whether the option takes a
// value.
constexpr OptionSpec kTable[] = {
    {CheckOption, "--check", "-n", false},
    {CountOption, "--count", nullptr, true},
    {TimeoutOption, "--timeout", "-t", true},
    {DirOption, "--dir", nullptr, true},
};

// Each argument the reader hands over, in one line: "check -n", "timeout
// --timeout=5", "unknown -x", "operand f", "missing --dir".
std::string readAll(std::vector<const char*> args) {
  // Position 0 is the program name, so a row's first argument gets index 1. The vector is a copy,
  // and the caller's row stays as it was.
  args.insert(args.begin(), "prog");
  ArgReader reader(static_cast<int>(args.size()), args.data(), kTable);
  const char* const ids[] = {"check", "count", "timeout", "dir"};
  std::string seen;
  for (Arg arg = reader.next(); arg.kind != ArgKind::End; arg = reader.next()) {
    if (!seen.empty())
      seen += ", ";
    switch (arg.kind) {
      case ArgKind::Option:
        seen += std::string(ids[arg.option->id]) + " " + arg.name;
        // A null value means that the option came without one, while "--timeout=" has a value that
        // is empty and still prints its "=". The sign stands for any joined value, so "-t7" shows
        // as "-t=7".
        if (arg.value != nullptr)
          seen += std::string(arg.joined ? "=" : " ") + arg.value;
        break;
      case ArgKind::MissingValue:
        seen += std::string("missing ") + arg.name;
        break;
      case ArgKind::Unknown:
        seen += std::string("unknown ") + arg.name;
        break;
      case ArgKind::Operand:
        seen += std::string("operand ") + arg.name;
        break;
      // Not reached, as the loop stops at End; it is listed so that the switch names this kind
      // too.
      case ArgKind::End:
        break;
    }
    // The index is that of the option itself, not of its value: "--timeout 5 -t 6" gives 1 and 3,
    // with the values at 2 and 4 passed over.
    seen += "@" + std::to_string(arg.index);
  }
  return seen;
}

TEST(ArgReader, TellsOptionsValuesAndOperands) {
  struct Case {
    std::vector<const char*> args;
    const char* seen;
  } cases[] = {
      {{}, ""},
      {{"-n", "--check", "f"}, "check -n@1, check --check@2, operand f@3"},
      {{"--timeout", "5", "-t", "6"}, "timeout --timeout 5@1, timeout -t 6@3"},
      {{"--timeout=5", "-t7", "--timeout="}, "timeout --timeout=5@1, timeout -t=7@2, timeout --timeout=@3"},
      // A value apart is the next argument, whatever it looks like.
      {{"-t", "--check", "--dir", "-x"}, "timeout -t --check@1, dir --dir -x@3"},
      {{"f", "--timeout"}, "operand f@1, missing --timeout@2"},
      {{"--dir"}, "missing --dir@1"},
      // A short option's joined value is a number; anything else is no option.
      {{"-tx", "-t-5", "-t5m"}, "unknown -tx@1, unknown -t-5@2, timeout -t=5m@3"},
      // A flag takes no value, joined or not.
      {{"--check=x", "-n5", "-nn"}, "unknown --check=x@1, unknown -n5@2, unknown -nn@3"},
      // Long names whole: no abbreviation, and nothing more after the name.
      {{"--chec", "--timeouts", "--count5", "--count=1"},
       "unknown --chec@1, unknown --timeouts@2, unknown --count5@3, count --count=1@4"},
      {{"-", "--", "/?", "./--check", ""},
       "unknown -@1, unknown --@2, operand /?@3, operand ./--check@4, operand @5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readAll(c.args), c.seen) << (c.args.empty() ? "" : c.args[0]);
}

TEST(ArgReader, EndsAtTheEndAndStaysThere) {
  const char* args[] = {"prog", "--dir", "d"};
  ArgReader reader(3, args, kTable);
  EXPECT_EQ(reader.next().kind, ArgKind::Option);
  // One call took both "--dir" and "d", so the reader is already at the end. Asking twice shows
  // that End repeats, with the index staying at the argument count, 3.
  for (int i = 0; i < 2; ++i) {
    const Arg end = reader.next();
    EXPECT_EQ(end.kind, ArgKind::End);
    EXPECT_EQ(end.index, 3);
  }
}

// The argument is judged alone, with no look at what follows: "--count" is found although its
// value is absent. A joined part must suit the option, so "-t9" is found, but "-tz" and
// "--check=1" are not.
TEST(ArgReader, FindsTheOptionAnArgumentNames) {
  struct Case {
    const char* arg;
    int id;  // -1: none
  } cases[] = {
      {"--check", CheckOption}, {"-n", CheckOption},        {"--chec", -1},     {"--check=1", -1},
      {"-t", TimeoutOption},    {"-t9", TimeoutOption},     {"-tz", -1},        {"--timeout=", TimeoutOption},
      {"--count", CountOption}, {"--count=2", CountOption}, {"--dirs", -1},     {"dir", -1},
  };
  for (const Case& c : cases) {
    const OptionSpec* found = findOption(c.arg, kTable);
    EXPECT_EQ(found == nullptr ? -1 : found->id, c.id) << c.arg;
  }
  // A row with a null short name must be passed over without a match, even though kTable gives
  // "-n" to the same long name.
  const OptionSpec longOnly[] = {{0, "--check", nullptr, false}};
  EXPECT_EQ(findOption("-n", longOnly), nullptr);
}

// Both bounds belong to the range: 1 and 86400 pass, 0 and 86401 do not. The whole text must be
// digits, so signs, blanks and suffixes fail, while leading zeros are allowed.
TEST(Options, WholeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    long value;
  } cases[] = {
      {"1", true, 1},       {"86400", true, 86400}, {"007", true, 7},
      {"0", false, 0},      {"86401", false, 0},    {"", false, 0},
      {"-5", false, 0},     {"+5", false, 0},       {" 5", false, 0},
      {"5 ", false, 0},     {"5s", false, 0},       {"1e3", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    long value = -1;
    EXPECT_EQ(parseWholeNumber(c.text, 1, 86400, &value), c.ok) << '"' << c.text << '"';
    // A failed parse must leave the caller's variable alone, so the -1 set before the call is
    // still there; the value column of the failing rows is not used.
    EXPECT_EQ(value, c.ok ? c.value : -1) << '"' << c.text << '"';
  }
}

}  // namespace
