#include "mbxload/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "contract/store.h"
#include "mbxload/command_line.h"
#include "mbxload/loader.h"
#include "platform/clock.h"
#include "platform/fake-signal.h"
#include "platform/fake.h"

namespace {

typedef std::vector<std::string> Strings;

// A check or a load of `file` over a store of `slots` under "Version"
// `version`, with the options of `command`.
struct PlanTest : testing::Test {
  FakeRegistry registry;
  FakeFileSystem files;
  std::string errors;
  int status = -1;

  void store(const std::string& version, const Strings& slots) {
    registry = FakeRegistry();
    registry.transactions = true;
    registry.setText(kStoreKey, "Version", version);
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i] != "<missing>")
        registry.setText(kStoreKey, "M" + std::to_string(i), slots[i]);
  }

  std::string run(CommandLine command, const std::string& file) {
    files.files["users.txt"] = file;
    command.path = "users.txt";
    std::ostringstream out;
    std::ostringstream diagnostics;
    status = runCommand(command, out, files, registry, &diagnostics);
    errors = diagnostics.str();
    return out.str();
  }

  static CommandLine checkDiff() {
    CommandLine command;
    command.check = true;
    command.diff = true;
    return command;
  }
};

// The lines of --diff between the line reports and the summary.
TEST_F(PlanTest, DiffNamesEachMailboxThatChanges) {
  struct Case {
    const char* what;
    Strings slots;  // under "1 0 N", N their number
    const char* file;
    const char* diff;
  } cases[] = {
      {"nothing changes", {"Pa box,u,pw"}, "box u pw a\n", ""},
      {"added and removed", {"Pa gone"}, "new - - b\n", "+ new\n- gone\n"},
      {"a slot that only moved", {"Pa one", "Pb two"}, "two - - b\none - - a\n", ""},
      {"each part in order, no password shown",
       {"Pa,b box,u,secret"}, "box v other b c\n", "~ box: user, password, aliases +c -a\n"},
      {"a password added, a user dropped", {"Pa box,u"}, "box u pw a\nb2 - - b\n",
       "~ box: password\n+ b2\n"},
      {"aliases in another order", {"Pa,b box"}, "box - - b a\n", "~ box: aliases\n"},
      {"a kind the services write", {"Fa box"}, "box - - a\n", "~ box: kind\n"},
      {"names match without regard to case", {"Pa BOX"}, "box - - a\n", "~ box: mailbox\n"},
      {"a tab after the aliases", {"Pa\tbox"}, "box - - a\n", "~ box: text\n"},
      // Slot by slot, in slot order: the second "box" line meets the second
      // "box" slot.
      {"a name in several slots", {"Pa box", "Pz other", "Pb box"},
       "box - - a\nbox - - c\nbox - - d\n", "~ box: aliases +c -b\n+ box\n- other\n"},
      // Added and changed in file order, removed after them in slot order.
      {"the order of the lines", {"Pr1 r1", "Pc c", "Pr2 r2"}, "n1 - - x\nc - - y\nn2 - - z\n",
       "+ n1\n~ c: aliases +y -c\n+ n2\n- r1\n- r2\n"},
      // "E" holds no mailbox; a slot past the count is not one of the store's.
      {"empty slots and slots past the count", {"E", "<missing>", "Pa old"},
       "x - - a\n", "+ x\n- old\n"},
      // Lines that stand in their slots already, then a name in several
      // slots: matched from the first slot that changes.
      {"in place, then a name in several slots", {"Pa box", "Pz other", "Pb box"},
       "box - - a\nother - - z\nbox - - c\nbox - - d\n", "~ box: aliases +c -b\n+ box\n"},
  };
  // A check, and a load, whose writes make the texts the diff compares.
  for (const bool check : {true, false}) {
    for (const Case& c : cases) {
      store("1 0 " + std::to_string(c.slots.size()), c.slots);
      registry.setText(kStoreKey, "M" + std::to_string(c.slots.size()), "Ppast past");
      CommandLine command = checkDiff();
      command.check = check;
      const std::string out = run(command, c.file);
      const size_t start = out.find('\n') + 1;
      const size_t end = out.rfind(check ? "entries would be made" : "entries made");
      ASSERT_NE(end, std::string::npos) << c.what << ": " << out;
      const size_t summary = out.rfind('\n', end - 1) + 1;
      EXPECT_EQ(out.substr(start, (end == 0 ? 0 : summary) - start), c.diff)
          << c.what << (check ? ", checked" : ", loaded");
      EXPECT_EQ(out.find("secret"), std::string::npos);
    }
  }
}

// After the line reports, before the summary; a load prints what it
// changed: a line whose write failed adds nothing.
TEST_F(PlanTest, DiffStandsBetweenTheReportsAndTheSummary) {
  store("1 0 1", {"Pa old"});
  EXPECT_EQ(run(checkDiff(), "bad! - - x\nnew - - b\n"),
            "Version 1.00\nMailbox name has illegal characeters in line 1\n--> bad! - - x\n"
            "+ new\n- old\n1 entries would be made (0 removed)\n");
  EXPECT_EQ(status, 1);

  store("1 0 1", {"Pa old"});
  registry.transactions = false;
  registry.setError = [](const std::string& name) { return name == "M0" ? 5L : 0L; };
  CommandLine load;
  load.diff = true;
  EXPECT_EQ(run(load, "new - - b\nnew2 - - c\n"),
            "Version 1.00\nCould not set registry entry\n--> new - - b\n"
            "Could not set registry entry\n--> new2 - - c\n- old\n0 entries made (0 removed)\n");
}

// The guard counts mailbox names the store holds below its count, in slots
// of any kind but "E", that no accepted line names.
TEST_F(PlanTest, GuardCountsMailboxesNoLineNames) {
  struct Case {
    const char* what;
    Strings slots;
    const char* file;
    int removing;
  } cases[] = {
      {"every mailbox replaced by another", {"Pa a", "Pb b", "Pc c"}, "x - - a\ny - - b\nz - - c\n",
       3},
      {"the same mailboxes in another order", {"Pa a", "Pb b", "Pc c"}, "c - - a\nA - - b\n", 1},
      {"a name in two slots is one mailbox", {"Pa dup", "Pb DUP", "Pc c"}, "c - - a\n", 1},
      {"a refused line names none", {"Pa a"}, "a - -\nb - - x\n", 1},
      {"empty, missing and past the count", {"E", "Ex", "<missing>"}, "b - - x\n", 0},
      {"a kind the services write counts", {"Fa a", "Sx s"}, "b - - x\n", 2},
      {"a long name and no name at all", {"Pa toolongname", "Pnoname", "Pz TooLongName"},
       "b - - x\n", 2},
  };
  for (const Case& c : cases) {
    store("1 0 " + std::to_string(c.slots.size()), c.slots);
    registry.setText(kStoreKey, "M" + std::to_string(c.slots.size()), "Ppast past");
    CommandLine command;
    command.check = true;
    command.guarded = true;
    command.maxRemoved = 0;
    const std::string out = run(command, c.file);
    const std::string guard = "The load would remove " + std::to_string(c.removing) +
                              " mailboxes, more than --max-removed 0 allows: nothing was written\n";
    if (c.removing == 0) {
      EXPECT_EQ(out.find("would remove"), std::string::npos) << c.what;
      continue;
    }
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), guard.size())), guard) << c.what;
    EXPECT_EQ(status, 3) << c.what;
    command.maxRemoved = c.removing;
    EXPECT_EQ(run(command, c.file).find("would remove"), std::string::npos) << c.what;
  }
}

// The one reading of the store a check makes ends before the lines are
// read: on Windows it holds the load mutex, which holds every load back.
TEST_F(PlanTest, CheckLetsGoOfTheStoreBeforeReadingTheLines) {
  struct Watched : InputFile {
    const FakeRegistry* registry = nullptr;
    std::string content;
    size_t at = 0;
    int* readsWhileReading = nullptr;
    bool read(char* buffer, size_t capacity, size_t* got) override {
      if (registry->reading)
        ++*readsWhileReading;
      *got = std::min({capacity, content.size() - at, size_t(1000)});
      std::memcpy(buffer, content.data() + at, *got);
      at += *got;
      return true;
    }
  };
  struct Files : FakeFileSystem {
    const FakeRegistry* registry = nullptr;
    std::string content;
    int readsWhileReading = 0;
    std::unique_ptr<InputFile> openForReading(const char*) override {
      std::unique_ptr<Watched> file(new Watched);
      file->registry = registry;
      file->content = content;
      file->readsWhileReading = &readsWhileReading;
      return std::unique_ptr<InputFile>(std::move(file));
    }
  };
  store("1 0 1", {"Pa a"});
  Files watched;
  watched.registry = &registry;
  for (int i = 0; i < 10000; ++i)  // past what the first look at the file reads
    watched.content += "m" + std::to_string(i) + " - - a" + std::to_string(i) + "\n";
  CommandLine command = checkDiff();
  command.guarded = true;
  command.maxRemoved = 1;
  command.path = "users.txt";
  std::ostringstream out;
  status = runCommand(command, out, watched, registry);
  EXPECT_EQ(out.str().substr(out.str().size() - 40), "10000 entries would be made (0 removed)\n");
  EXPECT_EQ(watched.readsWhileReading, 0);
  EXPECT_EQ(registry.readsBegun, 1);
  EXPECT_EQ(registry.readsEnded, 1);
  EXPECT_EQ(registry.loneReads, 0);
}

TEST(PackedNameTest, FoldsAndPadsUpToEightBytes) {
  EXPECT_EQ(packedName("box", 3), packedName("BOX", 3));
  EXPECT_NE(packedName("box", 3), packedName("box1", 4));
  EXPECT_NE(packedName("a", 1), packedName("a\x01", 2));
  EXPECT_EQ(packedName("", 0), 0u);
  EXPECT_EQ(packedName("ninechars", 9), 0u);
  EXPECT_NE(packedName("\xff\xff\xff\xff\xff\xff\xff\xff", 8), 0u);
}

}  // namespace

namespace {

// A backup that cannot be written stops the load before its first write:
// the line reports, the refusal, the cause on standard error, exit 2.
TEST_F(PlanTest, ALoadWhoseBackupFailsWritesNothing) {
  store("1 0 1", {"Pa old"});
  const Strings before{registry.text(kStoreKey, "Version"), registry.text(kStoreKey, "M0")};
  registry.writes.clear();
  CommandLine command;
  command.backupDir = "/nowhere";
  files.files["users.txt"] = "bad! - - x\nnew - - b\n";
  command.path = "users.txt";
  CallLog log;
  FakeClock clock(log);
  std::ostringstream out;
  std::ostringstream diagnostics;
  status = runCommand(command, out, files, registry, &diagnostics, &clock);
  EXPECT_EQ(out.str(),
            "Version 1.00\nMailbox name has illegal characeters in line 1\n--> bad! - - x\n"
            "The backup could not be written: nothing was written\n");
  EXPECT_EQ(diagnostics.str().substr(0, 9), "mbxload: ");
  EXPECT_EQ(diagnostics.str().back(), '\n');
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(registry.writes.empty());
  EXPECT_EQ(registry.committed, 0);
  EXPECT_EQ((Strings{registry.text(kStoreKey, "Version"), registry.text(kStoreKey, "M0")}),
            before);
}

}  // namespace
