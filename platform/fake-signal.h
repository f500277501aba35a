#pragma once

// In-memory stand-ins for the events and the clock, for unit tests. Both
// write every call they see, in order, into one shared log, so a test can
// check what happened when: "now", "sleep 30000", "build 1",
// "create PostSignalDone d1 waiter", "open PostSignalStart setter",
// "open PostSignalStart setter -> unheld", "set PostSignalStart",
// "clear PostSignalDone", "wait PostSignalDone",
// "wait PostSignalDone 5000 ms -> timed out", "close PostSignalDone".
// A call that fails ends in " -> error N" ("build 2 -> Memory -> error 8"),
// or in what it found: " -> missing" (error 2), " -> untrusted" (error 5),
// the numbers that Windows gives.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"

typedef std::vector<std::string> CallLog;

// The role as the log writes it: "setter", "keeper", "waiter", "host".
const char* roleName(EventRole role);

// Gives `now` and `bias` as set by the test; sleeps only record the request.
struct FakeClock : Clock {
  explicit FakeClock(CallLog& log) : log(log) {}

  CallLog& log;
  SystemTime now;
  // What localNow gives.
  SystemTime local;
  long bias = 0;
  std::vector<unsigned> sleeps;

  SystemTime utcNow() override;
  SystemTime localNow() override { return local; }
  long baseBias() override { return bias; }
  void sleep(unsigned milliseconds) override;
};

struct FakeEvent {
  bool set = false;     // a set is pending: one, however often it was set
  int handles = 0;      // open handles to it
  int descriptor = 0;   // the build that guards it; 0 for default security
  bool unheld = false;  // left by a holder that died: what a Setter's open finds
  bool foreign = false;  // made by an owner that a trusted create refuses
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
  std::function<long(const std::string& name)> clearError;
  // A wait takes the pending set, or else one that a service makes
  // meanwhile. onWait runs inside every wait, before the wait takes the
  // set: a test moves the clock here to see which stamp was taken after it.
  std::function<void(const std::string& name)> onWait;
  // Whether a timed wait on `name` with no set pending runs out of time; null:
  // none does.
  std::function<bool(const std::string& name)> timesOut;

  int builds = 0;
  int openHandles = 0;
  int maxOpenHandles = 0;
  // Misuse seen: a handle closed twice or used after closing, a descriptor
  // that no build handed out.
  std::vector<std::string> faults;

  DescriptorStep buildDescriptor(EventDescriptor** descriptor, long* error) override;
  Opened createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                     EventRole role) override;
  Opened openEvent(const char* name, EventRole role) override;
  bool setEvent(EventHandle event, long* error) override;
  bool clear(EventHandle event, long* error) override;
  bool wait(EventHandle event, std::optional<unsigned long> milliseconds) override;
  void close(EventHandle event) override;

 private:
  struct Handle {
    std::string name;
    bool open = true;
  };
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<std::unique_ptr<int>> descriptors_;

  EventHandle newHandle(const std::string& name);
  Handle* live(EventHandle event, const char* call);
};
