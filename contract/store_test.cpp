#include "store.h"

#include <gtest/gtest.h>

#include "../platform/fake.h"

namespace {

struct StoreTest : testing::Test {
  FakeRegistry registry;
  Store store;

  void install(const std::string& version) { registry.setText(kStoreKey, "Version", version); }
  std::string value(const std::string& name) { return registry.text(kStoreKey, name); }
  ~StoreTest() override { closeStore(store); }
};

TEST(ParseHeader, ReadsUpToThreeNumbers) {
  struct Case {
    const char* text;
    int major, minor, count;
  } cases[] = {
      {"1 5 3", 1, 5, 3},
      {"2", 2, 0, 0},
      {"1 2 3 4 5 6 7 8 9 10", 1, 2, 3},
      {"1 2 3 4 5 6 7 8 9 10 11 12", 1, 2, 3},
      {"", 0, 0, 0},
      {"\t+7  -2 x", 7, -2, 0},
      {"3a 4 5", 3, 4, 5},
      {"99999999999 -99999999999 2147483648", 2147483647, -2147483647 - 1, 2147483647},
      {"\"1 2\" 3", 1, 3, 0},
  };
  for (const Case& c : cases) {
    const StoreHeader h = parseHeader(c.text);
    EXPECT_EQ(h.major, c.major) << c.text;
    EXPECT_EQ(h.minor, c.minor) << c.text;
    EXPECT_EQ(h.slotCount, c.count) << c.text;
  }
}

TEST_F(StoreTest, OpensAnInstalledStore) {
  install("1 5 3");
  ASSERT_EQ(openStore(registry, &store), Success);
  EXPECT_EQ(store.header.major, 1);
  EXPECT_EQ(store.header.minor, 5);
  EXPECT_EQ(store.header.slotCount, 3);
  closeStore(store);
  EXPECT_EQ(registry.openKeys, 0);
}

TEST_F(StoreTest, VersionThatIsNotUsableMeansNotInstalled) {
  const std::string longest(511, '1');
  struct Case {
    const char* why;
    bool present;
    uint32_t type;
    std::string bytes;
    StatusCode status;
  } cases[] = {
      {"absent", false, kRegSz, "", NotInstalled},
      {"another type", true, kRegBinary, std::string("1 0 0\0", 6), NotInstalled},
      {"empty", true, kRegSz, std::string(), Success},
      {"511 characters", true, kRegSz, longest + '\0', Success},
      {"512 characters", true, kRegSz, longest + "1" + '\0', NotInstalled},
      {"512 bytes without terminator", true, kRegSz, longest + "1", NotInstalled},
      {"without terminator", true, kRegSz, "1 5 3", Success},
      {"zero inside", true, kRegSz, std::string("1 2\0 9", 6), Success},
  };
  for (const Case& c : cases) {
    FakeRegistry fresh;
    if (c.present) {
      FakeValue& v = fresh.keys[kStoreKey]["Version"];
      v.type = c.type;
      v.data = c.bytes;
    }
    Store s;
    EXPECT_EQ(openStore(fresh, &s), c.status) << c.why;
    closeStore(s);
    EXPECT_EQ(fresh.openKeys, 0) << c.why;
  }
  FakeRegistry zero;
  zero.keys[kStoreKey]["Version"] = FakeValue{kRegSz, std::string("1 2\0 9", 6)};
  Store s;
  ASSERT_EQ(openStore(zero, &s), Success);
  EXPECT_EQ(s.header.slotCount, 0);  // the text ends at the zero byte
  closeStore(s);
}

TEST_F(StoreTest, KeyThatCannotBeOpenedMeansNotInstalled) {
  install("1 0 0");
  registry.createError = kErrorAccessDenied;
  EXPECT_EQ(openStore(registry, &store), NotInstalled);
}

TEST_F(StoreTest, WritesWithinTheCountLeaveTheHeader) {
  install("1 0 3");
  ASSERT_EQ(openStore(registry, &store), Success);
  EXPECT_EQ(writeSlot(store, 0, EntryKind::Mailbox, "sales,info", "shop1,jsmith"), Success);
  EXPECT_EQ(value("M0"), "Psales,info shop1,jsmith");
  EXPECT_EQ(registry.writes, std::vector<std::string>{"M0"});
  EXPECT_EQ(value("Version"), "1 0 3");
}

TEST_F(StoreTest, WritePastTheCountStoresSlotThenHeader) {
  install("1 0 3");
  ASSERT_EQ(openStore(registry, &store), Success);
  EXPECT_EQ(writeSlot(store, 3, EntryKind::Mailbox, "a", "box"), Success);
  EXPECT_EQ(registry.writes, (std::vector<std::string>{"M3", "Version"}));
  EXPECT_EQ(value("Version"), "1 0 4");
  EXPECT_EQ(registry.keys[kStoreKey]["M3"].data, std::string("Pa box\0", 7));
  EXPECT_EQ(registry.keys[kStoreKey]["M3"].type, kRegSz);
}

TEST_F(StoreTest, FailedWriteStillRaisesTheCount) {
  install("2 1 3");
  ASSERT_EQ(openStore(registry, &store), Success);
  registry.setError = [](const std::string& name) { return name == "M3" ? 5L : 0L; };
  EXPECT_EQ(writeSlot(store, 3, EntryKind::Mailbox, "a", "box"), SetEntryFailed);
  EXPECT_EQ(value("Version"), "2 1 4");
  registry.writes.clear();
  EXPECT_EQ(writeSlot(store, 3, EntryKind::Mailbox, "a", "box"), SetEntryFailed);
  EXPECT_EQ(registry.writes, std::vector<std::string>{"M3"});
}

TEST_F(StoreTest, FailedHeaderWriteIsNotReported) {
  install("1 0 0");
  ASSERT_EQ(openStore(registry, &store), Success);
  registry.setError = [](const std::string& name) { return name == "Version" ? 5L : 0L; };
  EXPECT_EQ(writeSlot(store, 0, EntryKind::Mailbox, "a", "box"), Success);
  EXPECT_EQ(value("Version"), "1 0 0");
}

TEST(SlotText, EveryKindHasItsLetter) {
  EXPECT_EQ(slotText(EntryKind::Empty, "ignored", "ignored"), "E");
  EXPECT_EQ(slotText(EntryKind::Mailbox, "sales", "shop1"), "Psales shop1");
  EXPECT_EQ(slotText(EntryKind::F, "a,b", "x"), "Fa,b x");
  EXPECT_EQ(slotText(EntryKind::M, "a", "x"), "Ma x");
  EXPECT_EQ(slotText(EntryKind::L, "a", "x"), "La x");
  EXPECT_EQ(slotText(EntryKind::S, "a", "x"), "Sa x");
}

TEST(StatusText, MessagesAndUnknowns) {
  EXPECT_STREQ(statusText(NotInstalled), "Service has not been installed");
  EXPECT_STREQ(statusText(SetEntryFailed), "Could not set registry entry");
  EXPECT_STREQ(statusText(BadRegistryVersion), "Registry is incorrect version");
  EXPECT_STREQ(statusText(NoHostName), "Could not get local host's name");
  EXPECT_STREQ(statusText(Success), "Unknown error");
  EXPECT_STREQ(statusText(LastStatus), "Unknown error");
  EXPECT_STREQ(statusText(-1), "Unknown error");
  EXPECT_STREQ(statusText(999), "Unknown error");
}

TEST(SlotName, MadeAndRead) {
  EXPECT_EQ(slotName(0), "M0");
  EXPECT_EQ(slotName(17), "M17");
  EXPECT_EQ(slotName(2147483647), "M2147483647");
  struct Case {
    const char* name;
    bool slot;
    int index;
  } const cases[] = {
      {"M0", true, 0},           {"M17", true, 17},   {"M2147483647", true, 2147483647},
      {"M2147483648", false, 0}, {"M", false, 0},     {"M007", false, 0},
      {"M-1", false, 0},         {"M1x", false, 0},   {"Version", false, 0},
      {"m1", false, 0},          {"M+1", false, 0},   {"", false, 0},
  };
  for (const Case& c : cases) {
    int index = -1;
    EXPECT_EQ(parseSlotName(c.name, &index), c.slot) << c.name;
    if (c.slot) {
      EXPECT_EQ(index, c.index) << c.name;
    }
  }
}

}  // namespace
