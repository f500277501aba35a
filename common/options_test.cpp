#include "options.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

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

TEST(Options, VersionLineIsTheNameAndTheProjectVersion) {
  // The version as the top CMakeLists.txt writes it: "project(NAME VERSION X.Y.Z ...".
  const std::string line = PROJECT_LINE;
  const size_t at = line.find(" VERSION ");
  ASSERT_NE(at, std::string::npos) << line;
  const size_t from = at + 9;
  const std::string version = line.substr(from, line.find(' ', from) - from);
  EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
  std::ostringstream out;
  printVersion(out, "mailkick");
  EXPECT_EQ(out.str(), "mailkick " + version + "\n");
  EXPECT_EQ(projectVersion(), version);
}

TEST(Options, AnswersHelpAndVersionAndNothingElse) {
  const char* help[] = {"/usr/bin/prog", "--help"};
  const char* version[] = {"C:\\bin\\prog.exe", "--version"};
  const char* other[] = {"prog", "--helpme"};
  std::ostringstream out;
  EXPECT_TRUE(answerInfoOption(2, help, out, "prog", "usage: prog\n"));
  EXPECT_EQ(out.str(), "usage: prog\n");
  out.str("");
  EXPECT_TRUE(answerInfoOption(2, version, out, "prog", "usage: prog\n"));
  EXPECT_EQ(out.str(), std::string("prog ") + TOLVANE_VERSION + "\n");
  out.str("");
  EXPECT_FALSE(answerInfoOption(2, other, out, "prog", "usage: prog\n"));
  EXPECT_EQ(out.str(), "");
}

TEST(Options, OptionNames) {
  EXPECT_TRUE(isOption("--check", "--check", "-n"));
  EXPECT_TRUE(isOption("-n", "--check", "-n"));
  EXPECT_FALSE(isOption("--chec", "--check", "-n"));
  EXPECT_FALSE(isOption("-n", "--check", nullptr));
}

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
    EXPECT_EQ(value, c.ok ? c.value : -1) << '"' << c.text << '"';
  }
}

}  // namespace
