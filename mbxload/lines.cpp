#include "mbxload/lines.h"

#include <algorithm>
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

bool LineReader::firstBreakIsCrAlone() {
  // Past the kept part the first line's bytes are not needed, only whether
  // one was a zero byte: a byte more than `keep_` stays, so that the line is
  // still seen as cut.
  const size_t kept = std::min(keep_, static_cast<size_t>(-1) / 4);
  size_t scanned = pos_;
  for (;;) {
    const char* start = buffer_.data() + scanned;
    const size_t available = end_ - scanned;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    const size_t before = lf != nullptr ? static_cast<size_t>(lf - start) : available;
    const char* z = static_cast<const char*>(std::memchr(start, kCtrlZ, before));
    const char* cr = static_cast<const char*>(
        std::memchr(start, '\r', z != nullptr ? static_cast<size_t>(z - start) : before));
    if (cr == nullptr && (lf != nullptr || z != nullptr))
      return false;
    // The run of carriage returns that begins there, and the byte after it:
    // a line feed ends the line, a Ctrl-Z the input.
    const char* after = cr;
    while (after != nullptr && after < buffer_.data() + end_ && *after == '\r')
      ++after;
    if (after != nullptr && after < buffer_.data() + end_)
      return *after != '\n' && *after != kCtrlZ;
    // Keep the run's last carriage return, if one ends the buffer, for the
    // byte after it.
    scanned = cr != nullptr ? static_cast<size_t>(after - 1 - buffer_.data()) : end_;
    if (atEnd_)
      return false;  // a run at the very end ends no line
    if (end_ == buffer_.size()) {
      const size_t limit = pos_ + kept + 1;
      if (buffer_.size() < limit + 1) {
        buffer_.resize(std::min(buffer_.size() * 2, limit + 1));
      } else {
        // The kept part and one byte more are held: drop what follows.
        const size_t drop = scanned > limit ? scanned - limit : 0;
        if (drop > 0) {
          if (std::memchr(buffer_.data() + limit, '\0', drop) != nullptr)
            firstDroppedZero_ = true;
          std::memmove(buffer_.data() + limit, buffer_.data() + scanned, end_ - scanned);
          end_ -= drop;
          scanned = limit;
        }
        if (end_ == buffer_.size())
          buffer_.resize(buffer_.size() + 1);
      }
    }
    size_t got = 0;
    if (!file_.read(buffer_.data() + end_, buffer_.size() - end_, &got)) {
      failed_ = true;
      atEnd_ = true;
      return false;
    }
    if (got == 0)
      atEnd_ = true;
    end_ += got;
  }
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
  droppedZero_ = firstDroppedZero_;
  firstDroppedZero_ = false;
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
