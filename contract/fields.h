#pragma once

#include <cstddef>

// Splits one line of text into fields, in place.
//
// Fields are separated by runs of any of the characters in `separators`. A
// field may be wrapped in double quotes to hold separators; the quotes are
// dropped. No escape character is recognised.
//
// On entry *count is the capacity of `fields`; on return it is the number of
// fields found, and every entry from there up to the capacity points at an
// empty string, so a missing field reads as "". Terminators are written into
// `text`, and the fields point into it.
//
// Returns true (overflow) when a field ended by a separator or a closing quote
// brings the count up to the capacity; the rest of the text is then not
// examined. A last field that runs to the end of the text is counted without
// that test.
typedef char* FieldList[];

bool splitFields(char* text, FieldList fields, int* count, const char* separators);

// The same split, with the separator set made once for many lines, as the
// loader splits every line of a definitions file with one set.
class FieldSplitter {
 public:
  explicit FieldSplitter(const char* separators);

  // As splitFields over the `length` bytes at `text`, which hold no zero
  // byte and have one after them, but the entries past the count are left
  // as they were; and lengths[i] is the length of field i for every field
  // found (lengths may be null).
  bool split(char* text, size_t length, FieldList fields, size_t* lengths, int* count) const;

 private:
  enum : unsigned char { Other, Separator, End };
  unsigned char kind_[256];  // by byte value; the terminator is End
  // Every separator is a control character or the blank, so eight bytes
  // with none of those are all inside a field.
  bool lowSeparators_ = true;
};
