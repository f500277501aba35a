#pragma once

#include <ostream>

#include "common/options.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/registry.h"

// One run of mbxload: loads the definitions file named on the command line
// into the mail store, checks it (--check), or prints the store as a
// definitions file (--export), writing every message to `out`. When the
// store cannot be opened or read, a line naming it and the cause goes to
// `diagnostics` as well, if given, as do the slots an export leaves out.
// Returns the exit status as the help text gives it: a load that ran 0,
// one that --backup or --max-removed stopped 2 or 3; --check 0 to 3;
// --export 0 to 2. `clock` names a --backup file by the local time.
int runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
               Registry& registry, std::ostream* diagnostics = nullptr,
               HelpStyle style = HelpStyle::Dash, Clock* clock = nullptr);

struct CommandLine;

// The run of a command line already read (runMbxload reads it): a load, a
// check or an export, as runMbxload describes; a load or a check that
// --max-removed refuses exits with 3.
int runCommand(const CommandLine& command, std::ostream& out, FileSystem& files,
               Registry& registry, std::ostream* diagnostics = nullptr, Clock* clock = nullptr);
