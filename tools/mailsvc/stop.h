#pragma once

#include <functional>

// A user's request that a long-running stand-in service stop: Ctrl-C or the
// console closing on Windows; SIGINT, SIGTERM or SIGHUP on POSIX.
struct StopRequests {
  virtual ~StopRequests() {}
  // From now on the first request calls `onStop`, on a thread of its own,
  // in place of ending the process; a second request ends it at once.
  // Called at most once.
  virtual void watch(std::function<void()> onStop) = 0;
};

StopRequests& systemStopRequests();
