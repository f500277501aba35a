#pragma once

#include "platform/clock.h"

// Room for any stamp; the longest is 33 characters.
const int kTimeStampSize = 64;

// Writes "Fri, 3 Mar 95 08:05:09 GMT-05:00" into `buffer` (kTimeStampSize
// bytes) and returns it: the UTC time `now`, then the zone's base offset
// from `bias`, minutes of UTC minus local standard time.
char* formatTimeStamp(char* buffer, const SystemTime& now, long bias);
