#pragma once

#include <cstdint>

// The registry as the tools use it: keys under HKEY_LOCAL_MACHINE holding
// typed values. Every call returns a Win32 error number, 0 for success, on
// every platform, so that callers and messages do not depend on the build.

struct RegKeyObject;
typedef RegKeyObject* RegKey;

enum : uint32_t { kRegSz = 1, kRegBinary = 3, kRegDword = 4 };
enum : long { kErrorFileNotFound = 2, kErrorAccessDenied = 5, kErrorMoreData = 234 };

struct Registry {
  virtual ~Registry() {}

  // Opens the key at `path` (backslash-separated, under HKEY_LOCAL_MACHINE),
  // creating it if it does not exist.
  virtual long createKey(const char* path, RegKey* key) = 0;

  // Reads a value. On entry *size is the capacity of `data`; on return it is
  // the number of bytes stored. A value larger than the capacity fails with
  // kErrorMoreData and leaves `data` undefined; a missing one fails with
  // kErrorFileNotFound.
  virtual long queryValue(RegKey key, const char* name, uint32_t* type,
                          unsigned char* data, uint32_t* size) = 0;

  // Creates or replaces one value with exactly `size` bytes of `data`.
  virtual long setValue(RegKey key, const char* name, uint32_t type,
                        const unsigned char* data, uint32_t size) = 0;

  virtual void closeKey(RegKey key) = 0;
};

// The machine's registry: the Win32 one, or the SQLite stand-in on POSIX.
Registry& systemRegistry();
