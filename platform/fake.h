#pragma once

// In-memory stand-ins for the platform services, for unit tests, fuzzing and
// the benchmark's bare-store baseline.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file.h"
#include "registry.h"

struct FoldedLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct FakeValue {
  uint32_t type = 0;
  std::string data;  // exactly the bytes stored
};

struct FakeRegistry : Registry {
  typedef std::map<std::string, FakeValue, FoldedLess> Values;
  std::map<std::string, Values, FoldedLess> keys;
  // Names of the values set, in order, failed attempts included.
  std::vector<std::string> writes;
  long createError = 0;
  // Decides the result of each set; 0 lets it through.
  std::function<long(const std::string& name)> setError;

  long createKey(const char* path, RegKey* key) override;
  long queryValue(RegKey key, const char* name, uint32_t* type, unsigned char* data,
                  uint32_t* size) override;
  long setValue(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                uint32_t size) override;
  void closeKey(RegKey key) override;

  // Test helpers on the key at `path`.
  void setText(const std::string& path, const std::string& name, const std::string& text);
  // The value's text without its terminator; "<missing>" when absent.
  std::string text(const std::string& path, const std::string& name) const;
  int openKeys = 0;
};

struct FakeFileSystem : FileSystem {
  std::map<std::string, std::string> files;
  // Bytes handed out per read, to cross the reader's buffer edges.
  size_t chunk = 1 << 20;
  // A read error after this many bytes of any file; negative for none.
  long long failAfter = -1;

  std::unique_ptr<InputFile> openForReading(const char* path) override;
};
