#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An alias's hash without regard to ASCII case, as the table keys it: texts
// equal but for case hash alike, and every bit follows every byte.
uint32_t foldedHash(const char* text, size_t length);

// Every alias examined in a run. A lookup finds the most recently added one
// that matches without regard to ASCII case; entries are never removed. Only
// that newest form can ever be reported, so it is the one kept.
//
// A run may register millions of aliases, so they are packed: the texts side
// by side in large blocks, and an open-addressing table of 8-byte entries (a
// 32-bit hash tag and a 32-bit reference), rather than one heap node and one
// string per alias. At a million lines the table is far larger than the
// caches, and the first look at an alias's entry is a miss to memory.
class AliasTable {
 public:
  // Starts fetching the entry where the alias would be looked for first, so
  // that it is in the cache when add() needs it, and returns the alias's
  // hash (foldedHash) for add(). Changes nothing that can be seen.
  uint32_t touch(const char* alias, size_t length) const;

  // Registers the alias and returns the stored form of the newest earlier
  // match, or null when there is none. The returned text stays valid until
  // the next call. One hash and one probe: this runs for every alias of every
  // line.
  const std::string* add(const char* alias, size_t length) {
    return add(alias, length, foldedHash(alias, length));
  }
  // The same, with the alias's hash taken already.
  const std::string* add(const char* alias, size_t length, uint32_t hash);

 private:
  // An alias with its hash.
  struct Key {
    const char* text;
    size_t length;
    uint32_t tag;
  };


  // A table entry: the text reference + 1 (0 is empty), in units of
  // kTextAlign bytes, and the hash tag. The entry's place comes from the
  // tag's low bits, so the table grows without reading any alias text, and
  // a probe reads text only where the tags agree.
  struct Entry {
    uint32_t tag;
    uint32_t ref;
  };

  size_t probe(const Key& key) const;
  bool matches(const Entry& entry, const Key& key) const;
  const char* text(const Entry& entry, uint32_t* length) const;
  uint32_t store(const char* alias, size_t length);
  void grow();

  std::vector<Entry> table_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes taken in the last block
  std::string found_;
};


inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
