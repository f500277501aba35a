#include "aliases.h"

#include <cstdint>

size_t AliasRegistry::FoldedHash::operator()(const std::string& s) const {
  // FNV-1a over the upper-cased bytes.
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(asciiUpper(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool AliasRegistry::FoldedEqual::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i]))
      return false;
  return true;
}

const std::string* AliasRegistry::find(const std::string& alias) const {
  const auto it = aliases_.find(alias);
  return it != aliases_.end() ? &*it : nullptr;
}

void AliasRegistry::add(const std::string& alias) {
  const auto it = aliases_.find(alias);
  if (it == aliases_.end()) {
    aliases_.insert(alias);
  } else if (*it != alias) {
    auto node = aliases_.extract(it);
    node.value() = alias;
    aliases_.insert(std::move(node));
  }
}
