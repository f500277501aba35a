/*
 * Checks formatTimeStamp against exact strings, with times built field by field so that no clock
 * or local zone affects the result. One test varies the bias and the date together; the other
 * steps through the weekdays and then the months, holding the rest still.
 */
#include "signal/timestamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The weekday comes before the day of the month and counts from Sunday as 0: 5, 3 is Friday the
// 3rd.
SystemTime at(int year, int month, int dayOfWeek, int day, int hour, int minute, int second) {
  SystemTime t;
  t.year = year;
  t.month = month;
  t.dayOfWeek = dayOfWeek;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

TEST(FormatTimeStamp, WritesUtcClockAndBaseZone) {
  const SystemTime march95 = at(1995, 3, 5, 3, 8, 5, 9);
  struct Case {
    SystemTime time;
    // With 59 the hours are zero, so the minus must come from the bias itself.
    long bias;
    const char* text;
  } cases[] = {
      {march95, 300, "Fri, 3 Mar 95 08:05:09 GMT-05:00"},
      {march95, 0, "Fri, 3 Mar 95 08:05:09 GMT-00:00"},
      {march95, -60, "Fri, 3 Mar 95 08:05:09 GMT+01:00"},
      {march95, -330, "Fri, 3 Mar 95 08:05:09 GMT+05:30"},
      // Zones a part of an hour from the next, both sides of Greenwich.
      {march95, -345, "Fri, 3 Mar 95 08:05:09 GMT+05:45"},
      {march95, 570, "Fri, 3 Mar 95 08:05:09 GMT-09:30"},
      {march95, 59, "Fri, 3 Mar 95 08:05:09 GMT-00:59"},
      {march95, -840, "Fri, 3 Mar 95 08:05:09 GMT+14:00"},
      // The year modulo 100 with no leading zero; the first of a month.
      {at(2000, 1, 6, 1, 0, 0, 0), 0, "Sat, 1 Jan 0 00:00:00 GMT-00:00"},
      {at(2007, 12, 0, 30, 23, 59, 59), 0, "Sun, 30 Dec 7 23:59:59 GMT-00:00"},
      {at(1999, 12, 5, 31, 23, 59, 59), -840, "Fri, 31 Dec 99 23:59:59 GMT+14:00"},
      {at(2024, 7, 3, 17, 12, 30, 1), 600, "Wed, 17 Jul 24 12:30:01 GMT-10:00"},
  };
  for (const Case& c : cases) {
    char buffer[kTimeStampSize];
    // With no zero byte left in the buffer, the comparison relies on the terminator the formatter
    // writes.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(formatTimeStamp(buffer, c.time, c.bias), buffer);
    EXPECT_STREQ(buffer, c.text) << c.bias;
  }
}

TEST(FormatTimeStamp, NamesEveryDayAndMonth) {
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[kTimeStampSize];
  // The date stays put while the weekday changes, which works because the weekday is printed as
  // given, not worked out from the date.
  for (int d = 0; d < 7; ++d)
    EXPECT_EQ(std::string(formatTimeStamp(buffer, at(2010, 1, d, 3, 4, 5, 6), 0)),
              std::string(days[d]) + ", 3 Jan 10 04:05:06 GMT-00:00");
  for (int m = 1; m <= 12; ++m)
    EXPECT_EQ(std::string(formatTimeStamp(buffer, at(2010, m, 0, 3, 4, 5, 6), 0)),
              std::string("Sun, 3 ") + months[m - 1] + " 10 04:05:06 GMT-00:00");
}

}  // namespace
