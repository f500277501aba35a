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

LineReader::Result LineReader::next(std::string* line) {
  line->clear();
  for (;;) {
    if (pos_ == end_ && !fill())
      break;
    const char* start = buffer_.data() + pos_;
    const size_t available = end_ - pos_;
    const char* stop = static_cast<const char*>(std::memchr(start, '\n', available));
    const char* z = static_cast<const char*>(
        std::memchr(start, kCtrlZ, stop != nullptr ? stop - start : available));
    if (z != nullptr) {
      line->append(start, z);
      atEnd_ = true;
      pos_ = end_ = 0;
      break;
    }
    if (stop != nullptr) {
      line->append(start, stop);
      pos_ += (stop - start) + 1;
      if (!line->empty() && line->back() == '\r')
        line->pop_back();
      line->push_back('\n');
      return Line;
    }
    line->append(start, available);
    pos_ = end_;
  }
  if (failed_)
    return Failed;
  return line->empty() ? End : Line;
}
