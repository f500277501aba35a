#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The registry as the tools use it: keys under HKEY_LOCAL_MACHINE holding
// typed values. Every call returns a Win32 error number, 0 for success, on
// every platform, so that callers and messages do not depend on the build.

struct RegKeyObject;
typedef RegKeyObject* RegKey;

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

constexpr long kErrorFileNotFound = 2;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorCallNotImplemented = 120;
constexpr long kErrorBusy = 170;
constexpr long kErrorMoreData = 234;

// Called once by a call that waits for another load of the store, when it
// has waited kLoadWaitNoteMs (load-wait.h), so that the program can say so.
// May be empty.
typedef std::function<void()> WaitNote;

// One value of a key, as enumerateValues hands it over: `name` and `data`
// are valid during that call only.
struct RegValue {
  const char* name;
  uint32_t type;
  const unsigned char* data;
  uint32_t size;
};

struct Registry {
  virtual ~Registry() {}

  // Opens the key at `path` (backslash-separated, under HKEY_LOCAL_MACHINE),
  // creating it if it does not exist. On Windows, where a path under
  // Software has a 64-bit and a 32-bit view, this is the 64-bit view's key.
  // The SQLite stand-in makes a missing key in a store that exists with the
  // key's first value, so that opening one to write changes no byte of the
  // file; a store file it makes holds the key at once.
  virtual long createKey(const char* path, RegKey* key) = 0;

  // Opens an existing key to read it only, in the view createKey uses.
  // Creates nothing, neither the key nor whatever holds the registry, and
  // takes no write lock; a missing key fails with kErrorFileNotFound.
  virtual long openKeyForReading(const char* path, RegKey* key) = 0;

  // Windows: opens the existing key at `path` in the 32-bit view, as a
  // 32-bit program sees it, to read it only or with every right the caller
  // may have. Creates nothing, and a failure leaves lastFailure as it was.
  // Elsewhere there are no views, and it fails with kErrorCallNotImplemented.
  virtual long openKeyIn32BitView(const char*, bool /*forWriting*/, RegKey* key) {
    *key = nullptr;
    return kErrorCallNotImplemented;
  }

  // Windows: opens the key at `path` in the 32-bit view, as a 32-bit program
  // sees it, creating it there if it does not exist. Elsewhere there are no
  // views, and it fails with kErrorCallNotImplemented.
  virtual long createKeyIn32BitView(const char*, RegKey* key) {
    *key = nullptr;
    return kErrorCallNotImplemented;
  }

  // Reads a value. On entry *size is the capacity of `data`; on return it is
  // the number of bytes stored. A value larger than the capacity fails with
  // kErrorMoreData and leaves `data` undefined; a missing one fails with
  // kErrorFileNotFound.
  virtual long queryValue(RegKey key, const char* name, uint32_t* type,
                          unsigned char* data, uint32_t* size) = 0;

  // Hands every value of `key` to `visit`, in no set order, until `visit`
  // returns false. The registry's error, 0 when every value was handed over
  // or `visit` stopped.
  virtual long enumerateValues(RegKey key, const std::function<bool(const RegValue&)>& visit) = 0;

  // Creates or replaces one value with exactly `size` bytes of `data`.
  // Outside a transaction the value is stored when the call returns.
  virtual long setValue(RegKey key, const char* name, uint32_t type,
                        const unsigned char* data, uint32_t size) = 0;

  // Deletes value `name` of `key` (the name compared without regard to
  // case); kErrorFileNotFound when there is none. Outside a transaction the
  // value is gone when the call returns.
  virtual long deleteValue(RegKey key, const char* name) = 0;

  // Creates or replaces `count` values of `key` at once, in the order given:
  // a registry that stores them in a sorted tree writes fastest when that is
  // its own order (the SQLite stand-in: names compared without regard to
  // case, byte by byte, so "M10" before "M2"). Returns 0, or the error of a
  // value that could not be stored, with *failed set to its position in
  // `values`: the values before it are stored, none after it; in a
  // transaction a failure may have lost it (transactionOpen). Each value is
  // written as setValue writes it; *failed is left alone on success.
  virtual long setValues(RegKey key, const RegValue* values, size_t count, size_t* failed) {
    for (size_t i = 0; i < count; ++i) {
      const long rc = setValue(key, values[i].name, values[i].type, values[i].data, values[i].size);
      if (rc != 0) {
        *failed = i;
        return rc;
      }
    }
    return 0;
  }

  // Keeps loads of the store one after another: takes the load lock for the
  // writes that follow, until unlockLoads, waiting while another load holds
  // it as long as load-wait.h says (and telling `waiting`); kErrorBusy when
  // it is held that long, another error when it cannot be taken. A registry
  // whose write transaction keeps every other writer out (the SQLite
  // stand-in) needs no more, and takes nothing here.
  virtual long lockLoads(const WaitNote& /*waiting*/) { return 0; }
  virtual void unlockLoads() {}

  // One write transaction on the registry that holds `key`: no other writer
  // can change it until commit or rollback, readers see none of its writes
  // before the commit and all of them after it. A writer that holds the
  // write lock is waited for as lockLoads waits, telling `waiting`,
  // kErrorBusy when it keeps it that long. A registry that cannot give one fails with
  // kErrorCallNotImplemented (the Win32 build) or kErrorAccessDenied (a
  // store that may only be read); every value is then stored on its own, as
  // outside a transaction.
  virtual long beginTransaction(RegKey key, const WaitNote& waiting) = 0;
  // Stores every write of the transaction at once. On failure none of them
  // is kept and the transaction is over.
  virtual long commitTransaction(RegKey key) = 0;
  // Drops the transaction's writes; nothing happens when none is open.
  virtual void rollbackTransaction(RegKey key) = 0;
  // False once a failure (a full disk, an I/O error) has made the registry
  // drop the open transaction: its writes are gone, and later ones would be
  // stored on their own.
  virtual bool transactionOpen(RegKey key) = 0;

  // One read transaction on the registry that holds `key`, for a reader: every
  // read until endRead sees the registry as one write transaction left it,
  // before a load or after it, never between. A registry that cannot give
  // one fails with kErrorCallNotImplemented, and each read stands alone.
  // The Win32 build takes the load lock instead (lockLoads), which a load
  // holds for all of its writes, waiting as lockLoads does: kErrorBusy when
  // a load holds it that long.
  virtual long beginRead(RegKey, const WaitNote& /*waiting*/) { return kErrorCallNotImplemented; }
  virtual void endRead(RegKey) {}

  // Whether what the last lockLoads or beginRead waited for, when its note
  // was given or when it gave up, was a reader of the store rather than a
  // load: on Windows readers hold the load lock while they read.
  virtual bool lockHeldByReader() const { return false; }

  // Whether values of `key` may be set: 0, or the error a write would meet
  // (kErrorAccessDenied for a key or a store that may only be read), with
  // lastFailure saying where and why.
  virtual long checkWritable(RegKey) { return 0; }

  virtual void closeKey(RegKey key) = 0;

  // Why the last createKey, openKeyForReading, queryValue or checkWritable failed, when
  // what holds the registry could not be opened or read: where it is and the
  // cause, for a line on standard error ("/var/lib/tolvane/registry.db:
  // Permission denied"; on Windows the key and the system's message and
  // error number). Empty after a call that worked or found only that the
  // value does not exist.
  virtual std::string lastFailure() const { return std::string(); }
};

// The machine's registry: the Win32 one, or the SQLite stand-in on POSIX,
// which one thread at a time may use.
Registry& systemRegistry();
