#include "mbxload/backup.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "contract/store.h"
#include "mbxload/command_line.h"
#include "mbxload/export.h"
#include "mbxload/loader.h"
#include "platform/fake-signal.h"
#include "platform/fake.h"

namespace {

const char kDir[] = "/backups";
const char kFirst[] = "/backups/mailstore-20270102-030405.txt";

struct BackupTest : testing::Test {
  FakeRegistry registry;
  FakeFileSystem files;
  CallLog log;
  FakeClock clock{log};
  std::string errors;

  BackupTest() {
    files.folders.insert(kDir);
    clock.local = SystemTime{2027, 1, 6, 2, 3, 4, 5};  // kFirst's time, a Saturday
    fill();
  }

  void fill() {
    registry.setText(kStoreKey, "Version", "1 0 3");
    registry.setText(kStoreKey, "M0", "Psales shop1,jsmith,secret");
    registry.setText(kStoreKey, "M1", "Fa2 f2");
    registry.setText(kStoreKey, "M2", "Phelp desk1");
  }

  BackupResult backup() {
    Store::Opening opening = Store::open(registry, StoreAccess::Load);
    EXPECT_EQ(opening.status, Success);
    StoredSlots stored;
    EXPECT_EQ(opening.store->readSlots(&stored), 0);
    std::ostringstream diagnostics;
    const BackupResult result =
        writeBackup(stored, opening.store->header().slotCount, kDir, files, clock, &diagnostics);
    errors = diagnostics.str();
    return result;
  }

  std::string exported() {
    std::ostringstream out;
    exportStore(out, registry, nullptr);
    return out.str();
  }
};

// The store as --export prints it, whole and flushed, in a new file named
// by the local time; the slots left out are named as there.
TEST_F(BackupTest, WritesTheExportIntoANewFile) {
  const BackupResult result = backup();
  EXPECT_TRUE(result.written);
  EXPECT_EQ(result.path, kFirst);
  EXPECT_EQ(result.cause, "");
  EXPECT_EQ(files.files[kFirst], "shop1 jsmith secret sales\ndesk1 - - help\n");
  EXPECT_EQ(files.files[kFirst], exported());
  EXPECT_EQ(files.flushed.count(kFirst), 1u);
  EXPECT_EQ(errors, "mbxload: M1 left out: a kind that only the mail services write\n");
  EXPECT_TRUE(registry.writes.empty());
}

// A load's backup, made from the slots the load read, is the store as
// --export printed it before the load, byte for byte, a slot left out and
// one past the count included, whether the load writes in one transaction
// or value by value (and reads the stored values only for the backup).
TEST_F(BackupTest, ALoadBacksUpTheStoreAsItsExport) {
  for (const bool transactions : {true, false}) {
    registry = FakeRegistry();
    registry.transactions = transactions;
    fill();
    registry.setText(kStoreKey, "M3", "Ppast count");
    const std::string before = exported();
    files = FakeFileSystem();
    files.folders.insert(kDir);
    files.files["users.txt"] = "new - - b\n";
    CommandLine command;
    command.backupDir = kDir;
    command.path = "users.txt";
    std::ostringstream out, diagnostics;
    EXPECT_EQ(runCommand(command, out, files, registry, &diagnostics, &clock), 0);
    EXPECT_EQ(files.files[kFirst], before) << transactions;
    EXPECT_EQ(files.files[kFirst], "shop1 jsmith secret sales\ndesk1 - - help\n") << transactions;
    EXPECT_EQ(diagnostics.str(),
              "mbxload: M1 left out: a kind that only the mail services write\n"
              "mbxload: backup written to " + std::string(kFirst) + "\n")
        << transactions;
    EXPECT_EQ(registry.text(kStoreKey, "M0"), "Pb new");
  }
}

// A name that exists is never written over: the next free one is taken.
TEST_F(BackupTest, TakesTheNextFreeName) {
  files.files[kFirst] = "an earlier backup";
  files.files["/backups/mailstore-20270102-030405-2.txt"] = "another";
  const BackupResult result = backup();
  EXPECT_TRUE(result.written);
  EXPECT_EQ(result.path, "/backups/mailstore-20270102-030405-3.txt");
  EXPECT_EQ(files.files[kFirst], "an earlier backup");
  EXPECT_EQ(files.files[result.path], exported());
}

// A backup that cannot be made, or written and flushed whole, gives its
// cause, and leaves no file that could pass for one.
TEST_F(BackupTest, AFailureGivesItsCauseAndLeavesNoFile) {
  struct Case {
    const char* name;
    const char* folder;  // the folder asked for
    std::string createCause;
    long long writeFailAfter;
    std::string flushCause;
    std::string cause;
  } cases[] = {
      {"missing folder", "/elsewhere", "", -1, "",
       "/elsewhere/mailstore-20270102-030405.txt: No such file or directory"},
      {"refused", kDir, "Permission denied", -1, "",
       std::string(kFirst) + ": Permission denied"},
      {"full at once", kDir, "", 0, "", std::string(kFirst) + ": No space left on device"},
      {"cut short", kDir, "", 30, "", std::string(kFirst) + ": No space left on device"},
      {"flush", kDir, "", -1, "Input/output error", std::string(kFirst) + ": Input/output error"},
  };
  for (const Case& c : cases) {
    files = FakeFileSystem();
    files.folders.insert(kDir);
    files.createCause = c.createCause;
    files.writeFailAfter = c.writeFailAfter;
    files.flushCause = c.flushCause;
    Store::Opening opening = Store::open(registry, StoreAccess::Load);
    StoredSlots stored;
    opening.store->readSlots(&stored);
    const BackupResult result =
        writeBackup(stored, opening.store->header().slotCount, c.folder, files, clock, nullptr);
    EXPECT_FALSE(result.written) << c.name;
    EXPECT_EQ(result.path, "") << c.name;
    EXPECT_EQ(result.cause, c.cause) << c.name;
    EXPECT_TRUE(files.files.empty()) << c.name;
    EXPECT_EQ(files.removed.size(), files.made.size()) << c.name;
  }
}

}  // namespace
