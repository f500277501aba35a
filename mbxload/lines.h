#pragma once

#include <string>
#include <vector>

#include "../platform/file.h"

// Reads a file as text lines, the way a Windows text-mode stream does on
// every platform: a carriage return before a line feed is dropped, and a
// Ctrl-Z byte ends the input. Lines may be of any length; of a line longer
// than `keep` bytes (its line feed not counted) only the first `keep` are
// kept, so that reading one takes bounded memory.
class LineReader {
 public:
  enum Result { Line, End, Failed };
  enum Mark { NoMark, Utf8, Utf16 };

  explicit LineReader(InputFile& file, size_t keep = static_cast<size_t>(-1))
      : file_(file), buffer_(64 * 1024), keep_(keep) {}

  // Reads the byte order mark that a file may begin with, before the first
  // line: a UTF-8 one (EF BB BF) is skipped, a UTF-16 one (FF FE or FE FF)
  // only reported.
  Mark skipMark();

  // The next line, its line feed kept if it has one.
  Result next(std::string* line);

  // Whether the part of the last line that was not kept held a zero byte.
  bool droppedZeroByte() const { return droppedZero_; }

 private:
  bool fill();
  // Appends what of `length` bytes at `from` fits in the kept part.
  void append(std::string* line, const char* from, size_t length);

  InputFile& file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
  const size_t keep_;
  bool cut_ = false;  // the line being read is longer than what is kept
  bool droppedZero_ = false;
};
