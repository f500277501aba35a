#pragma once

#include <ostream>
#include <string>

#include "common/options.h"

// mbxload's exit statuses. A load that ran ends with kExitDone whatever its
// lines gave; --check and --export tell their outcomes apart.
const int kExitDone = 0;
// --check: a line would be refused; --export: a slot was left out.
const int kExitRefused = 1;
// Nothing could be checked or exported, a backup could not be written, or a
// command line with -n or --check in it was refused.
const int kExitFailed = 2;
// --max-removed refused the load or the check: nothing was written.
const int kExitGuard = 3;

// What mbxload's command line asks for.
struct CommandLine {
  const char* path = nullptr;
  bool check = false;
  bool exportStore = false;
  // --max-removed was given, and its value.
  bool guarded = false;
  long maxRemoved = 0;
  // --diff: name each mailbox that the load changes.
  bool diff = false;
  // --backup DIR: the folder that gets the store's backup before a load
  // writes; empty without the option.
  std::string backupDir;
};

// What the command line comes to: a run of what *line holds, or, when `run`
// is false, the end of mbxload with `exitStatus`: --help or --version was
// answered, or the command line was refused (0, or kExitFailed when -n or
// --check stands in it).
struct ParsedCommandLine {
  bool run = false;
  int exitStatus = kExitDone;
};

// Reads the command line into *line. Answers --help and --version, and says
// why a command line is refused, on `out`.
ParsedCommandLine parseCommandLine(int argc, const char* const argv[], std::ostream& out,
                                   HelpStyle style, CommandLine* line);
