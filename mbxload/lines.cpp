#include "lines.h"

#include <cstring>

namespace {
const char kCtrlZ = '\x1a';
}

bool LineReader::fill() {
  if (atEnd_)
    return false;
  size_t got = 0;
  if (!file_.read(buffer_.data(), buffer_.size(), &got)) {
    failed_ = true;
    atEnd_ = true;
    return false;
  }
  pos_ = 0;
  end_ = got;
  if (got == 0)
    atEnd_ = true;
  return got > 0;
}

LineReader::Mark LineReader::skipMark() {
  // The first bytes may come in more than one read, as from a pipe.
  while (end_ < 3 && !atEnd_) {
    size_t got = 0;
    if (!file_.read(buffer_.data() + end_, buffer_.size() - end_, &got)) {
      failed_ = true;
      atEnd_ = true;
    } else if (got == 0) {
      atEnd_ = true;
    }
    end_ += got;
  }
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer_.data());
  if (end_ >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
    return Utf16;
  if (end_ >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    pos_ = 3;
    return Utf8;
  }
  return NoMark;
}

void LineReader::append(std::string* line, const char* from, size_t length) {
  const size_t room = keep_ - line->size();
  if (length > room) {
    if (!droppedZero_ && std::memchr(from + room, '\0', length - room) != nullptr)
      droppedZero_ = true;
    length = room;
    cut_ = true;
  }
  line->append(from, length);
}

LineReader::Result LineReader::next(std::string* line) {
  line->clear();
  cut_ = false;
  droppedZero_ = false;
  for (;;) {
    if (pos_ == end_ && !fill())
      break;
    const char* start = buffer_.data() + pos_;
    const size_t available = end_ - pos_;
    const char* stop = static_cast<const char*>(std::memchr(start, '\n', available));
    const char* z = static_cast<const char*>(
        std::memchr(start, kCtrlZ, stop != nullptr ? stop - start : available));
    if (z != nullptr) {
      append(line, start, z - start);
      atEnd_ = true;
      pos_ = end_ = 0;
      break;
    }
    if (stop != nullptr) {
      append(line, start, stop - start);
      pos_ += (stop - start) + 1;
      // Of a line cut short the carriage return, if any, is past the kept part.
      if (!cut_ && !line->empty() && line->back() == '\r')
        line->pop_back();
      line->push_back('\n');
      return Line;
    }
    append(line, start, available);
    pos_ = end_;
  }
  if (failed_)
    return Failed;
  return line->empty() ? End : Line;
}
