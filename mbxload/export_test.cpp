#include "mbxload/export.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "contract/store.h"
#include "platform/fake.h"

namespace {

struct ExportOutputTest : testing::Test {
  FakeRegistry registry;
  std::string errors;

  void slots(int count, const std::vector<std::string>& texts) {
    registry.setText(kStoreKey, "Version", "1 0 " + std::to_string(count));
    for (size_t i = 0; i < texts.size(); ++i)
      registry.setText(kStoreKey, slotName(static_cast<int>(i)), texts[i]);
  }

  int exportInto(std::ostream& out) {
    std::ostringstream diagnostics;
    const int status = exportStore(out, registry, &diagnostics);
    errors = diagnostics.str();
    return status;
  }
};

// A write that fails, at once or after a short write, ends the export with
// 2 and its cause; what was written before it stays as written.
TEST_F(ExportOutputTest, AFailedWriteEndsItWithTwoAndTheCause) {
  std::vector<std::string> texts;
  std::string all;
  for (int i = 0; i < 5000; ++i) {
    texts.push_back("Palias" + std::to_string(i) + " box" + std::to_string(i));
    all += "box" + std::to_string(i) + " - - alias" + std::to_string(i) + "\n";
  }
  slots(5000, texts);
  ASSERT_GT(all.size(), 70000u) << "more than one piece of output";
  for (const long long failAfter : {0LL, 17LL, 65536LL, static_cast<long long>(all.size()) - 1}) {
    std::string written;
    FakeOutput file(&written);
    file.failAfter = failAfter;
    file.failCause = "No space left on device";
    OutputBuffer buffer(file);
    std::ostream out(&buffer);
    EXPECT_EQ(exportInto(out), 2) << failAfter;
    EXPECT_EQ(errors, "mbxload: standard output: No space left on device\n") << failAfter;
    EXPECT_EQ(written, all.substr(0, static_cast<size_t>(failAfter))) << failAfter;
    EXPECT_TRUE(buffer.failed());
  }
  std::string written;
  FakeOutput file(&written);
  OutputBuffer buffer(file);
  std::ostream out(&buffer);
  EXPECT_EQ(exportInto(out), 0);
  EXPECT_EQ(written, all);
  EXPECT_EQ(errors, "");
}

// A zero byte inside the text would load back as other bytes; the
// terminator at its end, or none, is the text's end.
TEST_F(ExportOutputTest, ATextWithAZeroByteIsLeftOut) {
  slots(4, {});
  registry.keys[kStoreKey]["M0"] = FakeValue{kRegSz, std::string("Pc b\0x\0", 7)};
  registry.keys[kStoreKey]["M1"] = FakeValue{kRegSz, std::string("Pa b1\0", 6)};
  registry.keys[kStoreKey]["M2"] = FakeValue{kRegSz, std::string("Pd b2", 5)};
  registry.keys[kStoreKey]["M3"] = FakeValue{kRegSz, std::string("Pe b3\0\0", 7)};
  std::ostringstream out;
  EXPECT_EQ(exportInto(out), 1);
  EXPECT_EQ(out.str(), "b1 - - a\nb2 - - d\n");
  EXPECT_EQ(errors,
            "mbxload: M0 left out: a zero byte, which a definitions line cannot hold\n"
            "mbxload: M3 left out: a zero byte, which a definitions line cannot hold\n");
}

// Whether the registry's read was open each time the stream was written.
struct ReadWatcher : std::stringbuf {
  explicit ReadWatcher(const FakeRegistry& registry) : registry(registry) {}
  const FakeRegistry& registry;
  bool readOpenAtAWrite = false;
  int writes = 0;
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    readOpenAtAWrite = readOpenAtAWrite || registry.reading;
    ++writes;
    return std::stringbuf::xsputn(data, size);
  }
};

// The store is read in one read and let go of (on Windows, the load lock
// with it) before the first line, whatever the reader of the output does.
TEST_F(ExportOutputTest, TheReadEndsBeforeTheFirstLine) {
  slots(2, {"Pa b", "Pc d"});
  ReadWatcher watcher(registry);
  std::ostream out(&watcher);
  EXPECT_EQ(exportInto(out), 0);
  EXPECT_EQ(watcher.str(), "b - - a\nd - - c\n");
  EXPECT_GT(watcher.writes, 0);
  EXPECT_FALSE(watcher.readOpenAtAWrite);
  EXPECT_EQ(registry.readsBegun, 1);
  EXPECT_EQ(registry.readsEnded, 1);
  EXPECT_EQ(registry.loneReads, 0);
}

// Slot order is the index's, over a registry that hands the values over in
// name order (M0, M1, M10, M100, ...), with gaps; an alias repeated far
// apart, among the shorter names or the longer, leaves the later slot out,
// and a left-out slot takes none.
TEST_F(ExportOutputTest, SlotOrderAndAliasesOverManySlots) {
  registry.setText(kStoreKey, "Version", "1 0 3000");
  std::string expected;
  for (int i = 0; i < 3000; i += 7) {
    std::string text = "Pa" + std::to_string(i) + " b" + std::to_string(i);
    if (i == 2996)
      text = "Pn2996,A7 b2996";  // A7: slot 7's alias
    if (i == 14)
      text = "Pn14,n14 b14";  // its own alias twice
    if (i == 21)
      text = "Pn14,x21 b21";  // slot 14's first alias: slot 14 is not exported
    if (i == 1001)
      text = "Pn1001,Y2002 b1001";
    if (i == 2002)
      text = "Pz2002,y2002 b2002";  // slot 1001's, a long name's, alias
    if (i == 2009)
      text = "Px2009,N21 b2009";  // "n21" is no alias: printed
    registry.setText(kStoreKey, slotName(i), text);
    if (i == 2996 || i == 14 || i == 2002)
      continue;
    const std::string aliases = i == 21     ? std::string("n14 x21")
                                : i == 1001 ? std::string("n1001 Y2002")
                                : i == 2009 ? std::string("x2009 N21")
                                            : "a" + std::to_string(i);
    expected += "b" + std::to_string(i) + " - - " + aliases + "\n";
  }
  registry.setText(kStoreKey, "M3000", "Pz b3000");  // past the count
  std::ostringstream out;
  EXPECT_EQ(exportInto(out), 1);
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(errors,
            "mbxload: M14 left out: alias \"n14\" is given by an earlier line\n"
            "mbxload: M2002 left out: alias \"y2002\" is given by an earlier line\n"
            "mbxload: M2996 left out: alias \"A7\" is given by an earlier line\n");
}

// A registry that hands the values over in another order than that of
// their names, here the reverse: the lines come in slot order all the same.
struct ReversedRegistry : FakeRegistry {
  long enumerateValues(RegKey key, const std::function<bool(const RegValue&)>& visit) override {
    std::vector<std::pair<std::string, FakeValue>> values;
    FakeRegistry::enumerateValues(key, [&](const RegValue& value) {
      values.emplace_back(value.name,
                          FakeValue{value.type, std::string(reinterpret_cast<const char*>(value.data),
                                                            value.size)});
      return true;
    });
    for (auto v = values.rbegin(); v != values.rend(); ++v) {
      const RegValue value{v->first.c_str(), v->second.type,
                           reinterpret_cast<const unsigned char*>(v->second.data.data()),
                           static_cast<uint32_t>(v->second.data.size())};
      if (!visit(value))
        break;
    }
    return 0;
  }
};

TEST(ExportOrderTest, ValuesInAnyOrderPrintInSlotOrder) {
  ReversedRegistry registry;
  registry.setText(kStoreKey, "Version", "1 0 120");
  std::string expected;
  for (int i = 0; i < 120; i += 3) {
    registry.setText(kStoreKey, slotName(i), "Pa" + std::to_string(i) + " b" + std::to_string(i));
    expected += "b" + std::to_string(i) + " - - a" + std::to_string(i) + "\n";
  }
  std::ostringstream out, diagnostics;
  EXPECT_EQ(exportStore(out, registry, &diagnostics), 0);
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(diagnostics.str(), "");
}

}  // namespace

// The checks a line gets before it is printed, at their edges: quoting, the
// characters no field holds, the last alias's open quote, the longest line
// and the most fields a definitions line holds. Each slot alone in a store.
TEST_F(ExportOutputTest, TheLineChecksAtTheirEdges) {
  const std::string kField = "a field that a definitions line cannot hold as stored";
  const std::string kMore = "more aliases than a definitions line may hold";
  const std::string kLong = "a line longer than a definitions file may hold";
  auto aliases = [](int n, const std::string& last) {
    std::string text;
    for (int i = 1; i < n; ++i)
      text += "a" + std::to_string(i) + ",";
    return text + last;
  };
  auto lineOf = [](int n, const std::string& last) {
    std::string text;
    for (int i = 1; i < n; ++i)
      text += " a" + std::to_string(i);
    return text + " " + last;
  };
  // With "box u ", " a" and the line feed, a password of these fills the
  // longest line.
  const std::string longest(1023 - std::string("box u  a\n").size(), 'p');
  struct Case {
    std::string text;  // the slot's
    std::string line;  // printed; "" when left out
    std::string why;   // when left out
  } cases[] = {
      {"Pa box", "box - - a\n", ""},
      {"Pa,b box,u,p,q", "box u p,q a b\n", ""},
      {"Pa box,u,p w", "box u \"p w\" a\n", ""},
      {"Pa box,u,p\tw", "box u \"p\tw\" a\n", ""},
      {"Pa box,u,\"pw", "box u \"\"pw\" a\n", ""},
      {"Pa box,u,\"", "box u \"\"\" a\n", ""},
      {"Pa\"b box", "box - - a\"b\n", ""},
      {"P\"a box", "box - - \"\"a\"\n", ""},
      {"Pa\vb\xff box", "box - - a\vb\xff\n", ""},
      {"P- box", "box - - -\n", ""},
      {"Pa,b\n box", "box - - a \"b\n", ""},
      {"P\n box", "box - - \"\n", ""},
      {"P\"x\n box", "box - - \"\"x\n", ""},
      {"Pa box,u,p \"w", "", kField},
      {"Pa box,u,\"p\"w", "", kField},
      {"P\"a\"b box", "", kField},
      {"Pa box,u,p\rw", "", kField},
      {"Pa\x1a box", "", kField},
      {"Pa\nb box", "", kField},
      {"Pa\n,b box", "", kField},
      {"Pa,\"b\"\n box", "", kField},
      {"P,a box", "", kField},
      {"Pa, box", "", kField},
      {"Pa box,,p", "", kField},
      {"Pa box,u,", "", kField},
      {"Pa\tbox", "", "a text that a load does not write"},
      {"Pa box,-", "", "a user name or password of \"-\", which a line gives as none"},
      {"Pa box,u,-", "", "a user name or password of \"-\", which a line gives as none"},
      {"Pa ,u", "", "a mailbox name that a load refuses"},
      {"Pabox", "", "no mailbox after the aliases"},
      {"Pa box,u," + longest, "box u " + longest + " a\n", ""},
      {"Pa box,u,x" + longest, "", kLong},
      {"Pa box,u,\"" + longest, "", kLong},
      {"P" + aliases(96, "z") + " box", "box - -" + lineOf(96, "z") + "\n", ""},
      {"P" + aliases(97, "z") + " box", "", kMore},
      {"P" + aliases(97, "z\n") + " box", "box - -" + lineOf(97, "\"z\n"), ""},
      {"P" + aliases(98, "z\n") + " box", "", kMore},
      {"P" + aliases(120, "z") + " box", "", kMore},
      {"P" + aliases(97, "z") + " box,u," + longest, "", kLong},
  };
  for (const Case& c : cases) {
    registry = FakeRegistry();
    slots(1, {c.text});
    std::ostringstream out;
    EXPECT_EQ(exportInto(out), c.line.empty() ? 1 : 0) << c.text;
    EXPECT_EQ(out.str(), c.line) << c.text;
    EXPECT_EQ(errors, c.line.empty() ? "mbxload: M0 left out: " + c.why + "\n" : "") << c.text;
  }
}
