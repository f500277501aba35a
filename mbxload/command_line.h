#pragma once

#include <string>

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
