#include "mbxload/backup.h"

BackupResult writeBackup(Store&, const std::string&, FileSystem&, Clock&, std::ostream*) {
  BackupResult result;
  result.cause = "backups are not built yet";
  return result;
}
