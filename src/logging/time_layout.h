// Time-stamp layouts written as the reference moment (second 5 of minute 4 of
// hour 15, 2 January 2006, at UTC offset -07:00) shown the way times should
// appear, e.g. "2006-01-02T15:04:05Z07:00". Operators already know this
// notation from other tools, which is why the settings use it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::string_view rfc3339Layout = "2006-01-02T15:04:05Z07:00";

// A moment split into its calendar parts in some zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int weekday = 4;        // 0 = Sunday
  int yearDay = 1;        // 1..366
  int offsetSeconds = 0;  // east of UTC
  std::string zoneName;   // abbreviation, may be empty
};

// The moment in the process's local zone (TZ).
CivilTime localCivilTime(std::chrono::system_clock::time_point t);

std::string formatTime(std::string_view layout, const CivilTime& t);
inline std::string formatTime(std::string_view layout, std::chrono::system_clock::time_point t) {
  return formatTime(layout, localCivilTime(t));
}

}  // namespace logging
