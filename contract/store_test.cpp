#include "contract/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "platform/fake.h"

namespace {

// The store keeps a reference to the registry, so the registry must outlive it. As a fixture
// member it does, since a test's local stores go first.
struct StoreTest : testing::Test {
  FakeRegistry registry;

  // Sets the value in the fake directly, not through a Store, so it does not show up in the
  // `writes` that tests compare.
  void install(const std::string& version) { registry.setText(kStoreKey, "Version", version); }
  std::string value(const std::string& name) { return registry.text(kStoreKey, name); }
  // The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value. A failed open therefore returns to the test, which has to assert the pointer before
  // using it.
  std::unique_ptr<Store> open(StoreAccess access = StoreAccess::Load) {
    Store::Opening opening = Store::open(registry, access);
    EXPECT_EQ(opening.status, Success);
    // A member of a local is not moved implicitly on return, and a unique_ptr cannot be copied,
    // hence the explicit move.
    return std::move(opening.store);
  }
};

// Missing numbers read as 0, a number ends at its first non-digit ("3a" is 3), and values outside
// 32 bits are clamped to the nearest limit. Quotes make one field of "1 2", which reads as 1, so
// the 3 after it becomes the minor number.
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
  {
    const std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->header().major, 1);
    EXPECT_EQ(store->header().minor, 5);
    EXPECT_EQ(store->header().slotCount, 3);
    EXPECT_TRUE(registry.lockHeld);
  }
  EXPECT_EQ(registry.openKeys, 0);
  EXPECT_FALSE(registry.lockHeld);
}

// Whatever a run leaves undone, the store undoes as it goes: the writes of
// an uncommitted transaction, the load lock, the read transaction, the key.
TEST_F(StoreTest, GoingRollsBackUnlocksAndCloses) {
  registry.transactions = true;
  install("1 0 1");
  registry.setText(kStoreKey, "M0", "Pold o");
  {
    const std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->transacted());
    EXPECT_EQ(store->write(0, "new", "n"), Success);
    EXPECT_EQ(store->write(1, "more", "m"), Success);
    // The fake shows a transaction's writes before the commit. Seeing the new text here proves
    // that the old text found below was brought back, not merely never replaced.
    EXPECT_EQ(value("M0"), "Pnew n");
  }
  EXPECT_EQ(value("M0"), "Pold o");
  EXPECT_EQ(value("M1"), "<missing>");
  EXPECT_EQ(value("Version"), "1 0 1");
  EXPECT_FALSE(registry.inTransaction);
  EXPECT_FALSE(registry.lockHeld);
  EXPECT_EQ(registry.openKeys, 0);
  EXPECT_EQ(registry.committed, 0);

  for (const StoreAccess access : {StoreAccess::Check, StoreAccess::Read}) {
    // The counters are reset for each access kind, so that each must begin and end exactly one
    // read transaction of its own.
    registry.readsBegun = registry.readsEnded = 0;
    {
      const std::unique_ptr<Store> store = open(access);
      ASSERT_TRUE(store);
      EXPECT_TRUE(registry.reading);
      EXPECT_FALSE(registry.lockHeld) << "a reader takes no load lock";
    }
    EXPECT_EQ(registry.readsBegun, 1);
    EXPECT_EQ(registry.readsEnded, 1);
    EXPECT_EQ(registry.openKeys, 0);
  }
}

TEST_F(StoreTest, CommitKeepsTheWritesAndTheCountOnce) {
  registry.transactions = true;
  install("1 0 1");
  {
    const std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->write(0, "a", "box"), Success);
    EXPECT_EQ(store->write(1, "b", "box2"), Success);
    EXPECT_EQ(store->blank(2), Success);
    EXPECT_EQ(store->commit(), Success);
  }
  // Slots 1 and 2 each raise the count, from 1 to 2 and then to 3, yet "Version" is written once,
  // last, with the final 3.
  EXPECT_EQ(registry.writes, (std::vector<std::string>{"M0", "M1", "M2", "Version"}));
  EXPECT_EQ(value("Version"), "1 0 3");
  EXPECT_EQ(value("M2"), "E");
  EXPECT_EQ(registry.committed, 1);
}

// A check counts what a load would write and writes nothing; a reader
// writes nothing either, and says so.
TEST_F(StoreTest, CheckAndReadWriteNothing) {
  install("1 0 1");
  const std::unique_ptr<Store> check = open(StoreAccess::Check);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->write(4, "a", "box"), Success);
  // Index 4 lies past the count of 1, so the count becomes 4 + 1 = 5 in the check's own header,
  // though the registry is left alone.
  EXPECT_EQ(check->header().slotCount, 5);
  EXPECT_EQ(check->commit(), Success);
  const std::unique_ptr<Store> read = open(StoreAccess::Read);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->blank(0), SetEntryFailed);
  EXPECT_TRUE(registry.writes.empty());
}

// The limit is 512 bytes with the terminator: 511 characters and a zero byte fit, while 512 bytes
// with no zero among them do not. An empty value is still usable and reads as a header of zeros.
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
      // Goes past setText to store a chosen type and exact bytes, with or without a terminator.
      FakeValue& v = fresh.keys[kStoreKey]["Version"];
      v.type = c.type;
      v.data = c.bytes;
    }
    Store::Opening opening = Store::open(fresh, StoreAccess::Load);
    EXPECT_EQ(opening.status, c.status) << c.why;
    EXPECT_EQ(opening.store != nullptr, c.status == Success) << c.why;
    // The store holds the key and the lock until it is destroyed, so it has to go before the
    // checks that both were released.
    opening.store.reset();
    EXPECT_EQ(fresh.openKeys, 0) << c.why;
    EXPECT_FALSE(fresh.lockHeld) << c.why;
  }
  FakeRegistry zero;
  zero.keys[kStoreKey]["Version"] = FakeValue{kRegSz, std::string("1 2\0 9", 6)};
  const Store::Opening opening = Store::open(zero, StoreAccess::Load);
  ASSERT_EQ(opening.status, Success);
  EXPECT_EQ(opening.store->header().slotCount, 0);  // the text ends at the zero byte
}

TEST_F(StoreTest, KeyThatCannotBeOpenedMeansNotInstalled) {
  install("1 0 0");
  // "Version" is present and usable here, so the refused key alone accounts for NotInstalled.
  registry.createError = kErrorAccessDenied;
  EXPECT_EQ(Store::open(registry, StoreAccess::Load).status, NotInstalled);
}

TEST_F(StoreTest, WritesWithinTheCountLeaveTheHeader) {
  install("1 0 3");
  const std::unique_ptr<Store> store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->write(0, "sales,info", "shop1,jsmith"), Success);
  EXPECT_EQ(value("M0"), "Psales,info shop1,jsmith");
  EXPECT_EQ(registry.writes, std::vector<std::string>{"M0"});
  EXPECT_EQ(value("Version"), "1 0 3");
}

TEST_F(StoreTest, WritePastTheCountStoresSlotThenHeader) {
  install("1 0 3");
  const std::unique_ptr<Store> store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->write(3, "a", "box"), Success);
  // Outside a transaction the header follows its slot at once: slot 3 is at the count of 3, so
  // "Version" goes to 4.
  EXPECT_EQ(registry.writes, (std::vector<std::string>{"M3", "Version"}));
  EXPECT_EQ(value("Version"), "1 0 4");
  // The stored data includes the terminating zero: six characters and one zero byte make 7.
  EXPECT_EQ(registry.keys[kStoreKey]["M3"].data, std::string("Pa box\0", 7));
  EXPECT_EQ(registry.keys[kStoreKey]["M3"].type, kRegSz);
}

TEST_F(StoreTest, FailedWriteStillRaisesTheCount) {
  install("2 1 3");
  const std::unique_ptr<Store> store = open();
  ASSERT_TRUE(store);
  registry.setError = [](const std::string& name) { return name == "M3" ? 5L : 0L; };
  EXPECT_EQ(store->write(3, "a", "box"), SetEntryFailed);
  EXPECT_EQ(store->writeError(), 5);
  EXPECT_EQ(value("Version"), "2 1 4");
  // The first failure already raised the count to 4. The second try at index 3 is then within the
  // count, so only the slot is attempted and "Version" is not written again.
  registry.writes.clear();
  EXPECT_EQ(store->write(3, "a", "box"), SetEntryFailed);
  EXPECT_EQ(registry.writes, std::vector<std::string>{"M3"});
}

TEST_F(StoreTest, FailedHeaderWriteIsNotReported) {
  install("1 0 0");
  const std::unique_ptr<Store> store = open();
  ASSERT_TRUE(store);
  registry.setError = [](const std::string& name) { return name == "Version" ? 5L : 0L; };
  // The result speaks for the slot write alone: with the header refused it is still Success, and
  // "Version" keeps its old count.
  EXPECT_EQ(store->write(0, "a", "box"), Success);
  EXPECT_EQ(value("Version"), "1 0 0");
}

// The texts the programs print; anything else is no status of the table.
TEST(StatusText, MessagesAndUnknowns) {
  EXPECT_STREQ(statusText(NotInstalled), "Service has not been installed");
  EXPECT_STREQ(statusText(SetEntryFailed), "Could not set registry entry");
  for (const int status : {static_cast<int>(Success), static_cast<int>(LastStatus), -1, 999})
    EXPECT_STREQ(statusText(status), "Unknown error") << status;
}

// Each index has exactly one accepted spelling: leading zeros, signs, trailing characters and a
// small "m" are refused, as is an index above 2147483647, the largest int.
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
    // The index is compared only for accepted names; for the others just the false result matters.
    if (c.slot) {
      EXPECT_EQ(index, c.index) << c.name;
    }
  }
}

}  // namespace

namespace {

// Entries "P<i> box<i>", some of which the registry refuses, by content.
struct Numbered : SlotEntries {
  explicit Numbered(int n) : n(n) {}
  int n;
  std::vector<int> refusedEntries;
  int count() const override { return n; }
  void text(int entry, std::string* text) override {
    *text = "Pa" + std::to_string(entry) + " box" + std::to_string(entry);
  }
  void refused(int entry) override { refusedEntries.push_back(entry); }
};

// In one transaction the store drops each refused entry, in entry order,
// and ends as a run value by value leaves it; a round that went past the
// slots the run ends with leaves only "E" there, past the count.
TEST_F(StoreTest, ApplyDropsRefusedEntriesAsValueByValueDoes) {
  for (const bool transactions : {true, false}) {
    registry = FakeRegistry();
    registry.transactions = transactions;
    install("1 0 0");
    registry.setError = [this](const std::string&) {
      const std::string& data = registry.writeLog.back().data;
      return data == "Pa2 box2" + std::string(1, '\0') || data == "Pa5 box5" + std::string(1, '\0')
                 ? 5L
                 : 0L;
    };
    Numbered entries(12);
    {
      const std::unique_ptr<Store> store = open();
      StoredSlots stored;
      ASSERT_EQ(store->readSlots(&stored), 0);
      const Applied applied = store->apply(entries, stored);
      EXPECT_EQ(applied.status, Success);
      EXPECT_EQ(applied.made, 10);
    }
    EXPECT_EQ(entries.refusedEntries, (std::vector<int>{2, 5}));
    EXPECT_EQ(value("Version"), "1 0 10");
    const int live[] = {0, 1, 3, 4, 6, 7, 8, 9, 10, 11};
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(value("M" + std::to_string(i)),
                "Pa" + std::to_string(live[i]) + " box" + std::to_string(live[i]));
    EXPECT_EQ(value("M10"), transactions ? "E" : "<missing>");
    EXPECT_EQ(value("M11"), "<missing>");
  }
}

}  // namespace

namespace {

// Every slot value is kept as stored, in slot order: an empty one, first
// in the registry's order or after others, and one larger than a block.
TEST_F(StoreTest, ReadSlotsKeepsEveryValueAsStored) {
  install("1 0 3");
  const std::string large((1 << 20) + 5, 'x');
  registry.keys[kStoreKey]["M0"] = FakeValue{kRegSz, ""};
  registry.keys[kStoreKey]["M1"] = FakeValue{3, large};
  registry.keys[kStoreKey]["M10"] = FakeValue{kRegSz, std::string("Pa b\0", 5)};
  registry.keys[kStoreKey]["M2"] = FakeValue{kRegSz, ""};
  const std::unique_ptr<Store> store = open(StoreAccess::Check);
  StoredSlots stored;
  ASSERT_EQ(store->readSlots(&stored), 0);
  const struct {
    int index;
    uint32_t type;
    std::string data;
  } expected[] = {
      {0, kRegSz, ""}, {1, 3, large}, {2, kRegSz, ""}, {10, kRegSz, std::string("Pa b\0", 5)}};
  ASSERT_EQ(stored.size(), 4u);
  for (size_t i = 0; i < stored.size(); ++i) {
    const StoredSlots::Value value = stored.at(i);
    EXPECT_EQ(value.index, expected[i].index);
    EXPECT_EQ(value.type, expected[i].type);
    EXPECT_EQ(std::string(value.data, value.size), expected[i].data) << i;
  }
}

// Slots far apart under a count far above them, and one past it, come in
// slot order too.
TEST_F(StoreTest, ReadSlotsOrdersSlotsFarApart) {
  install("1 0 16000000");
  for (const char* name : {"M5000000", "M0", "M3000001", "M16000001", "M7"})
    registry.setText(kStoreKey, name, std::string("P") + name + " b");
  const std::unique_ptr<Store> store = open(StoreAccess::Check);
  StoredSlots stored;
  ASSERT_EQ(store->readSlots(&stored), 0);
  std::vector<int> indexes;
  for (size_t i = 0; i < stored.size(); ++i)
    indexes.push_back(stored.at(i).index);
  EXPECT_EQ(indexes, (std::vector<int>{0, 7, 3000001, 5000000, 16000001}));
  StoredSlots::Value value;
  ASSERT_TRUE(stored.find(3000001, &value));
  EXPECT_EQ(value.text(), "PM3000001 b");
}

// Where the slots end, read alone, is where a pass over every value finds
// them ending: the top slot below the count there, or slots short of it.
TEST_F(StoreTest, ReadSlotsEndAgreesWithAFullRead) {
  struct Case {
    std::vector<const char*> names;
    int32_t limit;
    int32_t end;
  } const cases[] = {
      {{"M0", "M1", "M2"}, 3, 3},
      {{"M0", "M1", "M2"}, 2, 2},
      {{"M0", "M1"}, 5, 2},
      {{"M0", "m3"}, 4, 4},
      {{"M0", "M007", "M2x"}, 9, 1},
      {{}, 4, 0},
      {{"M0"}, 0, 0},
  };
  for (const Case& c : cases) {
    registry = FakeRegistry();
    install("1 0 " + std::to_string(c.limit));
    for (const char* name : c.names)
      registry.setText(kStoreKey, name, "Pa box");
    const std::unique_ptr<Store> store = open(StoreAccess::Check);
    StoredSlots endOnly, full;
    ASSERT_EQ(store->readSlotsEnd(c.limit, &endOnly), 0);
    ASSERT_EQ(store->readSlots(&full), 0);
    EXPECT_TRUE(endOnly.endOnly());
    EXPECT_EQ(endOnly.size(), 0u);
    EXPECT_EQ(endOnly.end(c.limit), c.end) << c.limit;
    EXPECT_EQ(full.end(c.limit), c.end) << c.limit;
  }
}

}  // namespace
