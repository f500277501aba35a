// The real clock and local zone of this system, as mailwait and the stand-in
// services use them.

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#ifndef _WIN32
#include <stdlib.h>
#include <time.h>

#include <thread>

#include "platform/interrupter-posix_test.h"
#endif

namespace {

TEST(Clock, SleepLastsAtLeastItsTime) {
  const auto start = std::chrono::steady_clock::now();
  systemClock().sleep(60);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(Clock, GivesTheUtcTimeOfTheCalendar) {
  const std::time_t before = std::time(nullptr);
  const SystemTime now = systemClock().utcNow();
  const std::time_t after = std::time(nullptr);
  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    const std::tm u = *std::gmtime(&t);
    matched = now.year == u.tm_year + 1900 && now.month == u.tm_mon + 1 &&
              now.dayOfWeek == u.tm_wday && now.day == u.tm_mday && now.hour == u.tm_hour &&
              now.minute == u.tm_min && now.second == u.tm_sec;
  }
  EXPECT_TRUE(matched) << now.year << "-" << now.month << "-" << now.day << " " << now.hour
                       << ":" << now.minute << ":" << now.second << " day " << now.dayOfWeek;
}

TEST(Clock, GivesTheLocalTimeOfTheCalendar) {
  const std::time_t before = std::time(nullptr);
  const SystemTime now = systemClock().localNow();
  const std::time_t after = std::time(nullptr);
  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    const std::tm l = *std::localtime(&t);
    matched = now.year == l.tm_year + 1900 && now.month == l.tm_mon + 1 &&
              now.dayOfWeek == l.tm_wday && now.day == l.tm_mday && now.hour == l.tm_hour &&
              now.minute == l.tm_min && now.second == l.tm_sec;
  }
  EXPECT_TRUE(matched) << now.year << "-" << now.month << "-" << now.day << " " << now.hour
                       << ":" << now.minute << ":" << now.second << " day " << now.dayOfWeek;
}

#ifndef _WIN32

// The zone of TZ as it is when asked, not as it was at the first call.
TEST(Clock, LocalTimeFollowsTheZone) {
  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  const SystemTime utc = systemClock().localNow();
  setenv("TZ", "Asia/Kolkata", 1);
  const SystemTime kolkata = systemClock().localNow();
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  const int minutes = (kolkata.hour * 60 + kolkata.minute - utc.hour * 60 - utc.minute +
                       24 * 60) % (24 * 60);
  EXPECT_TRUE(minutes == 330 || minutes == 331) << minutes;
}

TEST(Clock, SleepOutlastsSignals) {
  Interrupter interrupter;
  std::thread signaller([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      interrupter.interrupt();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  systemClock().sleep(150);
  const auto slept = std::chrono::steady_clock::now() - start;
  signaller.join();
  EXPECT_GE(slept, std::chrono::milliseconds(150));
}

// The standard offset, whatever the daylight saving state on the day: each of
// these zones keeps daylight saving time for part of the year.
TEST(Clock, BaseBiasIsTheZonesStandardOffset) {
  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  struct Case {
    const char* zone;
    long bias;
  } cases[] = {
      {"America/New_York", 300}, {"Europe/London", 0}, {"Australia/Sydney", -600},
      {"Asia/Kolkata", -330},    {"America/St_Johns", 210}, {"UTC", 0},
      // Rules that call summer standard and winter the exception: the winter
      // offset, which is Windows' Bias. Only this build can show it: the
      // Windows build reads GetTimeZoneInformation, and Wine, which makes
      // its zones from these same rules, gives Dublin a Bias of -60 where
      // Windows' "GMT Standard Time" has 0.
      {"Europe/Dublin", 0}, {"IST-1GMT0,M10.5.0,M3.5.0/1", 0},
      // An hour less only in Ramadan: no season, so the standard offset.
      {"Africa/Casablanca", -60},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    EXPECT_EQ(systemClock().baseBias(), c.bias) << c.zone;
  }
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

#endif

}  // namespace
