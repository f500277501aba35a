#pragma once

#include <string>
#include <vector>

#include "../platform/file.h"

// Reads a file as text lines, the way a Windows text-mode stream does on
// every platform: a carriage return before a line feed is dropped, and a
// Ctrl-Z byte ends the input. Lines may be of any length.
class LineReader {
 public:
  enum Result { Line, End, Failed };

  explicit LineReader(InputFile& file) : file_(file), buffer_(64 * 1024) {}

  // The next line, its line feed kept if it has one.
  Result next(std::string* line);

 private:
  bool fill();

  InputFile& file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
};
