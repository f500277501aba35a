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
// by side in large blocks, and an open-addressing table of 16-byte entries
// (a reference and the hash), rather than one heap node and one string per
// alias.
class AliasRegistry {
 public:
  // Registers `alias` (length bytes at `text`) and returns the stored form
  // of the newest earlier match, or null when there is none. The returned
  // text stays valid until the next call. One hash and one probe: this runs
  // for every alias of every line.
  const std::string* add(const char* text, size_t length);

 private:
  // A table entry: the text reference + 1 (0 is empty) and the whole hash,
  // side by side, so that a probe or a move when the table grows touches one
  // cache line and no alias text, unless the hashes agree.
  struct Entry {
    uint64_t ref;
    uint64_t hash;
  };

  static uint64_t hash(const char* s, size_t length);
  // The index of the entry holding a match, or of the empty entry where it
  // would go.
  size_t probe(const char* alias, size_t length, uint64_t h) const;
  bool matches(const Entry& entry, const char* alias, size_t length) const;
  const char* text(const Entry& entry, uint32_t* length) const;
  uint64_t store(const char* alias, size_t length);
  void grow();

  std::vector<Entry> table_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes taken in the last block
  std::string found_;
};

inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
