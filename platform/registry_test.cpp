// The cases every registry passes (registry_test.h), and the fake's run of
// them, with write transactions and without, as each build's registry has
// them or not.

#include "platform/registry_test.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fake.h"

namespace {

// REG_SZ data: the text and its terminator, as the tools store it.
std::string sz(const std::string& text) { return std::string(text.c_str(), text.size() + 1); }

long set(Registry& r, RegKey key, const char* name, uint32_t type, const std::string& data) {
  return r.setValue(key, name, type, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<uint32_t>(data.size()));
}

// "type:data" of the value, "" when it cannot be read whole into `capacity`
// bytes; *error the registry's answer.
std::string query(Registry& r, RegKey key, const char* name, long* error = nullptr,
                  uint32_t capacity = 256, uint32_t* size = nullptr) {
  std::vector<unsigned char> data(256);
  uint32_t type = 0, n = capacity;
  const long rc = r.queryValue(key, name, &type, data.data(), &n);
  if (error != nullptr)
    *error = rc;
  if (size != nullptr)
    *size = n;
  return rc == 0 ? std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data.data()), n)
                 : std::string();
}

// Every value of `key`, "name=type:data;" in name order, folded to upper case.
std::string listed(Registry& r, RegKey key) {
  std::map<std::string, std::string> values;
  EXPECT_EQ(r.enumerateValues(key,
                              [&](const RegValue& v) {
                                std::string name = v.name;
                                for (char& c : name)
                                  c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                                values[name] = std::to_string(v.type) + ":" +
                                               std::string(reinterpret_cast<const char*>(v.data),
                                                           v.size);
                                return true;
                              }),
            0);
  std::string text;
  for (const auto& value : values)
    text += value.first + "=" + value.second + ";";
  return text;
}

TEST_P(RegistrySuite, AValueReadsBackAsItWasSet) {
  auto registry = GetParam().open();
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(GetParam().key.c_str(), &key), 0);
  const std::string dword("\x2a\0\0\0", 4);
  ASSERT_EQ(set(*registry, key, "Version", kRegSz, sz("1 5 2")), 0);
  ASSERT_EQ(set(*registry, key, "Count", kRegDword, dword), 0);
  ASSERT_EQ(set(*registry, key, "Empty", kRegBinary, ""), 0);
  EXPECT_EQ(query(*registry, key, "Version"), "1:" + sz("1 5 2"));
  EXPECT_EQ(query(*registry, key, "VERSION"), "1:" + sz("1 5 2")) << "names fold case";
  EXPECT_EQ(query(*registry, key, "Count"), "4:" + dword);
  EXPECT_EQ(query(*registry, key, "Empty"), "3:");

  // Too small a buffer: the size the value needs.
  long error = 0;
  uint32_t size = 0;
  EXPECT_EQ(query(*registry, key, "Version", &error, 3, &size), "");
  EXPECT_EQ(error, kErrorMoreData);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(query(*registry, key, "M0", &error), "");
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(registry->lastFailure(), "") << "a missing value is no failure of the registry";

  // A value set again takes the new type and data, whatever the name's case.
  ASSERT_EQ(set(*registry, key, "version", kRegBinary, "\x01\x02"), 0);
  EXPECT_EQ(query(*registry, key, "Version"), "3:\x01\x02");
  EXPECT_EQ(registry->checkWritable(key), 0);
  registry->closeKey(key);
}

TEST_P(RegistrySuite, AKeyListsItsOwnValuesAndStopsWhenAsked) {
  auto registry = GetParam().open();
  RegKey key = nullptr, other = nullptr;
  ASSERT_EQ(registry->createKey(GetParam().key.c_str(), &key), 0);
  ASSERT_EQ(registry->createKey(GetParam().otherKey.c_str(), &other), 0);
  EXPECT_EQ(listed(*registry, key), "");
  ASSERT_EQ(set(*registry, key, "M0", kRegSz, sz("Pa")), 0);
  ASSERT_EQ(set(*registry, key, "M10", kRegSz, sz("Pb")), 0);
  ASSERT_EQ(set(*registry, key, "Version", kRegSz, sz("1 0 11")), 0);
  ASSERT_EQ(set(*registry, other, "M0", kRegSz, sz("Pelse")), 0);
  EXPECT_EQ(listed(*registry, key),
            "M0=1:" + sz("Pa") + ";M10=1:" + sz("Pb") + ";VERSION=1:" + sz("1 0 11") + ";");
  EXPECT_EQ(listed(*registry, other), "M0=1:" + sz("Pelse") + ";");
  int visited = 0;
  EXPECT_EQ(registry->enumerateValues(key, [&](const RegValue&) { return ++visited < 2; }), 0);
  EXPECT_EQ(visited, 2);
  registry->closeKey(other);
  registry->closeKey(key);
}

// A key opened to read is one that holds values; a missing one is not
// found, and opening it creates nothing.
TEST_P(RegistrySuite, AKeyOpenedToReadIsFoundOnceItHoldsValues) {
  auto registry = GetParam().open();
  RegKey key = nullptr;
  EXPECT_EQ(registry->openKeyForReading(GetParam().key.c_str(), &key), kErrorFileNotFound);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(registry->openKeyForReading(GetParam().key.c_str(), &key), kErrorFileNotFound)
      << "still missing";
  RegKey writer = nullptr;
  ASSERT_EQ(registry->createKey(GetParam().key.c_str(), &writer), 0);
  ASSERT_EQ(set(*registry, writer, "M0", kRegSz, sz("Pa")), 0);
  registry->closeKey(writer);

  auto reader = GetParam().open();
  ASSERT_EQ(reader->openKeyForReading(GetParam().key.c_str(), &key), 0) << reader->lastFailure();
  EXPECT_EQ(query(*reader, key, "M0"), "1:" + sz("Pa"));
  reader->closeKey(key);
}

// Many values at once, in the order a sorted tree keeps them, in a write
// transaction where the registry has one and on their own where not:
// each is stored as setValue stores it.
TEST_P(RegistrySuite, SetValuesStoresEveryValueGiven) {
  auto registry = GetParam().open();
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(GetParam().key.c_str(), &key), 0);
  ASSERT_EQ(set(*registry, key, "M5", kRegSz, sz("Pstored")), 0);
  std::vector<std::string> names, texts;
  for (int i = 0; i < 700; ++i)
    names.push_back("M" + std::to_string(i));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    texts.push_back(sz("Pvalue " + name));
  std::vector<RegValue> values;
  for (size_t i = 0; i < names.size(); ++i)
    values.push_back(RegValue{names[i].c_str(), kRegSz,
                              reinterpret_cast<const unsigned char*>(texts[i].data()),
                              static_cast<uint32_t>(texts[i].size())});
  size_t failed = 12345;
  EXPECT_EQ(registry->setValues(key, values.data(), 0, &failed), 0);
  const long begun = registry->beginTransaction(key, WaitNote());
  ASSERT_TRUE(begun == 0 || begun == kErrorCallNotImplemented) << begun;
  ASSERT_EQ(registry->setValues(key, values.data(), values.size(), &failed), 0);
  if (begun == 0) {
    ASSERT_EQ(registry->commitTransaction(key), 0);
  }
  EXPECT_EQ(failed, 12345u) << "untouched when every value is stored";
  for (const char* name : {"M0", "M5", "M299", "M300", "M699"})
    EXPECT_EQ(query(*registry, key, name), "1:" + sz(std::string("Pvalue ") + name)) << name;
  int count = 0;
  EXPECT_EQ(registry->enumerateValues(key, [&](const RegValue&) { return ++count > 0; }), 0);
  EXPECT_EQ(count, 700);
  registry->closeKey(key);
}

TEST_P(RegistrySuite, ADeletedValueIsGoneWhateverTheCaseOfItsName) {
  auto registry = GetParam().open();
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(GetParam().key.c_str(), &key), 0);
  ASSERT_EQ(set(*registry, key, "Version", kRegSz, sz("1 0 1")), 0);
  ASSERT_EQ(set(*registry, key, "M0", kRegSz, sz("Pa box")), 0);
  EXPECT_EQ(registry->deleteValue(key, "VERSION"), 0);
  long error = 0;
  EXPECT_EQ(query(*registry, key, "Version", &error), "");
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(registry->deleteValue(key, "Version"), kErrorFileNotFound);
  EXPECT_EQ(listed(*registry, key), "M0=1:" + sz("Pa box") + ";");
  // In a transaction it is gone at once for the writer, and back when the
  // transaction is dropped.
  ASSERT_EQ(set(*registry, key, "Version", kRegSz, sz("1 0 1")), 0);
  if (registry->beginTransaction(key, WaitNote()) == 0) {
    EXPECT_EQ(registry->deleteValue(key, "Version"), 0);
    EXPECT_EQ(query(*registry, key, "Version"), "");
    registry->rollbackTransaction(key);
    EXPECT_EQ(query(*registry, key, "Version"), "1:" + sz("1 0 1"));
  }
  registry->closeKey(key);
}

// A write transaction keeps every write or none; a registry without one
// says so, and each write is then stored on its own.
TEST_P(RegistrySuite, ATransactionKeepsItsWritesWholeOrDropsThem) {
  auto registry = GetParam().open();
  RegKey key = nullptr;
  ASSERT_EQ(registry->createKey(GetParam().key.c_str(), &key), 0);
  ASSERT_EQ(set(*registry, key, "M0", kRegSz, sz("Pold")), 0);
  const long begun = registry->beginTransaction(key, WaitNote());
  ASSERT_TRUE(begun == 0 || begun == kErrorCallNotImplemented) << begun;
  EXPECT_EQ(registry->transactionOpen(key), begun == 0);
  ASSERT_EQ(set(*registry, key, "M0", kRegSz, sz("Pdropped")), 0);
  ASSERT_EQ(set(*registry, key, "M1", kRegSz, sz("Pdropped")), 0);
  registry->rollbackTransaction(key);
  EXPECT_FALSE(registry->transactionOpen(key));
  if (begun == 0) {
    EXPECT_EQ(query(*registry, key, "M0"), "1:" + sz("Pold"));
    EXPECT_EQ(listed(*registry, key), "M0=1:" + sz("Pold") + ";");
    ASSERT_EQ(registry->beginTransaction(key, WaitNote()), 0);
    ASSERT_EQ(set(*registry, key, "M0", kRegSz, sz("Pkept")), 0);
    ASSERT_EQ(set(*registry, key, "M1", kRegSz, sz("Pkept")), 0);
    ASSERT_EQ(registry->commitTransaction(key), 0);
    EXPECT_FALSE(registry->transactionOpen(key));
    EXPECT_EQ(listed(*registry, key), "M0=1:" + sz("Pkept") + ";M1=1:" + sz("Pkept") + ";");
  } else {
    EXPECT_EQ(listed(*registry, key), "M0=1:" + sz("Pdropped") + ";M1=1:" + sz("Pdropped") + ";");
  }
  registry->closeKey(key);
}

// The fake, as the unit tests set it up: one store for every open.
std::shared_ptr<FakeRegistry> fake(bool transactions) {
  auto registry = std::make_shared<FakeRegistry>();
  registry->transactions = transactions;
  registry->lockHeld = true;
  return registry;
}

std::shared_ptr<FakeRegistry>& fakeStore() {
  static std::shared_ptr<FakeRegistry> store;
  return store;
}

RegistryUnderTest fakeUnderTest(bool transactions) {
  RegistryUnderTest t;
  t.name = transactions ? "FakeWithTransactions" : "Fake";
  t.open = [transactions]() -> std::shared_ptr<Registry> {
    if (!fakeStore())
      fakeStore() = fake(transactions);
    return fakeStore();
  };
  t.key = "Software\\Tolvane\\Mail";
  t.otherKey = "Software\\Other";
  t.clear = [] { fakeStore().reset(); };
  return t;
}

INSTANTIATE_TEST_SUITE_P(Fake, RegistrySuite,
                         testing::Values(fakeUnderTest(false), fakeUnderTest(true)),
                         registryName);

}  // namespace
