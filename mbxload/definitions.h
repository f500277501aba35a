#pragma once

#include <cstddef>

// The definitions file as the loader reads it, shared with the export that
// writes one.

// Fields are separated by runs of these; at most kMaxFields fields a line.
inline constexpr char kSeparators[] = " \t\n\r";
inline constexpr int kMaxFields = 100;
inline constexpr size_t kMaxMailbox = 8;
// The longest line, its line feed included, that a definitions file may
// hold. A longer one is refused whole: taken in pieces it would store a cut
// alias or make a mailbox out of a fragment.
inline constexpr size_t kMaxLine = 1023;

inline bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
