#include "signal/mailwait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake-signal.h"

namespace {

const char kStarted[] = "Wait for POST/SMTP started at Fri, 3 Mar 95 08:05:09 GMT-05:00\n";
const char kPostDone[] = "Wait for POST completed at Fri, 3 Mar 95 08:40:00 GMT-05:00\n";
const char kSmtpDone[] = "Wait for SMTP completed at Fri, 3 Mar 95 08:41:30 GMT-05:00\n";

// A run over the fakes at a fixed time, each wait ending later.
struct Mailwait {
  CallLog log;
  FakeEvents events{log};
  FakeClock clock{log};

  Mailwait() {
    clock.now.year = 1995;
    clock.now.month = 3;
    clock.now.dayOfWeek = 5;
    clock.now.day = 3;
    clock.now.hour = 8;
    clock.now.minute = 5;
    clock.now.second = 9;
    clock.bias = 300;
    // Each wait ends later than the one before, so a stamp taken before the
    // wait returned would show.
    events.onWait = [this](const std::string& name) {
      clock.now.minute = name == "PostSignalDone" ? 40 : 41;
      clock.now.second = name == "PostSignalDone" ? 0 : 30;
    };
  }

  std::string run(std::vector<const char*> args = {"mailwait", "ignored", "-x"}) {
    std::ostringstream out;
    runMailwait(static_cast<int>(args.size()), args.data(), out, events, clock);
    EXPECT_EQ(events.openHandles, 0);
    EXPECT_LE(events.maxOpenHandles, 1) << "both done events held at once";
    EXPECT_EQ(events.faults, std::vector<std::string>());
    EXPECT_EQ(clock.sleeps, std::vector<unsigned>{30000});
    return out.str();
  }
};

TEST(MailwaitRun, WaitsForPostThenSmtpWithFreshStamps) {
  Mailwait t;
  EXPECT_EQ(t.run(), std::string(kStarted) + kPostDone + kSmtpDone);
  // Sleep before anything is made; each phase builds its own descriptor,
  // makes its event as its waiter, and closes it before the next begins;
  // each stamp follows its wait.
  const CallLog expected = {"now",
                            "sleep 30000",
                            "build 1",
                            "create PostSignalDone d1 waiter",
                            "wait PostSignalDone",
                            "now",
                            "close PostSignalDone",
                            "build 2",
                            "create SmtpSignalDone d2 waiter",
                            "wait SmtpSignalDone",
                            "now",
                            "close SmtpSignalDone"};
  EXPECT_EQ(t.log, expected);
}

TEST(MailwaitRun, ReadsTheZoneAfreshForEachLine) {
  Mailwait t;
  t.events.onWait = [&t](const std::string&) { t.clock.bias = -330; };
  const std::string out = t.run();
  EXPECT_NE(out.find("started at Fri, 3 Mar 95 08:05:09 GMT-05:00\n"), std::string::npos);
  EXPECT_NE(out.find("POST completed at Fri, 3 Mar 95 08:05:09 GMT+05:30\n"), std::string::npos);
}

// A failure ends its own phase with one line; the other phase runs as usual.
TEST(MailwaitFailures, PrintOneLineAndMoveOn) {
  struct Case {
    int failingBuild;  // 1 POST, 2 SMTP, 0 none
    DescriptorStep step;
    const char* failingCreate;
    long error;
    std::string output;
  } cases[] = {
      {1, DescriptorStep::Memory, nullptr, 8,
       "Could not get memory for local descriptor - error 8\n" + std::string(kSmtpDone)},
      {1, DescriptorStep::Initialise, nullptr, 1338,
       "Could not initiliase security descriptor - error 1338\n" + std::string(kSmtpDone)},
      {1, DescriptorStep::AccessList, nullptr, 1337,
       "Could not build security descriptor - error 1337\n" + std::string(kSmtpDone)},
      {0, DescriptorStep::None, "PostSignalDone", 5,
       "Could not create post signal event - error 5\n" + std::string(kSmtpDone)},
      {2, DescriptorStep::Memory, nullptr, 14,
       kPostDone + std::string("Could not get memory for local descriptor - error 14\n")},
      {2, DescriptorStep::Initialise, nullptr, 87,
       kPostDone + std::string("Could not initiliase security descriptor - error 87\n")},
      {2, DescriptorStep::AccessList, nullptr, 1336,
       kPostDone + std::string("Could not build security descriptor - error 1336\n")},
      {0, DescriptorStep::None, "SmtpSignalDone", 123,
       kPostDone + std::string("Could not create smtp signal event - error 123\n")},
  };
  for (const Case& c : cases) {
    Mailwait t;
    t.events.buildFailure = [&c](int build, long* error) {
      if (build != c.failingBuild)
        return DescriptorStep::None;
      *error = c.error;
      return c.step;
    };
    t.events.createError = [&c](const std::string& name) {
      return c.failingCreate && name == c.failingCreate ? c.error : 0;
    };
    // The SMTP stamp reads 08:41:30 only if the SMTP wait happened.
    const std::string name = c.failingCreate ? c.failingCreate : std::to_string(c.failingBuild);
    EXPECT_EQ(t.run(), kStarted + c.output) << name;
    const bool postFailed = c.failingBuild == 1 || (c.failingCreate && c.failingCreate[0] == 'P');
    EXPECT_EQ(std::count(t.log.begin(), t.log.end(), "wait PostSignalDone"), postFailed ? 0 : 1)
        << name;
    EXPECT_EQ(t.events.builds, 2) << name;
  }
}

// A done event that another account made first is refused, pending set and
// all, as a failed create; the other phase runs as usual.
TEST(MailwaitFailures, ADoneEventOfAnotherOwnerIsRefused) {
  Mailwait t;
  t.events.events["PostSignalDone"].foreign = true;
  t.events.events["PostSignalDone"].set = true;
  t.events.events["SmtpSignalDone"].set = true;  // a trusted owner's: used
  EXPECT_EQ(t.run(), std::string(kStarted) + "Could not create post signal event - error 5\n" +
                         kSmtpDone);
  EXPECT_TRUE(t.events.events["PostSignalDone"].set);
  EXPECT_FALSE(t.events.events["SmtpSignalDone"].set);
}

TEST(MailwaitFailures, BothPhasesCanFail) {
  Mailwait t;
  t.events.createError = [](const std::string& name) { return name == "PostSignalDone" ? 5 : 0; };
  t.events.buildFailure = [](int build, long* error) {
    *error = 1;
    return build == 2 ? DescriptorStep::AccessList : DescriptorStep::None;
  };
  EXPECT_EQ(t.run(), std::string(kStarted) + "Could not create post signal event - error 5\n" +
                         "Could not build security descriptor - error 1\n");
  EXPECT_EQ(std::count_if(t.log.begin(), t.log.end(),
                          [](const std::string& s) { return s.rfind("wait", 0) == 0; }),
            0);
}

// Each wait gets the time limit on its own; a wait that runs out prints its
// own line with a stamp taken then, and the SMTP phase runs regardless.
TEST(MailwaitTimeout, BoundsEachWaitAlone) {
  const char kPostTimedOut[] = "Wait for POST timed out at Fri, 3 Mar 95 08:50:00 GMT-05:00\n";
  const char kSmtpTimedOut[] = "Wait for SMTP timed out at Fri, 3 Mar 95 08:50:00 GMT-05:00\n";
  struct Case {
    std::vector<const char*> args;
    const char* timingOut;  // the event whose wait runs out; "" none, "*" both
    unsigned long ms;
    std::string output;
  } cases[] = {
      {{"mailwait", "-t", "5"}, "PostSignalDone", 5000, kPostTimedOut + std::string(kSmtpDone)},
      {{"mailwait", "--timeout", "86400"}, "SmtpSignalDone", 86400000,
       kPostDone + std::string(kSmtpTimedOut)},
      {{"mailwait", "--timeout=1"}, "*", 1000, kPostTimedOut + std::string(kSmtpTimedOut)},
      {{"mailwait", "--timeout=1", "x", "-t", "0600"}, "", 600000,
       kPostDone + std::string(kSmtpDone)},
      // Joined to -t as getopt takes it; -t with anything but a digit after
      // it is no option, and ignored like every other argument.
      {{"mailwait", "-t5"}, "PostSignalDone", 5000, kPostTimedOut + std::string(kSmtpDone)},
      {{"mailwait", "-t9", "-tx", "-t-1", "-t+2"}, "*", 9000,
       kPostTimedOut + std::string(kSmtpTimedOut)},
  };
  for (const Case& c : cases) {
    Mailwait t;
    t.events.timesOut = [&](const std::string& name) {
      const bool out = std::string(c.timingOut) == "*" || name == c.timingOut;
      if (out) {
        t.clock.now.minute = 50;
        t.clock.now.second = 0;
      }
      return out;
    };
    const std::string last = c.args.back();
    EXPECT_EQ(t.run(c.args), kStarted + c.output) << last;
    const std::string limit = " " + std::to_string(c.ms) + " ms";
    EXPECT_EQ(t.log[3], "create PostSignalDone d1 waiter") << last;
    EXPECT_EQ(t.log[4].rfind("wait PostSignalDone" + limit, 0), 0u) << t.log[4];
    EXPECT_EQ(std::count_if(t.log.begin(), t.log.end(),
                            [&](const std::string& e) {
                              return e.rfind("wait SmtpSignalDone" + limit, 0) == 0;
                            }),
              1)
        << last;
  }
}

// A missing or bad value is named in one line, the usage follows, and
// nothing else happens: no stamp, no sleep, no event.
TEST(MailwaitTimeout, BadValuesGiveOneLineAndTheUsage) {
  const std::string bad = "\" for option ";
  const std::string range = ": give whole seconds from 1 to 86400\n";
  struct Case {
    std::vector<const char*> args;
    std::string line;
  } cases[] = {
      {{"mailwait", "-t"}, "Option -t needs a value\n"},
      {{"mailwait", "-t", "5", "--timeout"}, "Option --timeout needs a value\n"},
      {{"mailwait", "-t", "0"}, "Bad value \"0" + bad + "-t" + range},
      {{"mailwait", "--timeout", "86401"}, "Bad value \"86401" + bad + "--timeout" + range},
      {{"mailwait", "--timeout=99999999999999999999"},
       "Bad value \"99999999999999999999" + bad + "--timeout" + range},
      {{"mailwait", "--timeout="}, "Bad value \"" + bad + "--timeout" + range},
      {{"mailwait", "-t", "+5"}, "Bad value \"+5" + bad + "-t" + range},
      {{"mailwait", "-t", "-5"}, "Bad value \"-5" + bad + "-t" + range},
      {{"mailwait", "-t", "1.5"}, "Bad value \"1.5" + bad + "-t" + range},
      {{"mailwait", "-t", "5s"}, "Bad value \"5s" + bad + "-t" + range},
      {{"mailwait", "-t", " 5"}, "Bad value \" 5" + bad + "-t" + range},
      {{"mailwait", "-t", "--help"}, "Bad value \"--help" + bad + "-t" + range},
      {{"mailwait", "-t5m"}, "Bad value \"5m" + bad + "-t" + range},
      {{"mailwait", "-t0"}, "Bad value \"0" + bad + "-t" + range},
  };
  for (const Case& c : cases) {
    CallLog log;
    FakeEvents events(log);
    FakeClock clock(log);
    std::ostringstream out;
    runMailwait(static_cast<int>(c.args.size()), c.args.data(), out, events, clock);
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, c.line.size()), c.line) << c.args.back();
    EXPECT_EQ(text.substr(c.line.size()).rfind("usage: mailwait [-t SECONDS", 0), 0u) << text;
    EXPECT_EQ(log, CallLog()) << c.args.back();
  }
}

TEST(Mailwait, HelpAndVersionAnswerAtOnce) {
  for (const char* option : {"--help", "-h", "--version"}) {
    CallLog log;
    FakeEvents events(log);
    FakeClock clock(log);
    std::ostringstream out;
    const char* args[] = {"C:\\Tools\\mailwait.exe", option};
    runMailwait(2, args, out, events, clock);
    EXPECT_EQ(log, CallLog()) << option << ": no stamp, no sleep, no event";
    if (std::string(option) == "--version")
      EXPECT_EQ(out.str(), std::string("mailwait ") + TOLVANE_VERSION + "\n");
    else
      EXPECT_EQ(out.str().rfind("usage: mailwait [-t SECONDS | --timeout SECONDS]\n", 0), 0u);
  }
}

// Arguments stay ignored, but one that looks like an option and is none is
// named on standard error, as a mistyped --timeout would otherwise wait
// forever without a word.
TEST(Mailwait, UnknownOptionsAreNamed) {
  struct Case {
    std::vector<const char*> args;
    const char* errors;
  } cases[] = {
      {{"mailwait", "--timout", "3600"}, "mailwait: unknown option \"--timout\" ignored\n"},
      {{"mailwait", "-x", "plain", "-tx"},
       "mailwait: unknown option \"-x\" ignored\nmailwait: unknown option \"-tx\" ignored\n"},
      {{"mailwait", "-h", "--help", "--version", "/?"}, ""},
      {{"mailwait", "-t", "5", "--timeout=6", "-t7", "--timeout", "8"}, ""},
  };
  for (const Case& c : cases) {
    Mailwait run;
    std::ostringstream errors;
    std::ostringstream out;
    runMailwait(static_cast<int>(c.args.size()), c.args.data(), out, run.events, run.clock,
                &errors);
    EXPECT_EQ(errors.str(), c.errors) << c.args[1];
    EXPECT_EQ(out.str(), std::string(kStarted) + kPostDone + kSmtpDone) << c.args[1];
  }
}

}  // namespace
