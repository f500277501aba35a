#include "mbxload/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "contract/store.h"
#include "mbxload/loader_fixture.h"
#include "platform/fake.h"

namespace {

// A "-" gives no user name or password. A password without a user name is not stored: shop3 gives
// "secret", yet its slot is just "Psales3 shop3". The empty line takes no slot and reports
// nothing, and the count in "Version" grows from 0 to 5.
TEST_F(LoaderTest, LoadsLinesIntoSlotsInFileOrder) {
  install("1 5 0");
  const std::string out = load(
      "shop1 - - sales\n"
      "shop2 jsmith - sales2 info\n"
      "shop3 - secret sales3\n"
      "shop4 jd \"pass, word\" x\n"
      "\n"
      "Abcdefgh u p a8\n");
  EXPECT_EQ(out, "Version 1.05\n5 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 5 5", "Psales shop1", "Psales2,info shop2,jsmith",
                              "Psales3 shop3", "Px shop4,jd,pass, word", "Pa8 Abcdefgh,u,p"}));
}

TEST_F(LoaderTest, RepeatReportsTheNewestStoredForm) {
  install("1 0 0");
  const std::string out = load(
      "a1 - - Info\n"
      "a2 - - INFO\n"   // repeat; INFO becomes the newest form
      "a3 - - info\n");
  EXPECT_EQ(out,
            "Version 1.00\n"
            "Repeated alias \"Info\" in line 2\n--> a2 - - INFO\n"
            "Repeated alias \"INFO\" in line 3\n--> a3 - - info\n"
            "1 entries made (0 removed)\n");
}

TEST_F(LoaderTest, AliasesOfLinesRejectedEarlyAreNotRegistered) {
  install("1 0 0");
  const std::string out = load(
      "bad.box - - shared\n"
      "good - - shared\n");
  EXPECT_EQ(out,
            "Version 1.00\n"
            "Mailbox name has illegal characeters in line 1\n--> bad.box - - shared\n"
            "1 entries made (0 removed)\n");
}

// Old slots past the last new entry become "E", and the count in "Version" grows when needed but
// does not shrink. With 5 old slots and 3 good lines, M3 and M4 are emptied and the count stays 5;
// with 2 old slots and 4 good lines it becomes 4.
TEST_F(LoaderTest, BlanksSlotsLeftOverAndCountsThem) {
  struct Case {
    int oldCount;
    int goodLines;
    const char* summary;
    int finalCount;
  } cases[] = {{5, 3, "3 entries made (2 removed)\n", 5},
               {2, 4, "4 entries made (0 removed)\n", 4},
               {3, 0, "0 entries made (3 removed)\n", 3}};
  for (const Case& c : cases) {
    // Each case needs a registry of its own, or slots left by the case before would be counted
    // among the old ones.
    reinstall("1 0 " + std::to_string(c.oldCount));
    for (int i = 0; i < c.oldCount; ++i)
      slot(i, "Pold" + std::to_string(i) + " old" + std::to_string(i));
    std::string content;
    for (int i = 0; i < c.goodLines; ++i)
      content += "new" + std::to_string(i) + " - - n" + std::to_string(i) + "\n";
    EXPECT_EQ(load(content), "Version 1.00\n" + std::string(c.summary));
    Strings expected{"1 0 " + std::to_string(c.finalCount)};
    for (int i = 0; i < c.finalCount; ++i)
      expected.push_back(i < c.goodLines ? "Pn" + std::to_string(i) + " new" + std::to_string(i)
                                         : "E");
    EXPECT_EQ(store(), expected) << c.oldCount << " " << c.goodLines;
  }
}

TEST_F(LoaderTest, FailedSlotWriteKeepsTheIndexAndTheAliases) {
  install("1 0 0");
  int calls = 0;
  // The hook gives the error code for a write to the named value, and 0 lets it through. The
  // counter moves only for M0, because && skips the increment for other names, so just the first
  // write to M0 fails.
  registry.setError = [&](const std::string& name) {
    return name == "M0" && ++calls == 1 ? 5L : 0L;
  };
  const std::string out = load(
      "one u pw a\n"
      "two - - b\n"
      "three - - a\n");
  EXPECT_EQ(out,
            "Version 1.00\n"
            "Could not set registry entry\n--> one u ******** a\n"
            "Repeated alias \"a\" in line 3\n--> three - - a\n"
            "1 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 1", "Pb two"}));
}

// "Version", taken out for a run that was to raise the count, goes back as
// it was read where refused entries leave the count as it is.
TEST_F(LoaderTest, VersionTakenOutForTheWritesComesBackAsItWas) {
  reinstall("1 0 1 as installed", true);
  slot(0, "Pold old");
  int calls = 0;
  registry.setError = [&](const std::string& name) {
    return name == "M0" && ++calls == 1 ? 5L : 0L;
  };
  EXPECT_EQ(load("one - - a\ntwo - - b\n"),
            "Version 1.00\nCould not set registry entry\n--> one - - a\n"
            "1 entries made (0 removed)\n");
  EXPECT_EQ(registry.deletes, (Strings{"Version"}));
  EXPECT_EQ(store(), (Strings{"1 0 1 as installed", "Pb two"}));
}

// A failed write's echo shows its line as read, whatever its form: most
// lines are kept only as their slot texts, and made again for the echo.
TEST_F(LoaderTest, AFailedWriteEchoesItsLineAsRead) {
  const struct {
    const char* line;
    const char* echo;
  } cases[] = {
      {"one u pw a b\n", "one u ******** a b\n"},
      {"one u pw a", "one u ******** a"},  // the last line, without a line feed
      {"one u - a\n", "one u - a\n"},
      {"one - - a\n", "one - - a\n"},
      {"one u p,w,x a\n", "one u ******** a\n"},
      {"one u \"p w\" a\n", "one u \"********\" a\n"},
      {"one - pw a\n", "one - ******** a\n"},  // no user: the text holds no password
      {"one\tu pw a\n", "one\tu ******** a\n"},
      {"one  u pw a\n", "one  u ******** a\n"},
      {" one u pw a\n", " one u ******** a\n"},
      {"one u pw a \n", "one u ******** a \n"},
      {"\"one\" u pw a\n", "\"one\" u ******** a\n"},
      {"one u pw a\r\n", "one u ******** a\n"},
  };
  for (const bool transactions : {false, true}) {
    for (const auto& c : cases) {
      reinstall("1 0 0", transactions);
      int calls = 0;
      registry.setError = [&](const std::string& name) {
        return name == "M1" && ++calls == 1 ? 5L : 0L;
      };
      EXPECT_EQ(load(std::string("two - - z\n") + c.line),
                "Version 1.00\nCould not set registry entry\n--> " + std::string(c.echo) +
                    "1 entries made (0 removed)\n")
          << c.line << transactions;
      // The refused write raises the count, as a write of that slot alone
      // does.
      EXPECT_EQ(registry.text(kStoreKey, "Version"), "1 0 2") << c.line << transactions;
    }
  }
}

TEST_F(LoaderTest, LinesAreReadAsWindowsTextMode) {
  install("1 0 0");
  files.chunk = 3;  // CR and LF land in different reads
  // CR LF counts as a single line end, and the byte 0x1A ends the text: "c" is the last alias
  // read, and line three is never loaded.
  EXPECT_EQ(load("one - - a\r\nbad! - - b\r\ntwo - - c\x1a" "three - - d\n"),
            "Version 1.00\n"
            "Mailbox name has illegal characeters in line 2\n--> bad! - - b\n"
            "2 entries made (0 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 2", "Pa one", "Pc two"}));
}

// No store is installed here, yet the missing file is still what gets reported. Arguments and file
// are therefore looked at before the store, and the usage text shows the program name just as it
// was given.
TEST_F(LoaderTest, RunsThatStopAtTheStartWriteNothing) {
  EXPECT_EQ(run({"mbxload"}),
            "mbxload filename\nWhere filename is the name of the file with user\n"
            "definitions in the form:\nmailbox username password alias [alias] [alias]\n");
  EXPECT_EQ(run({"./mbx", "a", "b"}).substr(0, 15), "./mbx filename\n");
  EXPECT_EQ(run({"mbxload", "missing.txt"}), "Could not find the file \"missing.txt\".");
  EXPECT_EQ(load("box - - a\n"), "Service has not been installed\n");
  EXPECT_TRUE(registry.writes.empty());
}

// The file is read through before the first write, also value by value.
TEST_F(LoaderTest, ReadErrorWritesNothing) {
  install("1 0 3");
  for (int i = 0; i < 3; ++i)
    slot(i, "Pold old");
  files.chunk = 10;
  files.failAfter = 12;
  EXPECT_EQ(load("one - - a\ntwo - - b\nthree - - c\n"),
            "Version 1.00\nCould not find the file \"users.txt\".");
  EXPECT_EQ(store(), (Strings{"1 0 3", "Pold old", "Pold old", "Pold old"}));
  EXPECT_TRUE(registry.writes.empty());
}

TEST_F(LoaderTest, RemovedCountsOnlyTheBlanksThatWorked) {
  install("1 0 5");
  for (int i = 0; i < 5; ++i)
    slot(i, "Pold old");
  // Slots M2, M3 and M4 are left over. The refusal at M3 does not stop the blanking of M4, and
  // only the two writes that worked are counted.
  registry.setError = [](const std::string& name) { return name == "M3" ? 5L : 0L; };
  EXPECT_EQ(load("one - - a\ntwo - - b\n"), "Version 1.00\n2 entries made (2 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 0 5", "Pa one", "Pb two", "E", "Pold old", "E"}));
  registry.setError = [](const std::string&) { return 5L; };
  EXPECT_EQ(load("one - - a\n"),
            "Version 1.00\nCould not set registry entry\n--> one - - a\n0 entries made (0 removed)\n");
}

// Lines are read ahead of their handling, some at a time; none of that may
// show. Over 60 lines: a repeat of an alias from many lines before, a long
// line and a repeat within a line among them, then a read error part way
// through a later line. Each line is handled, written and reported in turn.
TEST_F(LoaderTest, ReadingAheadChangesNothing) {
  install("1 0 0");
  std::string content;
  std::string expected = "Version 1.00\n";
  Strings slots{"1 0 0"};
  const int lines = 60;
  for (int i = 1; i <= lines; ++i) {
    const std::string n = std::to_string(i);
    std::string line = "m" + n + " u" + n + " - a" + n + " b" + n + "\n";
    if (i == 20 || i == 41)
      line = "r" + n + " - - new" + n + " A3\n";
    if (i == 33)
      line = "long - - " + std::string(1100, 'x') + "\n";
    if (i == 34)
      line = "twice - - t34 T34 after34\n";
    if (i == 35)
      line = "after - - after34\n";  // not registered by line 34
    content += line;
    if (i == 20 || i == 41) {
      // Line 20's form of it is the newest from there on.
      expected += "Repeated alias \"" + std::string(i == 20 ? "a3" : "A3") + "\" in line " + n +
                  "\n--> " + line;
    } else if (i == 33) {
      expected += "Error parsing line 33\n--> " + line;
    } else if (i == 34) {
      expected += "Repeated alias \"t34\" in line 34\n--> " + line;
    } else if (i == 35) {
      slots.push_back("Pafter34 after");
    } else {
      slots.push_back("Pa" + n + ",b" + n + " m" + n + ",u" + n);
    }
  }
  slots[0] = "1 0 " + std::to_string(slots.size() - 1);
  EXPECT_EQ(load(content), expected + std::to_string(slots.size() - 1) + " entries made (0 removed)\n");
  EXPECT_EQ(store(), slots);

  // A read error in line 50: lines 1 to 49 are handled, in order, and then
  // the run stops as at any read error.
  const size_t line50 = content.find("m50 ");
  registry = FakeRegistry();
  install("1 0 0");
  files.chunk = 7;
  files.failAfter = static_cast<long long>(line50 + 5);
  const std::string upTo49 = expected.substr(0, expected.rfind("Repeated alias"));
  EXPECT_EQ(load(content), upTo49 + "Repeated alias \"A3\" in line 41\n--> r41 - - new41 A3\n" +
                               "Could not find the file \"users.txt\".");
  EXPECT_TRUE(registry.writes.empty());
}

// With transactions, as on POSIX.
struct TransactionTest : LoaderTest {
  // The store as set up. A run that loses its transaction, or gives it up, must leave exactly
  // this.
  Strings before;
  TransactionTest() {
    // Must come before a run, since the loader asks for a transaction at its start.
    registry.transactions = true;
    install("1 2 4");
    for (int i = 0; i < 4; ++i)
      slot(i, "Pold" + std::to_string(i) + " old");
    before = store();
  }
  // Counts the write attempts recorded for "Version", whatever became of them. `writes` also lists
  // a write that lost the transaction, as the next tests show with M1 and M24.
  int versionWrites() const {
    return static_cast<int>(std::count(registry.writes.begin(), registry.writes.end(), "Version"));
  }
};

// Both ways of writing must give the same output and the same store. The six accepted lines exceed
// both old counts, 2 and 5, so "Version" has to change in each case.
TEST_F(TransactionTest, OneTransactionLeavesWhatValueByValueLeaves) {
  const std::string file = "a1 - - a\nbad! - - x\na2 u pw b\n";
  for (const int count : {2, 5}) {
    FakeRegistry plain;
    plain.setText(kStoreKey, "Version", "1 2 " + std::to_string(count));
    registry = plain;
    registry.transactions = true;
    install("1 2 " + std::to_string(count));
    std::string content = file;
    for (int i = 0; i < 4; ++i)
      content += "n" + std::to_string(i) + " - - n" + std::to_string(i) + "\n";
    const std::string out = load(content);
    const Strings inOne = store();
    EXPECT_EQ(registry.begun, 1);
    EXPECT_EQ(registry.committed, 1);
    EXPECT_LE(versionWrites(), 1) << "Version is written once, with its final count";

    FakeRegistry byValue = plain;
    // The fixture's helpers work on `registry` alone, so the copy without transactions is swapped
    // into its place for the second run.
    std::swap(registry, byValue);
    EXPECT_EQ(load(content), out);
    EXPECT_EQ(store(), inOne);
    EXPECT_EQ(registry.begun, 0);
  }
}

TEST_F(TransactionTest, LostTransactionStopsAndLeavesTheStoreAsItWas) {
  registry.losesTransaction = [](const std::string& name) { return name == "M1"; };
  EXPECT_EQ(load("one - - a\ntwo u pw b\nbad! - - c\nthree - - d\n"),
            "Version 1.02\nCould not set registry entry\n--> two u ******** b\n");
  EXPECT_EQ(store(), before);
  EXPECT_EQ(registry.writes, (Strings{"M0", "M1"})) << "nothing is written after the loss";
}

TEST_F(TransactionTest, LossFarIntoTheFileStopsAtItsLine) {
  registry.losesTransaction = [](const std::string& name) { return name == "M24"; };
  std::string content;
  for (int i = 0; i < 40; ++i)
    content += "m" + std::to_string(i) + " - - a" + std::to_string(i) + "\n";
  EXPECT_EQ(load(content), "Version 1.02\nCould not set registry entry\n--> m24 - - a24\n");
  EXPECT_EQ(store(), before);
  // In the registry's order: M0, M1, M10 to M19, M2, M20 to M24.
  EXPECT_EQ(registry.writes.size(), 18u) << "nothing is written after the loss";
  EXPECT_EQ(registry.writes.back(), "M24");
}

TEST_F(TransactionTest, LossWhileBlankingOrAtTheCommitHasNoEcho) {
  // The single entry goes to M0 and M1 is blanked, so the loss comes while old slots are being
  // emptied. No input line belongs to that write, hence the message stands without an echo.
  registry.losesTransaction = [](const std::string& name) { return name == "M2"; };
  EXPECT_EQ(load("one - - a\n"), "Version 1.02\nCould not set registry entry\n");
  EXPECT_EQ(store(), before);

  // The hook must go before the next run, or the loss at M2 would come again and the commit would
  // never be reached.
  registry.losesTransaction = nullptr;
  registry.commitError = 112;
  // Five entries on a store of four slots also force a write of "Version", so the failing commit
  // covers slots and count together.
  EXPECT_EQ(load("one - - a\ntwo - - b\nthree - - c\nfour - - d\nfive - - e\n"),
            "Version 1.02\nCould not set registry entry\n");
  EXPECT_EQ(store(), before);
  EXPECT_FALSE(registry.inTransaction);

  // A count that could not be written would hide the slots past it.
  registry.commitError = 0;
  registry.setError = [](const std::string& name) { return name == "Version" ? 5L : 0L; };
  EXPECT_EQ(load("one - - a\ntwo - - b\nthree - - c\nfour - - d\nfive - - e\n"),
            "Version 1.02\nCould not set registry entry\n");
  EXPECT_EQ(store(), before);
}

TEST_F(TransactionTest, RefusedValueCostsOnlyItsLine) {
  int calls = 0;
  registry.setError = [&](const std::string& name) { return name == "M1" && ++calls == 1 ? 5L : 0L; };
  EXPECT_EQ(load("one - - a\ntwo - - b\nthree - - c\n"),
            "Version 1.02\nCould not set registry entry\n--> two - - b\n2 entries made (2 removed)\n");
  EXPECT_EQ(store(), (Strings{"1 2 4", "Pa one", "Pc three", "E", "E"}));
  EXPECT_EQ(registry.committed, 1);
}

// Values the registry refuses, far apart in the file: each failure is told
// at its line's place among the line reports, the entries after it move up
// one slot, and the store ends as a run value by value leaves it, in one
// transaction whose writes go in the registry's order.
TEST_F(TransactionTest, RefusedValuesAreToldInPlaceAndLeaveWhatValueByValueLeaves) {
  std::string content;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    if (i == 4 || i == 21)
      content += "bad" + n + "! - - x" + n + "\n";
    else if (i == 2 || i == 13 || i == 29)
      content += "r" + n + " u pw refuse" + n + "\n";
    else
      content += "m" + n + " - - a" + n + "\n";
  }
  std::string outputs[2];
  Strings stores[2];
  for (const bool transactions : {true, false}) {
    reinstall("1 0 40", transactions);
    for (int i = 0; i < 40; ++i)
      slot(i, "Pold" + std::to_string(i) + " old");
    files.files["users.txt"] = content;
    // Refuses by content, as a store that cannot hold a value would.
    registry.setError = [this](const std::string&) {
      const FakeWrite& write = registry.writeLog.back();
      return write.data.find("refuse") != std::string::npos ? 5L : 0L;
    };
    outputs[transactions] = run({"mbxload", "users.txt"});
    stores[transactions] = store();
    if (transactions) {
      EXPECT_EQ(registry.committed, 1);
      EXPECT_EQ(versionWrites(), 0);
    }
  }
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(stores[1], stores[0]);
  const std::string& out = outputs[1];
  const size_t failure2 = out.find("Could not set registry entry\n--> r2 u ******** refuse2\n");
  const size_t bad4 = out.find("Mailbox name has illegal characeters in line 5\n");
  const size_t failure13 = out.find("Could not set registry entry\n--> r13 u ******** refuse13\n");
  const size_t bad21 = out.find("Mailbox name has illegal characeters in line 22\n");
  const size_t failure29 = out.find("Could not set registry entry\n--> r29 u ******** refuse29\n");
  EXPECT_LT(failure2, bad4);
  EXPECT_LT(bad4, failure13);
  EXPECT_LT(failure13, bad21);
  EXPECT_LT(bad21, failure29);
  EXPECT_NE(failure29, std::string::npos);
  EXPECT_EQ(out.substr(failure29),
            "Could not set registry entry\n--> r29 u ******** refuse29\n"
            "25 entries made (15 removed)\n");
  EXPECT_EQ(stores[1][1], "Pa0 m0");
  EXPECT_EQ(stores[1][3], "Pa3 m3");
  EXPECT_EQ(stores[1][25], "Pa28 m28");
  EXPECT_EQ(stores[1][26], "E");
}

// In a transaction a value equal to the stored one is not written, and the
// rest go in the order of the registry's names: M0, M1, M10, M11, M2, ...
// The last entry's slot comes last, so that a round of writes that a
// refused value ends leaves nothing past the slots the next one writes. A
// run that raises the count takes "Version" out first and writes it last.
TEST_F(TransactionTest, WritesGoInNameOrderAndSkipEqualValues) {
  reinstall("1 0 13", true);
  for (int i = 0; i < 13; ++i)
    slot(i, "Pa" + std::to_string(i) + " m" + std::to_string(i));
  registry.writes.clear();
  std::string content;
  for (int i = 0; i < 12; ++i)
    content += "m" + std::to_string(i) + " - - " + (i % 3 == 0 ? "n" : "a") + std::to_string(i) +
               "\n";
  EXPECT_EQ(load(content), "Version 1.00\n12 entries made (1 removed)\n");
  EXPECT_EQ(registry.writes, (Strings{"M0", "M12", "M3", "M6", "M9"}));
  EXPECT_TRUE(registry.deletes.empty());
  reinstall("1 0 0", true);
  registry.writes.clear();
  EXPECT_EQ(load(content), "Version 1.00\n12 entries made (0 removed)\n");
  EXPECT_EQ(registry.writes, (Strings{"M0", "M1", "M10", "M2", "M3", "M4", "M5", "M6", "M7",
                                      "M8", "M9", "M11", "Version"}));
  EXPECT_EQ(registry.deletes, (Strings{"Version"}));
}

TEST_F(TransactionTest, WithoutATransactionTheRunGoesValueByValue) {
  // Begin error 5 leaves the run without a transaction and lets it go on. The busy error and 1011
  // stop a load, as ALoadThatCannotLockWritesNothing shows.
  registry.beginError = 5;
  EXPECT_EQ(load("a - - a\nb - - b\nc - - c\nd - - d\ne - - e\nf - - f\n"),
            "Version 1.02\n6 entries made (0 removed)\n");
  EXPECT_EQ(versionWrites(), 2);  // once for each slot that grew the count
  EXPECT_EQ(store()[0], "1 2 6");
}

// The same failure as in ReadErrorStopsWithoutBlanking, but here the write to M0 is rolled back
// with the transaction, so the old slot stays.
TEST_F(TransactionTest, ReadErrorKeepsNothingOfTheRun) {
  files.chunk = 10;
  files.failAfter = 12;
  EXPECT_EQ(load("one - - a\ntwo - - b\nthree - - c\n"),
            "Version 1.02\nCould not find the file \"users.txt\".");
  EXPECT_EQ(store(), before);
}

TEST_F(TransactionTest, CheckPrintsWhatALoadWouldAndWritesNothing) {
  const std::string file = "one - - a\nbad! u pw b\ntwo - - a\n";
  files.files["users.txt"] = file;
  // Accepted lines and repeats are worked out as in a load, but no transaction for writing is
  // begun. One entry on a store of four slots gives 3 removed.
  const std::string checked = run({"mbxload", "--check", "users.txt"});
  EXPECT_EQ(checked,
            "Version 1.02\n"
            "Mailbox name has illegal characeters in line 2\n--> bad! u ******** b\n"
            "Repeated alias \"a\" in line 3\n--> two - - a\n"
            "1 entries would be made (3 removed)\n");
  EXPECT_EQ(run({"mbxload", "-n", "users.txt"}), checked);
  EXPECT_TRUE(registry.writes.empty());
  EXPECT_EQ(registry.begun, 0);
  EXPECT_EQ(store(), before);
  // The check promises what a load whose writes all work prints.
  const std::string loaded = load(file);
  // The summaries differ in wording, "made" against "would be made", so both texts are compared
  // only up to where the summary starts.
  EXPECT_EQ(loaded.substr(0, loaded.rfind("1 entries")), checked.substr(0, checked.rfind("1 entries")));

  FakeRegistry empty;
  registry = empty;
  EXPECT_EQ(run({"mbxload", "--check", "users.txt"}), "Service has not been installed\n");
  EXPECT_TRUE(registry.keys.empty()) << "a check never creates the key";
  // A key with a slot in it but without "Version" still counts as not installed.
  registry.setText(kStoreKey, "M0", "Pa b");
  EXPECT_EQ(run({"mbxload", "-n", "users.txt"}), "Service has not been installed\n");
  EXPECT_EQ(run({"mbxload", "-n", "missing.txt"}), "Could not find the file \"missing.txt\".");
}

TEST_F(LoaderTest, CommandLines) {
  install("1 0 0");
  files.files["./--help"] = "helpbox - - h\n";
  files.files["./--check"] = "checkbox - - c\n";
  const std::string usage =
      "mbx filename\nWhere filename is the name of the file with user\n"
      "definitions in the form:\nmailbox username password alias [alias] [alias]\n";
  const std::string synopsis = "usage: mbxload [-n | --check] [--diff] [--max-removed N] FILE\n";
  const std::string help = usage + synopsis;
  struct Case {
    std::vector<const char*> args;
    std::string start;  // the output, or its beginning when `whole` is false
    bool whole;
  } cases[] = {
      {{"mbx", "--help"}, synopsis, false},
      {{"mbx", "--version"}, "mbxload 1.4.0\n", true},
      {{"mbx", "--check"}, "Option --check needs the name of a definitions file\n" + help, false},
      {{"mbx", "-n"}, "Option -n needs the name of a definitions file\n" + help, false},
      {{"mbx", "-n", "a", "b"}, "Unexpected argument \"b\": -n checks one file\n" + help, false},
      {{"mbx", "a", "--check"}, "Option --check must come before the file name\n" + help, false},
      {{"mbx", "--help", "x"}, usage, true},
      {{"mbx", "a", "b"}, usage, true},
      {{"mbx"}, usage, true},
      {{"mbx", "./--help"}, "Version 1.00\n1 entries made (0 removed)\n", true},
      {{"mbx", "-n", "--check"}, "Option --check given twice\n" + help, false},
      {{"mbx", "-n", "./--check"}, "Version 1.00\n1 entries would be made (0 removed)\n", true},
      {{"mbx", "--check=x"}, "Could not find the file \"--check=x\".", true},
  };
  for (const Case& c : cases) {
    const std::string out = run(c.args);
    if (c.whole)
      EXPECT_EQ(out, c.start) << c.args.back();
    else
      EXPECT_EQ(out.substr(0, c.start.size()), c.start) << c.args.back();
  }
  EXPECT_EQ(registry.text(kStoreKey, "M0"), "Ph helpbox") << "only ./--help was loaded";
  EXPECT_EQ(registry.writes, (Strings{"M0", "Version"}));
}

TEST_F(TransactionTest, ByteOrderMarks) {
  const std::string utf16 =
      "The file \"users.txt\" is UTF-16 text: save it as ANSI or UTF-8 and load it again.\n";
  const std::string good = "one - - a\ntwo u pw b\n";
  // Some literals are split after the mark because a hex escape takes in every hex digit that
  // follows it: "\xBF" written together with "bad!" would run on into the b and the a. The
  // explicit length of 8 keeps the zero bytes of the other literal.
  struct Case {
    std::string file;
    std::string out;
  } cases[] = {
      {"\xFF\xFEo\0n\0e\0 \0-\0 \0-\0 \0a\0\n\0", utf16},
      {std::string("\xFE\xFF\0o\0n\0e", 8), utf16},
      {"\xFF\xFE", utf16},
      {"\xEF\xBB\xBF" + good, "Version 1.02\n2 entries made (2 removed)\n"},
      {"\xEF\xBB\xBF" "bad! - - a\n",
       "Version 1.02\nMailbox name has illegal characeters in line 1\n--> bad! - - a\n"
       "0 entries made (4 removed)\n"},
      // Only a mark that begins the file is one.
      {"one - - a\n\xEF\xBB\xBFtwo - - b\n",
       "Version 1.02\nMailbox name has illegal characeters in line 2\n"
       "--> \xEF\xBB\xBFtwo - - b\n"
       "Mailbox name has illegal characeters in line 2\n--> \xEF\xBB\xBFtwo - - b\n"
       "Mailbox name has illegal characeters in line 2\n--> \xEF\xBB\xBFtwo - - b\n"
       "1 entries made (3 removed)\n"},
      {"\xEF\xBB", "Version 1.02\nNo aliases defined in line 1\n--> \xEF\xBB" "0 entries made (4 removed)\n"},
      {"\xEF\xBB\xBF", "Version 1.02\n0 entries made (4 removed)\n"},
  };
  for (const Case& c : cases) {
    // One byte at a time splits the mark over several reads; the large chunk delivers it whole.
    // Both must be recognised alike.
    for (const size_t chunk : {size_t(1), size_t(1) << 20}) {
      fourOldSlots();
      files.chunk = chunk;
      files.files["users.txt"] = c.file;
      const bool refused = c.out == utf16;
      // fourOldSlots does not reset the counters, so the number is taken now and compared after
      // the refused run.
      const int begun = registry.begun;
      if (refused) {
        EXPECT_EQ(run({"mbxload", "--check", "users.txt"}), utf16);
      }
      EXPECT_EQ(run({"mbxload", "users.txt"}), c.out) << testing::PrintToString(c.file);
      if (refused) {
        EXPECT_TRUE(registry.writes.empty());
        EXPECT_EQ(registry.begun, begun) << "the store is not opened";
        EXPECT_EQ(store(), before);
      }
    }
  }
  // The second of these loads finds slots that are already "E" and still says 2 removed. The
  // summary counts the slots it emptied, not the mailboxes that were lost.
  EXPECT_EQ(load("\xEF\xBB\xBF" + good), load(good)) << "the marked file loads as the plain one";
  EXPECT_EQ(store(), (Strings{"1 2 4", "Pa one", "Pb two,u,pw", "E", "E"}));
}

// The lock and the transaction are taken before the version is printed, so a run that fails there
// prints one line and no "Version". Both failures give the same wording: one text for busy, and
// one with the error number for the rest.
TEST_F(TransactionTest, ALoadThatCannotLockWritesNothing) {
  const std::string file = "one - - a\ntwo - - b\n";
  const std::string inUse = "The mail store is in use by another load: nothing was written\n";
  struct Case {
    long lockError, beginError;
    std::string out;
  } cases[] = {
      {kErrorBusy, 0, inUse},
      {0, kErrorBusy, inUse},
      {6, 0, "Could not lock the mail store - error 6: nothing was written\n"},
      {0, 1011, "Could not lock the mail store - error 1011: nothing was written\n"},
  };
  for (const Case& c : cases) {
    registry.lockError = c.lockError;
    registry.beginError = c.beginError;
    EXPECT_EQ(load(file), c.out);
    EXPECT_TRUE(registry.writes.empty());
    EXPECT_EQ(store(), before);
    // A check takes no lock, and does not wait for one.
    files.files["users.txt"] = file;
    EXPECT_EQ(run({"mbxload", "--check", "users.txt"}),
              "Version 1.02\n2 entries would be made (2 removed)\n");
  }
  // Without a transaction (the Win32 build) the lock alone keeps loads apart.
  registry.lockError = 0;
  registry.beginError = 0;
  registry.transactions = false;
  EXPECT_EQ(load(file), "Version 1.02\n2 entries made (2 removed)\n");
}

// A registry that waits, as another load would make it, in one of the calls
// that may wait, and tells the note there; `out` shows what the run had
// printed by then.
struct WaitingRegistry : FakeRegistry {
  // Names the one call that waits in a given case; the other two pass straight through to the
  // fake.
  enum Call { Lock, Transaction, Read };
  Call waitsIn = Lock;
  // Must point at the run's output stream before the run starts, since wait() reads through it.
  const std::ostringstream* out = nullptr;
  std::string printedBefore;
  // The output is copied before the note is told, which fixes the moment at which nothing may have
  // been printed. With an empty note nothing is copied or called, so a run without diagnostics
  // goes on quietly.
  void wait(Call call, const WaitNote& waiting) {
    if (call == waitsIn && waiting) {
      printedBefore = out->str();
      waiting();
    }
  }
  // Forwards to the fake after the wait, so its own handling of the lock and its injected errors
  // still apply. The two overrides below do the same.
  long lockLoads(const WaitNote& waiting) override {
    wait(Lock, waiting);
    return FakeRegistry::lockLoads(waiting);
  }
  long beginTransaction(RegKey key, const WaitNote& waiting) override {
    wait(Transaction, waiting);
    return FakeRegistry::beginTransaction(key, waiting);
  }
  long beginRead(RegKey key, const WaitNote& waiting) override {
    wait(Read, waiting);
    return FakeRegistry::beginRead(key, waiting);
  }
};

// The wait for another load is told once on the diagnostics stream, while
// the run waits and before the store's version is printed; standard output
// is as without the wait.
TEST(LoadWaitTest, TheNoteGoesToTheDiagnosticsWhileTheLoadWaits) {
  const std::string note = "mbxload: waiting for another load of the mail store to finish\n";
  // A load may wait at the lock or, with transactions, at the start of one; a check may wait only
  // where it begins to read.
  struct Case {
    WaitingRegistry::Call call;
    bool transactions, check;
    const char* out;
  } cases[] = {
      {WaitingRegistry::Lock, false, false, "Version 1.00\n1 entries made (0 removed)\n"},
      {WaitingRegistry::Transaction, true, false, "Version 1.00\n1 entries made (0 removed)\n"},
      {WaitingRegistry::Read, true, true, "Version 1.00\n1 entries would be made (0 removed)\n"},
  };
  for (const Case& c : cases) {
    WaitingRegistry registry;
    registry.setText(kStoreKey, "Version", "1 0 0");
    registry.transactions = c.transactions;
    registry.waitsIn = c.call;
    FakeFileSystem files;
    files.files["users.txt"] = "one - - a\n";
    std::ostringstream out;
    std::ostringstream diagnostics;
    registry.out = &out;
    std::vector<const char*> args{"mbxload", "users.txt"};
    if (c.check)
      args.insert(args.begin() + 1, "--check");
    runMbxload(static_cast<int>(args.size()), args.data(), out, files, registry, &diagnostics);
    EXPECT_EQ(diagnostics.str(), note) << c.call;
    // The text would also be empty if the wait had never happened. The comparison of the
    // diagnostics just above rules that out.
    EXPECT_EQ(registry.printedBefore, "") << c.call;
    EXPECT_EQ(out.str(), c.out) << c.call;
    // Without a diagnostics stream the wait is told nowhere.
    std::ostringstream quiet;
    registry.out = &quiet;
    runMbxload(static_cast<int>(args.size()), args.data(), quiet, files, registry);
    EXPECT_EQ(quiet.str(), c.out) << c.call;
  }
}

// A reader that holds the load lock (Windows) is named as such, in the note
// and in the refusal after the wait.
TEST(LoadWaitTest, AWaitBehindAReaderSaysSo) {
  struct ReaderHolds : WaitingRegistry {
    bool lockHeldByReader() const override { return true; }
  };
  for (const bool busy : {false, true}) {
    ReaderHolds registry;
    registry.setText(kStoreKey, "Version", "1 0 0");
    registry.lockError = busy ? kErrorBusy : 0;
    FakeFileSystem files;
    files.files["users.txt"] = "one - - a\n";
    std::ostringstream out;
    std::ostringstream diagnostics;
    registry.out = &out;
    const char* args[] = {"mbxload", "users.txt"};
    runMbxload(2, args, out, files, registry, &diagnostics);
    EXPECT_EQ(diagnostics.str(), "mbxload: waiting for a reader of the mail store to finish\n");
    EXPECT_EQ(out.str(), busy ? "The mail store is in use by a reader: nothing was written\n"
                              : "Version 1.00\n1 entries made (0 removed)\n");
  }
}

TEST_F(LoaderTest, LineLongerThanWhatIsKeptEchoesItsStart) {
  // `start` is exactly as long as what is kept of a line: 10 characters and `kept` - 10 letters.
  // The cases then place a CR, a line end or more text right at that border.
  const size_t kept = 4 * 1024 * 1024;
  const std::string start = "long u pw " + std::string(kept - 10, 'x');
  struct Case {
    std::string line, echo;
  } cases[] = {
      {start + std::string(kept, 'y') + " z\n", start + "\n"},
      {start + "\r\n", start + "\n"},
      {start.substr(0, kept - 1) + "\r\r\n", start.substr(0, kept - 1) + "\r\n"},
      {start.substr(0, kept - 1) + "\ry\n", start.substr(0, kept - 1) + "\r\n"},
      {start + "y", start},
  };
  for (const Case& c : cases) {
    registry.keys.clear();
    install("1 0 0");
    files.chunk = 100000;
    // The first 10 characters hold the password "pw", so they are replaced by their masked form
    // and the rest of the echo is compared unchanged.
    const std::string echo = "long u ******** " + c.echo.substr(10);
    // Without a line end the next line would become part of the long one. It is then left out, and
    // one entry is expected instead of two.
    const std::string out = load("a - - a\n" + c.line + (c.line.back() == '\n' ? "b - - b\n" : ""));
    const size_t made = c.line.back() == '\n' ? 2 : 1;
    const std::string want = "Version 1.00\nError parsing line 2\n--> " + echo +
                             std::to_string(made) + " entries made (0 removed)\n";
    // Compared whole, shown by its ends: the texts are megabytes long.
    EXPECT_TRUE(out == want) << out.size() << " bytes, not " << want.size() << "; ends "
                             << testing::PrintToString(out.substr(out.size() - 40));
  }
  // A zero byte past the kept part still makes the line one that holds a zero
  // byte, shown up to the end of what was kept.
  registry.keys.clear();
  install("1 0 0");
  // The zero byte is 100 bytes past the kept part, so it must be noticed even though the bytes
  // around it are thrown away.
  const std::string out = load(start + std::string(100, 'y') + '\0' + "y\n" + "b - - b\n");
  const std::string want = "Version 1.00\nLine 1 holds a zero byte\n--> long u ******** " +
                           start.substr(10) + "\n1 entries made (0 removed)\n";
  EXPECT_TRUE(out == want) << testing::PrintToString(out.substr(out.size() - 60));
}

// A store that could not be opened or read adds its cause on the
// diagnostics stream; standard output stays as it is, and a store that was
// read but has no "Version" adds nothing.
TEST_F(LoaderTest, AStoreThatCannotBeOpenedNamesItsCause) {
  files.files["users.txt"] = "box - - a\n";
  for (const char* check : {"", "--check"}) {
    std::vector<const char*> argv = {"mbxload"};
    if (*check != '\0')
      argv.push_back(check);
    argv.push_back("users.txt");
    registry.createError = kErrorAccessDenied;
    registry.failure = "/srv/registry.db: Permission denied";
    std::ostringstream out, diagnostics;
    runMbxload(static_cast<int>(argv.size()), argv.data(), out, files, registry, &diagnostics);
    EXPECT_EQ(out.str(), "Service has not been installed\n") << check;
    EXPECT_EQ(diagnostics.str(), "mbxload: /srv/registry.db: Permission denied\n") << check;

    registry.createError = 0;
    registry.failure.clear();
    std::ostringstream out2, none;
    runMbxload(static_cast<int>(argv.size()), argv.data(), out2, files, registry, &none);
    EXPECT_EQ(out2.str(), "Service has not been installed\n") << check;
    EXPECT_EQ(none.str(), "") << check;
  }
  EXPECT_EQ(registry.openKeys, 0);
}

}  // namespace

namespace {

// Unlike the fixture's run(), this drops the exit status and does not check for open keys or a
// held lock. `diagnostics` is overwritten on each call and may not be null.
std::string runWithDiagnostics(FakeRegistry& registry, FakeFileSystem& files,
                               std::vector<const char*> args, std::string* diagnostics) {
  std::ostringstream out, errors;
  runMbxload(static_cast<int>(args.size()), args.data(), out, files, registry, &errors);
  *diagnostics = errors.str();
  return out.str();
}

// The first line break is looked for before the store is opened. If it is a CR followed by more
// text, the whole input is refused, for a check as for a load, because otherwise all its lines
// would be read as one.
TEST_F(TransactionTest, FileWithLinesEndedByCrAloneIsRefusedWhole) {
  const std::string refused =
      "The file \"users.txt\" has lines ended by CR alone: save it with CR LF or LF line ends "
      "and load it again.\n";
  // The two sizes stand for the reader's buffer and for what is kept of a line. The long cases put
  // the first CR behind each of them, so the search has to go on over several buffers.
  const size_t buffer = 64 * 1024;
  const size_t kept = 4 * 1024 * 1024;
  struct Case {
    std::string file;
    std::string out;  // empty: refused
  } cases[] = {
      {"one - - a\rtwo u pw b\r", ""},
      {"one - - a\rtwo u pw b", ""},
      {"\xEF\xBB\xBF" "one - - a\rtwo - - b\r", ""},
      {"\rone - - a\r", ""},
      // A first line longer than the reader's buffer, and than what is kept.
      {"one - - a" + std::string(buffer, ' ') + "\rtwo - - b\r", ""},
      {"one - - a" + std::string(kept + buffer, ' ') + "\rtwo - - b\r", ""},
      // CR CR LF, as some editors save CR LF files, and CR LF.
      {"one - - a\r\r\ntwo - - b\r\r\n", "Version 1.02\n2 entries made (2 removed)\n"},
      {"one - - a\r\ntwo - - b\r\n", "Version 1.02\n2 entries made (2 removed)\n"},
      // The first break decides: a CR later on separates fields.
      {"one - - a\ntwo - - b\rc\n", "Version 1.02\n2 entries made (2 removed)\n"},
      {"one - - a\r\ntwo - - b\rc\r", "Version 1.02\n2 entries made (2 removed)\n"},
      // A CR at the very end, or after a Ctrl-Z, ends no line.
      {"one - - a\r", "Version 1.02\n1 entries made (3 removed)\n"},
      {"one - - a\x1a\rtwo - - b\r", "Version 1.02\n1 entries made (3 removed)\n"},
      {"one - - a" + std::string(buffer, ' ') + "\r",
       "Version 1.02\nError parsing line 1\n--> one - - a" + std::string(buffer, ' ') +
           "\r0 entries made (4 removed)\n"},
  };
  for (const Case& c : cases) {
    for (const size_t chunk : {size_t(1), size_t(1000), size_t(1) << 20}) {
      // The cases of 64 KB and more are skipped for one-byte reads, where each of their bytes
      // would be a read of its own.
      if (chunk == 1 && c.file.size() > buffer)
        continue;
      fourOldSlots();
      files.chunk = chunk;
      files.files["users.txt"] = c.file;
      const int begun = registry.begun;
      const int read = registry.readsBegun;
      const std::string want = c.out.empty() ? refused : c.out;
      const std::string shown = testing::PrintToString(c.file.substr(0, 30)) + " chunk " +
                                std::to_string(chunk) + " size " + std::to_string(c.file.size());
      if (c.out.empty()) {
        EXPECT_EQ(run({"mbxload", "--check", "users.txt"}), refused) << shown;
      }
      EXPECT_EQ(run({"mbxload", "users.txt"}), want) << shown;
      if (c.out.empty()) {
        EXPECT_TRUE(registry.writes.empty());
        // Both counters are compared with values taken before the check and the load, so neither
        // of the two refused runs may have begun to read or write the store.
        EXPECT_EQ(registry.begun, begun) << "the store is not opened";
        EXPECT_EQ(registry.readsBegun, read) << "the store is not opened";
        EXPECT_EQ(store(), before);
      }
    }
  }
  // After the look-ahead the first line reads as ever: the slots are those of
  // the same file with LF line ends.
  load("one - - a\r\r\ntwo - - b\rc\r\n");
  EXPECT_EQ(store(), (Strings{"1 2 4", "Pa one", "Pb,c two", "E", "E"}));
}

// The look-ahead past what is kept of a long first line drops bytes of it,
// and still finds a zero byte among them.
TEST_F(LoaderTest, LookAheadOverALongFirstLineKeepsItsZeroByte) {
  const size_t kept = 4 * 1024 * 1024;
  const std::string start = "long u pw " + std::string(kept - 10, 'x');
  install("1 0 0");
  files.chunk = 100000;
  // The zero byte lies 200000 bytes past the kept part, and the line end as far again behind it.
  // Its presence has to be remembered when the look-ahead drops those bytes, because the line is
  // handled only later.
  const std::string out =
      load(start + std::string(200000, 'y') + '\0' + std::string(200000, 'y') + "\nb - - b\n");
  const std::string want = "Version 1.00\nLine 1 holds a zero byte\n--> long u ******** " +
                           start.substr(10) + "\n1 entries made (0 removed)\n";
  EXPECT_TRUE(out == want) << testing::PrintToString(out.substr(out.size() - 60));
  registry.keys.clear();
  install("1 0 0");
  // The same kind of line without a zero byte gets the ordinary report for a line that is too
  // long, so the report above comes from that byte alone.
  const std::string plain = load(start + std::string(300000, 'y') + "\r\nb - - b\n");
  EXPECT_TRUE(plain == "Version 1.00\nError parsing line 1\n--> long u ******** " +
                           start.substr(10) + "\n1 entries made (0 removed)\n")
      << testing::PrintToString(plain.substr(plain.size() - 60));
}

// Blanking goes no further than the highest slot the store holds, whatever
// "Version" counts; a missing slot below it is written "E", and "Version"
// keeps its count. A check counts the same.
TEST_F(LoaderTest, BlankingStopsAtTheHighestSlotHeld) {
  // Blanking ends at the lower of the count and the highest slot held. With count 10 and slots 0,
  // 1 and 3, one new entry leaves M1 to M3 to empty, and the missing M2 is written too. With count
  // 3 and a slot M7 it stops at M2 and leaves M7 alone.
  struct Case {
    const char* version;
    std::vector<int> held;
    const char* summary;  // after "N entries made" / "would be made"
    Strings blanked;
  } cases[] = {
      {"1 0 2147483647", {0, 1, 2, 3, 4}, " (4 removed)\n", {"M1", "M2", "M3", "M4"}},
      {"1 0 99999999999", {0, 1, 2, 3, 4}, " (4 removed)\n", {"M1", "M2", "M3", "M4"}},
      {"1 0 10", {0, 1, 3}, " (3 removed)\n", {"M1", "M2", "M3"}},
      {"1 0 10", {0}, " (0 removed)\n", {}},
      {"1 0 10", {}, " (0 removed)\n", {}},
      {"1 0 3", {0, 1, 7}, " (2 removed)\n", {"M1", "M2"}},
  };
  for (const Case& c : cases) {
    for (const bool check : {true, false}) {
      registry = FakeRegistry();
      install(c.version);
      for (const int i : c.held)
        slot(i, "Pold" + std::to_string(i) + " old");
      // Neither name is a slot: one has a leading zero, the other a letter in its number. They
      // must not raise the highest slot held.
      registry.setText(kStoreKey, "M01", "Pnot a slot");
      registry.setText(kStoreKey, "Mx9", "Pnot a slot");
      files.files["users.txt"] = "one - - a\n";
      const std::string out = check ? run({"mbxload", "--check", "users.txt"})
                                    : run({"mbxload", "users.txt"});
      EXPECT_EQ(out, std::string("Version 1.00\n1 entries ") + (check ? "would be made" : "made") +
                         c.summary)
          << c.version << " " << c.held.size();
      if (check)
        continue;
      // The order matters here: the new entry first, then the emptied slots going up. "Version" is
      // missing from the list because its count did not have to grow.
      Strings expected{"M0"};
      expected.insert(expected.end(), c.blanked.begin(), c.blanked.end());
      EXPECT_EQ(registry.writes, expected) << c.version;
      EXPECT_EQ(registry.text(kStoreKey, "Version"), c.version);
      for (const std::string& name : c.blanked)
        EXPECT_EQ(registry.text(kStoreKey, name), "E");
    }
  }
  // Value names compare without regard to case: "m6" is slot M6.
  registry = FakeRegistry();
  install("1 0 100");
  slot(0, "Pold old");
  // The highest slot held is 6 through this value alone, which gives 6 removed, M1 to M6.
  registry.setText(kStoreKey, "m6", "Pold6 old");
  EXPECT_EQ(load("one - - a\n"), "Version 1.00\n1 entries made (6 removed)\n");
  EXPECT_EQ(registry.text(kStoreKey, "M6"), "E");
}

// A store the load may read but not write is not one it can load: nothing
// is written, and no line fails on its own. A check reads it as ever.
TEST_F(TransactionTest, AKeyThatMayOnlyBeReadIsNotInstalledForALoad) {
  // The cause is met when the key is opened for writing, before the lock and before any
  // transaction. The output is then the same as for a store that is not there, and only the
  // diagnostics tell the two apart.
  registry.writableError = kErrorAccessDenied;
  registry.failure = "/srv/registry.db: Read-only file system";
  files.files["users.txt"] = "one - - a\ntwo - - b\n";
  std::string diagnostics;
  EXPECT_EQ(runWithDiagnostics(registry, files, {"mbxload", "users.txt"}, &diagnostics),
            "Service has not been installed\n");
  EXPECT_EQ(diagnostics, "mbxload: /srv/registry.db: Read-only file system\n");
  EXPECT_TRUE(registry.writes.empty());
  EXPECT_EQ(registry.begun, 0);
  EXPECT_FALSE(registry.lockHeld);
  EXPECT_EQ(registry.openKeys, 0);
  EXPECT_EQ(store(), before);
  EXPECT_EQ(runWithDiagnostics(registry, files, {"mbxload", "--check", "users.txt"},
                               &diagnostics),
            "Version 1.02\n2 entries would be made (2 removed)\n");
  EXPECT_EQ(diagnostics, "");
}

// Slots that could not be emptied for another cause are told on the
// diagnostics stream, once; standard output is as ever.
TEST_F(LoaderTest, SlotsThatCouldNotBeEmptiedAreToldOnce) {
  install("1 0 6");
  for (int i = 0; i < 6; ++i)
    slot(i, "Pold old");
  // Of the four slots to empty, M2 to M5, two are refused. The output counts the two that worked,
  // and the diagnostics give the others in one line with their error code.
  registry.setError = [](const std::string& name) {
    return name == "M3" || name == "M5" ? 1021L : 0L;
  };
  files.files["users.txt"] = "one - - a\ntwo - - b\n";
  std::string diagnostics;
  EXPECT_EQ(runWithDiagnostics(registry, files, {"mbxload", "users.txt"}, &diagnostics),
            "Version 1.00\n2 entries made (2 removed)\n");
  EXPECT_EQ(diagnostics, "mbxload: 2 slots could not be emptied - error 1021\n");
  registry.setError = [](const std::string& name) { return name == "M2" ? 5L : 0L; };
  EXPECT_EQ(runWithDiagnostics(registry, files, {"mbxload", "users.txt"}, &diagnostics),
            "Version 1.00\n2 entries made (3 removed)\n");
  EXPECT_EQ(diagnostics, "mbxload: 1 slot could not be emptied - error 5\n");
  registry.setError = nullptr;
  // All four slots already hold "E" or their old text, and emptying them again is counted as
  // before. With no refusal the diagnostics stay empty.
  EXPECT_EQ(runWithDiagnostics(registry, files, {"mbxload", "users.txt"}, &diagnostics),
            "Version 1.00\n2 entries made (4 removed)\n");
  EXPECT_EQ(diagnostics, "");
}

// A check reads "Version" and every slot in one read transaction; one that
// cannot be had (the load lock on Windows) is told as a load's lock is.
TEST_F(TransactionTest, CheckReadsInOneReadTransaction) {
  files.files["users.txt"] = "one - - a\n";
  EXPECT_EQ(run({"mbxload", "--check", "users.txt"}),
            "Version 1.02\n1 entries would be made (3 removed)\n");
  EXPECT_EQ(registry.readsBegun, 1);
  EXPECT_EQ(registry.readsEnded, 1);
  // No value may be read outside the read transaction; otherwise a load finishing in between could
  // give the check an old count with new slots.
  EXPECT_EQ(registry.loneReads, 0);
  EXPECT_FALSE(registry.reading);
  registry.readError = kErrorBusy;
  EXPECT_EQ(run({"mbxload", "--check", "users.txt"}),
            "The mail store is in use by another load: nothing was written\n");
  registry.readError = 6;
  EXPECT_EQ(run({"mbxload", "--check", "users.txt"}),
            "Could not lock the mail store - error 6: nothing was written\n");
  // This error means that there is no read transaction to be had, and the check goes on without
  // one. `readsBegun` therefore stays at 1 from the first run, whereas the two errors before it
  // end the run.
  registry.readError = kErrorCallNotImplemented;
  EXPECT_EQ(run({"mbxload", "--check", "users.txt"}),
            "Version 1.02\n1 entries would be made (3 removed)\n");
  EXPECT_EQ(registry.readsBegun, 1);
  EXPECT_TRUE(registry.writes.empty());
}

}  // namespace

// --- Exit statuses, --max-removed, --export ---------------------------------

TEST_F(LoaderTest, CheckExitStatusTellsTheOutcomes) {
  install("1 0 2");
  slot(0, "Pa a");
  slot(1, "Pb b");
  files.files["good.txt"] = "one - - a\ntwo - - b\n";
  files.files["bad.txt"] = "one - - a\nbad! - - b\n";
  files.files["utf16.txt"] = std::string("\xFF\xFEo\0n\0e\0", 8);
  files.files["one.txt"] = "one - - a\n";
  struct Case {
    std::vector<const char*> args;
    int status;
  } cases[] = {
      {{"mbxload", "--check", "good.txt"}, 0},
      {{"mbxload", "--check", "bad.txt"}, 1},
      {{"mbxload", "-n", "missing.txt"}, 2},
      {{"mbxload", "-n", "utf16.txt"}, 2},
      {{"mbxload", "-n"}, 2},
      {{"mbxload", "good.txt", "-n"}, 2},
      {{"mbxload", "-n", "--max-removed", "x", "good.txt"}, 2},
      {{"mbxload", "--max-removed=1", "-n", "one.txt"}, 3},
      {{"mbxload", "--max-removed=1", "-n", "bad.txt"}, 3},
      {{"mbxload", "--max-removed=2", "-n", "one.txt"}, 0},
      {{"mbxload", "--max-removed=2", "-n", "bad.txt"}, 1},
      {{"mbxload", "--help"}, 0},
      {{"mbxload", "-h"}, 0},
      // A load that ran ends with 0 whatever happened; the guard's refusal
      // is 3.
      {{"mbxload", "--max-removed=1", "one.txt"}, 3},
      {{"mbxload", "bad.txt"}, 0},
      {{"mbxload", "missing.txt"}, 0},
      {{"mbxload", "utf16.txt"}, 0},
      {{"mbxload", "--max-removed", "x", "good.txt"}, 0},
      {{"mbxload"}, 0},
  };
  for (const Case& c : cases) {
    run(c.args);
    EXPECT_EQ(status, c.status) << c.args.back();
  }
  registry.keys.clear();
  run({"mbxload", "--check", "good.txt"});
  EXPECT_EQ(status, 2) << "no store";
}

// The guard refuses before the first write where values are written one at
// a time, and rolls the transaction back where there is one; either way the
// store is as it was and the output the same.
TEST_F(LoaderTest, MaxRemovedRefusesBeforeAnyWrite) {
  for (const bool transactions : {false, true}) {
    reinstall("1 0 5", transactions);
    slot(0, "Pa a");
    slot(1, "E");
    slot(2, "Pc c");
    slot(4, "Pe e");  // slot 3 is missing: it holds no mailbox
    const Strings before = store();
    registry.writes.clear();
    files.chunk = 3;  // the file is read in many pieces
    files.files["users.txt"] = "bad! u pw x\none - - a\n";
    const std::string diagnostics =
        "Version 1.00\nMailbox name has illegal characeters in line 1\n--> bad! u ******** x\n";
    // The mailboxes a, c and e: "one" takes the place of a.
    EXPECT_EQ(run({"mbxload", "--max-removed", "2", "users.txt"}),
              diagnostics + "The load would remove 3 mailboxes, more than --max-removed 2 "
                            "allows: nothing was written\n");
    EXPECT_EQ(status, 3);
    EXPECT_EQ(store(), before);
    if (!transactions) {
      EXPECT_TRUE(registry.writes.empty()) << "a write before the count was known";
    } else {
      EXPECT_EQ(registry.committed, 0);
    }

    EXPECT_EQ(run({"mbxload", "--max-removed", "3", "users.txt"}),
              diagnostics + "1 entries made (4 removed)\n");
    EXPECT_EQ(store(), (Strings{"1 0 5", "Pa one", "E", "E", "E", "E"}));
  }
}

TEST_F(LoaderTest, MaxRemovedReadErrorWritesNothing) {
  for (const bool transactions : {false, true}) {
    reinstall("1 0 2", transactions);
    slot(0, "Pa a");
    slot(1, "Pb b");
    registry.writes.clear();
    // The first line is 11 bytes long, so its report is printed and the second line is never seen.
    // Even a generous limit of 9 must not let anything be kept when the number of entries is not
    // known.
    files.failAfter = 11;  // after the first line
    files.files["users.txt"] = "bad! - - y\nthree - - z\n";
    EXPECT_EQ(run({"mbxload", "--max-removed=9", "users.txt"}),
              "Version 1.00\nMailbox name has illegal characeters in line 1\n--> bad! - - y\n"
              "Could not find the file \"users.txt\".");
    // With a transaction, writes may have been tried and then rolled back, so only the store is
    // compared there. Without one, none may have been tried at all.
    EXPECT_TRUE(transactions || registry.writes.empty());
    EXPECT_EQ(store(), (Strings{"1 0 2", "Pa a", "Pb b"}));
    files.failAfter = -1;
  }
}

TEST_F(LoaderTest, MaxRemovedCommandLines) {
  install("1 0 0");
  files.files["f"] = "one - - a\n";
  const std::string help =
      "mbx filename\nWhere filename is the name of the file with user\n"
      "definitions in the form:\nmailbox username password alias [alias] [alias]\n"
      "usage: mbxload";
  struct Case {
    std::vector<const char*> args;
    std::string start;
  } cases[] = {
      {{"mbx", "--max-removed", "1", "f"}, "Version 1.00\n1 entries made (0 removed)\n"},
      {{"mbx", "--max-removed=01", "--max-removed", "0", "f"},
       "Option --max-removed given twice\n" + help},
      {{"mbx", "-n", "--max-removed=0", "f"}, "Version 1.00\n1 entries would be made (0 removed)\n"},
      {{"mbx", "--max-removed", "+1", "f"},
       "Bad value \"+1\" for option --max-removed: give a whole number from 0\n" + help},
      {{"mbx", "--max-removed=1x", "f"},
       "Bad value \"1x\" for option --max-removed: give a whole number from 0\n" + help},
      {{"mbx", "--max-removed"}, "Option --max-removed needs a value\n" + help},
      {{"mbx", "--max-removed", "3"},
       "Option --max-removed needs the name of a definitions file\n" + help},
      {{"mbx", "-n", "--max-removed", "3"}, "Option -n needs the name of a definitions file\n" + help},
      {{"mbx", "f", "--max-removed=3"}, "Option --max-removed must come before the file name\n" + help},
      {{"mbx", "--max-removed", "3", "f", "g"},
       "mbx filename\nWhere filename is the name of the file with user\n"},
      {{"mbx", "--max-removed", "3", "f", "-n"}, "Option -n must come before the file name\n" + help},
      {{"mbx", "--max-removeds", "f"}, "mbx filename\n"},
  };
  for (const Case& c : cases) {
    const std::string out = run(c.args);
    EXPECT_EQ(out.substr(0, c.start.size()), c.start) << c.args[1] << " " << c.args.back();
  }
  EXPECT_EQ(store(), (Strings{"1 0 1", "Pa one"}));
}

TEST_F(LoaderTest, ShortHelpAndSlashQuestion) {
  std::ostringstream out;
  const char* slash[] = {"mbx", "/?"};
  // "/?" asks for help only in this style. With the default style the same argument is a file
  // name, as the run further down shows, since a POSIX path may begin with a slash.
  EXPECT_EQ(runMbxload(2, slash, out, files, registry, nullptr, HelpStyle::DashAndSlash), 0);
  EXPECT_EQ(out.str().substr(0, 15), "usage: mbxload ");
  EXPECT_EQ(out.str(), run({"mbx", "-h"}));
  EXPECT_EQ(out.str(), run({"mbx", "--help"}));
  EXPECT_EQ(run({"mbx", "/?"}), "Could not find the file \"/?\".");
  install("1 0 0");
  files.files["./-h"] = "one - - a\n";
  EXPECT_EQ(run({"mbx", "./-h"}), "Version 1.00\n1 entries made (0 removed)\n");
}

// Every slot text that the export prints loads back as exactly that text;
// every other one is named with its reason.
struct ExportTest : LoaderTest {
  // Kept apart from the fakes because loaded() wipes the store that it came from.
  std::string exported;

  // Exports a store of "Version" "1 0 N" and these slots.
  void exportSlots(const Strings& texts) {
    // The count is taken from the list, so each text given is within the range that the export
    // looks at.
    reinstall("1 0 " + std::to_string(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i)
      slot(static_cast<int>(i), texts[i]);
    exported = run({"mbxload", "--export"});
  }

  // The slots that loading `file` into an empty store makes.
  Strings loaded(const std::string& file) {
    // Replaces the registry and, through load(), also `status` and `errors`. Anything a test wants
    // to know of the export has to be checked before this.
    reinstall("1 0 0");
    const std::string out = load(file);
    Strings slots = store();
    // Drops "Version" so that the result lines up with the texts given to exportSlots().
    slots.erase(slots.begin());
    return slots;
  }
};

TEST_F(ExportTest, FieldsAreQuotedOnlyWhereTheSplitterNeedsIt) {
  // A field is quoted if it holds a blank or tab or begins with a quote: the password "pw with its
  // leading quote becomes ""pw". A quote further in goes out as it is in p"w, but p w" cannot be
  // written because the quotes needed for the blank would end early. A last alias ending in a line
  // feed is written with an open quote.
  struct Case {
    std::string slot;
    std::string line;  // empty: left out for `why`
    std::string why;
  } cases[] = {
      {"Psales,info shop1,jsmith", "shop1 jsmith - sales info\n", ""},
      {"Pa b", "b - - a\n", ""},
      {"Pa b,u", "b u - a\n", ""},
      {"Pa b,u,p w", "b u \"p w\" a\n", ""},
      {"Pa b,u,p\tw", "b u \"p\tw\" a\n", ""},
      {"Pa b,J Smith,a,b,c", "b \"J Smith\" a,b,c a\n", ""},
      {"Pa b,u,\"pw", "b u \"\"pw\" a\n", ""},
      {"Pa b,u,p\"w", "b u p\"w a\n", ""},
      {"Pa b,u,\"", "b u \"\"\" a\n", ""},
      {"Pa b,-u,--", "b -u -- a\n", ""},
      {"P\"a b", "b - - \"\"a\"\n", ""},
      {"Pa,open\n b", "b - - a \"open\n", ""},
      {"P\n b", "b - - \"\n", ""},
      {"Pa b,u,p w\"", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,u,a \"b", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,u,\"a\"b c", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,u,", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,", "", "a field that a definitions line cannot hold as stored"},
      {"P b", "", "a field that a definitions line cannot hold as stored"},
      {"Pa,,c b", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,u,p\rw", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,u,p\x1aw", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,u,p\nw", "", "a field that a definitions line cannot hold as stored"},
      {"Pa\n,c b", "", "a field that a definitions line cannot hold as stored"},
      {"P\"a\"\n b", "", "a field that a definitions line cannot hold as stored"},
      {"Pa b,-", "", "a user name or password of \"-\", which a line gives as none"},
      {"Pa b,u,-", "", "a user name or password of \"-\", which a line gives as none"},
      {"Pa", "", "no mailbox after the aliases"},
      {"Pa b.c", "", "a mailbox name that a load refuses"},
      {"Pa aabox", "", "a mailbox name that a load refuses"},
      {"Pa 123456789", "", "a mailbox name that a load refuses"},
      {"Pa ", "", "a mailbox name that a load refuses"},
      {"Pa\tb", "", "a text that a load does not write"},
      {"Pa b\tc", "", "a mailbox name that a load refuses"},
      {"Fa b", "", "a kind that only the mail services write"},
      {"Sa b", "", "a kind that only the mail services write"},
      {"pa b", "", "not a slot's text"},
      {"", "", "not a slot's text"},
  };
  for (const Case& c : cases) {
    exportSlots({c.slot});
    EXPECT_EQ(exported, c.line) << c.slot;
    EXPECT_EQ(status, c.line.empty() ? 1 : 0) << c.slot;
    EXPECT_EQ(errors, c.line.empty() ? "mbxload: M0 left out: " + c.why + "\n" : "") << c.slot;
    if (!c.line.empty()) {
      // Only slots that were exported are loaded back, and this comes last because it replaces the
      // store and the results of the export.
      EXPECT_EQ(loaded(c.line), Strings{c.slot}) << c.slot;
    }
  }
}

TEST_F(ExportTest, LinesStayWithinWhatALineMayHold) {
  std::string aliases96;
  for (int i = 0; i < 96; ++i)
    aliases96 += (i > 0 ? "," : "") + std::to_string(i);
  // M0 has 96 aliases and fits. M1 has 97 and is one too many. M2 also has 97, but its last one
  // runs to the end of the line, so it passes the limit and is left out only because M0 already
  // gave alias "0".
  exportSlots({"P" + aliases96 + " b", "P" + aliases96 + ",x b2", "P" + aliases96 + ",open\n b3"});
  EXPECT_EQ(errors, "mbxload: M1 left out: more aliases than a definitions line may hold\n"
                    "mbxload: M2 left out: alias \"0\" is given by an earlier line\n");
  EXPECT_EQ(loaded(exported), Strings{"P" + aliases96 + " b"});
  // 97 aliases fit when the last runs to the end of the line.
  exportSlots({"P" + aliases96 + ",open\n b3"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(loaded(exported), Strings{"P" + aliases96 + ",open\n b3"});

  // That leaves 1016 letters: 6 + 1016 + 1 is 1023, the longest line a load takes. One more letter
  // makes 1024, and the slot is left out.
  const std::string alias(1023 - 6 - 1, 'x');  // "b - - ", the alias and a line feed: 1023
  exportSlots({"P" + alias + " b", "P" + alias + "y b"});
  EXPECT_EQ(errors, "mbxload: M1 left out: a line longer than a definitions file may hold\n");
  EXPECT_EQ(loaded(exported), Strings{"P" + alias + " b"});
}

TEST_F(ExportTest, AliasesAreUniqueOverTheWholeExport) {
  // Case does not matter, so B repeats the b of M0. A repeat inside one slot, "c,c", gets the same
  // wording, and for M3 only the first such alias is named.
  exportSlots({"Pa,b x1", "PB x2", "Pc,c x3", "Pb,c x4", "Pd x5"});
  EXPECT_EQ(exported, "x1 - - a b\nx5 - - d\n");
  EXPECT_EQ(errors,
            "mbxload: M1 left out: alias \"B\" is given by an earlier line\n"
            "mbxload: M2 left out: alias \"c\" is given by an earlier line\n"
            "mbxload: M3 left out: alias \"b\" is given by an earlier line\n");
  EXPECT_EQ(status, 1);
}

// Slots in index order, whatever order the registry hands them over in;
// empty and missing slots skipped, values past the count and others not
// looked at.
TEST_F(ExportTest, SlotOrderAndWhatIsNotASlot) {
  install("1 0 12");
  // Set out of order and with two-digit numbers, so that neither the order of insertion nor that
  // of the names as text, where M10 comes before M2, would give the expected lines.
  for (int i : {11, 2, 10, 0})
    slot(i, "Pa" + std::to_string(i) + " b" + std::to_string(i));
  slot(1, "E");
  // The count of 12 covers M0 to M11, so this slot is passed over without a message.
  slot(12, "Pa12 b12");
  registry.setText(kStoreKey, "m3", "Pa3 b3");
  registry.setText(kStoreKey, "M04", "Pa4 b4");
  registry.setText(kStoreKey, "Other", "Px y");
  // A slot name with a value that is not text is reported as left out, while names that are not
  // slots are ignored.
  registry.keys[kStoreKey]["M5"] = FakeValue{kRegDword, std::string("\1\0\0\0", 4)};
  EXPECT_EQ(run({"mbxload", "--export"}),
            "b0 - - a0\nb2 - - a2\nb3 - - a3\nb10 - - a10\nb11 - - a11\n");
  EXPECT_EQ(errors, "mbxload: M5 left out: not a text value\n");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(registry.writes.empty() || registry.writes.size() == 7u);
}

TEST_F(ExportTest, AStoreThatCannotBeReadIsTwo) {
  EXPECT_EQ(run({"mbxload", "--export"}), "Service has not been installed\n");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(registry.keys.empty()) << "an export never creates the key";
  registry.failure = "the store: broken";
  registry.setText(kStoreKey, "M0", "Pa b");
  EXPECT_EQ(run({"mbxload", "--export"}), "Service has not been installed\n");
  EXPECT_EQ(errors, "mbxload: the store: broken\n");
  EXPECT_EQ(status, 2);
}

// Random slot texts over the characters that matter to the splitter and the
// slot's reading: whatever is exported loads back as exactly what was stored.
TEST_F(ExportTest, WhatIsExportedLoadsBackAsStored) {
  const char alphabet[] = {'a', 'b', ' ', '\t', '"', ',', '-', '\n', '\r', 'A'};
  // A fixed seed gives the same texts on each run, so a failure can be repeated. Unsigned
  // arithmetic wraps around, which the generator relies on, and the shift drops the low bits,
  // whose pattern repeats soonest.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  int exportedCount = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = "P";
    const int length = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < length; ++i)
      text += alphabet[next() % sizeof alphabet];
    // A mailbox that loads, so that the fields are what is tried.
    const size_t blank = text.find_first_of(" \t", 1);
    // In about three of four texts with a blank, the part between it and the next comma becomes
    // "box": "Pa -b,u" turns into "Pa box,u". Most random names would be refused as mailboxes and
    // the fields would hardly be tried. The rest keep their random name.
    if (blank != std::string::npos && next() % 4 != 0) {
      const size_t comma = text.find(',', blank + 1);
      text = text.substr(0, blank + 1) + "box" +
             (comma == std::string::npos ? "" : text.substr(comma));
    }
    exportSlots({text});
    if (status == 0) {
      ++exportedCount;
      EXPECT_EQ(loaded(exported), Strings{text}) << "slot \"" << text << "\" as \"" << exported;
    } else {
      EXPECT_EQ(exported, "");
      // The prefix is 22 characters long. The reason behind it is not compared, as it varies with
      // the text.
      EXPECT_EQ(errors.substr(0, 22), "mbxload: M0 left out: ");
    }
  }
  // Without this, an export that left out every text would pass the loop above.
  EXPECT_GT(exportedCount, 100);
}

TEST_F(ExportTest, LoadingTheExportBackChangesNothing) {
  // The texts combine the awkward cases: an alias ending in a line feed, a user name with a blank,
  // a password with both comma and blank, and quotes at the start and in the middle of a field.
  const Strings slots{"Psales,info shop1,jsmith", "Porders shop2", "Pa,open\n b3",
                      "Px4 box4,J Smith,pa,ss word", "P\"q5,ab\"cd box5,u5,\"pw"};
  exportSlots(slots);
  ASSERT_EQ(status, 0);
  const Strings before = store();
  registry.writes.clear();
  files.files["users.txt"] = exported;
  // The export is loaded over the very store it came from. Each entry meets its own old slot, so
  // nothing is removed and the count stays 5; the last check then loads it into an empty store.
  EXPECT_EQ(run({"mbxload", "users.txt"}), "Version 1.00\n5 entries made (0 removed)\n");
  EXPECT_EQ(store(), before);
  EXPECT_EQ(loaded(exported), slots);
}
