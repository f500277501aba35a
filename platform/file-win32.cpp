#include "platform/file.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <map>
#include <string>
#include <utility>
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

// "MESSAGE (error N)", with the system's message for `error` where it has
// one.
std::string systemText(DWORD error) {
  char text[512] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
    text[--n] = '\0';
  return (n > 0 ? std::string(text) + " " : std::string()) + "(error " + std::to_string(error) +
         ")";
}

std::wstring widened(const std::string& text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0)
    return std::wstring();
  std::vector<wchar_t> wide(size);
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
  return wide.data();
}

// Writes all `size` bytes; the error of the write that failed, 0 when every
// byte was written. A write that takes nothing fails as a full disk does.
DWORD writeAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(h, data, want, &n, nullptr))
      return GetLastError();
    if (n == 0)
      return ERROR_DISK_FULL;
    data += n;
    size -= n;
  }
  return 0;
}

struct Win32OutputFile : OutputFile {
  HANDLE h;
  const std::string path;
  Win32OutputFile(HANDLE h, std::string path) : h(h), path(std::move(path)) {}
  ~Win32OutputFile() override {
    if (h != INVALID_HANDLE_VALUE)
      CloseHandle(h);
  }

  bool write(const char* data, size_t size, std::string* cause) override {
    const DWORD error = h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : writeAll(h, data, size);
    if (error != 0)
      *cause = path + ": " + systemText(error);
    return error == 0;
  }

  // NTFS journals the file's name with the file; flushing the file is all.
  bool flushToDisk(std::string* cause) override {
    DWORD error = h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : 0;
    if (error == 0 && !FlushFileBuffers(h))
      error = GetLastError();
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h) && error == 0)
      error = GetLastError();
    h = INVALID_HANDLE_VALUE;
    if (error != 0)
      *cause = path + ": " + systemText(error);
    return error == 0;
  }
};

// Standard output as a text stream writes it: each LF as CR LF.
struct Win32StandardOutput : OutputFile {
  std::string text;

  bool write(const char* data, size_t size, std::string* cause) override {
    text.clear();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n')
        text.push_back('\r');
      text.push_back(data[i]);
    }
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD error = h == nullptr || h == INVALID_HANDLE_VALUE
                            ? ERROR_INVALID_HANDLE
                            : writeAll(h, text.data(), text.size());
    if (error != 0)
      *cause = systemText(error);
    return error == 0;
  }
  bool flushToDisk(std::string*) override { return true; }
};

// This process's user: the owner of a file that it alone may read. Empty
// when the token cannot be read.
std::string processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::string();
  unsigned char buffer[512];
  DWORD size = 0;
  std::string user;
  char* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    user = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return user;
}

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

  std::unique_ptr<OutputFile> createNew(const std::string& dir, const std::string& name,
                                        std::string* path, bool* exists,
                                        std::string* cause) override {
    *exists = false;
    const char last = dir.empty() ? '\\' : dir.back();
    const bool joined = last == '\\' || last == '/' || last == ':';
    *path = dir.empty() ? name : joined ? dir + name : dir + "\\" + name;
    const std::wstring folder = dir.empty() ? std::wstring() : typedName(dir.c_str());
    const std::wstring wide =
        openableName(dir.empty() ? widened(name)
                     : joined    ? folder + widened(name)
                                 : folder + L"\\" + widened(name));
    // The owner, SYSTEM and Administrators, and no rights from the folder.
    const std::string user = processUser();
    if (user.empty()) {
      *cause = *path + ": " + systemText(GetLastError());
      return nullptr;
    }
    const std::string sddl =
        "O:" + user + "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)(A;;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      *cause = *path + ": " + systemText(GetLastError());
      return nullptr;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) {
      *exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
      *cause = *path + ": " + systemText(error);
      return nullptr;
    }
    made_[*path] = wide;
    return std::unique_ptr<OutputFile>(new Win32OutputFile(h, *path));
  }

  bool remove(const std::string& path) override {
    const auto it = made_.find(path);
    const bool removed = DeleteFileW(it != made_.end() ? it->second.c_str()
                                                       : openableName(widened(path)).c_str()) != 0;
    if (it != made_.end())
      made_.erase(it);
    return removed;
  }

 private:
  // The wide names of the files made, by the paths given for them.
  std::map<std::string, std::wstring> made_;
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem files;
  return files;
}

OutputFile& systemStandardOutput() {
  static Win32StandardOutput output;
  return output;
}
