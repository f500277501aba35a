#include "registry.h"

#include <windows.h>

namespace {

struct Win32Registry : Registry {
  long createKey(const char* path, RegKey* key) override {
    HKEY h = nullptr;
    const LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &h);
    *key = reinterpret_cast<RegKey>(h);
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

  void closeKey(RegKey key) override { RegCloseKey(reinterpret_cast<HKEY>(key)); }
};

}  // namespace

Registry& systemRegistry() {
  static Win32Registry registry;
  return registry;
}
