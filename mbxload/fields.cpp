#include "fields.h"

namespace {

// Runs of a field's characters are scanned with one table look-up each: the
// splitter runs over every byte of every definitions line.
struct SeparatorTable {
  bool is[256];
  explicit SeparatorTable(const char* separators) : is() {
    for (const char* s = separators; *s != '\0'; ++s)
      is[static_cast<unsigned char>(*s)] = true;
  }
  bool operator()(char c) const { return is[static_cast<unsigned char>(c)]; }
};

}  // namespace

bool splitFields(char* text, FieldList fields, int* count, const char* separators) {
  const int capacity = *count;
  const SeparatorTable separator(separators);
  int found = 0;
  bool overflow = false;

  char* p = text;
  while (*p != '\0' && separator(*p))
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
      // A quote inside an unquoted field is an ordinary character.
      while (*p != '\0' && !separator(*p))
        ++p;
    }
    fields[found++] = start;
    if (*p == '\0')
      break;
    *p++ = '\0';
    if (found >= capacity) {
      overflow = true;
      break;
    }
    // Text straight after a closing quote starts a new field.
    while (*p != '\0' && separator(*p))
      ++p;
  }

  // Without overflow p rests on the text's own terminator: the empty string
  // that the unused entries share. On overflow there are no unused entries.
  if (!overflow) {
    char** entry = fields + found;
    char** const end = fields + capacity;
    for (; end - entry >= 4; entry += 4)
      entry[0] = entry[1] = entry[2] = entry[3] = p;
    for (; entry < end; ++entry)
      *entry = p;
  }
  *count = found;
  return overflow;
}
