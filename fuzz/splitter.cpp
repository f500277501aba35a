// Fuzzes splitFields with random capacities and separator sets against a
// model of the splitting rules written from the rules alone, and checks what
// the in-place contract promises about the buffer and the list.
//
// Input: byte 0 picks the capacity (1 to 120), byte 1 the number of separator
// characters that follow (0 to 7), then those characters, then the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/fields.h"

namespace {

struct Span {
  size_t begin;
  size_t end;  // where the field's terminator is
};

struct Split {
  std::vector<Span> fields;
  bool overflow = false;
};

// The rules, read token by token: skip separators; a quote at a field start
// opens a quoted field that ends at the first quote after at least one
// character; an unquoted field runs to the next separator. A field ended by a
// separator or a quote is checked against the capacity; one that runs to the
// end of the text is not.
Split model(const std::string& text, const std::string& separators, size_t capacity) {
  auto isSeparator = [&](char c) { return separators.find(c) != std::string::npos; };
  const size_t n = text.size();
  Split split;
  size_t pos = 0;
  for (;;) {
    while (pos < n && isSeparator(text[pos]))
      ++pos;
    if (pos == n)
      return split;
    size_t begin = pos;
    size_t end = n;
    if (text[pos] == '"') {
      begin = pos + 1;
      // The first character of a quoted field is taken whatever it is.
      if (begin < n) {
        const size_t close = text.find('"', begin + 1);
        if (close != std::string::npos)
          end = close;
      } else {
        return split;  // a lone opening quote at the end holds no field
      }
    } else {
      for (end = pos; end < n && !isSeparator(text[end]); ++end) {
      }
    }
    split.fields.push_back(Span{begin, end});
    if (end == n)
      return split;
    if (split.fields.size() == capacity) {
      split.overflow = true;
      return split;
    }
    pos = end + 1;
  }
}

[[noreturn]] void fail(const char* what, const std::string& text, size_t capacity) {
  std::fprintf(stderr, "splitFields: %s (capacity %zu, text of %zu bytes)\n", what, capacity,
               text.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const size_t capacity = data[0] % 120 + 1;
  const size_t separatorCount = data[1] % 8;
  if (size < 2 + separatorCount)
    return 0;
  std::string separators;
  for (size_t i = 0; i < separatorCount; ++i)
    if (data[2 + i] != 0)
      separators += static_cast<char>(data[2 + i]);
  std::string text(reinterpret_cast<const char*>(data) + 2 + separatorCount,
                   size - 2 - separatorCount);
  text.resize(std::strlen(text.c_str()));  // the splitter sees a C string

  // Exactly sized, so that any access outside them is caught.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char** fields = new char*[capacity];
  int count = static_cast<int>(capacity);
  const bool overflow = splitFields(buffer.data(), fields, &count, separators.c_str());

  const Split expected = model(text, separators, capacity);
  if (count < 0 || static_cast<size_t>(count) > capacity)
    fail("count outside the capacity", text, capacity);
  if (overflow != expected.overflow)
    fail("overflow differs from the rules", text, capacity);
  if (static_cast<size_t>(count) != expected.fields.size())
    fail("field count differs from the rules", text, capacity);
  if (overflow && static_cast<size_t>(count) != capacity)
    fail("overflow with fewer fields than the capacity", text, capacity);

  std::vector<bool> terminator(text.size() + 1, false);
  terminator[text.size()] = true;
  const char* const first = buffer.data();
  const char* const last = first + text.size();
  for (int i = 0; i < count; ++i) {
    const Span& span = expected.fields[i];
    if (fields[i] < first || fields[i] > last)
      fail("field points outside the text", text, capacity);
    if (static_cast<size_t>(fields[i] - first) != span.begin)
      fail("field starts elsewhere than the rules say", text, capacity);
    const size_t length = std::strlen(fields[i]);
    if (length == 0)
      fail("empty field", text, capacity);
    if (span.begin + length != span.end)
      fail("field ends elsewhere than the rules say", text, capacity);
    if (span.end < text.size()) {
      const char over = text[span.end];
      if (over != '"' && separators.find(over) == std::string::npos)
        fail("terminator written over a character that is no separator or quote", text,
             capacity);
      terminator[span.end] = true;
    }
  }
  for (size_t i = static_cast<size_t>(count); i < capacity; ++i)
    if (fields[i] != last)
      fail("unused entry is not the empty string at the text's end", text, capacity);
  for (size_t i = 0; i <= text.size(); ++i) {
    const char want = terminator[i] ? '\0' : text[i];
    if (buffer[i] != want)
      fail(terminator[i] ? "missing terminator" : "text changed outside the terminators", text,
           capacity);
  }
  delete[] fields;
  return 0;
}
