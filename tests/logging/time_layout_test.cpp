/*
 * Checks formatTime, which renders a layout made of reference-moment elements. It runs each layout
 * against one fixed CivilTime and against a system_clock time point read through the TZ
 * environment variable. Each table row pairs a layout and a zone offset with the exact text
 * wanted, so a change to one element shows up as one failing row.
 */
#include "logging/time_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace logging {
namespace {

// 2026-03-07 09:05:03.012300450, a Saturday, day 66 of the year.
CivilTime sample(int offsetSeconds, std::string zone) {
  CivilTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  t.second = 3;
  // Nine digits 012300450: ".000" cuts them to 012, ".999999999" drops the trailing zero to give
  // 01230045, and ",000000" gives 012300.
  t.nanosecond = 12300450;
  t.weekday = 6;
  t.yearDay = 66;
  t.offsetSeconds = offsetSeconds;
  t.zoneName = std::move(zone);
  return t;
}

TEST(TimeLayout, ElementsOfTheReferenceMoment) {
  struct Case {
    const char* layout;
    int offset;
    const char* want;
  };
  // Offsets are seconds east of UTC: -7 * 3600 prints -07:00 and 5 * 3600 + 1800 = 19800 prints
  // +05:30.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z07:00", 0, "2026-03-07T09:05:03Z"},
      {"2006-01-02T15:04:05Z07:00", -7 * 3600, "2026-03-07T09:05:03-07:00"},
      {"2006-01-02T15:04:05Z07:00", 5 * 3600 + 1800, "2026-03-07T09:05:03+05:30"},
      {"Jan _2 15:04:05.000", 0, "Mar  7 09:05:03.012"},
      {"2006-01-02 15:04:05.999999999 -0700 MST", 3600, "2026-03-07 09:05:03.01230045 +0100 CET"},
      {"Mon Jan 2 3:4:5 PM 06", 0, "Sat Mar 7 9:5:3 AM 26"},
      {"Monday, January 02 03pm", 0, "Saturday, March 07 09am"},
      {"002 __2 1/2", 0, "066  66 3/7"},
      {"15:04:05,000000", 0, "09:05:03,012300"},
      {"05.9", 0, "03"},  // all dropped digits are zero: no point either
      {"Z0700 Z07 -07", 0, "Z Z +00"},
      {"x_2006y", 0, "x_2026y"},
      {"Janet Monique", 0, "Janet Monique"},  // words that merely begin like a name stay
  };
  for (const auto& c : cases) {
    // Only the one-hour row is named CET, which is the name its MST element prints.
    EXPECT_EQ(formatTime(c.layout, sample(c.offset, c.offset == 3600 ? "CET" : "UTC")), c.want) << c.layout;
  }
}

TEST(TimeLayout, AfternoonHoursOnTheTwelveHourClock) {
  CivilTime t = sample(0, "UTC");
  t.hour = 12;
  EXPECT_EQ(formatTime("3 03 PM pm", t), "12 12 PM pm");
  // Midnight is 12 AM, not 0, on the twelve-hour clock.
  t.hour = 0;
  EXPECT_EQ(formatTime("3 PM", t), "12 AM");
}

TEST(TimeLayout, LocalZoneFromTheEnvironment) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may reuse the storage that getenv pointed to.
  std::string saved = old ? old : "";
  // A POSIX zone named -07, seven hours west of UTC, with no daylight rule, so the result does not
  // depend on the machine's own zone.
  setenv("TZ", "<-07>7", 1);
  tzset();
  // 2006-01-02T22:04:05Z
  auto t = std::chrono::system_clock::from_time_t(1136239445);
  EXPECT_EQ(formatTime("2006-01-02T15:04:05Z07:00", t), "2006-01-02T15:04:05-07:00");
  // Restoring TZ and calling tzset again leaves later tests with the zone they started with.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace logging
