#include "platform/registry.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/load-mutex-win32.h"

namespace {

const char kReaderMarkName[] = "Global\\Tolvane.Mail.Reader";

// "HKEY_LOCAL_MACHINE\PATH: MESSAGE (error N)", with the system's message
// for `error` where it has one.
std::string describe(const std::string& path, LONG error) {
  char text[512] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
    text[--n] = '\0';
  return "HKEY_LOCAL_MACHINE\\" + path + ": " + (n > 0 ? std::string(text) + " " : "") +
         "(error " + std::to_string(error) + ")";
}

struct Win32Registry : Registry {
  long createKey(const char* path, RegKey* key) override {
    HKEY h = nullptr;
    const LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &h);
    *key = reinterpret_cast<RegKey>(h);
    opened(path, rc);
    return rc;
  }

  long openKeyForReading(const char* path, RegKey* key) override {
    HKEY h = nullptr;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &h);
    *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(h) : nullptr;
    opened(path, rc);
    return rc;
  }

  // The 32-bit view of Software is Software\WOW6432Node, which a 64-bit
  // program sees only by asking for it.
  long openKeyIn32BitView(const char* path, bool forWriting, RegKey* key) override {
    // Every right the caller may have, as RegCreateKey asks for.
    const REGSAM access = (forWriting ? MAXIMUM_ALLOWED : 0) | KEY_QUERY_VALUE | KEY_WOW64_32KEY;
    HKEY h = nullptr;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &h);
    *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(h) : nullptr;
    if (rc == ERROR_SUCCESS)
      opened(path, rc);
    return rc;
  }

  long createKeyIn32BitView(const char* path, RegKey* key) override {
    HKEY h = nullptr;
    const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    MAXIMUM_ALLOWED | KEY_WOW64_32KEY, nullptr, &h, nullptr);
    *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(h) : nullptr;
    opened(path, rc);
    return rc;
  }

  long queryValue(RegKey key, const char* name, uint32_t* type, unsigned char* data,
                  uint32_t* size) override {
    DWORD t = 0;
    DWORD n = *size;
    const LONG rc = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, &t, data, &n);
    *type = t;
    *size = n;
    failure = rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA
                  ? std::string()
                  : describe(keyPath, rc);
    return rc;
  }

  long setValue(RegKey key, const char* name, uint32_t type, const unsigned char* data,
                uint32_t size) override {
    return RegSetValueExA(reinterpret_cast<HKEY>(key), name, 0, type, data, size);
  }

  long deleteValue(RegKey key, const char* name) override {
    return RegDeleteValueA(reinterpret_cast<HKEY>(key), name);
  }

  long enumerateValues(RegKey key, const std::function<bool(const RegValue&)>& visit) override {
    const HKEY h = reinterpret_cast<HKEY>(key);
    DWORD longestName = 0;
    DWORD longestData = 0;
    LONG rc = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &longestName, &longestData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
      return rc;
    // The sizes given are hints only (Wine counts UTF-16 bytes): a value
    // that does not fit grows the buffers and is asked for again.
    std::vector<char> name(longestName + 1);
    std::vector<unsigned char> data(longestData + 1);
    for (DWORD index = 0;;) {
      DWORD nameSize = static_cast<DWORD>(name.size());
      DWORD dataSize = static_cast<DWORD>(data.size());
      DWORD type = 0;
      rc = RegEnumValueA(h, index, name.data(), &nameSize, nullptr, &type, data.data(),
                         &dataSize);
      if (rc == ERROR_NO_MORE_ITEMS)
        return 0;
      if (rc == ERROR_MORE_DATA) {
        name.resize(name.size() * 2);
        data.resize(dataSize > data.size() ? dataSize : data.size() * 2);
        continue;
      }
      if (rc != ERROR_SUCCESS)
        return rc;
      if (!visit(RegValue{name.data(), type, data.data(), dataSize}))
        return 0;
      ++index;
    }
  }

  // Transacted registry keys (RegCreateKeyTransacted) are missing under Wine,
  // where this build is tested, so every value is stored on its own.
  long beginTransaction(RegKey, const WaitNote&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  long commitTransaction(RegKey) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  void rollbackTransaction(RegKey) override {}
  bool transactionOpen(RegKey) override { return false; }

  // The registry has no read transaction here: a reader holds the load
  // mutex while it reads, which a load holds for all of its writes, so it
  // reads the store before a load or after it.
  // While it holds the mutex a reader keeps an event of kReaderMarkName
  // open, so that a load that waits can tell a reader from another load.
  long beginRead(RegKey, const WaitNote& waiting) override {
    const long rc = takeLoadMutex(&readMutex, watched(waiting));
    if (rc == 0)
      readerMark = CreateEventA(nullptr, TRUE, FALSE, kReaderMarkName);
    else
      heldByReader = readerMarked();
    return rc;
  }
  void endRead(RegKey) override {
    if (readerMark != nullptr)
      CloseHandle(readerMark);
    readerMark = nullptr;
    if (readMutex != nullptr)
      releaseLoadMutex(readMutex);
    readMutex = nullptr;
  }
  bool lockHeldByReader() const override { return heldByReader; }

  // Opening the key again asking only for the right to set values checks
  // that right against the key's access list, whatever the handle was
  // granted.
  long checkWritable(RegKey key) override {
    HKEY probe = nullptr;
    const LONG rc = RegOpenKeyExA(reinterpret_cast<HKEY>(key), "", 0, KEY_SET_VALUE, &probe);
    if (rc == ERROR_SUCCESS)
      RegCloseKey(probe);
    failure = rc == ERROR_SUCCESS ? std::string() : describe(keyPath, rc);
    return rc;
  }

  void closeKey(RegKey key) override { RegCloseKey(reinterpret_cast<HKEY>(key)); }

  long lockLoads(const WaitNote& waiting) override {
    const long rc = takeLoadMutex(&loadMutex, watched(waiting));
    if (rc != 0)
      heldByReader = readerMarked();
    return rc;
  }
  void unlockLoads() override {
    releaseLoadMutex(loadMutex);
    loadMutex = nullptr;
  }

  std::string lastFailure() const override { return failure; }

 private:
  std::string keyPath;  // of the key opened last, to name it
  std::string failure;  // what lastFailure gives

  void opened(const char* path, LONG rc) {
    keyPath = path;
    failure = rc == ERROR_SUCCESS ? std::string() : describe(keyPath, rc);
  }

  HANDLE loadMutex = nullptr;
  HANDLE readMutex = nullptr;
  HANDLE readerMark = nullptr;
  bool heldByReader = false;

  // Whether a reader holds the mutex: its event exists (one that may not be
  // opened exists too).
  static bool readerMarked() {
    const HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, kReaderMarkName);
    if (h != nullptr)
      CloseHandle(h);
    return h != nullptr || GetLastError() == ERROR_ACCESS_DENIED;
  }
  // `waiting`, told first who holds the mutex.
  WaitNote watched(const WaitNote& waiting) {
    heldByReader = false;
    return [this, waiting] {
      heldByReader = readerMarked();
      if (waiting)
        waiting();
    };
  }
};

}  // namespace

Registry& systemRegistry() {
  static Win32Registry registry;
  return registry;
}
