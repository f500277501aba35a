#pragma once

// In-memory stand-ins for the registry and the input files, for the unit
// tests and the fuzz targets (the events and the clock: fake-signal.h).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/registry.h"

struct FoldedLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct FakeValue {
  uint32_t type = 0;
  std::string data;  // exactly the bytes stored
};

// One set of a value, as it was asked for, and what it gave.
struct FakeWrite {
  std::string name;
  uint32_t type = 0;
  std::string data;  // exactly the bytes given
  long error = 0;    // 0: stored
};

struct FakeRegistry : Registry {
  typedef std::map<std::string, FakeValue, FoldedLess> Values;
  std::map<std::string, Values, FoldedLess> keys;
  // Names of the values set, in order, failed attempts included; and the
  // same sets in full.
  std::vector<std::string> writes;
  std::vector<FakeWrite> writeLog;
  long createError = 0;
  // What lastFailure gives.
  std::string failure;
  // Decides the result of each set; 0 lets it through.
  std::function<long(const std::string& name)> setError;

  // Write transactions, off by default as on the Win32 build. With them on,
  // a transaction keeps a copy of every key to restore when it is dropped.
  bool transactions = false;
  long beginError = 0;
  long commitError = 0;
  // True for a set that loses the transaction, as a full disk would: the
  // set fails and the transaction's writes are dropped.
  std::function<bool(const std::string& name)> losesTransaction;
  int begun = 0;
  int committed = 0;
  bool inTransaction = false;

  long createKey(const char* path, RegKey* key) override;
  long openKeyForReading(const char* path, RegKey* key) override;
  long queryValue(RegKey key, const char* name, uint32_t* type, unsigned char* data,
                  uint32_t* size) override;
  long setValue(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                uint32_t size) override;
  long enumerateValues(RegKey key, const std::function<bool(const RegValue&)>& visit) override;
  // The names of the values deleteValue was asked to delete, in order.
  std::vector<std::string> deletes;
  long deleteValue(RegKey key, const char* name) override;
  // The load lock: the error that taking it gives, 0 to take it; whether it
  // is held, and how many values were set while it was not.
  long lockError = 0;
  bool lockHeld = false;
  int unlockedWrites = 0;
  long lockLoads(const WaitNote& waiting) override;
  void unlockLoads() override;
  // Read transactions: the error beginRead gives, 0 to begin one; how many
  // were begun and ended, whether one is open, and how many reads
  // (queryValue, enumerateValues) were made outside one and outside a write
  // transaction.
  long readError = 0;
  int readsBegun = 0;
  int readsEnded = 0;
  bool reading = false;
  int loneReads = 0;
  long beginRead(RegKey key, const WaitNote& waiting) override;
  void endRead(RegKey key) override;
  // What checkWritable gives, with `failure` as its lastFailure.
  long writableError = 0;
  long checkWritable(RegKey) override { return writableError; }
  long beginTransaction(RegKey key, const WaitNote& waiting) override;
  long commitTransaction(RegKey key) override;
  void rollbackTransaction(RegKey key) override;
  bool transactionOpen(RegKey key) override;
  void closeKey(RegKey key) override;
  std::string lastFailure() const override { return failure; }

  // Test helpers on the key at `path`.
  void setText(const std::string& path, const std::string& name, const std::string& text);
  // The value's text without its terminator; "<missing>" when absent.
  std::string text(const std::string& path, const std::string& name) const;
  int openKeys = 0;

 private:
  long store(RegKey key, const char* name, uint32_t type, const unsigned char* data,
             uint32_t size);

  std::map<std::string, Values, FoldedLess> saved_;
};

// Written bytes, into a string; a write fails once `failAfter` bytes are
// written, after it wrote what fits, as a full disk takes a short write
// and then fails the next.
struct FakeOutput : OutputFile {
  explicit FakeOutput(std::string* bytes) : bytes(bytes) {}
  std::string* bytes;
  long long failAfter = -1;  // negative: never
  std::string failCause;
  bool flushed = false;
  std::string flushCause;  // the flush fails when it is set

  bool write(const char* data, size_t size, std::string* cause) override;
  bool flushToDisk(std::string* cause) override;
};

struct FakeFileSystem : FileSystem {
  std::map<std::string, std::string> files;
  // Bytes handed out per read, to cross the reader's buffer edges.
  size_t chunk = 1 << 20;
  // A read error after this many bytes of any file; negative for none.
  long long failAfter = -1;

  std::unique_ptr<InputFile> openForReading(const char* path) override;

  // createNew makes "DIR/NAME" in `files` in the folders listed here;
  // elsewhere it fails as a missing folder does, and with `createCause`
  // set it fails with that. A file made fails its writes after
  // `writeFailAfter` bytes, with "PATH: No space left on device", and its
  // flush with `flushCause` ("PATH: " before it) when that is set.
  std::set<std::string> folders;
  std::string createCause;
  long long writeFailAfter = -1;
  std::string flushCause;
  // The files made, in order; those flushed to the disk; those removed.
  std::vector<std::string> made;
  std::set<std::string> flushed;
  std::vector<std::string> removed;

  std::unique_ptr<OutputFile> createNew(const std::string& dir, const std::string& name,
                                        std::string* path, bool* exists,
                                        std::string* cause) override;
  bool remove(const std::string& path) override;
};
