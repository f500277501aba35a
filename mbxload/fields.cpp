#include "fields.h"

FieldSplitter::FieldSplitter(const char* separators) : kind_() {
  for (const char* s = separators; *s != '\0'; ++s)
    kind_[static_cast<unsigned char>(*s)] = kSeparator;
  kind_[0] = kEnd;
}

bool FieldSplitter::split(char* text, FieldList fields, size_t* lengths, int* count,
                          int filled) const {
  // Runs of a field's characters are scanned with one table look-up each:
  // the splitter runs over every byte of every definitions line.
  const unsigned char* const kind = kind_;
  const int capacity = *count;
  int found = 0;
  bool overflow = false;

  char* p = text;
  while (kind[static_cast<unsigned char>(*p)] == kSeparator)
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
      // A quote inside an unquoted field is an ordinary character. The
      // table marks the terminator too, so one look-up a byte ends the run.
      while (kind[static_cast<unsigned char>(*p)] == kOther)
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
    while (kind[static_cast<unsigned char>(*p)] == kSeparator)
      ++p;
  }

  // Without overflow p rests on the text's own terminator: the empty string
  // that the unused entries share. On overflow there are no unused entries.
  if (!overflow) {
    const int end = filled < capacity ? filled : capacity;
    for (int i = found; i < end; ++i) {
      fields[i] = p;
      if (lengths != nullptr)
        lengths[i] = 0;
    }
  }
  *count = found;
  return overflow;
}

bool splitFields(char* text, FieldList fields, int* count, const char* separators) {
  return FieldSplitter(separators).split(text, fields, nullptr, count, *count);
}
