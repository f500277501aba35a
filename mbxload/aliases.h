#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

// Every alias examined in a run. A lookup finds the most recently added one
// that matches without regard to ASCII case; entries are never removed. Only
// that newest form can ever be reported, so it is the one kept.
class AliasRegistry {
 public:
  // The stored form of the newest match, or null.
  const std::string* find(const std::string& alias) const;
  void add(const std::string& alias);

 private:
  struct FoldedHash {
    size_t operator()(const std::string& s) const;
  };
  struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::unordered_set<std::string, FoldedHash, FoldedEqual> aliases_;
};

inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
