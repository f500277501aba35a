#pragma once

// The clock and the local zone, as Win32 gives them.

struct SystemTime {
  int year = 0;
  int month = 0;      // 1 to 12
  int dayOfWeek = 0;  // 0 is Sunday
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct Clock {
  virtual ~Clock() {}
  // Now, in UTC.
  virtual SystemTime utcNow() = 0;
  // Now, in the local zone, daylight saving time included.
  virtual SystemTime localNow() = 0;
  // The local zone's base bias in minutes, UTC minus local standard time,
  // never adjusted for daylight saving time.
  virtual long baseBias() = 0;
  virtual void sleep(unsigned milliseconds) = 0;
};

Clock& systemClock();
