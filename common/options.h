#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "platform/console.h"

// What the programs' command lines share: --help and --version as the only
// argument, the reader of options and operands, and whole numbers given as
// option values.

// The project's version, as --version shows it ("1.4.0").
const char* projectVersion();

enum class InfoOption { None, Help, Version };

// --help (or -h, or "/?" with DashAndSlash) or --version when it is the only
// argument; None otherwise, so that a program that ignores its arguments
// still ignores them in any other company.
InfoOption infoOption(int argc, const char* const argv[], HelpStyle style = HelpStyle::Dash);

// Whether `arg` is one of the info options of `style`, wherever it stands.
bool isInfoOption(const char* arg, HelpStyle style = HelpStyle::Dash);

// "<program> <version>\n", with the program's own name: never argv[0],
// which may carry a path or ".exe".
void printVersion(std::ostream& out, const char* program);

// Answers --help with `usage` and --version with the version line of
// `program`, when either is the only argument. True when it answered: the
// program then does nothing else.
bool answerInfoOption(int argc, const char* const argv[], std::ostream& out,
                      const char* program, const std::string& usage,
                      HelpStyle style = HelpStyle::Dash);

// One option a program takes, as a row of its table: its long name
// ("--timeout") and short name ("-t"), either of which may be null, and
// whether a value goes with it. `id` is the program's own name for it.
struct OptionSpec {
  int id;
  const char* longName;
  const char* shortName;
  bool takesValue;
};

// What an argument is: one of the table's options, an argument that begins
// with "-" but names none of them, or an operand.
enum class ArgKind { Option, Unknown, Operand, MissingValue, End };

struct Arg {
  ArgKind kind = ArgKind::End;
  const OptionSpec* option = nullptr;  // Option and MissingValue
  // The option's name as given ("--timeout" or "-t"); for Unknown and
  // Operand the argument itself.
  const char* name = nullptr;
  const char* value = nullptr;  // Option with a value
  bool joined = false;          // the value came in the option's own argument
  int index = 0;                // where the argument stands in argv; argc at End
};

// Reads a command line one argument at a time, in the manner of a getopt
// loop: the program asks for the next argument and says what it does with
// it. A value is given apart (--timeout 5, -t 5: the next argument, whatever
// it is) or joined (--timeout=5, -t5). A short option's joined value begins
// with a digit, since every value a short option takes is a number: -tx is a
// mistyped option, not -t with "x". Long names are never abbreviated, and
// "--" is an argument like any other. Nothing is printed: the program words
// every message itself.
class ArgReader {
 public:
  template <size_t N>
  ArgReader(int argc, const char* const argv[], const OptionSpec (&options)[N])
      : ArgReader(argc, argv, options, N) {}
  ArgReader(int argc, const char* const argv[], const OptionSpec* options, size_t count);
  // For a program with no options of its own.
  ArgReader(int argc, const char* const argv[]) : ArgReader(argc, argv, nullptr, 0) {}

  // The next argument; End, again and again, after the last.
  Arg next();

 private:
  int argc_;
  const char* const* argv_;
  const OptionSpec* options_;
  size_t count_;
  int at_ = 1;
};

// The option of `options` that `arg` names, with or without a joined value
// as ArgReader reads it; null when it names none.
const OptionSpec* findOption(const char* arg, const OptionSpec* options, size_t count);
template <size_t N>
const OptionSpec* findOption(const char* arg, const OptionSpec (&options)[N]) {
  return findOption(arg, options, N);
}

// A whole number from `low` to `high` in plain decimal digits: no sign, no
// blanks, nothing after the digits. False, with *value untouched, otherwise.
bool parseWholeNumber(const char* text, long low, long high, long* value);
