#include "platform/clock.h"

#include <windows.h>

namespace {

SystemTime fromSystemTime(const SYSTEMTIME& t) {
  SystemTime s;
  s.year = t.wYear;
  s.month = t.wMonth;
  s.dayOfWeek = t.wDayOfWeek;
  s.day = t.wDay;
  s.hour = t.wHour;
  s.minute = t.wMinute;
  s.second = t.wSecond;
  return s;
}

struct Win32Clock : Clock {
  SystemTime utcNow() override {
    SYSTEMTIME t;
    GetSystemTime(&t);
    return fromSystemTime(t);
  }

  SystemTime localNow() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return fromSystemTime(t);
  }

  long baseBias() override {
    // Bias alone: the standard offset, whatever the daylight saving state.
    TIME_ZONE_INFORMATION zone = {};
    GetTimeZoneInformation(&zone);
    // Minutes, positive west of UTC: New York gives 300 in summer too.
    return zone.Bias;
  }

  void sleep(unsigned milliseconds) override { Sleep(milliseconds); }
};

}  // namespace

Clock& systemClock() {
  // Built on the first call, then shared by every later one.
  static Win32Clock clock;
  return clock;
}
