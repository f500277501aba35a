/*
 * Formats a UTC time and a zone bias as one line, taking English day and month names from its own
 * tables.
 */
#include "signal/timestamp.h"

#include <cstdio>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* name(const char* const* table, int count, int index) {
  return index >= 0 && index < count ? table[index] : "???";
}

}  // namespace

char* formatTimeStamp(char* buffer, const SystemTime& now, long bias) {
  // A zone west of Greenwich has a positive bias and is behind GMT.
  const char sign = bias >= 0 ? '-' : '+';
  // Dropping the sign first keeps it out of both fields: -330 gives 330, then 05 and 30.
  const long magnitude = bias >= 0 ? bias : -bias;
  std::snprintf(buffer, kTimeStampSize, "%s, %d %s %d %02d:%02d:%02d GMT%c%02d:%02d",
                name(kDays, 7, now.dayOfWeek), now.day, name(kMonths, 12, now.month - 1),
                (now.year - 1900) % 100, now.hour, now.minute, now.second, sign,
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return buffer;
}
