// Stop requests on Windows: a console control handler, which the system
// already calls on a thread of its own.

#include "tools/mailsvc/stop.h"

#include <windows.h>

#include <atomic>

namespace {

std::function<void()> stopHandler;
std::atomic<bool> stopRequested(false);

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The second request falls through to the default: the process ends.
      if (stopRequested.exchange(true))
        return FALSE;
      stopHandler();
      if (type == CTRL_CLOSE_EVENT)
        Sleep(2000);  // the process ends when this returns; let the service finish
      return TRUE;
    default:
      return FALSE;
  }
}

struct Win32StopRequests : StopRequests {
  void watch(std::function<void()> onStop) override {
    stopHandler = onStop;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
  }
};

}  // namespace

StopRequests& systemStopRequests() {
  static Win32StopRequests requests;
  return requests;
}
