/*
 * Drives runMailsvc and describeSlot over fakes of the registry, events and clock, and checks exit
 * statuses, printed text and the exact order of event calls. A test fills the registry, sets the
 * number of kicks and calls the fixture's run helper, which passes the fakes to the program. A
 * hook on event waits plays the kicks and then the stop request, so a service without a run limit
 * still ends. Output, logs and fakes carry over between runs in one test, so a test clears what it
 * wants to check afresh.
 */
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

// The services over the fakes. Events and clock keep logs of their own, since
// a service sleeps in slices too many to list. A wait on "PostSignalStart"
// takes the next of `kicks`, or, once they have run out, brings the stop
// request, which sets the event the service waits on.
struct MailsvcTest : testing::Test {
  FakeRegistry registry;
  // Declared before `events`, which is built with it: members are initialised in the order they
  // are declared. The same holds for `sleeps` and `clock`.
  CallLog log;
  FakeEvents events{log};
  CallLog sleeps;
  FakeClock clock{sleeps};
  ScriptedStop stop;
  // Counts down as the service waits; kicks left over from one run would be taken by the next in
  // the same test.
  int kicks = 0;
  std::ostringstream out;

  MailsvcTest() {
    // With one kick and no run limit, the first wait uses the kick up and the second calls the
    // stop callback. That callback takes the service's stop lock on this same thread, which works
    // because the service doesn't hold the lock while it waits.
    events.onWait = [this](const std::string& name) {
      if (name != kPostSignalStart)
        return;
      if (kicks > 0)
        --kicks;
      else if (stop.onStop)
        stop.onStop();
    };
  }

  // `args` begins with the command, since the program name is put in front here. The handle and
  // fault checks follow each run, so failing command lines are held to them too.
  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "mailsvc");
    const ServicePlatform platform{registry, events, clock, stop};
    const int status = runMailsvc(static_cast<int>(args.size()), args.data(), out, platform);
    EXPECT_EQ(events.openHandles, 0) << "a handle was left open";
    EXPECT_EQ(events.faults, std::vector<std::string>());
    return status;
  }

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
  EXPECT_EQ(out.str(), "Service has not been installed\n");
  out.str("");

  EXPECT_EQ(run({"install"}), 0);
  // The stored data includes the terminator: five characters and a null make the 6.
  EXPECT_EQ(registry.keys[kStoreKey]["Version"].data, std::string("1 0 0", 6));
  // The words are joined with single spaces into "1 5 3", and the version replaced is reported as
  // the old one.
  EXPECT_EQ(run({"install", "1", "5", "3"}), 0);
  EXPECT_EQ(out.str(),
            "Store installed: Version \"1 0 0\"\n"
            "Store installed: Version \"1 5 3\" (was \"1 0 0\")\n");
  out.str("");

  // The 3 in "1 5 3" is the slot count, so show goes through M0 to M2, and M2, which is not
  // written here, is listed as missing.
  registry.setText(kStoreKey, "M0", "Psales shop1,jsmith,hunter2");
  registry.setText(kStoreKey, "M1", "E");
  EXPECT_EQ(run({"show"}), 0);
  EXPECT_EQ(out.str(),
            "Version \"1 5 3\": major 1, minor 5, 3 slots\n"
            "M0 P mailbox shop1 user jsmith password ******** aliases sales\n"
            "M1 E\n"
            "M2 missing\n");
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
}

// The 32-bit view is a Windows registry's: elsewhere installing there fails
// with the registry's error and writes nothing.
TEST_F(MailsvcTest, InstallInThe32BitViewNeedsARegistryWithViews) {
  EXPECT_EQ(run({"install", "--view32", "1", "2", "0"}), 1);
  EXPECT_EQ(out.str(), "Could not open the store key - error 120\n");
  EXPECT_TRUE(registry.keys.empty());
}

TEST_F(MailsvcTest, ServicesRunPostThenSmtpPerKickAndNeverWaitOnDoneEvents) {
  // Three slots, but M1 is "E" and not of kind P, so each run counts 2 mailboxes.
  registry.setText(kStoreKey, "Version", "1 0 3");
  registry.setText(kStoreKey, "M0", "Pa shop1,u,pw");
  registry.setText(kStoreKey, "M1", "E");
  registry.setText(kStoreKey, "M2", "Pb,c info");
  // As many kicks as runs: the loop ends by its limit before a third wait, so no stop request adds
  // a "set PostSignalStart" to the log.
  kicks = 2;
  EXPECT_EQ(run({"services", "--runs", "2"}), 0);
  EXPECT_EQ(out.str(),
            "POST and SMTP services waiting for kicks\n"
            "POST run 1: 2 mailboxes: shop1 info\n"
            "POST run 1 done\n"
            "SMTP run 1 done\n"
            "POST run 2: 2 mailboxes: shop1 info\n"
            "POST run 2 done\n"
            "SMTP run 2 done\n"
            "POST and SMTP services stopped after 2 runs\n");
  // The done events are held before the start event exists, so a kick can't arrive before the
  // service is able to answer it. The start event is closed first at the end. A wait on a done
  // event would show up here, and would take a set meant for mailwait.
  const std::vector<std::string> expected = {
      "open PostSignalDone keeper -> missing", "create PostSignalDone d0 keeper",
      "open SmtpSignalDone keeper -> missing", "create SmtpSignalDone d0 keeper",
      "create PostSignalStart d0 host",
      "wait PostSignalStart",
      "set PostSignalDone",    "set SmtpSignalDone",
      "wait PostSignalStart",  "set PostSignalDone",    "set SmtpSignalDone",
      "close PostSignalStart", "close SmtpSignalDone",
      "close PostSignalDone"};
  EXPECT_EQ(log, expected);
}

TEST_F(MailsvcTest, StopRequestEndsThePostServiceAndRemovesTheStartName) {
  // The done event that mailwait made is opened, by default, not created again.
  events.events["PostSignalDone"];
  // With no --runs, the second wait brings the stop. It isn't counted as a run, because the
  // service checks for a stop before it adds one.
  kicks = 1;
  EXPECT_EQ(run({"post", "--work", "3"}), 0);
  EXPECT_EQ(out.str(),
            "POST service waiting for kicks\n"
            "POST run 1: Service has not been installed\n"
            "POST run 1 done\n"
            "POST service stopped after 1 run\n");
  // Three seconds of work, slept as 30 slices of 100 ms. An unreadable store neither shortens the
  // run nor keeps the done event from being set.
  EXPECT_EQ(slept(), 3000u);
  // The "set PostSignalStart" is the stop callback waking the service, not a kick.
  const std::vector<std::string> expected = {
      "open PostSignalDone keeper", "create PostSignalStart d0 host",
      "wait PostSignalStart",
      "set PostSignalDone",    "wait PostSignalStart",   "set PostSignalStart",
      "close PostSignalStart", "close PostSignalDone"};
  EXPECT_EQ(log, expected);
}

// --create makes each done event whether or not it exists, as a service may.
TEST_F(MailsvcTest, CreateMakesTheDoneEventsWhereTheDefaultOpensThem) {
  // Naming an event in the fake's map is enough to make it exist.
  events.events["PostSignalDone"];
  events.events["SmtpSignalDone"];
  kicks = 1;
  EXPECT_EQ(run({"services", "--create", "--runs", "1"}), 0);
  EXPECT_EQ(out.str().rfind("POST and SMTP services waiting for kicks\n", 0), 0u) << out.str();
  const std::vector<std::string> expected = {
      "create PostSignalDone d0 keeper", "create SmtpSignalDone d0 keeper",
      "create PostSignalStart d0 host",  "wait PostSignalStart",  "set PostSignalDone",
      "set SmtpSignalDone",    "close PostSignalStart",
      "close SmtpSignalDone",  "close PostSignalDone"};
  EXPECT_EQ(log, expected);

  // Cleared so that the second list covers the smtp run alone. That service goes by the clock and
  // makes no start event, so it needs no kicks.
  log.clear();
  EXPECT_EQ(run({"smtp", "--every", "1", "--create", "--runs", "1"}), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"create SmtpSignalDone d0 keeper",
                                                    "set SmtpSignalDone",
                                                    "close SmtpSignalDone"}));
}

// The sleep comes before each run and none follows the last, so two runs at 2 s make 4000 ms.
TEST_F(MailsvcTest, SmtpServiceRunsOnItsTimer) {
  EXPECT_EQ(run({"smtp", "--every", "2", "--runs", "2"}), 0);
  EXPECT_EQ(out.str(),
            "SMTP service running every 2 s\n"
            "SMTP run 1 done\n"
            "SMTP run 2 done\n"
            "SMTP service stopped after 2 runs\n");
  EXPECT_EQ(slept(), 4000u);
}

// Among the cases: 0 runs is refused, although 0 stands for no limit inside the program; a sign or
// leading space spoils a number; a value joined by "=" is refused; and --help counts only as the
// sole argument.
TEST_F(MailsvcTest, BadCommandLinesPrintTheUsage) {
  for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{
           {}, {"start"}, {"show", "x"}, {"post", "--runs"}, {"post", "--runs", "0"},
           {"smtp", "--every", "x"}, {"services", "--fast", "1"}, {"post", "--runs", "+5"},
           {"smtp", "--work", " 1"}, {"post", "--runs=1"}, {"smtp", "--create=1"},
           {"post", "--create", "1"}, {"--help", "x"}, {"post", "--help"}, {"--Version"}}) {
    out.str("");
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(out.str().rfind("usage: mailsvc COMMAND [OPTIONS]\n", 0), 0u);
  }
  // The options are parsed in full before a service starts, so a bad line touches no event.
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
    out.str("");
    EXPECT_EQ(run({c.arg}), 0) << c.arg;
    EXPECT_EQ(out.str().substr(0, c.start.size()), c.start) << c.arg;
  }
  // `out` is emptied before each case, so it now holds the last one's output; --version must stay
  // last in the table.
  EXPECT_EQ(out.str(), cases[2].start) << "the version line alone";
  out.str("");
  // An unknown command prints the usage too, which gives a whole text to compare with that of
  // --help.
  EXPECT_EQ(run({"start"}), 2);
  const std::string usage = out.str();
  out.str("");
  run({"--help"});
  EXPECT_EQ(out.str(), usage) << "the usage, whole";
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
  // One transaction for show; the two POST runs below add one each, which makes 3. No lone reads
  // means that nothing was read outside a transaction.
  EXPECT_EQ(registry.readsBegun, 1);
  kicks = 2;
  EXPECT_EQ(run({"post", "--runs", "2"}), 0);
  EXPECT_EQ(registry.readsBegun, 3);
  EXPECT_EQ(registry.readsEnded, 3);
  EXPECT_EQ(registry.loneReads, 0);
  out.str("");
  // From here on reads fail as busy. For show that is the end, with status 1, while the service
  // reports it, still finishes its run and exits with 0.
  registry.readError = kErrorBusy;
  EXPECT_EQ(run({"show"}), 1);
  kicks = 1;
  EXPECT_EQ(run({"post", "--runs", "1"}), 0);
  EXPECT_EQ(out.str(),
            "The mail store is in use by another load\n"
            "POST service waiting for kicks\n"
            "POST run 1: The mail store is in use by another load\n"
            "POST run 1 done\n"
            "POST service stopped after 1 run\n");
}

}  // namespace
