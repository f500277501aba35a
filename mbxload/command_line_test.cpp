#include "mbxload/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parse {
  ParsedCommandLine parsed;
  CommandLine line;
  std::string out;

  explicit Parse(std::vector<const char*> args, HelpStyle style = HelpStyle::Dash) {
    args.insert(args.begin(), "mbx");
    std::ostringstream stream;
    parsed = parseCommandLine(static_cast<int>(args.size()), args.data(), stream, style, &line);
    out = stream.str();
  }

  std::string firstLine() const { return out.substr(0, out.find('\n') + 1); }
};

const char kUsage[] =
    "mbx filename\nWhere filename is the name of the file with user\n"
    "definitions in the form:\nmailbox username password alias [alias] [alias]\n";
const char kLineForm[] = "Each line of FILE: mailbox username password alias [alias] [alias]\n";

// What is refused, and the message that names the fault; the usage and the
// help follow it. The status is 2 under -n or --check, wherever it stands,
// and 0 otherwise.
TEST(CommandLine, RefusalsNameTheirFault) {
  const struct Case {
    std::vector<const char*> args;
    std::string message;
    int status;
  } cases[] = {
      // Given twice, under either name, before or after the file.
      {{"--check", "--check", "f.txt"}, "Option --check given twice\n", 2},
      {{"-n", "--check"}, "Option --check given twice\n", 2},
      {{"--max-removed", "5", "--max-removed", "9", "f"}, "Option --max-removed given twice\n", 0},
      {{"--max-removed", "5", "--max-removed", "f"}, "Option --max-removed given twice\n", 0},
      {{"--max-removed=5", "-n", "--max-removed=5", "f"}, "Option --max-removed given twice\n", 2},
      {{"--diff", "--diff", "f"}, "Option --diff given twice\n", 0},
      {{"--backup", "a", "--backup=b", "f"}, "Option --backup given twice\n", 0},
      {{"-n", "f", "-n"}, "Option -n given twice\n", 2},
      {{"--max-removed", "1", "f", "--max-removed", "2"}, "Option --max-removed given twice\n", 0},
      // The options that stand alone, in company with another option.
      {{"--version", "--check"}, "Option --version takes no other argument\n", 2},
      {{"--check", "--help", "f"}, "Option --help takes no other argument\n", 2},
      {{"--diff", "-h"}, "Option -h takes no other argument\n", 0},
      {{"-n", "f", "--export"}, "Option --export takes no other argument\n", 2},
      // Values.
      {{"--max-removed"}, "Option --max-removed needs a value\n", 0},
      {{"--backup"}, "Option --backup needs a value\n", 0},
      {{"--backup=", "f"}, "Bad value \"\" for option --backup: give the name of a folder\n", 0},
      {{"--max-removed", "x", "--check", "f"},
       "Bad value \"x\" for option --max-removed: give a whole number from 0\n", 2},
      // A value that is -n counts for the status.
      {{"--max-removed", "-n", "f"},
       "Bad value \"-n\" for option --max-removed: give a whole number from 0\n", 2},
      // The file: missing, more than one, options after it.
      {{"--diff"}, "Option --diff needs the name of a definitions file\n", 0},
      {{"-n", "--max-removed", "3"}, "Option -n needs the name of a definitions file\n", 2},
      {{"-n", "a", "b"}, "Unexpected argument \"b\": -n checks one file\n", 2},
      {{"-n", "a", "b", "--max-removed", "1"},
       "Option --max-removed must come before the file name\n", 2},
      {{"a", "--check", "--max-removed", "1"},
       "Option --max-removed must come before the file name\n", 2},
      {{"a", "--check"}, "Option --check must come before the file name\n", 2},
      {{"a", "--max-removed"}, "Option --max-removed must come before the file name\n", 0},
      {{"f", "--diff"}, "Option --diff must come before the file name\n", 0},
      {{"f", "--backup", "d"}, "Option --backup must come before the file name\n", 0},
      // A backup is made by a load only.
      {{"--check", "--backup", "d", "f"}, "Option --backup is for a load: --check writes nothing\n",
       2},
      {{"--backup=d", "--diff", "-n", "f"}, "Option --backup is for a load: -n writes nothing\n", 2},
  };
  for (const Case& c : cases) {
    const Parse p(c.args);
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_FALSE(p.parsed.run) << shown;
    EXPECT_EQ(p.parsed.exitStatus, c.status) << shown;
    EXPECT_EQ(p.firstLine(), c.message) << shown;
    EXPECT_EQ(p.out.substr(c.message.size(), sizeof kUsage - 1), kUsage) << shown;
  }
}

// Without an option of their own, the arguments are file names: one is the
// file, any other count shows the usage alone. --help and the rest stand
// alone only as the only argument.
TEST(CommandLine, FileNamesAloneGiveTheUsage) {
  const std::vector<const char*> cases[] = {
      {}, {"a", "b"}, {"--help", "x"}, {"x", "--version"}, {"--export", "users.txt"},
      {"-x", "--export"},
  };
  for (const std::vector<const char*>& args : cases) {
    const Parse p(args);
    EXPECT_FALSE(p.parsed.run);
    EXPECT_EQ(p.parsed.exitStatus, 0);
    EXPECT_EQ(p.out, kUsage) << testing::PrintToString(args);
  }
}

TEST(CommandLine, WhatARunIsGiven) {
  {
    const Parse p({"-n", "--diff", "--max-removed", "3", "f"});
    EXPECT_TRUE(p.parsed.run);
    EXPECT_EQ(p.out, "");
    EXPECT_STREQ(p.line.path, "f");
    EXPECT_TRUE(p.line.check && p.line.diff && p.line.guarded);
    EXPECT_EQ(p.line.maxRemoved, 3);
    EXPECT_EQ(p.line.backupDir, "");
  }
  {
    const Parse p({"--backup", "-n", "--max-removed=99999999999999999999", "f"});
    EXPECT_TRUE(p.parsed.run) << "the value of --backup is whatever follows";
    EXPECT_EQ(p.line.backupDir, "-n");
    EXPECT_FALSE(p.line.check || p.line.diff);
    EXPECT_EQ(p.line.maxRemoved, 2147483647);
  }
  {
    const Parse p({"--backup=C:\\backups", "./--check"});
    EXPECT_TRUE(p.parsed.run);
    EXPECT_EQ(p.line.backupDir, "C:\\backups");
    EXPECT_STREQ(p.line.path, "./--check") << "a file named like an option";
    EXPECT_FALSE(p.line.guarded);
  }
  for (const char* file : {"-x", "--check=x", "/?", "--helpx"}) {
    const Parse p({file});
    EXPECT_TRUE(p.parsed.run);
    EXPECT_STREQ(p.line.path, file);
  }
  {
    const Parse p({"-n", "-x"});
    EXPECT_TRUE(p.parsed.run && p.line.check);
    EXPECT_STREQ(p.line.path, "-x");
  }
  {
    const Parse p({"--export"});
    EXPECT_TRUE(p.parsed.run && p.line.exportStore);
    EXPECT_EQ(p.line.path, nullptr);
  }
}

// The help is the synopsis, the form of a line, one line for each option
// and the notes; a refused command line shows the same without the form of
// a line, after the usage block.
TEST(CommandLine, HelpAndRefusalShareTheirParts) {
  const Parse help({"--help"});
  EXPECT_FALSE(help.parsed.run);
  EXPECT_EQ(help.parsed.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("usage: mbxload [-n | --check] [--diff] [--max-removed N] FILE\n", 0),
            0u);
  const size_t form = help.out.find(kLineForm);
  ASSERT_NE(form, std::string::npos);
  const std::string withoutForm =
      help.out.substr(0, form) + help.out.substr(form + sizeof kLineForm - 1);
  const Parse refused({"--check"});
  EXPECT_EQ(refused.out,
            "Option --check needs the name of a definitions file\n" + std::string(kUsage) +
                withoutForm);
  for (const char* option : {"  -n, --check        print", "  --diff             name",
                             "  --max-removed N    write", "  --backup DIR       first",
                             "  --export           print", "  -h, --help         print",
                             "  --version          print"})
    EXPECT_NE(help.out.find(std::string("\n") + option), std::string::npos) << option;
  EXPECT_EQ(help.out.back(), '\n');
  EXPECT_EQ(help.out.find("filename"), std::string::npos) << "one usage, not the old block";

  EXPECT_EQ(Parse({"-h"}).out, help.out);
  EXPECT_EQ(Parse({"/?"}, HelpStyle::DashAndSlash).out, help.out);
  EXPECT_EQ(Parse({"--version"}).out, "mbxload 1.4.0\n");
}

}  // namespace
