#pragma once

#include <ostream>
#include <string>

#include "contract/store.h"
#include "platform/clock.h"
#include "platform/file.h"

// mbxload --backup DIR: before a load's first write, the store as --export
// prints it goes into a new file of DIR, readable by its owner only.
struct BackupResult {
  bool written = false;
  // The file made, when one was made.
  std::string path;
  // Why the backup could not be made or written whole, for standard error.
  std::string cause;
};

// Writes the backup of `store`, open for the load, into a new file of `dir`.
// Slots that an export leaves out are named on `diagnostics`, as --export
// names them.
BackupResult writeBackup(Store& store, const std::string& dir, FileSystem& files, Clock& clock,
                         std::ostream* diagnostics);
