#include "tools/mailsvc/mailsvc.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <vector>

#include "contract/names.h"
#include "contract/store.h"
#include "platform/fake-signal.h"
#include "platform/fake.h"

namespace {

// A stop request, made when the test's script of kicks has run out.
struct ScriptedStop : StopRequests {
  // Empty until a service has called watch, so the fixture tests it before calling it. A later
  // service in the same test replaces it.
  std::function<void()> onStop;
  void watch(std::function<void()> stop) override { onStop = stop; }
};

// The fake registry, with a call in the middle of each listing of values.
struct WatchedRegistry : FakeRegistry {
  std::function<void()> onValue;
  long enumerateValues(RegKey key, const std::function<bool(const RegValue&)>& visit) override {
    return FakeRegistry::enumerateValues(key, [&](const RegValue& value) {
      if (onValue)
        onValue();
      return visit(value);
    });
  }
};

// The fake clock, with a call after each sleep.
struct WatchedClock : FakeClock {
  using FakeClock::FakeClock;
  std::function<void()> onSleep;
  void sleep(unsigned milliseconds) override {
    FakeClock::sleep(milliseconds);
    if (onSleep)
      onSleep();
  }
};

// Output that notes each write made while the store is open: a reader holds
// the load mutex on Windows while it reads, and must not hold it while it
// prints to a pipe that may be slow to drain.
struct WatchedOutput : std::stringbuf {
  const FakeRegistry& registry;
  int writesWhileOpen = 0;
  explicit WatchedOutput(const FakeRegistry& registry) : registry(registry) {}
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (registry.reading || registry.openKeys > 0)
      ++writesWhileOpen;
    return std::stringbuf::xsputn(s, n);
  }
  int overflow(int c) override {
    if (registry.reading || registry.openKeys > 0)
      ++writesWhileOpen;
    return std::stringbuf::overflow(c);
  }
};

// The services over the fakes. Events and clock keep logs of their own, since
// a service sleeps in slices too many to list. A service waits on
// "PostSignalStart" in slices: each wait takes the next of `kicks`, or, once
// they have run out, brings the stop request and runs out of time.
struct MailsvcTest : testing::Test {
  WatchedRegistry registry;
  CallLog log;
  FakeEvents events{log};
  CallLog sleeps;
  WatchedClock clock{sleeps};
  ScriptedStop stop;
  int kicks = 0;
  WatchedOutput output{registry};
  std::ostream out{&output};

  MailsvcTest() {
    events.timesOut = [this](const std::string& name) {
      if (name != kPostSignalStart || kicks > 0)
        return false;
      if (stop.onStop)
        stop.onStop();
      return true;
    };
    events.onWait = [this](const std::string& name) {
      if (name == kPostSignalStart && kicks > 0)
        --kicks;
    };
  }

  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "mailsvc");
    const ServicePlatform platform{registry, events, clock, stop};
    const int status = runMailsvc(static_cast<int>(args.size()), args.data(), out, platform);
    EXPECT_EQ(events.openHandles, 0) << "a handle was left open";
    EXPECT_EQ(events.faults, std::vector<std::string>());
    EXPECT_EQ(output.writesWhileOpen, 0) << "printed while the store was open";
    return status;
  }

  std::string printed() const { return output.str(); }
  void forget() { output.str(""); }

  // The total in milliseconds over the whole test, however the service slices its sleeps.
  unsigned slept() const {
    return std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0u);
  }
};
// The cases pin down the edges of the format. The password is all that follows the second comma,
// so "s3cr,et" is one password, and an empty one after "u," is still masked. The first space or
// tab ends the aliases, so "Phelp,help desk box" has the mailbox "desk box", and repeated aliases
// stay. An unknown kind shows its first character alone, so "Xsecret" gives nothing more away.
TEST(DescribeSlot, DecodesAsTheServicesReadAndMasksPasswords) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"E", "E"},
      {"Psales,info shop1,jsmith", "P mailbox shop1 user jsmith aliases sales,info"},
      {"Psales shop1,jsmith,s3cr,et",
       "P mailbox shop1 user jsmith password ******** aliases sales"},
      {"Pa shop1", "P mailbox shop1 aliases a"},
      {"Pq\"x\n shop1,u,", "P mailbox shop1 user u password ******** aliases q\"x\\n"},
      {"Fa\\b\x01\xe9 box", "F mailbox box aliases a\\\\b\\x01\\xe9"},
      {"Phelp,help desk box", "P mailbox desk box aliases help,help"},
      {"Pa\tb box,u", "P mailbox b box user u aliases a"},
      {"Xsecret box,u,pw", "unknown kind \"X\""},
      {"", "unknown kind \"\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describeSlot(c.text), c.shown) << c.text;
}

TEST_F(MailsvcTest, InstallWritesTheVersionAndShowPrintsTheSlots) {
  EXPECT_EQ(run({"show"}), 1);
  EXPECT_EQ(printed(), "Service has not been installed\n");
  forget();

  EXPECT_EQ(run({"install"}), 0);
  EXPECT_EQ(registry.keys[kStoreKey]["Version"].data, std::string("1 0 0", 6));
  EXPECT_EQ(run({"install", "1", "5", "3"}), 0);
  EXPECT_EQ(printed(),
            "Store installed: Version \"1 0 0\"\n"
            "Store installed: Version \"1 5 3\" (was \"1 0 0\")\n");
  forget();

  registry.setText(kStoreKey, "M0", "Psales shop1,jsmith,hunter2");
  registry.setText(kStoreKey, "M1", "E");
  registry.setText(kStoreKey, "M2", "Pinfo desk1");
  EXPECT_EQ(run({"show"}), 0);
  EXPECT_EQ(printed(),
            "Version \"1 5 3\": major 1, minor 5, 3 slots\n"
            "M0 P mailbox shop1 user jsmith password ******** aliases sales\n"
            "M1 E\n"
            "M2 P mailbox desk1 aliases info\n");
  EXPECT_EQ(printed().find("hunter2"), std::string::npos);
}

// show goes as far as the highest slot below the count that the store
// holds, however far the count goes: the value names bound it. Missing slots
// below that one are named; those past it are told in one line.
TEST_F(MailsvcTest, ShowStopsAtTheHighestSlotHeld) {
  struct Case {
    const char* what;
    const char* version;
    std::vector<std::pair<const char*, const char*>> slots;
    const char* shown;
  } cases[] = {
      {"a count far past the slots", "1 0 99999999999", {{"M0", "E"}, {"M1", "Pa shop1"}},
       "Version \"1 0 99999999999\": major 1, minor 0, 2147483647 slots\n"
       "M0 E\n"
       "M1 P mailbox shop1 aliases a\n"
       "The header claims 2147483647 slots, the store holds 2\n"},
      {"gaps, a slot past the count, a name in lower case", "1 0 7",
       {{"M0", "E"}, {"M2", "E"}, {"m4", "Pb box"}, {"M9", "E"}, {"M5x", "E"}},
       "Version \"1 0 7\": major 1, minor 0, 7 slots\n"
       "M0 E\n"
       "M1 missing\n"
       "M2 E\n"
       "M3 missing\n"
       "M4 P mailbox box aliases b\n"
       "The header claims 7 slots, the store holds 3\n"},
      {"no slot at all", "1 0 4", {},
       "Version \"1 0 4\": major 1, minor 0, 4 slots\n"
       "The header claims 4 slots, the store holds 0\n"},
      {"a count below 0", "1 0 -3", {{"M0", "E"}},
       "Version \"1 0 -3\": major 1, minor 0, -3 slots\n"},
  };
  for (const Case& c : cases) {
    registry.keys.clear();
    registry.setText(kStoreKey, "Version", c.version);
    for (const auto& slot : c.slots)
      registry.setText(kStoreKey, slot.first, slot.second);
    forget();
    EXPECT_EQ(run({"show"}), 0) << c.what;
    EXPECT_EQ(printed(), c.shown) << c.what;
  }
  // A value that is not text is named so.
  registry.keys.clear();
  registry.setText(kStoreKey, "Version", "1 0 1");
  registry.keys[kStoreKey]["M0"] = FakeValue{kRegDword, std::string(4, '\0')};
  forget();
  EXPECT_EQ(run({"show"}), 0);
  EXPECT_EQ(printed(), "Version \"1 0 1\": major 1, minor 0, 1 slots\nM0 not text (type 4)\n");
}

// The 32-bit view is a Windows registry's: elsewhere installing there fails
// with the registry's error and writes nothing.
TEST_F(MailsvcTest, InstallInThe32BitViewNeedsARegistryWithViews) {
  EXPECT_EQ(run({"install", "--view32", "1", "2", "0"}), 1);
  EXPECT_EQ(printed(), "Could not open the store key - error 120\n");
  EXPECT_TRUE(registry.keys.empty());
}

// Each kicked run clears both done events before its work, so that a set
// left by an earlier run that no mailwait took ends no wait for this one.
TEST_F(MailsvcTest, ServicesRunPostThenSmtpPerKickAndNeverWaitOnDoneEvents) {
  registry.setText(kStoreKey, "Version", "1 0 3");
  registry.setText(kStoreKey, "M0", "Pa shop1,u,pw");
  registry.setText(kStoreKey, "M1", "E");
  registry.setText(kStoreKey, "M2", "Pb,c info");
  kicks = 2;
  EXPECT_EQ(run({"services", "--runs", "2"}), 0);
  EXPECT_EQ(printed(),
            "POST and SMTP services waiting for kicks\n"
            "POST run 1: 2 mailboxes: shop1 info\n"
            "POST run 1 done\n"
            "SMTP run 1 done\n"
            "POST run 2: 2 mailboxes: shop1 info\n"
            "POST run 2 done\n"
            "SMTP run 2 done\n"
            "POST and SMTP services stopped after 2 runs\n");
  const std::vector<std::string> expected = {
      "open PostSignalDone keeper -> missing", "create PostSignalDone d0 keeper",
      "open SmtpSignalDone keeper -> missing", "create SmtpSignalDone d0 keeper",
      "create PostSignalStart d0 host",
      "wait PostSignalStart 100 ms",
      "clear PostSignalDone",  "clear SmtpSignalDone",
      "set PostSignalDone",    "set SmtpSignalDone",
      "wait PostSignalStart 100 ms",
      "clear PostSignalDone",  "clear SmtpSignalDone",
      "set PostSignalDone",    "set SmtpSignalDone",
      "close PostSignalStart", "close SmtpSignalDone",
      "close PostSignalDone"};
  EXPECT_EQ(log, expected);
}

// A POST run under a count far past the slots reads only what the store
// holds, and says how far the count claims.
TEST_F(MailsvcTest, APostRunReadsNoFurtherThanTheSlotsHeld) {
  registry.setText(kStoreKey, "Version", "1 0 2147483647");
  registry.setText(kStoreKey, "M0", "Pa shop1,u,pw");
  registry.setText(kStoreKey, "M1", "Pb info");
  kicks = 1;
  EXPECT_EQ(run({"post", "--runs", "1"}), 0);
  EXPECT_EQ(printed(),
            "POST service waiting for kicks\n"
            "POST run 1: 2 mailboxes: shop1 info\n"
            "POST run 1: the header claims 2147483647 slots, the store holds 2\n"
            "POST run 1 done\n"
            "POST service stopped after 1 run\n");
}

TEST_F(MailsvcTest, StopRequestEndsThePostServiceAndRemovesTheStartName) {
  // The done event that mailwait made is opened, by default, not created again.
  events.events["PostSignalDone"];
  kicks = 1;
  EXPECT_EQ(run({"post", "--work", "3"}), 0);
  EXPECT_EQ(printed(),
            "POST service waiting for kicks\n"
            "POST run 1: Service has not been installed\n"
            "POST run 1 done\n"
            "POST service stopped after 1 run\n");
  EXPECT_EQ(slept(), 3000u);
  const std::vector<std::string> expected = {
      "open PostSignalDone keeper", "create PostSignalStart d0 host",
      "wait PostSignalStart 100 ms", "clear PostSignalDone",
      "set PostSignalDone",    "wait PostSignalStart 100 ms -> timed out",
      "close PostSignalStart", "close PostSignalDone"};
  EXPECT_EQ(log, expected);
}

// A stop request ends a run at once, wherever it is: in the store's read,
// in the work, or as the kick is taken. A run that a stop ended did not end
// its work, and sets no done event; a kick taken as the stop came is set
// again, for another POST service that runs beside this one.
TEST_F(MailsvcTest, AStopEndsTheRunAndSetsNoDoneEvent) {
  registry.setText(kStoreKey, "Version", "1 0 3");
  registry.setText(kStoreKey, "M0", "Pa shop1");
  registry.setText(kStoreKey, "M1", "Pb desk1");
  registry.setText(kStoreKey, "M2", "Pc info");
  enum When { InTheRead, InTheWork, AsTheKickIsTaken };
  const struct Case {
    When when;
    const char* shown;
    std::vector<std::string> log;
  } cases[] = {
      {InTheRead,
       "POST and SMTP services waiting for kicks\n"
       "POST run 1 stopped\n"
       "POST and SMTP services stopped after 1 run\n",
       {"wait PostSignalStart 100 ms", "clear PostSignalDone", "clear SmtpSignalDone"}},
      {InTheWork,
       "POST and SMTP services waiting for kicks\n"
       "POST run 1: 3 mailboxes: shop1 desk1 info\n"
       "POST run 1 stopped\n"
       "POST and SMTP services stopped after 1 run\n",
       {"wait PostSignalStart 100 ms", "clear PostSignalDone", "clear SmtpSignalDone"}},
      {AsTheKickIsTaken,
       "POST and SMTP services waiting for kicks\n"
       "POST and SMTP services stopped after 0 runs\n",
       {"wait PostSignalStart 100 ms", "set PostSignalStart"}},
  };
  for (const Case& c : cases) {
    int valuesAfterStop = -1;
    registry.onValue = [&] {
      if (valuesAfterStop >= 0)
        ++valuesAfterStop;
      else if (c.when == InTheRead) {
        stop.onStop();
        valuesAfterStop = 0;
      }
    };
    clock.onSleep = [&] {
      if (c.when == InTheWork && slept() == 2000)
        stop.onStop();
    };
    events.onWait = [&](const std::string& name) {
      if (name == kPostSignalStart && c.when == AsTheKickIsTaken)
        stop.onStop();
    };
    kicks = 1;
    log.clear();
    clock.sleeps.clear();
    forget();
    EXPECT_EQ(run({"services", "--work", "60"}), 0) << c.when;
    EXPECT_EQ(printed(), c.shown) << c.when;
    std::vector<std::string> expected = {
        "open PostSignalDone keeper -> missing", "create PostSignalDone d0 keeper",
        "open SmtpSignalDone keeper -> missing", "create SmtpSignalDone d0 keeper",
        "create PostSignalStart d0 host"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    expected.insert(expected.end(),
                    {"close PostSignalStart", "close SmtpSignalDone", "close PostSignalDone"});
    EXPECT_EQ(log, expected) << c.when;
    EXPECT_LE(valuesAfterStop, 1) << "the read went on after the stop";
    EXPECT_LE(slept(), 2000u) << c.when;
    events.events.clear();
  }
}

// --create makes each done event whether or not it exists, as a service may.
TEST_F(MailsvcTest, CreateMakesTheDoneEventsWhereTheDefaultOpensThem) {
  events.events["PostSignalDone"];
  events.events["SmtpSignalDone"];
  kicks = 1;
  EXPECT_EQ(run({"services", "--create", "--runs", "1"}), 0);
  EXPECT_EQ(printed().rfind("POST and SMTP services waiting for kicks\n", 0), 0u) << printed();
  const std::vector<std::string> expected = {
      "create PostSignalDone d0 keeper", "create SmtpSignalDone d0 keeper",
      "create PostSignalStart d0 host",  "wait PostSignalStart 100 ms",
      "clear PostSignalDone",  "clear SmtpSignalDone",
      "set PostSignalDone",    "set SmtpSignalDone",
      "close PostSignalStart", "close SmtpSignalDone", "close PostSignalDone"};
  EXPECT_EQ(log, expected);

  log.clear();
  events.events.clear();
  EXPECT_EQ(run({"smtp", "--every", "1", "--create", "--runs", "1"}), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"create SmtpSignalDone d0 setter",
                                           "set SmtpSignalDone", "close SmtpSignalDone"}));
}

// A timer's runs follow no kick, so the SMTP service keeps no done event: it
// opens the event to set it and closes it, and where none exists no mailwait
// waits and there is nothing to set.
TEST_F(MailsvcTest, SmtpServiceRunsOnItsTimerAndKeepsNoDoneEvent) {
  EXPECT_EQ(run({"smtp", "--every", "2", "--runs", "2"}), 0);
  EXPECT_EQ(printed(),
            "SMTP service running every 2 s\n"
            "SMTP run 1 done\n"
            "SMTP run 2 done\n"
            "SMTP service stopped after 2 runs\n");
  EXPECT_EQ(slept(), 4000u);
  EXPECT_EQ(log, (std::vector<std::string>{"open SmtpSignalDone setter -> missing",
                                           "open SmtpSignalDone setter -> missing"}));

  // mailwait made it and waits; then it cannot be opened.
  events.events["SmtpSignalDone"];
  events.openError = [](const std::string&) { return 5L; };
  log.clear();
  clock.sleeps.clear();
  forget();
  clock.onSleep = [&] {
    if (slept() == 1100)
      events.openError = nullptr;
  };
  EXPECT_EQ(run({"smtp", "--every", "1", "--runs", "2"}), 0);
  EXPECT_EQ(printed(),
            "SMTP service running every 1 s\n"
            "Could not open event \"SmtpSignalDone\" - error 5\n"
            "SMTP run 1 done\n"
            "SMTP run 2 done\n"
            "SMTP service stopped after 2 runs\n");
  EXPECT_EQ(log, (std::vector<std::string>{"open SmtpSignalDone setter -> error 5",
                                           "open SmtpSignalDone setter", "set SmtpSignalDone",
                                           "close SmtpSignalDone"}));
  EXPECT_TRUE(events.events["SmtpSignalDone"].set);
}

// A done event that cannot be cleared is told, and the run goes on.
TEST_F(MailsvcTest, AClearThatFailsIsToldAndTheRunGoesOn) {
  events.clearError = [](const std::string&) { return 6L; };
  kicks = 1;
  EXPECT_EQ(run({"post", "--runs", "1"}), 0);
  EXPECT_EQ(printed(),
            "POST service waiting for kicks\n"
            "Could not clear event \"PostSignalDone\" - error 6\n"
            "POST run 1: Service has not been installed\n"
            "POST run 1 done\n"
            "POST service stopped after 1 run\n");
}

TEST_F(MailsvcTest, BadCommandLinesPrintTheUsage) {
  for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{
           {}, {"start"}, {"show", "x"}, {"post", "--runs"}, {"post", "--runs", "0"},
           {"smtp", "--every", "x"}, {"services", "--fast", "1"}, {"post", "--runs", "+5"},
           {"smtp", "--work", " 1"}, {"post", "--runs=1"}, {"smtp", "--create=1"},
           {"post", "--create", "1"}, {"--help", "x"}, {"post", "--help"}, {"--Version"}}) {
    forget();
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(printed().rfind("usage: mailsvc COMMAND [OPTIONS]\n", 0), 0u);
  }
  EXPECT_TRUE(log.empty());
}

// --help and --version, as the only argument, answer as the other programs
// do and touch neither the store nor an event.
TEST_F(MailsvcTest, HelpAndVersionAnswer) {
  struct Case {
    const char* arg;
    std::string start;
  } cases[] = {
      {"--help", "usage: mailsvc COMMAND [OPTIONS]\n"},
      {"-h", "usage: mailsvc COMMAND [OPTIONS]\n"},
      {"--version", std::string("mailsvc ") + TOLVANE_VERSION + "\n"},
  };
  for (const Case& c : cases) {
    forget();
    EXPECT_EQ(run({c.arg}), 0) << c.arg;
    EXPECT_EQ(printed().substr(0, c.start.size()), c.start) << c.arg;
  }
  EXPECT_EQ(printed(), cases[2].start) << "the version line alone";
  forget();
  EXPECT_EQ(run({"start"}), 2);
  const std::string usage = printed();
  forget();
  run({"--help"});
  EXPECT_EQ(printed(), usage) << "the usage, whole";
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(registry.keys.empty());
}

}  // namespace

namespace {

// show and each POST run read "Version" and every slot in one read
// transaction; a read that cannot be had is told so.
TEST_F(MailsvcTest, ReadersReadInOneReadTransaction) {
  registry.setText(kStoreKey, "Version", "1 0 2");
  registry.setText(kStoreKey, "M0", "Pa shop1,u,pw");
  registry.setText(kStoreKey, "M1", "Pb info");
  EXPECT_EQ(run({"show"}), 0);
  EXPECT_EQ(registry.readsBegun, 1);
  kicks = 2;
  EXPECT_EQ(run({"post", "--runs", "2"}), 0);
  EXPECT_EQ(registry.readsBegun, 3);
  EXPECT_EQ(registry.readsEnded, 3);
  EXPECT_EQ(registry.loneReads, 0);
  forget();
  registry.readError = kErrorBusy;
  EXPECT_EQ(run({"show"}), 1);
  kicks = 1;
  EXPECT_EQ(run({"post", "--runs", "1"}), 0);
  EXPECT_EQ(printed(),
            "The mail store is in use by another load\n"
            "POST service waiting for kicks\n"
            "POST run 1: The mail store is in use by another load\n"
            "POST run 1 done\n"
            "POST service stopped after 1 run\n");
}

}  // namespace
