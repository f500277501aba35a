#include "mbxload/definitions.h"

#include <gtest/gtest.h>

#include <string>

#include "mbxload/loader_fixture.h"

namespace {

// The rules of one line, as a load applies them: each refusal and its echo,
// and the slot texts of the lines that load.
struct DefinitionLineTest : LoaderTest {};

TEST_F(DefinitionLineTest, ReportsEveryLineProblemWithAnEcho) {
  install("1 0 0");
  std::string tooMany = "box - -";
  for (int i = 0; i < 97; ++i)
    tooMany += " a" + std::to_string(i);
  const std::string out = load(
      tooMany + "\n"                 // 1: 100 fields
      "box u pw\n"                   // 2: no aliases
      "abcdefghi - - a\n"            // 3: nine characters
      "aAbox - - b\n"                // 4: AA
      "a.b-c u pw c\n"               // 5: two bad characters
      "one - - Sales\n"              // 6: accepted
      "two - - sales\n"              // 7: repeat of a different case
      "three - - x y x\n"            // 8: repeat within the line
      "four - - y\n"                 // 9: y was registered by line 8
      "   \t\n");                    // 10: nothing
  EXPECT_EQ(out,
            "Version 1.00\n"
            "Error parsing line 1\n--> box - -" + tooMany.substr(7) + "\n"
            "No aliases defined in line 2\n--> box u ********\n"
            "Mailbox name is too long in line 3\n--> abcdefghi - - a\n"
            "Mailbox name may not start with AA in line 4\n--> aAbox - - b\n"
            "Mailbox name has illegal characeters in line 5\n--> a.b-c u ******** c\n"
            "Mailbox name has illegal characeters in line 5\n--> a.b-c u ******** c\n"
            "Repeated alias \"Sales\" in line 7\n--> two - - sales\n"
            "Repeated alias \"x\" in line 8\n--> three - - x y x\n"
            "Repeated alias \"y\" in line 9\n--> four - - y\n"
            "1 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 1", "PSales one"}));
}

TEST_F(DefinitionLineTest, EchoesHideThePasswordOnly) {
  install("1 0 0");
  const std::string out = load(
      "bad! user \"pass word\" a\n"
      "bad! user - b\n"
      "bad! - pw\tc\n"
      "bad! u \"open quote\n"
      "x!");
  EXPECT_EQ(out,
            "Version 1.00\n"
            "Mailbox name has illegal characeters in line 1\n--> bad! user \"********\" a\n"
            "Mailbox name has illegal characeters in line 2\n--> bad! user - b\n"
            "Mailbox name has illegal characeters in line 3\n--> bad! - ********\tc\n"
            "No aliases defined in line 4\n--> bad! u \"********\n"
            "No aliases defined in line 5\n--> x!"
            "0 entries made (0 removed)\n");
}

TEST_F(DefinitionLineTest, UnclosedQuoteKeepsTheLineFeedInTheAlias) {
  install("1 0 0");
  EXPECT_EQ(load("box - - \"open\nnext - - \"open\n\n"),
            "Version 1.00\nRepeated alias \"open\n\" in line 2\n--> next - - \"open\n"
            "1 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 1", "Popen\n box"}));
}

TEST_F(DefinitionLineTest, LongLineIsRejectedWhole) {
  install("1 0 0");
  const std::string longest = "box1 - - " + std::string(1013, 'a') + "\n";  // 1023 bytes
  const std::string over = "box2 u secret " + std::string(1009, 'b') + "\n";  // 1024 bytes
  ASSERT_EQ(longest.size(), 1023u);
  ASSERT_EQ(over.size(), 1024u);
  const std::string out = load(longest + over + "box3 - - " + std::string(1010, 'b') + "\n");
  EXPECT_EQ(out, "Version 1.00\n"
                 "Error parsing line 2\n--> box2 u ******** " + std::string(1009, 'b') + "\n"
                 "2 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 2", "P" + std::string(1013, 'a') + " box1",
                              "P" + std::string(1010, 'b') + " box3"}));
}

// Before any other check, also of a line too long to load; the echo ends
// where the line's text does, with a line end of its own.
TEST_F(DefinitionLineTest, ZeroByteRejectsItsLine) {
  install("1 0 0");
  const std::string tooLong = "long - - " + std::string(1100, 'x') + '\0' + "\n";
  EXPECT_EQ(load(std::string("one - - a\0 hidden\nbad! u pass\0word b\n", 37) + tooLong +
                 "ok - - hidden\n" + std::string("x\0y", 3)),
            "Version 1.00\n"
            "Line 1 holds a zero byte\n--> one - - a\n"
            "Line 2 holds a zero byte\n--> bad! u ********\n"
            "Line 3 holds a zero byte\n--> " + tooLong.substr(0, tooLong.size() - 2) + "\n"
            "Line 5 holds a zero byte\n--> x\n"
            "1 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 1", "Phidden ok"}));
}

// After the mailbox checks and before any alias is looked up: a user name
// with a comma, then the first alias with a comma, blank or tab. None of the
// line's aliases is registered.
TEST_F(DefinitionLineTest, FieldsASlotCannotCarryRejectTheirLine) {
  install("1 0 0");
  const std::string out = load(
      "b.1 u,v - a,b\n"                   // 1: the mailbox's report alone
      "box2 u,v - \"a b\"\n"              // 2: the user name first
      "box3 - - first x,y \"p q\" first\n"  // 3: the first such alias only
      "box4 u \"p, w\" x \"open\n"          // 4: loads: a password may hold both
      "box5 - - first y\n");               // 5: loads: line 3 registered nothing
  EXPECT_EQ(out,
            "Version 1.00\n"
            "Mailbox name has illegal characeters in line 1\n--> b.1 u,v - a,b\n"
            "User name may not hold a comma in line 2\n--> box2 u,v - \"a b\"\n"
            "Alias \"x,y\" may not hold a comma or blank in line 3\n"
            "--> box3 - - first x,y \"p q\" first\n"
            "2 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 2", "Px,open\n box4,u,p, w", "Pfirst,y box5"}));
}

// The mailbox rule that a load and the export share.
TEST(MailboxRuleTest, LengthStartAndCharacters) {
  struct Case {
    const char* name;
    MailboxRule::Fault fault;
    int illegal;
  } cases[] = {
      {"Abcdefgh", MailboxRule::None, 0},
      {"a", MailboxRule::None, 0},
      {"A", MailboxRule::None, 0},
      {"abcdefghi", MailboxRule::TooLong, 0},
      {"aAbox", MailboxRule::StartsWithAA, 0},
      {"AA", MailboxRule::StartsWithAA, 0},
      {"bAA", MailboxRule::None, 0},
      {"a.b-c", MailboxRule::IllegalCharacters, 2},
      {"\xc3\xa9t\xc3\xa9", MailboxRule::IllegalCharacters, 4},
  };
  for (const Case& c : cases) {
    const MailboxRule rule = checkMailboxName(c.name, std::string(c.name).size());
    EXPECT_EQ(rule.fault, c.fault) << c.name;
    EXPECT_EQ(rule.illegal, c.illegal) << c.name;
  }
}

}  // namespace
