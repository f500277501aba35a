#pragma once

#include <cstdint>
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

// Writes the backup of the store whose slots the load read, `stored`
// (Store::readSlots), and whose header counts `slotCount`, into a new file
// of `dir`. Slots that an export leaves out are named on `diagnostics`, as
// --export names them.
BackupResult writeBackup(const StoredSlots& stored, int32_t slotCount, const std::string& dir,
                         FileSystem& files, Clock& clock, std::ostream* diagnostics);
