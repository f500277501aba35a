#pragma once

#include <cstddef>
#include <memory>
#include <string>

// Reading the definitions file. Opening succeeds only for something that can
// be read to its end: a regular file or a pipe, never a folder or a device.

struct InputFile {
  virtual ~InputFile() {}
  // Reads up to `capacity` bytes. Returns false on a read error; *got is 0
  // at the end of the file.
  virtual bool read(char* buffer, size_t capacity, size_t* got) = 0;
};

// Writing a new file (a backup of the store) or standard output. A write
// takes up the system's short writes until every byte is written or one
// fails; a failure gives its cause as the system's text for it ("No space
// left on device"; on Windows the system's message and "(error N)").
struct OutputFile {
  virtual ~OutputFile() {}
  virtual bool write(const char* data, size_t size, std::string* cause) = 0;
  // Flushes what was written to the disk, the file's name in its folder
  // included, and closes the file; nothing can be written after it.
  virtual bool flushToDisk(std::string* cause) = 0;
};

struct FileSystem {
  virtual ~FileSystem() {}
  // Null when the path is not a readable regular file or pipe.
  virtual std::unique_ptr<InputFile> openForReading(const char* path) = 0;

  // Creates the file `name` in the folder `dir`, never one that exists, that
  // its owner alone may read or write (POSIX: mode 0600; Windows: an access
  // list of the owner, SYSTEM and Administrators, inheriting nothing). *path
  // is its path. Null when it cannot be made: with *exists when the name is
  // taken, otherwise with the cause in *cause, the path before it.
  virtual std::unique_ptr<OutputFile> createNew(const std::string& dir, const std::string& name,
                                                std::string* path, bool* exists,
                                                std::string* cause) = 0;
  // Removes a file that createNew made; false when it could not.
  virtual bool remove(const std::string& path) = 0;
};

FileSystem& systemFileSystem();

// This process's standard output, with no buffer of its own. On Windows each
// line feed is written as CR LF, as a C runtime's text stream writes it.
// flushToDisk does nothing there.
OutputFile& systemStandardOutput();
