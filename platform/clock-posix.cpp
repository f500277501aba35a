#include "clock.h"

#include <errno.h>
#include <time.h>

namespace {

struct PosixClock : Clock {
  SystemTime utcNow() override {
    const time_t now = time(nullptr);
    struct tm t = {};
    gmtime_r(&now, &t);
    SystemTime s;
    s.year = t.tm_year + 1900;
    s.month = t.tm_mon + 1;
    s.dayOfWeek = t.tm_wday;
    s.day = t.tm_mday;
    s.hour = t.tm_hour;
    s.minute = t.tm_min;
    s.second = t.tm_sec;
    return s;
  }

  long baseBias() override {
    // `timezone` is the zone's standard offset, seconds west of UTC, whatever
    // the daylight saving state: what Windows gives as Bias.
    tzset();
    return static_cast<long>(timezone / 60);
  }

  void sleep(unsigned milliseconds) override {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& systemClock() {
  static PosixClock clock;
  return clock;
}
