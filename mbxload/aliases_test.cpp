#include "mbxload/aliases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

std::string upper(std::string s) {
  for (char& c : s)
    c = asciiUpper(c);
  return s;
}

// What add() must answer: the newest form of an earlier match without
// regard to ASCII case, or nothing.
struct Model {
  std::map<std::string, std::string> newest;  // by upper-cased text
  const std::string* add(const std::string& alias) {
    auto it = newest.find(upper(alias));
    if (it == newest.end()) {
      newest.emplace(upper(alias), alias);
      return nullptr;
    }
    found = it->second;
    it->second = alias;
    return &found;
  }
  std::string found;
};

std::string answer(const std::string* s) { return s != nullptr ? "found " + *s : "new"; }

// Case folds only ASCII letters, eight bytes at a step and then byte by byte:
// every length across a few steps, a case change at every position.
TEST(AliasTableTest, CaseIsIgnoredAtEveryPositionAndLength) {
  AliasTable aliases;
  for (size_t length = 1; length <= 26; ++length) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text += static_cast<char>('a' + i);
    // New although each shorter prefix, in some case, is registered.
    ASSERT_EQ(aliases.add(text.data(), text.size()), nullptr) << text;
    std::string previous = text;
    for (size_t k = 0; k < length; ++k) {
      std::string variant = text;
      variant[k] = asciiUpper(variant[k]);
      const std::string* found = aliases.add(variant.data(), variant.size());
      ASSERT_NE(found, nullptr) << variant;
      EXPECT_EQ(*found, previous);
      previous = variant;
    }
  }
}

// Bytes that differ from a letter in the case bit only, and are not letters,
// stay apart: @ and `, [ and {, and bytes past 127 whose low bits spell one.
TEST(AliasTableTest, OnlyAsciiLettersFold) {
  const char* const pairs[][2] = {
      {"@", "`"}, {"[", "{"}, {"Z[", "z{"}, {"\xe1", "\xc1"}, {"x\xfa", "X\xda"},
      {"0123456@", "0123456`"}, {"abcdefgh\xe1", "ABCDEFGH\xc1"}, {"_", "\x7f"},
  };
  for (const auto& pair : pairs) {
    AliasTable aliases;
    EXPECT_EQ(aliases.add(pair[0], std::strlen(pair[0])), nullptr) << pair[0];
    EXPECT_EQ(aliases.add(pair[1], std::strlen(pair[1])), nullptr) << pair[1];
    const std::string* again = aliases.add(pair[1], std::strlen(pair[1]));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(*again, pair[1]);
  }
}

// Against the model, over a small alphabet so that repeats in other cases are
// common, through many table growths and text blocks; and a text longer than
// a block.
TEST(AliasTableTest, AgreesWithAModelThroughGrowth) {
  AliasTable aliases;
  Model model;
  std::mt19937 random(7);
  const char alphabet[] = "aAbB\xe1\xc1@`-.";
  std::string huge(3 << 20, 'q');
  for (int n = 0; n < 300000; ++n) {
    std::string alias;
    if (n == 1000 || n == 200000) {
      alias = huge;
      huge[n % 7] = 'Q';
    } else {
      const size_t length = 1 + random() % (n % 3 == 0 ? 20 : 7);
      for (size_t i = 0; i < length; ++i)
        alias += alphabet[random() % (sizeof alphabet - 1)];
    }
    const std::string expected = answer(model.add(alias));
    ASSERT_EQ(answer(aliases.add(alias.data(), alias.size())), expected) << n << " " << alias;
  }
}

// Entries fetched ahead change no answer, also when the table grows between
// a fetch and its add.
TEST(AliasTableTest, FetchesAheadChangeNothing) {
  AliasTable aliases;
  Model model;
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i)
    texts.push_back((i % 3 == 0 ? "Name" : "name") + std::to_string(i % 2000));
  for (size_t i = 0; i < texts.size(); i += 40) {
    const size_t end = std::min(i + 40, texts.size());
    for (size_t j = i; j < end; ++j)
      aliases.touch(texts[j].data(), texts[j].size());
    for (size_t j = i; j < end; ++j)
      ASSERT_EQ(answer(aliases.add(texts[j].data(), texts[j].size())), answer(model.add(texts[j])))
          << texts[j];
  }
}

}  // namespace
