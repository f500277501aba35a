#include "platform/file.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// `wide` in the ANSI code page, as the C runtime hands it to main: a name
// outside the code page comes out with "?" or a look-alike in its place.
std::string narrowed(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::vector<char> text(size);
  WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text.data();
}

// The name of `path` as it was typed: the program's argument in UTF-16 whose
// ANSI form `path` is, since that form may have lost characters the code
// page lacks. A path that is no argument is widened from the code page.
std::wstring typedName(const char* path) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring name;
  bool found = false;
  for (int i = 1; arguments != nullptr && i < count && !found; ++i) {
    found = narrowed(arguments[i]) == path;
    if (found)
      name = arguments[i];
  }
  LocalFree(arguments);
  if (found)
    return name;
  const int size = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (size <= 0)
    return std::wstring();
  std::vector<wchar_t> wide(size);
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), size);
  return wide.data();
}

// `name` in the form that opens it however long it is: a full path longer
// than MAX_PATH takes the "\\?\" prefix, which lifts the limit without the
// system's long path setting; shorter names, and names of devices and
// pipes, stay as they are.
std::wstring openableName(const std::wstring& name) {
  if (name.compare(0, 4, L"\\\\?\\") == 0 || name.compare(0, 4, L"\\\\.\\") == 0)
    return name;
  const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return name;
  std::vector<wchar_t> full(size);
  const DWORD length = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size || length < MAX_PATH)
    return name;
  const std::wstring path(full.data(), length);
  if (path.compare(0, 4, L"\\\\.\\") == 0 || path.compare(0, 4, L"\\\\?\\") == 0)
    return path;
  if (path.compare(0, 2, L"\\\\") == 0)
    return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

struct Win32File : InputFile {
  HANDLE h;
  explicit Win32File(HANDLE h) : h(h) {}
  ~Win32File() override { CloseHandle(h); }

  bool read(char* buffer, size_t capacity, size_t* got) override {
    DWORD n = 0;
    const DWORD want = capacity > 0x10000000 ? 0x10000000 : static_cast<DWORD>(capacity);
    const BOOL ok = ReadFile(h, buffer, want, &n, nullptr);
    *got = ok ? n : 0;
    // The write end of a pipe closing is the end of the input, not an error.
    return ok || GetLastError() == ERROR_BROKEN_PIPE;
  }
};

struct Win32FileSystem : FileSystem {
  std::unique_ptr<InputFile> openForReading(const char* path) override {
    // By the name as typed, in UTF-16, which no code page limits.
    const std::wstring name = openableName(typedName(path));
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return nullptr;
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
      CloseHandle(h);
      return nullptr;
    }
    return std::unique_ptr<InputFile>(new Win32File(h));
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem files;
  return files;
}
