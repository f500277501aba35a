// The registry stand-in for POSIX: one SQLite file plays HKEY_LOCAL_MACHINE.
// POSIX builds of the mail services read the same file, so the schema, the
// path and the way values are stored are a contract, not a detail.

#include "platform/registry.h"
#include "platform/registry-posix.h"

#include "platform/load-wait.h"
#include "platform/registry-posix-layout.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct RegKeyObject {
  std::string path;
  // The key's number in reg_key_ids, valid within write transaction
  // `idTransaction` only (0: none): outside one, another writer may change it.
  int64_t id = 0;
  uint64_t idTransaction = 0;
};

namespace {

const char kDefaultPath[] = "/var/lib/tolvane/registry.db";
const int kBusyTimeoutMs = 5000;

// New files get 16 KiB pages: fewer, larger b-tree pages measured faster for
// a load. The page size of an existing WAL file stays as it is.
const int kNewPageSize = 16384;

// Rows of one statement of setValues: the cost of a write is the statement
// more than the row (a million fresh values measured 0.78 s one a
// statement, 0.45 s at 100 rows, 0.40 s at 300, 0.38 s at 500), and 300
// rows, 901 parameters, stay within the 999 of SQLite builds that keep its
// old limit.
const size_t kBatchRows = 300;

// The upsert of `rows` values of one key, ?1 its number, then each value's
// name, type and data. An equal value is left alone, so that a write of
// what is stored already writes nothing.
std::string batchUpsert(size_t rows) {
  std::string sql = "INSERT INTO reg_data (key_id, name, type, data) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    const size_t at = 2 + 3 * i;
    sql += (i == 0 ? "(?1, ?" : ", (?1, ?") + std::to_string(at) + ", ?" +
           std::to_string(at + 1) + ", ?" + std::to_string(at + 2) + ")";
  }
  sql += " ON CONFLICT (key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data"
         " WHERE type IS NOT excluded.type OR data IS NOT excluded.data";
  return sql;
}

// ERROR_CANTOPEN: the registry file is unusable.
const long kErrorCantOpen = 1011;

// Win32 error numbers for what SQLite reports, so failures read alike.
long win32Error(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return 0;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kErrorAccessDenied;
    case SQLITE_FULL:
      return 112;  // ERROR_DISK_FULL
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return 170;  // ERROR_BUSY
    case SQLITE_CANTOPEN:
      return kErrorFileNotFound;
    default:
      return kErrorCantOpen;
  }
}

// The error of a step that failed with `rc`: never 0, even where SQLite's
// code has no Win32 number of its own.
long failure(int rc) {
  const long error = win32Error(rc);
  return error != 0 ? error : kErrorCantOpen;
}

// Errors after which SQLite may roll a transaction back on its own.
bool lostWith(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Creates every missing folder above `file`, each readable by its owner only:
// the store holds passwords.
bool makeParentFolders(const std::string& file) {
  for (size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

// Taking the write lock waits for the writer that holds it as a load waits
// for another load, polling, and says so once while it waits.
struct WriterWait {
  explicit WriterWait(const WaitNote& note) : note(note) {}
  const WaitNote& note;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool noted = false;
};

int waitForWriter(void* context, int) {
  WriterWait* wait = static_cast<WriterWait*>(context);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - wait->start)
                          .count();
  if (waited >= static_cast<long long>(kLoadWaitMs))
    return 0;
  if (!wait->noted && waited >= static_cast<long long>(kLoadWaitNoteMs)) {
    if (wait->note)
      wait->note();
    wait->noted = true;
  }
  sqlite3_sleep(10);
  return 1;
}

// Gives the -wal and -shm files beside the store, where they exist and may
// be changed, the store's own permissions, which may have changed since
// SQLite made them: they hold the store's data too, and whoever may read the
// store needs to read them. Called before SQLite opens them: closing a
// descriptor drops every record lock this process holds on the file, and
// SQLite's locks on the -shm file tell its users apart from a first opener,
// which would truncate it under the others.
void matchSidecarModes(const std::string& store) {
  struct stat st;
  if (stat(store.c_str(), &st) != 0)
    return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const int fd =
        ::open((store + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat side;
    if (fstat(fd, &side) == 0 && S_ISREG(side.st_mode) &&
        (side.st_mode & 07777) != (st.st_mode & 0777))
      fchmod(fd, st.st_mode & 0777);
    close(fd);
  }
}

struct SqliteRegistry : Registry {
  // `path` empty: the file that TOLVANE_REGISTRY names, else kDefaultPath.
  explicit SqliteRegistry(std::string path = std::string()) : file(std::move(path)) {}

  sqlite3* db = nullptr;
  sqlite3_stmt* findKey = nullptr;
  sqlite3_stmt* insertKey = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* findKeyId = nullptr;
  sqlite3_stmt* insertKeyId = nullptr;
  sqlite3_stmt* selectStored = nullptr;
  sqlite3_stmt* selectAll = nullptr;
  sqlite3_stmt* deleteOne = nullptr;
  // Many values a statement (setValues): kBatchRows rows, and a shorter
  // statement for the rest of a call, `tailRows` rows.
  sqlite3_stmt* upsertBatch = nullptr;
  sqlite3_stmt* upsertTail = nullptr;
  size_t tailRows = 0;
  // The last value setValue wrote was stored already, as it was: the next
  // one is looked at before it is written, which a run of unchanged values
  // finds cheaper than the upsert.
  bool lastUnchanged = false;
  bool transaction = false;  // begun here and not yet ended
  // The file, which existed, holds no schema yet: the first write makes it,
  // in the write's own transaction, so that a load that writes nothing
  // leaves no trace.
  bool schemaMissing = false;
  uint64_t schemaMadeIn = 0;  // the transaction that made the schema
  bool wal = false;           // the file's journal is WAL, as set here
  int changesAtBegin = 0;     // sqlite3_total_changes when the transaction began
  bool madeHere = false;      // the file did not exist: this process made it
  bool reading = false;      // a read transaction begun here and not yet ended
  std::string file;          // the registry file, once given or open was tried
  std::string failureText;   // what lastFailure gives
  uint64_t transactionNumber = 0;  // of the latest one begun here, from 1
  uint64_t layoutSeenIn = 0;       // the transaction that readied the layout

  ~SqliteRegistry() override { reset(); }

  void reset() {
    finalizeStatements();
    if (db != nullptr && sqlite3_get_autocommit(db) == 0)
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    transaction = false;
    reading = false;
    schemaMissing = false;
    wal = false;
    sqlite3_close(db);
    db = nullptr;
  }

  // Opens the registry file once per process. To read only, nothing is
  // created: a missing file is kErrorFileNotFound, and the file is opened
  // read-only, so the connection can neither write nor take the write lock.
  long open(bool readOnly) {
    if (db != nullptr)
      return 0;
    const char* env = std::getenv("TOLVANE_REGISTRY");
    if (file.empty())
      file = env != nullptr && *env != '\0' ? env : kDefaultPath;
    if (const long error = makeFile(readOnly))
      return error;
    if (const long error = refuseOddSidecars())
      return error;
    if (!readOnly)
      matchSidecarModes(file);
    // One thread uses the connection at a time (the tools have one), so it
    // needs no mutex of its own: 10 % less work for each value written.
    int rc = sqlite3_open_v2(
        file.c_str(), &db,
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      if (!readOnly)
        rc = setUpWriter();
    }
    if (rc == SQLITE_OK)
      rc = exec("PRAGMA synchronous=NORMAL");
    bool mailStore = true;
    if (rc == SQLITE_OK)
      rc = findSchema(readOnly, &mailStore);
    // A file made here is made a store at once, as an empty key is made in
    // it (createKey): there was nothing to leave as it was.
    if (rc == SQLITE_OK && schemaMissing && madeHere)
      rc = makeStore();
    else if (rc == SQLITE_OK && !schemaMissing)
      rc = prepareReads();
    if (rc != SQLITE_OK) {
      const std::string cause = mailStore ? sqliteCause(rc) : "not a mail store";
      reset();
      return failed(failure(rc), cause.c_str());
    }
    return 0;
  }

  // Makes a missing registry file, for writing: SQLite would create it with
  // the default mode, so it is made here, never readable by others, whatever
  // the umask. Refuses what is no regular file.
  long makeFile(bool readOnly) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      if (readOnly)
        return failed(kErrorFileNotFound, std::strerror(errno));
      if (!makeParentFolders(file))
        return failed(kErrorAccessDenied, std::strerror(errno));
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno != EEXIST)
        return failed(kErrorAccessDenied, std::strerror(errno));
      if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
        madeHere = true;
      }
    } else if (S_ISDIR(st.st_mode)) {
      return failed(kErrorFileNotFound, "is a folder");
    } else if (!S_ISREG(st.st_mode)) {
      // A FIFO, a device or a socket: opening or reading one may block.
      return failed(kErrorCantOpen, "not a regular file");
    }
    return 0;
  }

  // A writer's connection: none of this writes to the file. Its -wal and
  // -shm files stay when the last connection closes, with the store's own
  // mode (the WAL emptied), so that a reader who may read the store but not
  // make files beside it can still read it: a WAL database cannot be read
  // without its -shm file.
  int setUpWriter() {
    // Only a file without a page yet takes it, at its first write.
    exec(("PRAGMA page_size=" + std::to_string(kNewPageSize)).c_str());
    int persist = 1;
    int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (rc == SQLITE_OK)
      rc = exec("PRAGMA journal_size_limit=0");
    return rc;
  }

  // Outside a transaction, once the file is to be written: its journal
  // becomes WAL, which changes the file. A store that may only be read, or
  // one that another connection holds, keeps its journal until the next
  // write; the write itself then says what is wrong.
  void useWal() {
    if (wal || db == nullptr || sqlite3_get_autocommit(db) == 0)
      return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* mode = sqlite3_column_text(st, 0);
      wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    }
    sqlite3_finalize(st);
  }

  // A -wal or -shm file beside the store that is no regular file (a FIFO,
  // a device): SQLite would block on it or fail without a cause.
  long refuseOddSidecars() {
    for (const char* suffix : {"-wal", "-shm"}) {
      struct stat st;
      if (stat((file + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        failureText = file + suffix + ": not a regular file";
        return kErrorCantOpen;
      }
    }
    return 0;
  }

  // Finds the schema in either layout. A file that holds nothing yet is a
  // store to be made by the first write, for a writer; a file that holds
  // other tables, or nothing for a reader, is no mail store (*mailStore
  // false) and is left alone.
  int findSchema(bool readOnly, bool* mailStore) {
    int rc = SQLITE_OK;
    if (storeSchemaPresent(db, &rc) || rc != SQLITE_OK)
      return rc;
    if (!readOnly && storeFileEmpty(db, &rc)) {
      schemaMissing = true;
      return SQLITE_OK;
    }
    if (rc != SQLITE_OK)
      return rc;
    *mailStore = false;
    return SQLITE_CANTOPEN;
  }

  // The statements that opening keys and reading values use, in either
  // layout. A key exists when the store names it: in reg_keys, or where the
  // values view finds its path (reg_key_ids; the table reg_values itself in
  // the older layout), as a writer through the view leaves it.
  int prepareReads() {
    const bool view = storeSchemaType(db, "reg_values") == "view";
    int rc = prepare(view ? "SELECT 1 FROM reg_keys WHERE path = ?1"
                            " UNION ALL SELECT 1 FROM reg_key_ids WHERE path = ?1"
                          : "SELECT 1 FROM reg_keys WHERE path = ?1"
                            " UNION ALL SELECT 1 FROM reg_values WHERE key = ?1",
                     &findKey);
    if (rc == SQLITE_OK)
      rc = prepare("INSERT OR IGNORE INTO reg_keys (path) VALUES (?1)", &insertKey);
    if (rc == SQLITE_OK)
      rc = prepare("SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2", &select);
    return rc;
  }

  // Drops every prepared statement, as when the schema they read is gone.
  void finalizeStatements() {
    for (sqlite3_stmt** st : {&findKey, &insertKey, &select, &upsert, &findKeyId, &insertKeyId,
                              &selectStored, &selectAll, &deleteOne, &upsertBatch,
                              &upsertTail}) {
      sqlite3_finalize(*st);
      *st = nullptr;
    }
  }

  // Records why the registry could not be used, and returns `error`.
  long failed(long error, const char* cause) {
    failureText = file + ": " + cause;
    return error;
  }

  // The cause of a failure `rc` of the connection: the system's, where a
  // system call failed, else SQLite's.
  std::string sqliteCause(int rc) const {
    if ((rc & 0xff) == SQLITE_NOTADB)
      return "not a mail store";
    if (access(file.c_str(), R_OK) != 0)
      return std::strerror(errno);
    // A reader of a WAL store needs its -shm file, and makes it when missing.
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    struct stat st;
    if ((extended == SQLITE_READONLY_DIRECTORY || extended == SQLITE_READONLY_CANTINIT ||
         extended == SQLITE_CANTOPEN) &&
        stat((file + "-shm").c_str(), &st) != 0) {
      struct statvfs disk;
      const bool readOnlyDisk = statvfs(file.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY);
      return std::string("cannot create its -shm file: ") +
             std::strerror(readOnlyDisk ? EROFS : EACCES);
    }
    const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
    return system != 0 ? std::strerror(system) : sqlite3_errstr(rc);
  }

  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  // Runs `step` in a write transaction of its own.
  template <typename Step>
  int inTransaction(Step step) {
    int rc = exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
      rc = step();
    if (rc == SQLITE_OK)
      rc = exec("COMMIT");
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0)
      exec("ROLLBACK");
    return rc;
  }

  // Makes the schema in a file that holds none, in WAL, in a transaction of
  // its own.
  int makeStore() {
    useWal();
    ++transactionNumber;
    const int rc = inTransaction([this] { return readyLayout(); });
    if (rc != SQLITE_OK)
      forgetSchemaOf(transactionNumber);
    return rc;
  }

  // Inside a write transaction: makes the schema in a file that holds none,
  // and readies the reads over it.
  int createSchema() {
    int rc = createStoreSchema(db);
    if (rc == SQLITE_OK)
      rc = prepareReads();
    if (rc == SQLITE_OK) {
      schemaMissing = false;
      schemaMadeIn = transactionNumber;
    }
    return rc;
  }

  // Inside a write transaction: the schema made, or the store moved to the
  // current layout, once in each transaction.
  int readyLayout() {
    if (const int rc = findSchemaMadeMeanwhile())
      return rc;
    if (schemaMissing)
      return createSchema();
    return moveStoreValues(db);
  }

  // Inside a transaction, in a file that held no schema when it was opened:
  // another writer may have made it since.
  int findSchemaMadeMeanwhile() {
    int rc = SQLITE_OK;
    if (schemaMissing && storeSchemaPresent(db, &rc)) {
      schemaMissing = false;
      rc = prepareReads();
    }
    return rc;
  }

  int prepareWrites() {
    int rc = SQLITE_OK;
    // An equal value is left alone, so that a load of what is stored
    // already writes nothing.
    if (upsert == nullptr)
      rc = prepare("INSERT INTO reg_data (key_id, name, type, data) VALUES (?1, ?2, ?3, ?4)"
                   " ON CONFLICT (key_id, name) DO UPDATE SET type = excluded.type,"
                   " data = excluded.data"
                   " WHERE type IS NOT excluded.type OR data IS NOT excluded.data",
                   &upsert);
    if (rc == SQLITE_OK && selectStored == nullptr)
      rc = prepare("SELECT type, data FROM reg_data WHERE key_id = ?1 AND name = ?2",
                   &selectStored);
    if (rc == SQLITE_OK && findKeyId == nullptr)
      rc = prepare("SELECT id FROM reg_key_ids WHERE path = ?1", &findKeyId);
    if (rc == SQLITE_OK && insertKeyId == nullptr)
      rc = prepare("INSERT INTO reg_key_ids (path) VALUES (?1)", &insertKeyId);
    return rc;
  }

  // Readies a write of a value of `key`: the store in the current layout,
  // and the key's number, made when the key has none yet.
  int readyToWrite(RegKey key) {
    // What was seen inside a transaction holds until its end; one that
    // SQLite dropped on its own has taken a move with it.
    const bool held = transactionOpen(key);
    int rc = SQLITE_OK;
    if (!held) {
      // Outside a load the store is made or moved in a transaction of its
      // own, after its journal has become WAL.
      if (schemaMissing) {
        rc = makeStore();
      } else {
        useWal();
        if (storeSchemaType(db, "reg_values") != "view")
          rc = inTransaction([this] { return moveStoreValues(db); });
      }
    } else if (layoutSeenIn != transactionNumber) {
      rc = readyLayout();
      if (rc == SQLITE_OK)
        layoutSeenIn = transactionNumber;
    }
    if (rc == SQLITE_OK)
      rc = prepareWrites();
    if (rc != SQLITE_OK || (held && key->idTransaction == transactionNumber))
      return rc;
    sqlite3_bind_text(findKeyId, 1, key->path.c_str(), -1, SQLITE_STATIC);
    rc = sqlite3_step(findKeyId);
    if (rc == SQLITE_ROW)
      key->id = sqlite3_column_int64(findKeyId, 0);
    sqlite3_reset(findKeyId);
    sqlite3_clear_bindings(findKeyId);
    // A key is made with its first value, and named in reg_keys too, where
    // readers of older stores look for it.
    if (rc == SQLITE_DONE) {
      sqlite3_bind_text(insertKeyId, 1, key->path.c_str(), -1, SQLITE_STATIC);
      rc = finish(insertKeyId);
      if (rc == SQLITE_DONE) {
        key->id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_text(insertKey, 1, key->path.c_str(), -1, SQLITE_STATIC);
        rc = finish(insertKey);
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      return rc;
    key->idTransaction = held ? transactionNumber : 0;
    return SQLITE_OK;
  }

  int prepare(const char* sql, sqlite3_stmt** st) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr);
  }

  // Runs a prepared statement to its end and readies it for the next use.
  static int finish(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    while (rc == SQLITE_ROW)
      rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc;
  }

  // SQLITE_ROW when the key exists, SQLITE_DONE when not, else an error.
  int lookUpKey(const char* path) {
    if (schemaMissing)
      return SQLITE_DONE;
    sqlite3_bind_text(findKey, 1, path, -1, SQLITE_STATIC);
    const int found = sqlite3_step(findKey);
    sqlite3_reset(findKey);
    sqlite3_clear_bindings(findKey);
    return found;
  }

  // Why the open store may only be read: the system's answer to opening it
  // for writing (EACCES, EROFS), else SQLite's.
  std::string readOnlyCause() const {
    const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      return std::strerror(errno);
    close(fd);
    return sqlite3_errstr(SQLITE_READONLY);
  }

  long createKey(const char* path, RegKey* key) override {
    *key = nullptr;
    failureText.clear();
    if (const long error = open(false))
      return error;
    // A store that may only be read is no key to write to.
    if (sqlite3_db_readonly(db, "main") != 0)
      return failed(kErrorAccessDenied, readOnlyCause().c_str());
    // In a store that holds anything the key is made with its first value
    // (readyToWrite), so that opening it to write changes nothing; in a file
    // made here, at once.
    const int found = lookUpKey(path);
    if (found != SQLITE_ROW && found != SQLITE_DONE)
      return failed(win32Error(found), sqliteCause(found).c_str());
    if (found == SQLITE_DONE && madeHere) {
      sqlite3_bind_text(insertKey, 1, path, -1, SQLITE_STATIC);
      const int rc = finish(insertKey);
      if (rc != SQLITE_DONE)
        return failed(win32Error(rc), sqliteCause(rc).c_str());
    }
    *key = new RegKeyObject{path};
    return 0;
  }

  long openKeyForReading(const char* path, RegKey* key) override {
    *key = nullptr;
    failureText.clear();
    if (const long error = open(true))
      return error;
    const int found = lookUpKey(path);
    if (found == SQLITE_DONE)
      return failed(kErrorFileNotFound, ("no key " + std::string(path)).c_str());
    if (found != SQLITE_ROW)
      return failed(win32Error(found), sqliteCause(found).c_str());
    *key = new RegKeyObject{path};
    return 0;
  }

  long queryValue(RegKey key, const char* name, uint32_t* type, unsigned char* data,
                  uint32_t* size) override {
    failureText.clear();
    if (schemaMissing)
      return kErrorFileNotFound;
    sqlite3_bind_text(select, 1, key->path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(select, 2, name, -1, SQLITE_STATIC);
    long error = 0;
    const int rc = sqlite3_step(select);
    if (rc == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(select, 1);
      const uint32_t n = static_cast<uint32_t>(sqlite3_column_bytes(select, 1));
      *type = static_cast<uint32_t>(sqlite3_column_int64(select, 0));
      if (n > *size)
        error = kErrorMoreData;
      else if (n > 0)
        std::memcpy(data, blob, n);
      *size = n;
    } else {
      error = rc == SQLITE_DONE ? kErrorFileNotFound
                                : failed(win32Error(rc), sqliteCause(rc).c_str());
    }
    sqlite3_reset(select);
    sqlite3_clear_bindings(select);
    return error;
  }

  long enumerateValues(RegKey key, const std::function<bool(const RegValue&)>& visit) override {
    failureText.clear();
    if (schemaMissing)
      return 0;
    // The readers' own statement, which reads either layout.
    int rc = selectAll != nullptr
                 ? SQLITE_OK
                 : prepare("SELECT name, type, data FROM reg_values WHERE key = ?1", &selectAll);
    if (rc != SQLITE_OK)
      return failed(win32Error(rc), sqliteCause(rc).c_str());
    sqlite3_bind_text(selectAll, 1, key->path.c_str(), -1, SQLITE_STATIC);
    while ((rc = sqlite3_step(selectAll)) == SQLITE_ROW) {
      const RegValue value{reinterpret_cast<const char*>(sqlite3_column_text(selectAll, 0)),
                           static_cast<uint32_t>(sqlite3_column_int64(selectAll, 1)),
                           static_cast<const unsigned char*>(sqlite3_column_blob(selectAll, 2)),
                           static_cast<uint32_t>(sqlite3_column_bytes(selectAll, 2))};
      if (!visit(value)) {
        rc = SQLITE_DONE;
        break;
      }
    }
    sqlite3_reset(selectAll);
    sqlite3_clear_bindings(selectAll);
    if (rc != SQLITE_DONE)
      return failed(win32Error(rc), sqliteCause(rc).c_str());
    return 0;
  }

  // Whether `name` of `key` holds exactly this type and data.
  bool storedAlready(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                     uint32_t size) {
    sqlite3_bind_int64(selectStored, 1, key->id);
    sqlite3_bind_text(selectStored, 2, name, -1, SQLITE_STATIC);
    bool same = sqlite3_step(selectStored) == SQLITE_ROW &&
                sqlite3_column_int64(selectStored, 0) == type &&
                sqlite3_column_type(selectStored, 1) == SQLITE_BLOB;
    if (same) {
      const void* stored = sqlite3_column_blob(selectStored, 1);
      same = static_cast<uint32_t>(sqlite3_column_bytes(selectStored, 1)) == size &&
             (size == 0 || std::memcmp(stored, data, size) == 0);
    }
    sqlite3_reset(selectStored);
    sqlite3_clear_bindings(selectStored);
    return same;
  }

  // One value through the upsert. The texts are bound without a copy: the
  // statement has run to its end before this returns.
  int upsertOne(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                uint32_t size) {
    sqlite3_bind_int64(upsert, 1, key->id);
    sqlite3_bind_text(upsert, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, type);
    sqlite3_bind_blob(upsert, 4, size > 0 ? data : reinterpret_cast<const unsigned char*>(""),
                      static_cast<int>(size), SQLITE_STATIC);
    return finish(upsert);
  }

  // Of the rows of a statement whose failure took the transaction with it,
  // the first that fails on its own, found in a transaction of its own that
  // is rolled back; 0 when none does.
  size_t failingRow(RegKey key, const RegValue* values, size_t rows) {
    size_t found = 0;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      return found;
    for (size_t i = 0; i < rows; ++i) {
      const RegValue& v = values[i];
      if (upsertOne(key, v.name, v.type, v.data, v.size) != SQLITE_DONE) {
        found = i;
        break;
      }
    }
    if (sqlite3_get_autocommit(db) == 0)
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return found;
  }

  long setValue(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                uint32_t size) override {
    // Outside a transaction each value is one of its own, on disk before we
    // return, so a reader sees the old value or the new one and nothing else.
    int rc = readyToWrite(key);
    if (rc != SQLITE_OK) {
      // The move to the current layout is a part of the transaction: a
      // failure drops both.
      if (transaction)
        rollbackTransaction(key);
      return failure(rc);
    }
    if (lastUnchanged && storedAlready(key, name, type, data, size))
      return 0;
    rc = upsertOne(key, name, type, data, size);
    if (rc == SQLITE_DONE) {
      lastUnchanged = sqlite3_changes(db) == 0;
      return 0;
    }
    // After a full disk or an I/O error SQLite may or may not have rolled
    // the transaction back itself: drop it either way, so that what happens
    // next does not hang on that choice. A refused value (a constraint)
    // costs only its own statement.
    if (transaction && lostWith(rc))
      rollbackTransaction(key);
    return win32Error(rc);
  }

  long deleteValue(RegKey key, const char* name) override {
    int rc = readyToWrite(key);
    if (rc == SQLITE_OK && deleteOne == nullptr)
      rc = prepare("DELETE FROM reg_data WHERE key_id = ?1 AND name = ?2", &deleteOne);
    if (rc != SQLITE_OK) {
      if (transaction)
        rollbackTransaction(key);
      return failure(rc);
    }
    lastUnchanged = false;
    sqlite3_bind_int64(deleteOne, 1, key->id);
    sqlite3_bind_text(deleteOne, 2, name, -1, SQLITE_STATIC);
    rc = finish(deleteOne);
    if (rc == SQLITE_DONE)
      return sqlite3_changes(db) > 0 ? 0 : kErrorFileNotFound;
    if (transaction && lostWith(rc))
      rollbackTransaction(key);
    return win32Error(rc);
  }

  // In a transaction, kBatchRows values a statement; a statement that fails
  // is tried again a value at a time, to find the value that fails and
  // store those before it, as setValue would. Outside one, each value is a
  // transaction of its own, as setValue writes it.
  long setValues(RegKey key, const RegValue* values, size_t count, size_t* failed) override {
    if (!transactionOpen(key) || count == 0)
      return Registry::setValues(key, values, count, failed);
    int rc = readyToWrite(key);
    if (rc != SQLITE_OK) {
      rollbackTransaction(key);
      *failed = 0;
      return failure(rc);
    }
    lastUnchanged = false;
    for (size_t at = 0; at < count; at += kBatchRows) {
      const size_t rows = count - at < kBatchRows ? count - at : kBatchRows;
      sqlite3_stmt* st = batchStatement(rows, &rc);
      if (st != nullptr) {
        sqlite3_bind_int64(st, 1, key->id);
        for (size_t i = 0; i < rows; ++i) {
          const RegValue& v = values[at + i];
          const int param = static_cast<int>(2 + 3 * i);
          sqlite3_bind_text(st, param, v.name, -1, SQLITE_STATIC);
          sqlite3_bind_int64(st, param + 1, v.type);
          sqlite3_bind_blob(st, param + 2,
                            v.size > 0 ? v.data : reinterpret_cast<const unsigned char*>(""),
                            static_cast<int>(v.size), SQLITE_STATIC);
        }
        rc = finish(st);
        if (rc == SQLITE_DONE)
          continue;
      }
      // SQLite may have rolled the transaction back for an error that does
      // not always lose it: the rows must not go on outside it.
      if (transaction && (lostWith(rc) || sqlite3_get_autocommit(db) != 0)) {
        if (sqlite3_get_autocommit(db) == 0)
          sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        *failed = at + failingRow(key, values + at, rows);
        rollbackTransaction(key);
        return win32Error(rc);
      }
      // The failed statement stored none of its rows: one at a time, the
      // ones before the failing value are stored.
      for (size_t i = at; i < at + rows; ++i) {
        const long error = setValue(key, values[i].name, values[i].type, values[i].data,
                                    values[i].size);
        if (error != 0) {
          *failed = i;
          return error;
        }
      }
    }
    return 0;
  }

  // The prepared upsert of `rows` values: the full one, or one for the
  // rest of a call, kept while calls end with as many.
  sqlite3_stmt* batchStatement(size_t rows, int* rc) {
    sqlite3_stmt** st = rows == kBatchRows ? &upsertBatch : &upsertTail;
    if (*st != nullptr && (rows == kBatchRows || tailRows == rows))
      return *st;
    sqlite3_finalize(*st);
    *st = nullptr;
    *rc = prepare(batchUpsert(rows).c_str(), st);
    if (*rc != SQLITE_OK) {
      sqlite3_finalize(*st);
      *st = nullptr;
      return nullptr;
    }
    if (rows != kBatchRows)
      tailRows = rows;
    return *st;
  }

  long beginTransaction(RegKey, const WaitNote& waiting) override {
    if (db == nullptr || transaction)
      return kErrorCallNotImplemented;
    // A read-only file or connection cannot take the write lock.
    if (sqlite3_db_readonly(db, "main") != 0)
      return kErrorAccessDenied;
    WriterWait wait(waiting);
    sqlite3_busy_handler(db, waitForWriter, &wait);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc != SQLITE_OK) {
      if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return failure(rc);
    }
    // The page cache stays at SQLite's default: a cache that held a whole
    // million-line load measured no faster, and costs its size in memory.
    transaction = true;
    ++transactionNumber;
    changesAtBegin = sqlite3_total_changes(db);
    if (const int found = findSchemaMadeMeanwhile()) {
      rollbackTransaction(nullptr);
      return failure(found);
    }
    return 0;
  }

  long commitTransaction(RegKey key) override {
    if (!transactionOpen(key)) {
      forgetSchemaOf(transactionNumber);
      transaction = false;
      return kErrorCantOpen;
    }
    const bool wrote = sqlite3_total_changes(db) != changesAtBegin;
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      rollbackTransaction(key);
      return failure(rc);
    }
    transaction = false;
    // A journal cannot change inside a transaction: a store that the load
    // found in another takes WAL once the load has written to it.
    if (wrote)
      useWal();
    return 0;
  }

  void rollbackTransaction(RegKey) override {
    if (db != nullptr && sqlite3_get_autocommit(db) == 0)
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (transaction)
      forgetSchemaOf(transactionNumber);
    transaction = false;
  }

  // After transaction `number` is dropped: a schema it made is gone, and
  // the statements prepared over it with it.
  void forgetSchemaOf(uint64_t number) {
    if (schemaMadeIn != number || db == nullptr)
      return;
    finalizeStatements();
    schemaMadeIn = 0;
    schemaMissing = true;
  }

  bool transactionOpen(RegKey) override {
    return transaction && db != nullptr && sqlite3_get_autocommit(db) == 0;
  }

  // A deferred BEGIN: the read transaction, and with it the snapshot of the
  // store that every read until the COMMIT sees, starts at the first read.
  long beginRead(RegKey, const WaitNote&) override {
    if (db == nullptr || transaction || reading)
      return kErrorCallNotImplemented;
    const int rc = exec("BEGIN");
    if (rc != SQLITE_OK)
      return failure(rc);
    reading = true;
    return 0;
  }

  void endRead(RegKey) override {
    if (reading && db != nullptr && sqlite3_get_autocommit(db) == 0)
      exec("COMMIT");
    reading = false;
  }

  long checkWritable(RegKey) override {
    failureText.clear();
    if (db != nullptr && sqlite3_db_readonly(db, "main") != 0)
      return failed(kErrorAccessDenied, readOnlyCause().c_str());
    return 0;
  }

  void closeKey(RegKey key) override { delete key; }

  std::string lastFailure() const override { return failureText; }
};

}  // namespace

std::unique_ptr<Registry> makeFileRegistry(const char* path) {
  return std::unique_ptr<Registry>(new SqliteRegistry(path));
}

Registry& systemRegistry() {
  static SqliteRegistry registry;
  return registry;
}
