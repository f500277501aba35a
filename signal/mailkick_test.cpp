#include "signal/mailkick.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/fake-signal.h"

namespace {

// Each outcome prints its line and makes exactly the calls listed: one set
// for a kick, and every handle closed. That a set stays pending once, however
// often it is set, is the events' own, tested on the real ones.
TEST(Mailkick, PrintsOneLineForEachOutcome) {
  struct Case {
    const char* name;
    bool serviceRunning;
    long openError;
    long setError;
    const char* output;
    CallLog calls;
    bool unheld;  // the event is left behind by a service that died
  } cases[] = {
      {"not running", false, 0, 0, "The POST service is not currently running\n",
       {"sleep 5000", "open PostSignalStart setter -> missing"},
       false},
      {"open refused", true, 5, 0, "Failed to create event with 5\n",
       {"sleep 5000", "open PostSignalStart setter -> error 5"},
       false},
      {"kicked", true, 0, 0, "Kicked post service\n",
       {"sleep 5000", "open PostSignalStart setter", "set PostSignalStart",
        "close PostSignalStart"},
       false},
      {"set refused", true, 0, 6, "Failed to kick post with 6\n",
       {"sleep 5000", "open PostSignalStart setter", "set PostSignalStart -> error 6",
        "close PostSignalStart"},
       false},
      {"left behind by a service that died", true, 0, 0,
       "The POST service is not currently running\n",
       {"sleep 5000", "open PostSignalStart setter -> unheld", "close PostSignalStart"},
       true},
  };
  for (const Case& c : cases) {
    CallLog log;
    FakeEvents events(log);
    FakeClock clock(log);
    if (c.serviceRunning)
      events.events["PostSignalStart"].unheld = c.unheld;
    events.openError = [&c](const std::string&) { return c.openError; };
    events.setError = [&c](const std::string&) { return c.setError; };
    std::ostringstream out;
    const char* args[] = {"mailkick", "ignored"};
    runMailkick(2, args, out, events, clock);
    EXPECT_EQ(out.str(), c.output) << c.name;
    EXPECT_EQ(log, c.calls) << c.name;
    EXPECT_EQ(events.openHandles, 0) << c.name;
    EXPECT_TRUE(events.faults.empty()) << c.name;
  }
}

}  // namespace

namespace {

// --help and --version answer at once and touch nothing; in any other
// company they are ignored like every other argument.
TEST(Mailkick, HelpAndVersionAnswerAtOnce) {
  struct Case {
    std::vector<const char*> args;
    const char* output;  // null: a kick
  } cases[] = {
      {{"mailkick", "--help"}, nullptr},
      {{"mailkick", "-h"}, nullptr},
      {{"/usr/bin/mailkick", "--version"}, nullptr},
      {{"mailkick", "--help", "--version"}, "Kicked post service\n"},
      {{"mailkick", "--Help"}, "Kicked post service\n"},
  };
  for (const Case& c : cases) {
    CallLog log;
    FakeEvents events(log);
    FakeClock clock(log);
    events.events["PostSignalStart"];
    std::ostringstream out;
    runMailkick(static_cast<int>(c.args.size()), c.args.data(), out, events, clock);
    if (c.output != nullptr) {
      EXPECT_EQ(out.str(), c.output) << c.args[1];
      continue;
    }
    EXPECT_EQ(log, CallLog()) << c.args[1] << ": no sleep, no event";
    if (std::string(c.args[1]) == "--version")
      EXPECT_EQ(out.str(), std::string("mailkick ") + TOLVANE_VERSION + "\n");
    else
      EXPECT_EQ(out.str().rfind("usage: mailkick\n", 0), 0u) << out.str();
  }
}

// Arguments stay ignored, but one that looks like an option is named on
// standard error; standard output and the kick are as ever.
TEST(Mailkick, UnknownOptionsAreNamed) {
  struct Case {
    std::vector<const char*> args;
    HelpStyle style;
    const char* errors;
  } cases[] = {
      {{"mailkick", "now"}, HelpStyle::Dash, ""},
      {{"mailkick", "--now"}, HelpStyle::Dash, "mailkick: unknown option \"--now\" ignored\n"},
      {{"mailkick", "-x", "y", "-"}, HelpStyle::Dash,
       "mailkick: unknown option \"-x\" ignored\nmailkick: unknown option \"-\" ignored\n"},
      // The program's own options, in company, are ignored without a word.
      {{"mailkick", "-h", "--help", "--version"}, HelpStyle::Dash, ""},
      {{"mailkick", "/?", "x"}, HelpStyle::DashAndSlash, ""},
      {{"mailkick", "/?"}, HelpStyle::Dash, ""},
  };
  for (const Case& c : cases) {
    CallLog log;
    FakeEvents events(log);
    FakeClock clock(log);
    events.events["PostSignalStart"];
    std::ostringstream out;
    std::ostringstream errors;
    runMailkick(static_cast<int>(c.args.size()), c.args.data(), out, events, clock, &errors,
                c.style);
    EXPECT_EQ(out.str(), "Kicked post service\n") << c.args[1];
    EXPECT_EQ(errors.str(), c.errors) << c.args[1];
  }
  CallLog log;
  FakeEvents events(log);
  FakeClock clock(log);
  std::ostringstream out;
  const char* slash[] = {"mailkick", "/?"};
  runMailkick(2, slash, out, events, clock, nullptr, HelpStyle::DashAndSlash);
  EXPECT_EQ(log, CallLog()) << "/? is --help on Windows";
  EXPECT_EQ(out.str().rfind("usage: mailkick\n", 0), 0u) << out.str();
}

}  // namespace
