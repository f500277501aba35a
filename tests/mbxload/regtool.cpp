// The mail store as the end-to-end cases see it, exactly as stored: Wine's
// regedit export drops a missing terminator and everything after an embedded
// zero, and its import cannot leave a string without its terminator, which
// are the very things checked.
//   regtool dump        prints "absent" when the key does not exist, else
//                       "key" and one line "<name> <type> <hex bytes>" per
//                       value; string types in the ANSI code page, the
//                       terminator shown only when it is stored
//   regtool dump32      the same, of the key in the registry's 32-bit view
//   regtool cut NAME..  stores each string value NAME again without its
//                       terminating zero
//   regtool protect     gives the key an access list that lets everyone read
//                       it and nobody set its values
//   regtool unprotect   lets everyone do anything with it again
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const wchar_t kStoreKey[] = L"Software\\Tolvane\\Mail";

bool isString(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

int cut(HKEY key, int count, char** names) {
  for (int i = 0; i < count; ++i) {
    std::vector<unsigned char> data(64 * 1024);
    DWORD type = 0, size = static_cast<DWORD>(data.size() - 2);
    wchar_t name[256];
    MultiByteToWideChar(CP_ACP, 0, names[i], -1, name, 256);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
        !isString(type))
      return 1;
    wchar_t* text = reinterpret_cast<wchar_t*>(data.data());
    const DWORD chars = size / sizeof(wchar_t);
    if (chars == 0 || text[chars - 1] != 0)
      continue;
    // RegSetValueExW counts a terminator that directly follows the data
    // even when the caller leaves it out (Windows does the same): put
    // something else there.
    text[chars - 1] = L'X';
    if (RegSetValueExW(key, name, 0, type, data.data(), size - sizeof(wchar_t)) != ERROR_SUCCESS)
      return 1;
  }
  return 0;
}

int dump(HKEY key) {
  DWORD count = 0, maxName = 0, maxData = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                   &maxData, nullptr, nullptr);
  std::printf("key\n");
  std::vector<wchar_t> name(maxName + 1);
  std::vector<unsigned char> data(maxData + 2);
  for (DWORD i = 0; i < count; ++i) {
    DWORD nameLength = maxName + 1, type = 0, size = maxData + 2;
    if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS)
      return 1;
    std::vector<char> bytes(data.begin(), data.begin() + size);
    if (isString(type)) {
      const int chars = static_cast<int>(size / sizeof(wchar_t));
      const wchar_t* text = reinterpret_cast<const wchar_t*>(data.data());
      const int n = chars > 0 ? WideCharToMultiByte(CP_ACP, 0, text, chars, nullptr, 0, nullptr,
                                                    nullptr)
                              : 0;
      bytes.assign(n, 0);
      if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text, chars, bytes.data(), n, nullptr, nullptr);
    }
    std::vector<char> printable(nameLength * 4 + 1, 0);
    WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(nameLength), printable.data(),
                        static_cast<int>(printable.size()) - 1, nullptr, nullptr);
    std::printf("%s %lu ", printable.data(), static_cast<unsigned long>(type));
    for (char c : bytes)
      std::printf("%02x", static_cast<unsigned char>(c));
    std::printf("\n");
  }
  return 0;
}

// The key's access list from SDDL, set through a handle that asks only for
// WRITE_DAC, which the key's owner has whatever the list says.
int protect(const wchar_t* sddl) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, WRITE_DAC | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return 1;
  PSECURITY_DESCRIPTOR sd = nullptr;
  int rc = 1;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS ? 0 : 1;
    LocalFree(sd);
  }
  RegCloseKey(key);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "protect") == 0)
    return protect(L"D:P(A;;KR;;;WD)");
  if (argc == 2 && std::strcmp(argv[1], "unprotect") == 0)
    return protect(L"D:P(A;;KA;;;WD)");
  const bool view32 = argc == 2 && std::strcmp(argv[1], "dump32") == 0;
  const bool dumping = view32 || (argc == 2 && std::strcmp(argv[1], "dump") == 0);
  if (!dumping && !(argc > 2 && std::strcmp(argv[1], "cut") == 0)) {
    std::printf("usage: regtool dump | regtool dump32 | regtool cut NAME...\n");
    return 2;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0,
                    KEY_READ | (dumping ? 0 : KEY_SET_VALUE) |
                        (view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY),
                    &key) != ERROR_SUCCESS) {
    std::printf("absent\n");
    return dumping ? 0 : 1;
  }
  const int rc = dumping ? dump(key) : cut(key, argc - 2, argv + 2);
  RegCloseKey(key);
  return rc;
}
