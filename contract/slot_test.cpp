#include "contract/slot.h"

#include <gtest/gtest.h>

namespace {

typedef std::vector<std::string> Strings;

TEST(ReadSlot, SplitsAsTheServicesDo) {
  // The flags are compared apart from the strings, because "box,," has a user name and a password
  // that are both empty, while "b box" has neither.
  struct Case {
    const char* text;
    Strings aliases;
    bool hasSpec;
    const char* mailbox;
    bool hasUser;
    const char* user;
    bool hasPassword;
    const char* password;
  } cases[] = {
      {"Psales,info shop1,jsmith", {"sales", "info"}, true, "shop1", true, "jsmith", false, ""},
      {"Pa box,u,p w,x", {"a"}, true, "box", true, "u", true, "p w,x"},
      {"Pa box,,", {"a"}, true, "box", true, "", true, ""},
      // What a comma, blank or tab in an alias, or a comma in a user name, becomes.
      {"Phelp,help desk support", {"help", "help"}, true, "desk support", false, "", false, ""},
      {"Pa\tb box", {"a"}, true, "b box", false, "", false, ""},
      {"Px3 box3,j,smith,secret", {"x3"}, true, "box3", true, "j", true, "smith,secret"},
      {"Pa\n box", {"a\n"}, true, "box", false, "", false, ""},
      {"Pa,b", {"a", "b"}, false, "", false, "", false, ""},
  };
  for (const Case& c : cases) {
    const SlotReading slot = readSlot(c.text);
    EXPECT_EQ(slot.kind, 'P') << c.text;
    EXPECT_EQ(slot.aliases, c.aliases) << c.text;
    EXPECT_EQ(slot.hasSpec, c.hasSpec) << c.text;
    EXPECT_EQ(slot.mailbox, c.mailbox) << c.text;
    EXPECT_EQ(slot.hasUser, c.hasUser) << c.text;
    EXPECT_EQ(slot.user, c.user) << c.text;
    EXPECT_EQ(slot.hasPassword, c.hasPassword) << c.text;
    EXPECT_EQ(slot.password, c.password) << c.text;
  }
  // An empty text has no letter to read, so the kind keeps its default.
  EXPECT_EQ(readSlot("").kind, '\0');
}

TEST(ReadSlot, SaysWhichFieldsASlotCarries) {
  for (const std::string alias : {"sales", "a.b-c", "open\n", "a\rb", "\x01\xe9", ""})
    EXPECT_TRUE(slotCarriesAlias(alias.data(), alias.size())) << alias;
  for (const std::string alias : {"a,b", "a b", "a\tb", ",", " ", "x\n,"})
    EXPECT_FALSE(slotCarriesAlias(alias.data(), alias.size())) << alias;
  // Long aliases are read eight bytes at a step: each byte that a slot
  // cannot carry, at every place, and every other byte value.
  for (size_t at = 0; at < 19; ++at)
    for (const char c : {',', ' ', '\t'}) {
      std::string alias(19, '\xff');
      alias[at] = c;
      EXPECT_FALSE(slotCarriesAlias(alias.data(), alias.size())) << at << c;
    }
  std::string every;
  for (int c = 1; c < 256; ++c)
    if (c != ',' && c != ' ' && c != '\t')
      every.push_back(static_cast<char>(c));
  EXPECT_TRUE(slotCarriesAlias(every.data(), every.size()));
  for (const std::string user : {"jsmith", "J Smith", "a\tb", "-"})
    EXPECT_TRUE(slotCarriesUser(user.data(), user.size())) << user;
  EXPECT_FALSE(slotCarriesUser("j,smith", 7));
  EXPECT_TRUE(slotCarriesUser("j,smith", 1));  // only the bytes given
}

}  // namespace
