#include "registry.h"

#include <windows.h>

#include "load-mutex-win32.h"

namespace {

struct Win32Registry : Registry {
  long createKey(const char* path, RegKey* key) override {
    HKEY h = nullptr;
    const LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &h);
    *key = reinterpret_cast<RegKey>(h);
    return rc;
  }

  long openKeyForReading(const char* path, RegKey* key) override {
    HKEY h = nullptr;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &h);
    *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(h) : nullptr;
    return rc;
  }

  long queryValue(RegKey key, const char* name, uint32_t* type, unsigned char* data,
                  uint32_t* size) override {
    DWORD t = 0;
    DWORD n = *size;
    const LONG rc = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, &t, data, &n);
    *type = t;
    *size = n;
    return rc;
  }

  long setValue(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                uint32_t size) override {
    return RegSetValueExA(reinterpret_cast<HKEY>(key), name, 0, type, data, size);
  }

  // Transacted registry keys (RegCreateKeyTransacted) are missing under Wine,
  // where this build is tested, so every value is stored on its own.
  long beginTransaction(RegKey) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  long commitTransaction(RegKey) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  void rollbackTransaction(RegKey) override {}
  bool transactionOpen(RegKey) override { return false; }

  void closeKey(RegKey key) override { RegCloseKey(reinterpret_cast<HKEY>(key)); }

  HANDLE loadMutex = nullptr;
  long lockLoads() override { return takeLoadMutex(&loadMutex); }
  void unlockLoads() override {
    releaseLoadMutex(loadMutex);
    loadMutex = nullptr;
  }
};

}  // namespace

Registry& systemRegistry() {
  static Win32Registry registry;
  return registry;
}
