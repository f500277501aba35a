#include "mbxload/lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fake.h"

namespace {

typedef std::vector<std::string> Lines;

// A file as the reader gets it, `chunk` bytes a read at most.
struct Read {
  FakeFileSystem files;
  std::unique_ptr<InputFile> file;

  Read(const std::string& content, size_t chunk, long long failAfter = -1) {
    files.files["f"] = content;
    files.chunk = chunk;
    files.failAfter = failAfter;
    file = files.openForReading("f");
  }
};

// Every line up to the end, and how the reading ended: "end" or "failed".
struct Got {
  Lines lines;
  std::string ending;
  std::vector<bool> droppedZero;  // droppedZeroByte after each line
};

Got readAll(LineReader& reader) {
  Got got;
  std::string line;
  LineReader::Result result;
  while ((result = reader.next(&line)) == LineReader::Line) {
    got.lines.push_back(line);
    got.droppedZero.push_back(reader.droppedZeroByte());
  }
  got.ending = result == LineReader::End ? "end" : "failed";
  return got;
}

// Chunks of one byte cut every line, carriage return and mark apart; the
// large one reads the file at once.
const size_t kChunks[] = {1, 2, 3, 1 << 20};

TEST(LineReader, ReadsLinesAsATextModeStream) {
  const struct Case {
    const char* what;
    std::string content;
    Lines lines;
  } cases[] = {
      {"empty", "", {}},
      {"LF", "a\nbc\n", {"a\n", "bc\n"}},
      {"CR LF", "a\r\nbc\r\n", {"a\n", "bc\n"}},
      {"the last line without a line end", "a\r\nb", {"a\n", "b"}},
      {"a CR elsewhere stays", "a\rb\r\r\nc\r", {"a\rb\r\n", "c\r"}},
      {"empty lines", "\n\r\n\n", {"\n", "\n", "\n"}},
      {"Ctrl-Z ends the input", "a\nb\x1a" "c\nd\n", {"a\n", "b"}},
      {"Ctrl-Z at the start of a line", "a\r\n\x1a" "b\n", {"a\n"}},
      {"Ctrl-Z before a CR LF", "a\x1a\r\nb\n", {"a"}},
      {"a zero byte is kept", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
  };
  for (const Case& c : cases)
    for (const size_t chunk : kChunks) {
      Read read(c.content, chunk);
      LineReader reader(*read.file);
      const Got got = readAll(reader);
      EXPECT_EQ(got.lines, c.lines) << c.what << ", chunk " << chunk;
      EXPECT_EQ(got.ending, "end") << c.what << ", chunk " << chunk;
    }
}

// The mark may come in pieces, as from a pipe; a file too short for it is
// read as it is.
TEST(LineReader, SkipsAUtf8MarkAndReportsUtf16Ones) {
  const struct Case {
    std::string content;
    LineReader::Mark mark;
    Lines lines;  // after a UTF-8 mark or none
  } cases[] = {
      {"\xEF\xBB\xBF" "a\n", LineReader::Utf8, {"a\n"}},
      {"\xEF\xBB\xBF", LineReader::Utf8, {}},
      {"\xEF\xBB" "a\n", LineReader::NoMark, {"\xEF\xBB" "a\n"}},
      {"\xEF\xBB", LineReader::NoMark, {"\xEF\xBB"}},
      {"a\xEF\xBB\xBF\n", LineReader::NoMark, {"a\xEF\xBB\xBF\n"}},
      {"\xFF\xFE" "a\0", LineReader::Utf16, {}},
      {"\xFE\xFF", LineReader::Utf16, {}},
      {"", LineReader::NoMark, {}},
  };
  for (const Case& c : cases)
    for (const size_t chunk : kChunks) {
      Read read(c.content, chunk);
      LineReader reader(*read.file);
      EXPECT_EQ(reader.skipMark(), c.mark) << c.content << ", chunk " << chunk;
      if (c.mark != LineReader::Utf16) {
        EXPECT_EQ(readAll(reader).lines, c.lines) << c.content << ", chunk " << chunk;
      }
    }
}

// Of a longer line only the kept part is read, and the line end follows it;
// a carriage return past the kept part is not part of the line.
TEST(LineReader, KeepsThePartOfALongLine) {
  const struct Case {
    std::string content;
    Lines lines;
  } cases[] = {
      {"abcdefgh\nxy\n", {"abcd\n", "xy\n"}},
      {"abcd\nefghij", {"abcd\n", "efgh"}},
      {"abc\r\nabcd\r\nabcde\r\n", {"abc\n", "abcd\n", "abcd\n"}},
      {"abc\rx\n", {"abc\r\n"}},
      {"abcdefgh\x1a" "ij\n", {"abcd"}},
  };
  for (const Case& c : cases)
    for (const size_t chunk : kChunks) {
      Read read(c.content, chunk);
      LineReader reader(*read.file, 4);
      EXPECT_EQ(readAll(reader).lines, c.lines) << c.content << ", chunk " << chunk;
    }
}

// A zero byte that falls past the kept part is told, for its line only; one
// in the kept part stays in the line.
TEST(LineReader, TellsOfAZeroBytePastTheKeptPart) {
  const char raw[] = "abcdef\0g\nab\0\na\0cdef\nabcdefgh\n";
  const std::string content(raw, sizeof raw - 1);
  for (const size_t chunk : kChunks) {
    Read read(content, chunk);
    LineReader reader(*read.file, 4);
    const Got got = readAll(reader);
    EXPECT_EQ(got.lines, (Lines{"abcd\n", std::string("ab\0\n", 4), std::string("a\0cd\n", 5),
                                "abcd\n"}))
        << chunk;
    EXPECT_EQ(got.droppedZero, (std::vector<bool>{true, false, false, false})) << chunk;
  }
}

// The look-ahead for a CR alone holds no more of a long first line than the
// kept part, and still tells of a zero byte it dropped.
TEST(LineReader, TheLookAheadKeepsTheZeroByteItDropped) {
  std::string first(200000, 'a');
  first[150000] = '\0';
  for (const size_t chunk : {size_t(7000), size_t(1) << 20}) {
    Read read(first + "\r\nnext\n", chunk);
    LineReader reader(*read.file, 4);
    EXPECT_FALSE(reader.firstBreakIsCrAlone()) << chunk;
    const Got got = readAll(reader);
    EXPECT_EQ(got.lines, (Lines{"aaaa\n", "next\n"})) << chunk;
    EXPECT_EQ(got.droppedZero, (std::vector<bool>{true, false})) << chunk;
  }
}

// A read that fails ends the lines with Failed, after the lines read whole.
TEST(LineReader, AReadErrorEndsTheLines) {
  const struct Case {
    long long failAfter;
    Lines lines;
  } cases[] = {{0, {}}, {2, {"a\n"}}, {4, {"a\n"}}, {5, {"a\n", "bc\n"}}};
  for (const Case& c : cases)
    for (const size_t chunk : kChunks) {
      Read read("a\nbc\nd\n", chunk, c.failAfter);
      LineReader reader(*read.file);
      EXPECT_EQ(reader.skipMark(), LineReader::NoMark);
      // A line that the failure cuts short is not handed over.
      const Got got = readAll(reader);
      EXPECT_EQ(got.ending, "failed") << c.failAfter << ", chunk " << chunk;
      EXPECT_EQ(got.lines, c.lines) << c.failAfter << ", chunk " << chunk;
    }
}

// Lines ended by CR alone: the first line break is a run of CRs followed by
// neither a line feed nor a Ctrl-Z, before any line feed and any Ctrl-Z.
// Looking takes nothing from the lines.
TEST(LineReader, TellsLinesEndedByCrAlone) {
  const std::string longRun(70000, '\r');  // longer than the reader's buffer
  const struct Case {
    std::string content;
    bool crAlone;
  } cases[] = {
      {"a\rb\rc\r", true},
      {"\rb", true},
      {"\xEF\xBB\xBF" "a\rb", true},
      {"a\r\nb\rc", false},
      {"a\r\rb\r\r", true},
      {"a\r\r\rb", true},
      {"a" + longRun + "b", true},
      {"a\r\r\nb\rc", false},
      {"a" + longRun + "\nb\rc", false},
      {"a\r", false},  // at the very end: no line after it
      {"a\r\r", false},
      {"a\nb\rc", false},
      {"a\x1a\rb", false},
      {"a\r\x1a" "b\rc", false},  // the Ctrl-Z ends the input
      {"a\r\r\x1a" "b", false},
      {"a" + longRun + "\x1a" "b", false},
      {"a b c", false},
      {"", false},
  };
  for (const Case& c : cases)
    for (const size_t chunk : kChunks) {
      Read read(c.content, chunk);
      LineReader reader(*read.file);
      const bool marked = reader.skipMark() == LineReader::Utf8;
      EXPECT_EQ(reader.firstBreakIsCrAlone(), c.crAlone) << c.content << ", chunk " << chunk;
      Read again(c.content.substr(marked ? 3 : 0), chunk);
      LineReader plain(*again.file);
      EXPECT_EQ(readAll(reader).lines, readAll(plain).lines) << c.content << ", chunk " << chunk;
    }
}

}  // namespace
