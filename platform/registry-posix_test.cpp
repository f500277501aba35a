// The SQLite stand-in for the registry, over a file of the test's own: what
// the mail services' readers and other writers of the file meet.

#include "platform/registry-posix.h"
#include "platform/registry_test.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kKey[] = "Software\\Tolvane\\Mail";

struct RegistryPosixTest : testing::Test {
  std::string folder;
  std::string path;

  void SetUp() override {
    char name[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    path = folder + "/store/registry.db";
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + folder + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // A connection of another program: a service's reader, sqlite3, a writer.
  sqlite3* other() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  // The value as a reader of the store asks for it, "" when missing.
  std::string read(const char* key, const char* name) {
    sqlite3* db = other();
    sqlite3_stmt* st = nullptr;
    std::string value;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT type, data FROM reg_values WHERE key = ? AND name = ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW)
      value = std::to_string(sqlite3_column_int(st, 0)) + ":" +
              std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                          sqlite3_column_bytes(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
  }

  std::string valuesKind() {
    sqlite3* db = other();
    sqlite3_stmt* st = nullptr;
    std::string kind;
    sqlite3_prepare_v2(db, "SELECT type FROM sqlite_master WHERE name = 'reg_values'", -1, &st,
                       nullptr);
    if (sqlite3_step(st) == SQLITE_ROW)
      kind = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return kind;
  }

  static std::string schema(const char* file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
  }

  // The store file's bytes.
  std::string bytes() {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }

  // A store made by another writer from the schema file, in SQLite's own
  // rollback journal, its values added through the view alone, which names
  // the key in reg_key_ids and not in reg_keys.
  void makeStoreThroughTheView() {
    ASSERT_EQ(mkdir((folder + "/store").c_str(), 0700), 0);
    sqlite3* db = other();
    ASSERT_EQ(sqlite3_exec(db, schema(CURRENT_LAYOUT_SQL).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'Version', 1,"
                           " CAST('1 0 1' AS BLOB));"
                           "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'M0', 1,"
                           " CAST('Pold a' AS BLOB));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  std::string single(const char* sql) {
    sqlite3* db = other();
    sqlite3_stmt* st = nullptr;
    std::string text;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
  }

  static long set(Registry& r, RegKey key, const char* name, const std::string& text) {
    return r.setValue(key, name, kRegSz, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<uint32_t>(text.size()));
  }

  // Every value of `key` as enumerateValues hands them over, "name=type:data" in
  // name order.
  static std::string listed(Registry& r, RegKey key) {
    std::map<std::string, std::string> values;
    EXPECT_EQ(r.enumerateValues(key,
                                [&](const RegValue& v) {
                                  values[v.name] = std::to_string(v.type) + ":" +
                                                   std::string(reinterpret_cast<const char*>(v.data),
                                                               v.size);
                                  return true;
                                }),
              0);
    std::string text;
    for (const auto& value : values)
      text += value.first + "=" + value.second + ";";
    return text;
  }

  static std::string query(Registry& r, RegKey key, const char* name, uint32_t capacity = 64,
                           long* error = nullptr) {
    unsigned char data[64];
    uint32_t type = 0, size = capacity;
    const long rc = r.queryValue(key, name, &type, data, &size);
    if (error != nullptr)
      *error = rc;
    return rc == 0 ? std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), size)
                   : std::string();
  }
};

TEST_F(RegistryPosixTest, CreatesAPrivateStoreAndReadsBackWhatItSets) {
  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  // Reading never creates the file.
  EXPECT_EQ(registry->openKeyForReading(kKey, &key), kErrorFileNotFound);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_NE(registry->lastFailure().find(path), std::string::npos);

  auto writer = makeFileRegistry(path.c_str());
  ASSERT_EQ(writer->createKey(kKey, &key), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string version("1 5 2\0", 6);
  ASSERT_EQ(set(*writer, key, "Version", version), 0);
  EXPECT_EQ(query(*writer, key, "Version"), "1:" + version);
  // Key and name are found whatever their case, by us and by a reader.
  EXPECT_EQ(query(*writer, key, "VERSION"), "1:" + version);
  EXPECT_EQ(read("software\\tolvane\\mail", "version"), "1:" + version);

  long error = 0;
  EXPECT_EQ(query(*writer, key, "Version", 5, &error), "");
  EXPECT_EQ(error, kErrorMoreData);
  EXPECT_EQ(query(*writer, key, "M0", 64, &error), "");
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(writer->lastFailure(), "") << "a missing value is no failure of the store";
  writer->closeKey(key);
}

TEST_F(RegistryPosixTest, ATransactionIsSeenWholeAtItsCommitOrNotAtAll) {
  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  ASSERT_EQ(set(*registry, key, "M0", "Pold a"), 0);

  const auto writeBoth = [&] {
    ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
    EXPECT_TRUE(registry->transactionOpen(key));
    ASSERT_EQ(set(*registry, key, "M0", "Pnew a"), 0);
    ASSERT_EQ(set(*registry, key, "M1", "Pnew b"), 0);
    EXPECT_EQ(read(kKey, "M0"), "1:Pold a") << "a reader sees nothing before the commit";
  };
  writeBoth();
  registry->rollbackTransaction(key);
  EXPECT_FALSE(registry->transactionOpen(key));
  EXPECT_EQ(query(*registry, key, "M0"), "1:Pold a");
  EXPECT_EQ(read(kKey, "M1"), "");

  writeBoth();
  ASSERT_EQ(registry->commitTransaction(key), 0);
  EXPECT_EQ(read(kKey, "M0"), "1:Pnew a");
  EXPECT_EQ(read(kKey, "M1"), "1:Pnew b");
  registry->closeKey(key);
}

TEST_F(RegistryPosixTest, ATransactionWaitsForAnotherWriterAndThenSeesItsWrites) {
  {
    auto registry = makeFileRegistry(path.c_str());
    RegKey key = nullptr;
    ASSERT_EQ(registry->createKey(kKey, &key), 0);
    ASSERT_EQ(set(*registry, key, "M0", "Pold a"), 0);
    registry->closeKey(key);
  }
  // Another writer holds the write lock for longer than the 5 s that every
  // other statement waits, then commits a value of its own.
  sqlite3* holder = other();
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder,
                         "INSERT OR REPLACE INTO reg_values VALUES ('Software\\Tolvane\\Mail',"
                         " 'M0', 1, CAST('Pheld a' AS BLOB))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });

  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  EXPECT_EQ(registry->beginTransaction(key, WaitNote()), 0);
  release.join();
  EXPECT_EQ(query(*registry, key, "M0"), "1:Pheld a");
  registry->rollbackTransaction(key);
  registry->closeKey(key);
  sqlite3_close(holder);
}

TEST_F(RegistryPosixTest, AStoreOfTheTableLayoutMovesWithTheTransactionThatWritesIt) {
  ASSERT_EQ(mkdir((folder + "/store").c_str(), 0700), 0);
  sqlite3* db = other();
  std::ostringstream tableLayout;
  tableLayout << std::ifstream(TABLE_LAYOUT_SQL).rdbuf();
  ASSERT_EQ(sqlite3_exec(db, tableLayout.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO reg_keys VALUES ('Software\\Tolvane\\Mail');"
                         "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'M0', 1,"
                         " CAST('Pold a' AS BLOB));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  EXPECT_EQ(query(*registry, key, "M0"), "1:Pold a");
  EXPECT_EQ(listed(*registry, key), "M0=1:Pold a;");
  // A transaction that is dropped takes the move with it.
  ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
  ASSERT_EQ(set(*registry, key, "M1", "Pnew b"), 0);
  registry->rollbackTransaction(key);
  EXPECT_EQ(valuesKind(), "table");

  ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
  ASSERT_EQ(set(*registry, key, "M1", "Pnew b"), 0);
  ASSERT_EQ(registry->commitTransaction(key), 0);
  EXPECT_EQ(valuesKind(), "view");
  EXPECT_EQ(read(kKey, "M0"), "1:Pold a");
  EXPECT_EQ(read(kKey, "M1"), "1:Pnew b");
  EXPECT_EQ(listed(*registry, key), "M0=1:Pold a;M1=1:Pnew b;");
  // Only the key's own values, and a visitor that stops is obeyed.
  RegKey other = nullptr;
  ASSERT_EQ(registry->createKey("Software\\Other", &other), 0);
  ASSERT_EQ(set(*registry, other, "M9", "Pelse"), 0);
  EXPECT_EQ(listed(*registry, other), "M9=1:Pelse;");
  int visited = 0;
  EXPECT_EQ(registry->enumerateValues(key, [&](const RegValue&) { return ++visited < 1; }), 0);
  EXPECT_EQ(visited, 1);
  registry->closeKey(other);
  registry->closeKey(key);
}

// Within a transaction each write is compared with what the key held when
// the transaction first wrote to it: equal values are left alone, and
// everything else reaches the store as a write of its own would.
TEST_F(RegistryPosixTest, ATransactionLeavesAloneOnlyWhatIsStoredAlreadyAsWritten) {
  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  ASSERT_EQ(set(*registry, key, "M0", "Psame"), 0);
  registry->closeKey(key);
  // What other writers may leave: a name in another case, another type, a
  // text where we store blobs, a value of another key with the same name.
  sqlite3* db = other();
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'm1', 1,"
                         " CAST('Pcase' AS BLOB));"
                         "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'M2', 4,"
                         " CAST('Ptype' AS BLOB));"
                         "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'M3', 1,"
                         " 'Ptext');"
                         "INSERT INTO reg_values VALUES ('Software\\Tolvane\\Mail', 'M4', 1,"
                         " CAST('Plonger' AS BLOB));"
                         "INSERT INTO reg_values VALUES ('Software\\Other', 'M5', 1,"
                         " CAST('Pelse' AS BLOB));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  struct Case {
    const char* name;
    const char* written;
    const char* listed;  // what enumerateValues gives after the commit
  } cases[] = {
      {"M0", "Psame", "M0=1:Psame;"},
      {"M1", "Pcase", "m1=1:Pcase;"},  // equal whatever the name's case
      {"M2", "Ptype", "M2=1:Ptype;"},
      {"M3", "Ptext", "M3=1:Ptext;"},
      {"M4", "Plong", "M4=1:Plong;"},
      {"M5", "Pnew", "M5=1:Pnew;"},
  };
  auto writer = makeFileRegistry(path.c_str());
  ASSERT_EQ(writer->createKey(kKey, &key), 0);
  ASSERT_EQ(writer->beginTransaction(key, WaitNote()), 0);
  for (const Case& c : cases)
    ASSERT_EQ(set(*writer, key, c.name, c.written), 0) << c.name;
  // A value written twice: the second write, back to what the key held at
  // the start, counts.
  ASSERT_EQ(set(*writer, key, "M0", "Pchanged"), 0);
  ASSERT_EQ(set(*writer, key, "M0", "Psame"), 0);
  ASSERT_EQ(writer->commitTransaction(key), 0);
  std::map<std::string, std::string> inOrder;  // as listed orders them
  for (const Case& c : cases)
    inOrder[c.listed] = c.listed;
  std::string expected;
  for (const auto& value : inOrder)
    expected += value.second;
  EXPECT_EQ(listed(*writer, key), expected);

  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(data) FROM reg_values WHERE name = 'M3'", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "blob");
  sqlite3_finalize(st);

  // Another writer changes a value between two transactions: the next one
  // compares with what the key holds at its own start.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE reg_values SET data = CAST('Pother' AS BLOB) WHERE name = 'M4'"
                         " AND key = 'Software\\Tolvane\\Mail'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(writer->beginTransaction(key, WaitNote()), 0);
  ASSERT_EQ(set(*writer, key, "M4", "Plong"), 0);
  ASSERT_EQ(writer->commitTransaction(key), 0);
  EXPECT_EQ(read(kKey, "M4"), "1:Plong");

  // A transaction of values all equal to the stored ones changes nothing a
  // reader could see: the file's data version stays.
  const auto dataVersion = [db] {
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &version, nullptr);
    const int n = sqlite3_step(version) == SQLITE_ROW ? sqlite3_column_int(version, 0) : -1;
    sqlite3_finalize(version);
    return n;
  };
  const int before = dataVersion();
  ASSERT_EQ(writer->beginTransaction(key, WaitNote()), 0);
  for (const Case& c : cases)
    ASSERT_EQ(set(*writer, key, c.name, c.written), 0) << c.name;
  ASSERT_EQ(writer->commitTransaction(key), 0);
  EXPECT_EQ(dataVersion(), before);
  writer->closeKey(key);
  sqlite3_close(db);
}

// A key of thousands of numbered values, as a load writes them: the one
// that differs is written, and every other is found equal.
TEST_F(RegistryPosixTest, AReloadOfManyValuesWritesOnlyTheOneThatDiffers) {
  const int kValues = 3000;
  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  const auto load = [&](int changed) {
    ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
    for (int i = 0; i < kValues; ++i) {
      const std::string name = "M" + std::to_string(i);
      ASSERT_EQ(set(*registry, key, name.c_str(), (i == changed ? "Pchanged" : "Pvalue") + std::to_string(i)),
                0);
    }
    ASSERT_EQ(registry->commitTransaction(key), 0);
  };
  load(-1);
  sqlite3* db = other();
  const auto dataVersion = [db] {
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &version, nullptr);
    const int n = sqlite3_step(version) == SQLITE_ROW ? sqlite3_column_int(version, 0) : -1;
    sqlite3_finalize(version);
    return n;
  };
  const int first = dataVersion();
  load(-1);
  EXPECT_EQ(dataVersion(), first) << "nothing differs, nothing is written";
  for (const int changed : {0, 9, 999, 2999}) {
    const int before = dataVersion();
    load(changed);
    EXPECT_NE(dataVersion(), before) << changed;
    const std::string name = "M" + std::to_string(changed);
    EXPECT_EQ(read(kKey, name.c_str()), "1:Pchanged" + std::to_string(changed)) << changed;
    EXPECT_EQ(read(kKey, "M1500"), "1:Pvalue1500");
    load(-1);
    EXPECT_EQ(read(kKey, name.c_str()), "1:Pvalue" + std::to_string(changed)) << changed;
  }
  sqlite3_close(db);
  registry->closeKey(key);
}

// Many values at once, more than one statement holds: each is stored as
// setValue stores it, and a value that cannot be stored is named by its
// position, with every value before it stored and none after it.
TEST_F(RegistryPosixTest, SetValuesStoresManyAndNamesTheOneThatFails) {
  const size_t kValues = 250;  // two full statements and a shorter one
  std::vector<std::string> names, texts;
  for (size_t i = 0; i < kValues; ++i) {
    names.push_back("M" + std::to_string(i));
    texts.push_back("Pvalue" + std::to_string(i));
  }
  std::vector<RegValue> values;
  const auto build = [&] {
    values.clear();
    for (size_t i = 0; i < kValues; ++i)
      values.push_back(RegValue{names[i].c_str(), kRegSz,
                                reinterpret_cast<const unsigned char*>(texts[i].data()),
                                static_cast<uint32_t>(texts[i].size())});
  };
  build();
  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  ASSERT_EQ(set(*registry, key, "M7", "Pstored"), 0);
  size_t failed = kValues;
  ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
  ASSERT_EQ(registry->setValues(key, values.data(), values.size(), &failed), 0);
  ASSERT_EQ(registry->commitTransaction(key), 0);
  EXPECT_EQ(failed, kValues) << "untouched on success";
  for (const size_t i : {size_t(0), size_t(7), size_t(99), size_t(100), size_t(249)})
    EXPECT_EQ(read(kKey, names[i].c_str()), "1:" + texts[i]) << i;

  // Another writer's trigger refuses one value; the transaction stays open.
  sqlite3* db = other();
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON reg_data WHEN NEW.name = 'M150'"
                         " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (std::string& text : texts)
    text += " changed";
  build();
  for (const bool inTransaction : {true, false}) {
    if (inTransaction) {
      ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
    }
    EXPECT_NE(registry->setValues(key, values.data(), values.size(), &failed), 0);
    EXPECT_EQ(failed, 150u) << inTransaction;
    if (inTransaction) {
      EXPECT_TRUE(registry->transactionOpen(key));
      ASSERT_EQ(registry->commitTransaction(key), 0);
    }
    EXPECT_EQ(read(kKey, "M149"), "1:Pvalue149 changed") << inTransaction;
    EXPECT_EQ(read(kKey, "M150"), "1:Pvalue150") << inTransaction;
    EXPECT_EQ(read(kKey, "M151"), "1:Pvalue151") << inTransaction;
    EXPECT_EQ(read(kKey, "M100"), "1:Pvalue100 changed") << inTransaction;
  }
  sqlite3_close(db);
  registry->closeKey(key);
}

TEST_F(RegistryPosixTest, AnUnusableFileNamesItsCause) {
  ASSERT_EQ(mkdir((folder + "/store").c_str(), 0700), 0);
  enum Kind { Folder, Text, Fifo, Device, WalFifo };
  struct Case {
    const char* what;
    Kind kind;
    const char* cause;
  } cases[] = {
      {"a folder", Folder, ": is a folder"},
      {"no database", Text, ": not a mail store"},
      // Opened, these would block or read for ever: refused before any open.
      {"a FIFO", Fifo, ": not a regular file"},
      {"a device", Device, ": not a regular file"},
      {"a FIFO for its -wal", WalFifo, "-wal: not a regular file"},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    rmdir(path.c_str());
    if (c.kind == WalFifo) {
      sqlite3* db = other();
      ASSERT_EQ(sqlite3_exec(db, schema(CURRENT_LAYOUT_SQL).c_str(), nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      ASSERT_EQ(mkfifo((path + "-wal").c_str(), 0600), 0);
    } else if (c.kind == Folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (c.kind == Fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.kind == Device) {
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
    } else {
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("mailbox username password alias\nthis is no registry, but a text file\n", f);
      fclose(f);
    }
    for (const bool reading : {false, true}) {
      auto registry = makeFileRegistry(path.c_str());
      RegKey key = nullptr;
      const long error = reading ? registry->openKeyForReading(kKey, &key)
                                 : registry->createKey(kKey, &key);
      EXPECT_NE(error, 0) << c.what;
      EXPECT_EQ(key, nullptr) << c.what;
      EXPECT_EQ(registry->lastFailure(), path + c.cause) << c.what << (reading ? ", reading" : "");
    }
  }
}

// The key exists where the view finds it, as another writer leaves it: the
// tools read it, and whatever writes nothing changes no byte of the file.
TEST_F(RegistryPosixTest, AStoreFilledThroughTheViewIsReadAndLeftAloneUntilWritten) {
  makeStoreThroughTheView();
  const std::string before = bytes();
  struct Case {
    const char* what;
    bool reading;
    bool writesEqual;  // in a transaction, a value equal to the stored one
    bool commits;
  } cases[] = {
      {"a reader", true, false, false},
      {"a load that ends before its first write", false, false, false},
      {"a load that writes only what is stored", false, true, true},
  };
  for (const Case& c : cases) {
    {
      auto registry = makeFileRegistry(path.c_str());
      RegKey key = nullptr;
      ASSERT_EQ(c.reading ? registry->openKeyForReading(kKey, &key)
                          : registry->createKey(kKey, &key),
                0)
          << c.what << ": " << registry->lastFailure();
      if (c.reading) {
        ASSERT_EQ(registry->beginRead(key, WaitNote()), 0) << c.what;
      } else {
        ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0) << c.what;
      }
      EXPECT_EQ(listed(*registry, key), "M0=1:Pold a;Version=1:1 0 1;") << c.what;
      if (c.writesEqual) {
        ASSERT_EQ(set(*registry, key, "M0", "Pold a"), 0) << c.what;
      }
      if (c.reading)
        registry->endRead(key);
      else if (c.commits)
        ASSERT_EQ(registry->commitTransaction(key), 0) << c.what;
      else
        registry->rollbackTransaction(key);
      registry->closeKey(key);
    }
    EXPECT_TRUE(bytes() == before) << c.what << " changed the file";
    EXPECT_EQ(single("PRAGMA journal_mode"), "delete") << c.what;
  }

  // The first write takes WAL.
  auto registry = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(kKey, &key), 0);
  ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
  ASSERT_EQ(set(*registry, key, "M1", "Pnew b"), 0);
  ASSERT_EQ(registry->commitTransaction(key), 0);
  EXPECT_EQ(read(kKey, "M1"), "1:Pnew b");
  EXPECT_EQ(single("PRAGMA journal_mode"), "wal");
  registry->closeKey(key);
}

// A key opened to write but never written is made in no existing store;
// a file that the registry makes is a store with the key at once.
TEST_F(RegistryPosixTest, OpeningAKeyToWriteMakesItOnlyInAFileMadeThen) {
  makeStoreThroughTheView();
  {
    auto registry = makeFileRegistry(path.c_str());
    RegKey key = nullptr;
    ASSERT_EQ(registry->createKey("Software\\Other", &key), 0);
    EXPECT_EQ(listed(*registry, key), "");
    registry->closeKey(key);
  }
  auto reader = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  EXPECT_EQ(reader->openKeyForReading("Software\\Other", &key), kErrorFileNotFound);
  EXPECT_EQ(reader->lastFailure(), path + ": no key Software\\Other");
  // A key made by a write is named in reg_keys too, for older readers.
  {
    auto registry = makeFileRegistry(path.c_str());
    ASSERT_EQ(registry->createKey("Software\\Other", &key), 0);
    ASSERT_EQ(set(*registry, key, "M0", "Pelse"), 0);
    registry->closeKey(key);
  }
  EXPECT_EQ(single("SELECT path FROM reg_keys"), "Software\\Other");

  const std::string made = folder + "/made/registry.db";
  {
    auto registry = makeFileRegistry(made.c_str());
    ASSERT_EQ(registry->createKey(kKey, &key), 0);
    registry->closeKey(key);
  }
  auto madeReader = makeFileRegistry(made.c_str());
  ASSERT_EQ(madeReader->openKeyForReading(kKey, &key), 0) << madeReader->lastFailure();
  EXPECT_EQ(listed(*madeReader, key), "");
  madeReader->closeKey(key);
}

// Another program's database, named by mistake: not a mail store, for a
// writer as for a reader, and left as it was.
TEST_F(RegistryPosixTest, AnotherProgramsDatabaseIsNoStoreAndStaysAsItWas) {
  ASSERT_EQ(mkdir((folder + "/store").c_str(), 0700), 0);
  sqlite3* db = other();
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                             "INSERT INTO notes (text) VALUES ('mine');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string before = bytes();
  for (const bool reading : {false, true}) {
    auto registry = makeFileRegistry(path.c_str());
    RegKey key = nullptr;
    EXPECT_NE(reading ? registry->openKeyForReading(kKey, &key) : registry->createKey(kKey, &key),
              0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(registry->lastFailure(), path + ": not a mail store") << reading;
  }
  EXPECT_TRUE(bytes() == before) << "the file changed";
  EXPECT_EQ(single("SELECT group_concat(name) FROM sqlite_master"), "notes");
  EXPECT_EQ(single("PRAGMA journal_mode"), "delete");
}

// A read transaction sees the store as it was when its first read came,
// whatever a writer commits meanwhile; its end lets the reader see the new.
TEST_F(RegistryPosixTest, AReadTransactionSeesOneStore) {
  auto writer = makeFileRegistry(path.c_str());
  RegKey wkey = nullptr;
  ASSERT_EQ(writer->createKey(kKey, &wkey), 0);
  ASSERT_EQ(set(*writer, wkey, "Version", "1 0 1"), 0);
  ASSERT_EQ(set(*writer, wkey, "M0", "Pold a"), 0);

  auto reader = makeFileRegistry(path.c_str());
  RegKey key = nullptr;
  ASSERT_EQ(reader->openKeyForReading(kKey, &key), 0);
  EXPECT_EQ(reader->checkWritable(key), kErrorAccessDenied) << "opened to read only";
  ASSERT_EQ(reader->beginRead(key, WaitNote()), 0);
  EXPECT_EQ(query(*reader, key, "Version"), "1:1 0 1");

  ASSERT_EQ(writer->beginTransaction(wkey, WaitNote()), 0) << "a reader keeps no writer out";
  ASSERT_EQ(set(*writer, wkey, "Version", "1 0 2"), 0);
  ASSERT_EQ(set(*writer, wkey, "M0", "Pnew a"), 0);
  ASSERT_EQ(set(*writer, wkey, "M1", "Pnew b"), 0);
  ASSERT_EQ(writer->commitTransaction(wkey), 0);

  EXPECT_EQ(query(*reader, key, "M0"), "1:Pold a");
  EXPECT_EQ(listed(*reader, key), "M0=1:Pold a;Version=1:1 0 1;");
  reader->endRead(key);
  EXPECT_EQ(query(*reader, key, "M0"), "1:Pnew a");
  EXPECT_EQ(query(*reader, key, "Version"), "1:1 0 2");
  EXPECT_EQ(writer->checkWritable(wkey), 0);
  reader->closeKey(key);
  writer->closeKey(wkey);
}

// The registry suite over a store file in a folder of its own, made for
// each case and removed after it.
std::string& suiteFolder() {
  static std::string folder;
  return folder;
}

RegistryUnderTest sqliteUnderTest() {
  RegistryUnderTest t;
  t.name = "Sqlite";
  t.open = []() -> std::shared_ptr<Registry> {
    if (suiteFolder().empty()) {
      char name[] = "/tmp/registry-suite-XXXXXX";
      if (mkdtemp(name) != nullptr)
        suiteFolder() = name;
    }
    return std::shared_ptr<Registry>(makeFileRegistry((suiteFolder() + "/registry.db").c_str()));
  };
  t.key = "Software\\Tolvane\\Mail";
  t.otherKey = "Software\\Other";
  t.clear = [] {
    if (!suiteFolder().empty()) {
      const std::string command = "rm -rf '" + suiteFolder() + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
    suiteFolder().clear();
  };
  return t;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RegistrySuite, testing::Values(sqliteUnderTest()),
                         registryName);

}  // namespace
