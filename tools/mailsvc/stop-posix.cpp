// Stop requests on POSIX: the signals are blocked and taken by a thread of
// their own with sigwait, so the handler may do what no signal handler may
// (set an event, which wakes the service from its wait).

#include "tools/mailsvc/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

struct PosixStopRequests : StopRequests {
  void watch(std::function<void()> onStop) override {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before the thread starts, so it inherits the mask too and no
    // thread but the waiter ever takes these signals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, onStop]() {
      int taken = 0;
      sigwait(&signals, &taken);
      onStop();
      sigwait(&signals, &taken);
      _exit(128 + taken);
    }).detach();
  }
};

}  // namespace

StopRequests& systemStopRequests() {
  static PosixStopRequests requests;
  return requests;
}
