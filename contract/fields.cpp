#include "contract/fields.h"

#include <cstdint>
#include <cstring>

#include "contract/words.h"

namespace {

const unsigned char kBlank = ' ';

}  // namespace

FieldSplitter::FieldSplitter(const char* separators) : kind_() {
  for (const char* s = separators; *s != '\0'; ++s) {
    kind_[static_cast<unsigned char>(*s)] = Separator;
    if (static_cast<unsigned char>(*s) > kBlank)
      lowSeparators_ = false;
  }
  kind_[0] = End;
}

bool FieldSplitter::split(char* text, size_t length, FieldList fields, size_t* lengths,
                          int* count) const {
  // Runs of a field's characters are scanned with one table look-up each:
  // the splitter runs over every byte of every definitions line.
  const unsigned char* const kind = kind_;
  const char* const end = text + length;
  const int capacity = *count;
  int found = 0;
  bool overflow = false;

  char* p = text;
  while (kind[static_cast<unsigned char>(*p)] == Separator)
    ++p;
  // Here p is on the first character of a field; each field ends at the end
  // of the text (counted without the overflow test), or at a separator or a
  // closing quote, which becomes its terminator.
  while (*p != '\0' && capacity > 0) {
    char* start = p;
    if (*p == '"') {
      // An opening quote is dropped. The first character after it belongs
      // to the field whatever it is, a second quote included, which then
      // leaves the quote open; after that only a quote ends the field.
      start = ++p;
      if (*p == '\0')
        break;
      ++p;
      while (*p != '\0' && *p != '"')
        ++p;
    } else {
      // A quote inside an unquoted field is an ordinary character. Eight
      // bytes at a step while they are surely inside the field, then one
      // look-up a byte: the table marks the terminator too.
      if (lowSeparators_) {
        uint64_t w;
        while (end - p >= 8 && (std::memcpy(&w, p, 8), !anyAtOrBelowBlank(w)))
          p += 8;
      }
      while (kind[static_cast<unsigned char>(*p)] == Other)
        ++p;
    }
    if (lengths != nullptr)
      lengths[found] = static_cast<size_t>(p - start);
    fields[found++] = start;
    if (*p == '\0')
      break;
    *p++ = '\0';
    if (found >= capacity) {
      overflow = true;
      break;
    }
    // Text straight after a closing quote starts a new field.
    while (kind[static_cast<unsigned char>(*p)] == Separator)
      ++p;
  }
  *count = found;
  return overflow;
}

bool splitFields(char* text, FieldList fields, int* count, const char* separators) {
  const int capacity = *count;
  const size_t length = std::strlen(text);
  const bool overflow = FieldSplitter(separators).split(text, length, fields, nullptr, count);
  // The text's own terminator is the empty string that the unused entries
  // share.
  for (int i = *count; i < capacity; ++i)
    fields[i] = text + length;
  return overflow;
}
