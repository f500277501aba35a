#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace {

std::string described(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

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

// Writes all `size` bytes to `fd`; the errno of the write that failed, 0
// when every byte was written. A write that takes nothing, which only a
// device does, fails as a full one would.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return ENOSPC;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

struct PosixOutputFile : OutputFile {
  int fd;
  const std::string path;
  const std::string dir;
  PosixOutputFile(int fd, std::string path, std::string dir)
      : fd(fd), path(std::move(path)), dir(std::move(dir)) {}
  ~PosixOutputFile() override {
    if (fd >= 0)
      close(fd);
  }

  bool write(const char* data, size_t size, std::string* cause) override {
    const int error = fd < 0 ? EBADF : writeAll(fd, data, size);
    if (error != 0)
      *cause = described(path, error);
    return error == 0;
  }

  bool flushToDisk(std::string* cause) override {
    if (fd < 0) {
      *cause = described(path, EBADF);
      return false;
    }
    int error = fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && error == 0)
      error = errno;
    fd = -1;
    if (error != 0) {
      *cause = described(path, error);
      return false;
    }
    // The file's name is the folder's data: without this a crash could
    // keep the written file and lose its name.
    const int folder = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (folder < 0) {
      *cause = described(dir, errno);
      return false;
    }
    error = fsync(folder) == 0 ? 0 : errno;
    close(folder);
    // Some file systems cannot flush a folder; they keep names at once.
    if (error != 0 && error != EINVAL && error != EROFS) {
      *cause = described(dir, error);
      return false;
    }
    return true;
  }
};

struct PosixStandardOutput : OutputFile {
  bool write(const char* data, size_t size, std::string* cause) override {
    const int error = writeAll(STDOUT_FILENO, data, size);
    if (error != 0)
      *cause = std::strerror(error);
    return error == 0;
  }
  bool flushToDisk(std::string*) override { return true; }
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

  std::unique_ptr<OutputFile> createNew(const std::string& dir, const std::string& name,
                                        std::string* path, bool* exists,
                                        std::string* cause) override {
    *exists = false;
    *path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *exists = errno == EEXIST;
      *cause = described(*path, errno);
      return nullptr;
    }
    // With standard output closed the file could be given its number, and
    // what the program prints would land in it.
    if (fd <= STDERR_FILENO) {
      const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      const int error = errno;
      close(fd);
      if (moved < 0) {
        unlink(path->c_str());
        *cause = described(*path, error);
        return nullptr;
      }
      fd = moved;
    }
    return std::unique_ptr<OutputFile>(new PosixOutputFile(fd, *path, dir.empty() ? "." : dir));
  }

  bool remove(const std::string& path) override { return unlink(path.c_str()) == 0; }
};

}  // namespace

FileSystem& systemFileSystem() {
  static PosixFileSystem files;
  return files;
}

OutputFile& systemStandardOutput() {
  static PosixStandardOutput output;
  return output;
}
