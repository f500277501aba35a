#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Tests of eight bytes at a step, for the scans that run over every byte of
// a definitions file or of a store's slots. A word is eight bytes loaded
// from memory as a little-endian number, as every build's processor is.

inline constexpr uint64_t kWordOnes = 0x0101010101010101ull;
inline constexpr uint64_t kWordHighBits = 0x8080808080808080ull;

// The eight bytes at `p`.
inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether any of the eight bytes of `w` may be at or below the blank: it
// never misses one, and says so of no word without one. (A byte below 0x21
// is the only one whose subtraction borrows into its top bit without that
// bit being set already; which byte it is does not matter here.)
inline bool anyAtOrBelowBlank(uint64_t w) {
  return ((w - kWordOnes * 0x21) & ~w & kWordHighBits) != 0;
}

// The top bit of each byte of `w` that is `c`, and no other bit.
inline uint64_t bytesEqual(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kWordOnes * c);
  const uint64_t low7 = ~kWordHighBits;
  return ~(((x & low7) + low7) | x | low7);
}

// The place in its word of the first byte marked in `marks` (bytesEqual's,
// not 0).
inline size_t firstMarked(uint64_t marks) {
#if defined(__GNUC__)
  return static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#else
  size_t n = 0;
  for (; (marks & 0x80) == 0; marks >>= 8)
    ++n;
  return n;
#endif
}
