#include "platform/clock.h"

#include <errno.h>
#include <time.h>

namespace {

// Seconds west of UTC of the winter offset of a zone whose rules call winter
// the exception (Europe/Dublin: standard time IST, +01:00, and a daylight
// saving time of GMT, +00:00, from October to March), which Windows gives as
// the standard Bias; `standard` for every other zone. A season of such an
// offset counts, three months or more, not a shorter spell such as
// Casablanca's Ramadan hour.
long winterOffset(long standard) {
  const time_t now = time(nullptr);
  struct tm t = {};
  localtime_r(&now, &t);
  const int year = t.tm_year;
  long below = standard;
  int months = 0;
  for (int month = 0; month < 12; ++month) {
    struct tm probe = {};
    probe.tm_year = year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    probe.tm_isdst = -1;
    const time_t at = mktime(&probe);
    struct tm local = {};
    if (at != static_cast<time_t>(-1) && localtime_r(&at, &local) != nullptr &&
        local.tm_isdst > 0 && -local.tm_gmtoff > standard) {
      below = -local.tm_gmtoff;
      ++months;
    }
  }
  return months >= 3 ? below : standard;
}

SystemTime fromTm(const struct tm& t) {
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

struct PosixClock : Clock {
  SystemTime utcNow() override {
    const time_t now = time(nullptr);
    struct tm t = {};
    gmtime_r(&now, &t);
    return fromTm(t);
  }

  SystemTime localNow() override {
    tzset();
    const time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    return fromTm(t);
  }

  long baseBias() override {
    // `timezone` is the zone's standard offset, seconds west of UTC, whatever
    // the daylight saving state: what Windows gives as Bias, but for the
    // zones whose standard time is their summer.
    tzset();
    return winterOffset(static_cast<long>(timezone)) / 60;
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
