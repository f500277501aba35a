#pragma once

#include <ostream>
#include <string>

// What the programs' command lines share: --help and --version as the only
// argument, option names, and whole numbers given as option values.

// The project's version, as --version shows it ("1.3.0").
const char* projectVersion();

enum class InfoOption { None, Help, Version };

// How help is asked for: -h and --help everywhere, and "/?" too where the
// system's own commands take it (Windows; see platform/console.h).
enum class HelpStyle { Dash, DashAndSlash };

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

// Whether `arg` is the option `longName` or `shortName` (either may be null).
bool isOption(const char* arg, const char* longName, const char* shortName);

// A whole number from `low` to `high` in plain decimal digits: no sign, no
// blanks, nothing after the digits. False, with *value untouched, otherwise.
bool parseWholeNumber(const char* text, long low, long high, long* value);
