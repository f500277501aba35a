#include "file.h"

#include <windows.h>

namespace {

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
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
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
