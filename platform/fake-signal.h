#pragma once

// In-memory stand-ins for the events and the clock, for unit tests. Both
// write every call they see, in order, into one shared log, so a test can
// check what happened when: "now", "sleep 30000", "build 1",
// "create PostSignalDone d1", "open PostSignalStart", "set PostSignalStart",
// "wait PostSignalDone", "wait PostSignalDone 5000 ms -> timed out",
// "close PostSignalDone", "mark PostSignalStart", "gone? PostSignalStart -> no",
// "remove PostSignalStart", "release PostSignalDone".
// A call that fails ends in " -> error N" ("build 2 -> Memory -> error 8").
//
// The fake defines kErrorNoSuchEvent itself (2, as both systems give it), and
// kErrorEventAccessDenied as Windows gives it (5), so
// a program links either these fakes or the platform library, not both.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "events.h"

typedef std::vector<std::string> CallLog;

// Gives `now` and `bias` as set by the test; sleeps only record the request.
struct FakeClock : Clock {
  explicit FakeClock(CallLog& log) : log(log) {}

  CallLog& log;
  SystemTime now;
  long bias = 0;
  std::vector<unsigned> sleeps;

  SystemTime utcNow() override;
  long baseBias() override { return bias; }
  void sleep(unsigned milliseconds) override;
};

struct FakeEvent {
  bool set = false;
  int handles = 0;          // open handles to it
  int descriptor = 0;       // the build that guards it; 0 for default security
  bool creatorGone = false;  // what creatorGone tells of it
  bool foreign = false;      // made by an owner that a trusted create refuses
};

struct FakeEvents : Events {
  explicit FakeEvents(CallLog& log) : log(log) {}
  ~FakeEvents() override;

  CallLog& log;
  // The events that exist, by name. A test adds one to stand for a running
  // service's event.
  std::map<std::string, FakeEvent> events;

  // Failure injection; each returns 0 (or DescriptorStep::None) to let the
  // call through. Builds count from 1.
  std::function<DescriptorStep(int build, long* error)> buildFailure;
  std::function<long(const std::string& name)> createError;
  std::function<long(const std::string& name)> openError;
  std::function<long(const std::string& name)> setError;
  // Runs inside every wait, before the wait takes the set: a test moves the
  // clock here to see which stamp was taken after the wait.
  std::function<void(const std::string& name)> onWait;
  // Whether a timed wait on `name` runs out of time; null: no wait does.
  std::function<bool(const std::string& name)> timesOut;

  int builds = 0;
  int openHandles = 0;
  int maxOpenHandles = 0;
  // Misuse seen: a handle closed twice or used after closing, a descriptor
  // that no build handed out.
  std::vector<std::string> faults;

  DescriptorStep buildDescriptor(EventDescriptor** descriptor, long* error) override;
  EventHandle createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                          long* error) override;
  EventHandle openEvent(const char* name, long* error) override;
  bool setEvent(EventHandle event, long* error) override;
  void wait(EventHandle event) override;
  bool waitFor(EventHandle event, unsigned long milliseconds) override;
  void close(EventHandle event) override;
  void release(EventHandle event) override;
  bool markCreator(const char* name, long* error) override;
  bool creatorGone(const char* name) override;
  void removeName(const char* name) override;

 private:
  struct Handle {
    std::string name;
    bool open = true;
  };
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<std::unique_ptr<int>> descriptors_;

  EventHandle newHandle(const std::string& name);
  Handle* live(EventHandle event, const char* call);
  // close and release: `call` names it in the log.
  void closeAs(EventHandle event, const char* call);
};
