#include "mbxload/backup.h"

#include <cstdio>
#include <memory>
#include <ostream>

#include "common/print.h"
#include "mbxload/export.h"

namespace {

// Names tried after the first within one second: "-2" up to this.
const int kMaxSuffix = 1000;

// "mailstore-YYYYMMDD-HHMMSS", and "-N" from the second name on, ".txt".
std::string backupName(const SystemTime& t, int n) {
  char name[64];
  std::snprintf(name, sizeof name, "mailstore-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string text = name;
  if (n > 1)
    text += "-" + std::to_string(n);
  return text + ".txt";
}

}  // namespace

BackupResult writeBackup(const StoredSlots& stored, int32_t slotCount, const std::string& dir,
                         FileSystem& files, Clock& clock, std::ostream* diagnostics) {
  BackupResult result;
  const SystemTime now = clock.localNow();
  std::unique_ptr<OutputFile> file;
  std::string path;
  for (int n = 1; !file; ++n) {
    bool exists = false;
    file = files.createNew(dir, backupName(now, n), &path, &exists, &result.cause);
    if (!file && (!exists || n == kMaxSuffix))
      return result;
  }
  result.cause.clear();

  std::string cause;
  {
    OutputBuffer buffer(*file);
    std::ostream out(&buffer);
    if (exportSlots(stored, slotCount, out, diagnostics) == ExportOutcome::OutputFailed)
      cause = buffer.cause();
  }
  if (cause.empty() && file->flushToDisk(&cause)) {
    result.written = true;
    result.path = path;
    return result;
  }
  // A file cut short must not pass for a backup.
  file.reset();
  result.cause = files.remove(path) ? cause : cause + " (" + path + " is left, not whole)";
  return result;
}
