#pragma once

#include <cstddef>
#include <memory>

// Reading the definitions file. Opening succeeds only for something that can
// be read to its end: a regular file or a pipe, never a folder or a device.

struct InputFile {
  virtual ~InputFile() {}
  // Reads up to `capacity` bytes. Returns false on a read error; *got is 0
  // at the end of the file.
  virtual bool read(char* buffer, size_t capacity, size_t* got) = 0;
};

struct FileSystem {
  virtual ~FileSystem() {}
  // Null when the path is not a readable regular file or pipe.
  virtual std::unique_ptr<InputFile> openForReading(const char* path) = 0;
};

FileSystem& systemFileSystem();
