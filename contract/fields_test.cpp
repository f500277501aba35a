#include "contract/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Split {
  std::vector<std::string> fields;
  bool overflow;
  bool restEmpty;  // every entry past the count reads as ""
};

Split split(std::string text, int capacity, const char* separators = " \t\n\r") {
  std::vector<char*> list(capacity, nullptr);
  int count = capacity;
  Split s;
  s.overflow = splitFields(&text[0], list.data(), &count, separators);
  for (int i = 0; i < count; ++i)
    s.fields.push_back(list[i]);
  s.restEmpty = true;
  for (int i = count; i < capacity; ++i)
    s.restEmpty = s.restEmpty && list[i] != nullptr && *list[i] == '\0';
  return s;
}

typedef std::vector<std::string> Fields;

// Fields "f" separated by blanks, `n` of them.
std::string fs(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += i > 0 ? " f" : "f";
  return text;
}

struct Case {
  std::string text;
  int capacity;
  Fields fields;
  bool overflow;
};

class SplitFields : public testing::TestWithParam<Case> {};

TEST_P(SplitFields, GivesFieldsAndOverflow) {
  const Case& c = GetParam();
  const Split s = split(c.text, c.capacity);
  EXPECT_EQ(s.fields, c.fields);
  EXPECT_EQ(s.overflow, c.overflow);
  EXPECT_TRUE(s.restEmpty);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitFields,
    testing::Values(
        Case{"", 5, {}, false},
        Case{" \t\r\n ", 5, {}, false},
        Case{"a \"b c\" d", 5, {"a", "b c", "d"}, false},
        Case{"box \"alias\n", 5, {"box", "alias\n"}, false},
        Case{"\"ab\"cd", 5, {"ab", "cd"}, false},
        Case{"ab\"cd", 5, {"ab\"cd"}, false},
        Case{"  lead   and\ttrail \n", 5, {"lead", "and", "trail"}, false},
        // A quote straight after an opening quote opens the field with it.
        Case{"\"\"x y\" z", 5, {"\"x y", "z"}, false},
        Case{"\"\"", 5, {"\""}, false},
        Case{"\"", 5, {}, false},
        // Exactly the capacity with nothing after the last field: no overflow.
        Case{"1 2 3 4 5 6 7 8 9 10", 10, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, false},
        Case{"1 2 3 4 5 6 7 8 9 10 ", 10, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, true},
        // A closing quote counts as the end of a field for the overflow test.
        Case{"1 \"2\"", 2, {"1", "2"}, true},
        Case{"1 2 3 4", 2, {"1", "2"}, true},
        // The loader's capacity.
        Case{fs(99) + " \n", 100, Fields(99, "f"), false},
        Case{fs(100) + "\n", 100, Fields(100, "f"), true},
        Case{fs(100), 100, Fields(100, "f"), false},
        Case{fs(101), 100, Fields(100, "f"), true}));

// The loader's splitter, made once for many lines: the same fields and
// overflow, each field's length, and the entries past the count left alone.
TEST_P(SplitFields, SplitterGivesTheSameWithLengths) {
  const Case& c = GetParam();
  const FieldSplitter splitter(" \t\n\r");
  std::string text = c.text;
  char untouched = 'x';
  std::vector<char*> list(c.capacity, &untouched);
  std::vector<size_t> lengths(c.capacity, 99);
  int count = c.capacity;
  EXPECT_EQ(splitter.split(&text[0], text.size(), list.data(), lengths.data(), &count),
            c.overflow);
  ASSERT_EQ(count, static_cast<int>(c.fields.size()));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(list[i], c.fields[i]) << i;
    EXPECT_EQ(lengths[i], c.fields[i].size()) << i;
  }
  for (int i = count; i < c.capacity; ++i) {
    EXPECT_EQ(list[i], &untouched) << i;
    EXPECT_EQ(lengths[i], 99u) << i;
  }
}

TEST(SplitFieldsTest, SplitterKeepsItsSetAndTakesNoLengths) {
  const FieldSplitter commas(",");
  std::string text = "a b,,\"c,d\",e";
  char* list[5];
  int count = 5;
  EXPECT_FALSE(commas.split(&text[0], text.size(), list, nullptr, &count));
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(list[0], "a b");
  EXPECT_STREQ(list[1], "c,d");
  EXPECT_STREQ(list[2], "e");
}

// Long fields are scanned eight bytes at a step: a separator at every
// offset of a step, and bytes near the blank or past 127 that are not
// separators, inside fields.
TEST(SplitFieldsTest, LongFieldsEndAtEverySeparatorOffset) {
  const std::string odd = "!\x01\x7f\x80\xa0\xff\x1f\"";
  for (const char separator : {' ', '\t', '\n', '\r'}) {
    for (size_t k = 1; k <= 20; ++k) {
      const std::string first = (odd + std::string(k, 'a')).substr(1, k);
      const std::string second = std::string(k, 'b') + odd;
      const Split s = split(first + separator + second + "\n", 5);
      EXPECT_EQ(s.fields, (Fields{first, second})) << k;
      EXPECT_FALSE(s.overflow);
    }
  }
}

TEST(SplitFieldsTest, FieldsPointIntoTheText) {
  std::string text = "ab \"c d\"";
  char* list[4];
  int count = 4;
  splitFields(&text[0], list, &count, " ");
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0], &text[0]);
  EXPECT_EQ(list[1], &text[4]);
}

}  // namespace
