#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PosixFile : InputFile {
  int fd;
  explicit PosixFile(int fd) : fd(fd) {}
  ~PosixFile() override { close(fd); }

  bool read(char* buffer, size_t capacity, size_t* got) override {
    ssize_t n;
    do
      n = ::read(fd, buffer, capacity);
    while (n < 0 && errno == EINTR);
    *got = n > 0 ? static_cast<size_t>(n) : 0;
    return n >= 0;
  }
};

struct PosixFileSystem : FileSystem {
  std::unique_ptr<InputFile> openForReading(const char* path) override {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<InputFile>(new PosixFile(fd));
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static PosixFileSystem files;
  return files;
}
