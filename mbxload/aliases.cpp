#include "mbxload/aliases.h"

#include <cstring>
#include <stdexcept>

#include "contract/words.h"

#if !defined(__GNUC__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace {

// Texts are kept as a 4-byte length and the bytes, each starting on a
// multiple of kTextAlign, in blocks of this size; a text too long for one gets
// a block of its own. A 32-bit reference in kTextAlign units then reaches
// 16 GiB of texts, some hundreds of millions of aliases.
const size_t kBlockBits = 20;
const size_t kBlockSize = size_t(1) << kBlockBits;
const size_t kTextAlignBits = 2;
const size_t kTextAlign = size_t(1) << kTextAlignBits;
const size_t kUnitsPerBlockBits = kBlockBits - kTextAlignBits;
const size_t kMaxBlocks = size_t(1) << (32 - kUnitsPerBlockBits);
const size_t kLengthBytes = sizeof(uint32_t);
const size_t kFirstTableSize = 1024;  // a power of two
// Tags are 32 bits, and so pick among at most 2^32 entries.
const size_t kMaxTableSize = size_t(1) << 31;

// The eight bytes of `w` with ASCII lower-case letters made upper-case, as
// asciiUpper does one byte at a time: a byte is a lower-case letter when its
// top bit is clear and its low seven bits are from 'a' to 'z'. No sum
// carries into the next byte.
uint64_t upper8(uint64_t w) {
  const uint64_t low7 = w & ~kWordHighBits;
  const uint64_t atLeastA = low7 + kWordOnes * (0x80 - 'a');
  const uint64_t pastZ = low7 + kWordOnes * (0x80 - 'z' - 1);
  const uint64_t lower = atLeastA & ~pastZ & ~w & kWordHighBits;
  return w ^ (lower >> 2);  // 0x80 >> 2 is the case bit, 0x20
}

uint64_t mixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

}  // namespace

uint32_t foldedHash(const char* s, size_t length) {
  // Eight upper-cased bytes at a step, then mixed so that the low bits that
  // pick a table entry depend on every byte. The last step reads the last
  // eight bytes, overlapping the step before it; a text shorter than eight
  // bytes is read in two overlapping halves, or byte by byte below four.
  // Every read stays inside the text, and equal texts read alike.
  uint64_t h = 0xcbf29ce484222325ull ^ length;
  uint64_t w = 0;
  if (length >= 8) {
    size_t i = 0;
    for (; length - i > 8; i += 8) {
      std::memcpy(&w, s + i, 8);
      h = mixWord(h, upper8(w));
    }
    std::memcpy(&w, s + length - 8, 8);
  } else if (length >= 4) {
    uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + length - 4, 4);
    w = first | static_cast<uint64_t>(last) << 32;
  } else if (length > 0) {
    w = static_cast<unsigned char>(s[0]) |
        static_cast<uint64_t>(static_cast<unsigned char>(s[length / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(s[length - 1])) << 16;
  }
  h = mixWord(h, upper8(w));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

const char* AliasTable::text(const Entry& entry, uint32_t* length) const {
  const uint32_t ref = entry.ref - 1;
  const char* at = blocks_[ref >> kUnitsPerBlockBits].get() +
                   ((static_cast<size_t>(ref) << kTextAlignBits) & (kBlockSize - 1));
  std::memcpy(length, at, kLengthBytes);
  return at + kLengthBytes;
}

bool AliasTable::matches(const Entry& entry, const Key& key) const {
  uint32_t stored = 0;
  const char* s = text(entry, &stored);
  if (stored != key.length)
    return false;
  for (size_t i = 0; i < key.length; ++i)
    if (asciiUpper(s[i]) != asciiUpper(key.text[i]))
      return false;
  return true;
}

size_t AliasTable::probe(const Key& key) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = key.tag & mask;; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (e.ref == 0 || (e.tag == key.tag && matches(e, key)))
      return i;
  }
}

uint32_t AliasTable::store(const char* alias, size_t length) {
  const size_t need = (kLengthBytes + length + kTextAlign - 1) & ~(kTextAlign - 1);
  if (blocks_.empty() || used_ + need > kBlockSize) {
    if (blocks_.size() == kMaxBlocks)
      throw std::length_error("alias texts past what a 32-bit reference reaches");
    blocks_.emplace_back(new char[need > kBlockSize ? need : kBlockSize]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  const uint32_t stored = static_cast<uint32_t>(length);
  std::memcpy(at, &stored, kLengthBytes);
  std::memcpy(at + kLengthBytes, alias, length);
  const uint32_t ref =
      static_cast<uint32_t>(((blocks_.size() - 1) << kUnitsPerBlockBits) | (used_ >> kTextAlignBits));
  used_ += need;
  return ref + 1;
}

void AliasTable::grow() {
  if (table_.size() >= kMaxTableSize)
    throw std::length_error("more aliases than the table can hold");
  std::vector<Entry> old(table_.empty() ? kFirstTableSize : table_.size() * 2, Entry{0, 0});
  old.swap(table_);
  // An entry at i moves to about i or i + the old size: the new table is
  // written in two streams, not at random.
  const size_t mask = table_.size() - 1;
  for (const Entry& e : old) {
    if (e.ref == 0)
      continue;
    size_t i = e.tag & mask;
    while (table_[i].ref != 0)
      i = (i + 1) & mask;
    table_[i] = e;
  }
}

uint32_t AliasTable::touch(const char* alias, size_t length) const {
  const uint32_t hash = foldedHash(alias, length);
  if (table_.empty())
    return hash;
  const Entry* entry = &table_[hash & (table_.size() - 1)];
  // A prefetch, not a read: a read would hold up the work after it until the
  // entry came, which is the wait that touch is there to hide.
#if defined(__GNUC__)
  __builtin_prefetch(entry);
#elif defined(_M_X64) || defined(_M_IX86)
  _mm_prefetch(reinterpret_cast<const char*>(entry), _MM_HINT_T0);
#else
  (void)entry;
#endif
  return hash;
}

const std::string* AliasTable::add(const char* alias, size_t length, uint32_t hash) {
  const Key key{alias, length, hash};
  // At most three quarters full, so that a miss ends soon at an empty entry.
  if ((count_ + 1) * 4 > table_.size() * 3)
    grow();
  const size_t i = probe(key);
  Entry& e = table_[i];
  if (e.ref == 0) {
    e.ref = store(key.text, key.length);
    e.tag = key.tag;
    ++count_;
    return nullptr;
  }
  uint32_t stored = 0;
  const char* s = text(e, &stored);
  found_.assign(s, stored);
  // A match in another case: the newest form is the one to report from now on.
  if (std::memcmp(s, key.text, key.length) != 0)
    e.ref = store(key.text, key.length);
  return &found_;
}
