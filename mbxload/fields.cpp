#include "fields.h"

#include <cstring>

bool splitFields(char* text, FieldList fields, int* count, const char* separators) {
  const int capacity = *count;
  int found = 0;
  bool overflow = false;
  bool inQuote = false;
  bool atFieldStart = true;

  char* p = text;
  while (*p != '\0' && std::strchr(separators, *p) != nullptr)
    ++p;
  char* start = p;

  // Ends the field in progress at p and starts the next one after it.
  auto endField = [&]() {
    *p = '\0';
    fields[found++] = start;
    overflow = found >= capacity;
  };

  for (; *p != '\0' && !overflow && capacity > 0; ++p) {
    const char c = *p;
    if (!inQuote && std::strchr(separators, c) != nullptr) {
      if (!atFieldStart)
        endField();
      start = p + 1;
      atFieldStart = true;
    } else if (c == '"' && atFieldStart && !inQuote) {
      inQuote = true;
      start = p + 1;
    } else if (c == '"' && inQuote && !atFieldStart) {
      inQuote = false;
      endField();
      start = p + 1;
      atFieldStart = true;
    } else {
      // A quote straight after an opening quote is taken as an ordinary
      // character: the field begins with it and the quote stays open.
      atFieldStart = false;
    }
  }

  if (!overflow && !atFieldStart)
    fields[found++] = start;

  // Without overflow p rests on the text's own terminator: the empty string
  // that the unused entries share. On overflow there are no unused entries.
  for (int i = found; i < capacity; ++i)
    fields[i] = p;
  *count = found;
  return overflow;
}
