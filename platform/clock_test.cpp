#include "clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// The POSIX clock's base bias for zone `zone`, read as mailwait reads it.
long biasIn(const char* zone) {
  setenv("TZ", zone, 1);
  const long bias = systemClock().baseBias();
  unsetenv("TZ");
  tzset();
  return bias;
}

// The offset is Windows' Bias for the zone, whatever the day. The Windows
// build reads it from GetTimeZoneInformation, so only this build is tested
// for it: Wine makes its zones from the same tz rules and gives Dublin a
// Bias of -60, where Windows' "GMT Standard Time" has 0.
TEST(PosixClock, BaseBiasIsWindowsStandardBias) {
  struct Case {
    const char* zone;
    long bias;
  } cases[] = {
      {"Europe/Dublin", 0},        // standard time IST in summer, GMT the exception
      {"Europe/London", 0},
      {"America/New_York", 300},
      {"Australia/Sydney", -600},  // daylight saving time over the year's end
      {"Asia/Kolkata", -330},
      {"Africa/Casablanca", -60},  // an hour less only in Ramadan: not a season
      {"UTC", 0},
  };
  for (const Case& c : cases) {
    if (access((std::string("/usr/share/zoneinfo/") + c.zone).c_str(), R_OK) != 0)
      GTEST_SKIP() << "no tz data for " << c.zone;
    EXPECT_EQ(biasIn(c.zone), c.bias) << c.zone;
  }
  EXPECT_EQ(biasIn("EST5EDT"), 300);
  EXPECT_EQ(biasIn("IST-1GMT0,M10.5.0,M3.5.0/1"), 0);  // Dublin's rule as a TZ string
}

}  // namespace
