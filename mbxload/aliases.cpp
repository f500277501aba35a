#include "aliases.h"

#include <cstring>

namespace {

// Texts are kept as a 4-byte length and the bytes, in blocks of this size; a
// text too long for one gets a block of its own.
const size_t kBlockBits = 20;
const size_t kBlockSize = size_t(1) << kBlockBits;
const size_t kLengthBytes = sizeof(uint32_t);
const size_t kFirstTableSize = 1024;  // a power of two

const int kTagBits = 16;
const uint64_t kTagMask = (uint64_t(1) << kTagBits) - 1;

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

const char* AliasRegistry::text(Entry entry, uint32_t* length) const {
  const uint64_t ref = (entry >> kTagBits) - 1;
  const char* at = blocks_[static_cast<size_t>(ref >> kBlockBits)].get() +
                   static_cast<size_t>(ref & (kBlockSize - 1));
  std::memcpy(length, at, kLengthBytes);
  return at + kLengthBytes;
}

bool AliasRegistry::matches(Entry entry, const std::string& alias) const {
  uint32_t length = 0;
  const char* s = text(entry, &length);
  if (length != alias.size())
    return false;
  for (size_t i = 0; i < length; ++i)
    if (asciiUpper(s[i]) != asciiUpper(alias[i]))
      return false;
  return true;
}

size_t AliasRegistry::probe(const std::string& alias, uint64_t h) const {
  const size_t mask = table_.size() - 1;
  const uint64_t tag = h >> (64 - kTagBits);
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const Entry e = table_[i];
    if (e == 0 || ((e & kTagMask) == tag && matches(e, alias)))
      return i;
  }
}

const std::string* AliasRegistry::find(const std::string& alias) const {
  if (count_ == 0)
    return nullptr;
  const Entry e = table_[probe(alias, hash(alias.data(), alias.size()))];
  if (e == 0)
    return nullptr;
  uint32_t length = 0;
  const char* s = text(e, &length);
  found_.assign(s, length);
  return &found_;
}

AliasRegistry::Entry AliasRegistry::store(const std::string& alias, uint64_t h) {
  const size_t need = kLengthBytes + alias.size();
  if (blocks_.empty() || used_ + need > kBlockSize) {
    blocks_.emplace_back(new char[need > kBlockSize ? need : kBlockSize]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  const uint32_t length = static_cast<uint32_t>(alias.size());
  std::memcpy(at, &length, kLengthBytes);
  std::memcpy(at + kLengthBytes, alias.data(), alias.size());
  const uint64_t ref = (static_cast<uint64_t>(blocks_.size() - 1) << kBlockBits) | used_;
  used_ += need;
  return ((ref + 1) << kTagBits) | (h >> (64 - kTagBits));
}

void AliasRegistry::grow() {
  std::vector<Entry> old(table_.empty() ? kFirstTableSize : table_.size() * 2, 0);
  old.swap(table_);
  const size_t mask = table_.size() - 1;
  for (const Entry e : old) {
    if (e == 0)
      continue;
    uint32_t length = 0;
    const char* s = text(e, &length);
    size_t i = static_cast<size_t>(hash(s, length)) & mask;
    while (table_[i] != 0)
      i = (i + 1) & mask;
    table_[i] = e;
  }
}

void AliasRegistry::add(const std::string& alias) {
  // At most three quarters full, so that a miss ends soon at an empty entry.
  if ((count_ + 1) * 4 > table_.size() * 3)
    grow();
  const uint64_t h = hash(alias.data(), alias.size());
  const size_t i = probe(alias, h);
  if (table_[i] == 0) {
    table_[i] = store(alias, h);
    ++count_;
    return;
  }
  uint32_t length = 0;
  const char* s = text(table_[i], &length);
  // A match in another case: the newest form is the one to report from now on.
  if (std::memcmp(s, alias.data(), length) != 0)
    table_[i] = store(alias, h);
}
