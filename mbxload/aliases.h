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
  // The stored form of the newest match, or null. The text stays valid until
  // the next call.
  const std::string* find(const std::string& alias) const;
  void add(const std::string& alias);

 private:
  // An entry: (text reference + 1) << 16 | 16 bits of the hash; 0 is empty.
  typedef uint64_t Entry;

  static uint64_t hash(const char* s, size_t length);
  // The index of the entry holding a match, or of the empty entry where it
  // would go.
  size_t probe(const std::string& alias, uint64_t h) const;
  bool matches(Entry entry, const std::string& alias) const;
  const char* text(Entry entry, uint32_t* length) const;
  Entry store(const std::string& alias, uint64_t h);
  void grow();

  std::vector<Entry> table_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes taken in the last block
  mutable std::string found_;
};

inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
