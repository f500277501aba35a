#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Every alias examined in a run. A lookup finds the most recently added one
// that matches without regard to ASCII case; entries are never removed. Only
// that newest form can ever be reported, so it is the one kept.
//
// A run may register millions of aliases, so they are packed: the texts side
// by side in large blocks, and an open-addressing table of 8-byte references
// to them, rather than one heap node and one string per alias.
class AliasRegistry {
 public:
  // Registers `alias` (length bytes at `text`) and returns the stored form
  // of the newest earlier match, or null when there is none. The returned
  // text stays valid until the next call. One hash and one probe: this runs
  // for every alias of every line.
  const std::string* add(const char* text, size_t length);

 private:
  // An entry: (text reference + 1) << 16 | 16 bits of the hash; 0 is empty.
  typedef uint64_t Entry;

  static uint64_t hash(const char* s, size_t length);
  // The index of the entry holding a match, or of the empty entry where it
  // would go.
  size_t probe(const char* alias, size_t length, uint64_t h) const;
  bool matches(Entry entry, const char* alias, size_t length) const;
  const char* text(Entry entry, uint32_t* length) const;
  Entry store(const char* alias, size_t length, uint64_t h);
  void grow();

  std::vector<Entry> table_;
  // The low 32 bits of each entry's hash, beside it: growing the table then
  // reads no alias text.
  std::vector<uint32_t> hashes_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes taken in the last block
  std::string found_;
};

inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
