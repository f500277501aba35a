#pragma once

#include <string>
#include <vector>

#include "platform/file.h"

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

  // Whether the file's lines end in a carriage return alone, as old Mac
  // files do, or in a run of them (CR CR: a CR LF file whose line feeds were
  // turned into carriage returns): its first line break, before any line
  // feed and before a Ctrl-Z, is a run of carriage returns followed by a
  // byte that is neither a line feed nor a Ctrl-Z. A run at the very end of
  // the input, or before its Ctrl-Z, ends no line. Looks ahead without
  // taking anything from the lines; called after skipMark, before the first
  // line. Of a first line longer than the kept part only that part stays
  // buffered.
  bool firstBreakIsCrAlone();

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
  // The look-ahead dropped bytes of the first line past its kept part, one
  // of them a zero byte.
  bool firstDroppedZero_ = false;
};
