#include "platform/fake.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Folds ASCII letters only; other bytes compare as they are.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct FakeFile : InputFile {
  std::string content;
  size_t pos = 0;
  size_t chunk;
  long long failAfter;

  bool read(char* buffer, size_t capacity, size_t* got) override {
    // A negative failAfter means no failure. With failAfter 10 and chunk 4, given enough content
    // and capacity, reads return 4, 4 and 2 bytes and the fourth fails. This check also keeps the
    // subtraction below from wrapping.
    if (failAfter >= 0 && pos >= static_cast<size_t>(failAfter)) {
      *got = 0;
      return false;
    }
    size_t n = std::min({capacity, chunk, content.size() - pos});
    if (failAfter >= 0)
      n = std::min(n, static_cast<size_t>(failAfter) - pos);
    std::memcpy(buffer, content.data() + pos, n);
    pos += n;
    *got = n;
    // At the end of the content this is success with 0 bytes, which is how a reader tells the end
    // from a failure.
    return true;
  }
};

}  // namespace

// Holds no pointer into the map, so a handle stays usable after a rollback replaces `keys`.
struct RegKeyObject {
  std::string path;
};

// Names that differ only in ASCII case, such as "Path" and "PATH", are not less than each other
// either way, so an ordered container treats them as one.
bool FoldedLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

long FakeRegistry::createKey(const char* path, RegKey* key) {
  *key = nullptr;
  if (createError != 0)
    return createError;
  // Makes an empty key if there is none and leaves the values of an existing one alone.
  keys[path];
  ++openKeys;
  *key = new RegKeyObject{path};
  return 0;
}

long FakeRegistry::openKeyForReading(const char* path, RegKey* key) {
  *key = nullptr;
  // The same injected error serves both ways of getting a key, and it comes before the check for a
  // missing one.
  if (createError != 0)
    return createError;
  if (keys.find(path) == keys.end())
    return kErrorFileNotFound;
  ++openKeys;
  *key = new RegKeyObject{path};
  return 0;
}

long FakeRegistry::queryValue(RegKey key, const char* name, uint32_t* type, unsigned char* data,
                              uint32_t* size) {
  if (!reading && !inTransaction)
    ++loneReads;
  const Values& values = keys[key->path];
  const auto it = values.find(name);
  if (it == values.end())
    return kErrorFileNotFound;
  *type = it->second.type;
  const uint32_t n = static_cast<uint32_t>(it->second.data.size());
  // `size` brings in the capacity and takes back the real length, even when the data does not fit.
  // A 6-byte value read into 4 bytes sets it to 6, copies nothing and returns kErrorMoreData.
  const uint32_t capacity = *size;
  *size = n;
  if (n > capacity)
    return kErrorMoreData;
  std::memcpy(data, it->second.data.data(), n);
  return 0;
}

long FakeRegistry::setValue(RegKey key, const char* name, uint32_t type,
                            const unsigned char* data, uint32_t size) {
  // Recorded before the attempt, so refused writes show up too; the result is filled in once
  // store() returns.
  writes.push_back(name);
  writeLog.push_back(FakeWrite{name, type, std::string(reinterpret_cast<const char*>(data), size)});
  const long error = store(key, name, type, data, size);
  writeLog.back().error = error;
  return error;
}

long FakeRegistry::deleteValue(RegKey key, const char* name) {
  deletes.push_back(name);
  if (!lockHeld)
    ++unlockedWrites;
  Values& values = keys[key->path];
  return values.erase(name) == 1 ? 0 : kErrorFileNotFound;
}

long FakeRegistry::store(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                         uint32_t size) {
  if (!lockHeld)
    ++unlockedWrites;
  if (inTransaction && losesTransaction && losesTransaction(name)) {
    // Losing the transaction undoes everything written since it began, and later writes go
    // straight to the live map. An error from setError below leaves the transaction open.
    rollbackTransaction(key);
    return 112;  // ERROR_DISK_FULL
  }
  if (setError)
    if (const long error = setError(name))
      return error;
  FakeValue& value = keys[key->path][name];
  value.type = type;
  value.data.assign(reinterpret_cast<const char*>(data), size);
  return 0;
}

long FakeRegistry::enumerateValues(RegKey key,
                                   const std::function<bool(const RegValue&)>& visit) {
  if (!reading && !inTransaction)
    ++loneReads;
  for (const auto& value : keys[key->path]) {
    // The entry points into the stored value, so a visitor has to copy what it wants to keep
    // beyond a change to that value.
    const RegValue entry{value.first.c_str(), value.second.type,
                         reinterpret_cast<const unsigned char*>(value.second.data.data()),
                         static_cast<uint32_t>(value.second.data.size())};
    if (!visit(entry))
      break;
  }
  return 0;
}

long FakeRegistry::lockLoads(const WaitNote&) {
  if (lockError != 0)
    return lockError;
  lockHeld = true;
  return 0;
}

void FakeRegistry::unlockLoads() { lockHeld = false; }

long FakeRegistry::beginRead(RegKey, const WaitNote&) {
  if (readError != 0)
    return readError;
  reading = true;
  ++readsBegun;
  return 0;
}

void FakeRegistry::endRead(RegKey) {
  // Counts only an end that matches an open read, so a surplus call does not hide one that was
  // missed.
  if (reading)
    ++readsEnded;
  reading = false;
}

long FakeRegistry::beginTransaction(RegKey, const WaitNote&) {
  if (!transactions)
    return kErrorCallNotImplemented;
  if (beginError != 0)
    return beginError;
  // Copies every key, not just the one passed in, so a rollback also reverts other paths.
  saved_ = keys;
  inTransaction = true;
  ++begun;
  return 0;
}

long FakeRegistry::commitTransaction(RegKey key) {
  if (!inTransaction)
    return 1011;
  if (commitError != 0) {
    // A failed commit discards the writes and closes the transaction, so there is nothing left to
    // roll back.
    rollbackTransaction(key);
    return commitError;
  }
  inTransaction = false;
  saved_.clear();
  ++committed;
  return 0;
}

void FakeRegistry::rollbackTransaction(RegKey) {
  // Without this test, a rollback outside a transaction would replace `keys` with the empty
  // `saved_` and wipe the registry. The write logs are not rolled back.
  if (inTransaction)
    keys = saved_;
  inTransaction = false;
  saved_.clear();
}

bool FakeRegistry::transactionOpen(RegKey) { return inTransaction; }

void FakeRegistry::closeKey(RegKey key) {
  --openKeys;
  delete key;
}

void FakeRegistry::setText(const std::string& path, const std::string& name,
                           const std::string& text) {
  FakeValue& value = keys[path][name];
  value.type = kRegSz;
  // Stores the terminator as part of the data, so "abc" takes 4 bytes. This goes around setValue()
  // and leaves no trace in the write log.
  value.data = text + '\0';
}

std::string FakeRegistry::text(const std::string& path, const std::string& name) const {
  const auto key = keys.find(path);
  if (key == keys.end())
    return "<missing>";
  const auto it = key->second.find(name);
  if (it == key->second.end())
    return "<missing>";
  std::string s = it->second.data;
  // Drops one terminator at most, so text stored without one comes back whole.
  if (!s.empty() && s.back() == '\0')
    s.pop_back();
  return s;
}

std::unique_ptr<InputFile> FakeFileSystem::openForReading(const char* path) {
  const auto it = files.find(path);
  if (it == files.end())
    return nullptr;
  std::unique_ptr<FakeFile> file(new FakeFile);
  // The file gets its own copy of the content and settings, so changing them later does not affect
  // a file already open.
  file->content = it->second;
  file->chunk = chunk;
  file->failAfter = failAfter;
  return std::unique_ptr<InputFile>(std::move(file));
}

bool FakeOutput::write(const char* data, size_t size, std::string* cause) {
  if (failAfter >= 0 && bytes->size() + size > static_cast<size_t>(failAfter)) {
    if (bytes->size() < static_cast<size_t>(failAfter))
      bytes->append(data, static_cast<size_t>(failAfter) - bytes->size());
    *cause = failCause;
    return false;
  }
  bytes->append(data, size);
  return true;
}

bool FakeOutput::flushToDisk(std::string* cause) {
  if (!flushCause.empty()) {
    *cause = flushCause;
    return false;
  }
  flushed = true;
  return true;
}

namespace {

// A file of FakeFileSystem, which notes its flush there.
struct FakeMadeFile : FakeOutput {
  FakeMadeFile(FakeFileSystem& files, const std::string& path)
      : FakeOutput(&files.files[path]), files(files), path(path) {}
  FakeFileSystem& files;
  const std::string path;

  bool flushToDisk(std::string* cause) override {
    const bool done = FakeOutput::flushToDisk(cause);
    if (done)
      files.flushed.insert(path);
    return done;
  }
};

}  // namespace

std::unique_ptr<OutputFile> FakeFileSystem::createNew(const std::string& dir,
                                                      const std::string& name, std::string* path,
                                                      bool* exists, std::string* cause) {
  *exists = false;
  *path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
  if (!createCause.empty()) {
    *cause = *path + ": " + createCause;
    return nullptr;
  }
  if (folders.count(dir) == 0) {
    *cause = *path + ": No such file or directory";
    return nullptr;
  }
  if (files.count(*path) != 0) {
    *exists = true;
    *cause = *path + ": File exists";
    return nullptr;
  }
  made.push_back(*path);
  std::unique_ptr<FakeMadeFile> file(new FakeMadeFile(*this, *path));
  file->failAfter = writeFailAfter;
  file->failCause = *path + ": No space left on device";
  if (!flushCause.empty())
    file->flushCause = *path + ": " + flushCause;
  return std::unique_ptr<OutputFile>(std::move(file));
}

bool FakeFileSystem::remove(const std::string& path) {
  if (files.erase(path) == 0)
    return false;
  removed.push_back(path);
  return true;
}
