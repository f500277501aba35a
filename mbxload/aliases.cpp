#include "aliases.h"

#include <cstring>

namespace {

// Texts are kept as a 4-byte length and the bytes, in blocks of this size; a
// text too long for one gets a block of its own.
const size_t kBlockBits = 20;
const size_t kBlockSize = size_t(1) << kBlockBits;
const size_t kLengthBytes = sizeof(uint32_t);
const size_t kFirstTableSize = 1024;  // a power of two

}  // namespace

uint64_t AliasRegistry::hash(const char* s, size_t length) {
  // FNV-1a over the upper-cased bytes, then mixed so that the low bits that
  // pick the table entry depend on every byte.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(asciiUpper(s[i]));
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

const char* AliasRegistry::text(const Entry& entry, uint32_t* length) const {
  const uint64_t ref = entry.ref - 1;
  const char* at = blocks_[static_cast<size_t>(ref >> kBlockBits)].get() +
                   static_cast<size_t>(ref & (kBlockSize - 1));
  std::memcpy(length, at, kLengthBytes);
  return at + kLengthBytes;
}

bool AliasRegistry::matches(const Entry& entry, const char* alias, size_t length) const {
  uint32_t stored = 0;
  const char* s = text(entry, &stored);
  if (stored != length)
    return false;
  for (size_t i = 0; i < length; ++i)
    if (asciiUpper(s[i]) != asciiUpper(alias[i]))
      return false;
  return true;
}

size_t AliasRegistry::probe(const char* alias, size_t length, uint64_t h) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (e.ref == 0 || (e.hash == h && matches(e, alias, length)))
      return i;
  }
}

uint64_t AliasRegistry::store(const char* alias, size_t length) {
  const size_t need = kLengthBytes + length;
  if (blocks_.empty() || used_ + need > kBlockSize) {
    blocks_.emplace_back(new char[need > kBlockSize ? need : kBlockSize]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  const uint32_t stored = static_cast<uint32_t>(length);
  std::memcpy(at, &stored, kLengthBytes);
  std::memcpy(at + kLengthBytes, alias, length);
  const uint64_t ref = (static_cast<uint64_t>(blocks_.size() - 1) << kBlockBits) | used_;
  used_ += need;
  return ref + 1;
}

void AliasRegistry::grow() {
  std::vector<Entry> old(table_.empty() ? kFirstTableSize : table_.size() * 2, Entry{0, 0});
  old.swap(table_);
  const size_t mask = table_.size() - 1;
  for (const Entry& e : old) {
    if (e.ref == 0)
      continue;
    size_t i = static_cast<size_t>(e.hash) & mask;
    while (table_[i].ref != 0)
      i = (i + 1) & mask;
    table_[i] = e;
  }
}

const std::string* AliasRegistry::add(const char* alias, size_t length) {
  // At most three quarters full, so that a miss ends soon at an empty entry.
  if ((count_ + 1) * 4 > table_.size() * 3)
    grow();
  const uint64_t h = hash(alias, length);
  const size_t i = probe(alias, length, h);
  Entry& e = table_[i];
  if (e.ref == 0) {
    e.ref = store(alias, length);
    e.hash = h;
    ++count_;
    return nullptr;
  }
  uint32_t stored = 0;
  const char* s = text(e, &stored);
  found_.assign(s, stored);
  // A match in another case: the newest form is the one to report from now on.
  if (std::memcmp(s, alias, length) != 0)
    e.ref = store(alias, length);
  return &found_;
}
