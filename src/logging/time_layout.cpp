/*
 * Formats a point in time by a layout string in which fixed reference tokens such as "2006",
 * "Jan", "15", "04", ".000" and "-07:00" stand for parts of the time, while all other text is
 * copied as is. localCivilTime first breaks a system-clock time into local calendar fields, the
 * zone offset and the zone name. formatTime then walks the layout, using nextChunk to find each
 * next token and its kind. It appends the literal text before each token and then the token's
 * value, with appendZone writing offsets and appendFraction writing fractional seconds.
 */
#include "logging/time_layout.h"

#include <fmt/format.h>

#include <ctime>

namespace logging {

namespace {

// The kinds of layout token that nextChunk recognises; none marks that no further token exists.
enum class Chunk {
  none,
  longMonth,
  month,
  numMonth,
  zeroMonth,
  longWeekDay,
  weekDay,
  day,
  underDay,
  zeroDay,
  underYearDay,
  zeroYearDay,
  hour,
  hour12,
  zeroHour12,
  minute,
  zeroMinute,
  second,
  zeroSecond,
  longYear,
  year,
  pm,
  upperPm,
  tz,
  isoTZ,              // Z0700
  isoColonTZ,         // Z07:00
  isoShortTZ,         // Z07
  isoSecondsTZ,       // Z070000
  isoColonSecondsTZ,  // Z07:00:00
  numTZ,              // -0700
  numColonTZ,         // -07:00
  numShortTZ,         // -07
  numSecondsTZ,       // -070000
  numColonSecondsTZ,  // -07:00:00
  fracZeros,          // .000: exactly n digits
  fracNines,          // .999: up to n digits, trailing zeros dropped
};

// A token located by nextChunk. sep holds the separator, '.' or ',', for fraction tokens and is
// ignored for all other kinds.
struct Found {
  std::size_t pos;  // where the element starts
  std::size_t len;
  Chunk chunk;
  char sep = '.';
};

// Tells a month or weekday from a longer word: "Jan" followed by a lower-case letter, as in
// "Janet", is not a token.
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool digitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first layout element at or after `from`; {size, 0, none} when there is none.
Found nextChunk(std::string_view l, std::size_t from) {
  // has compares a substring that substr shortens at the layout's end, so a word running past the
  // end never matches.
  auto has = [&](std::size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  for (std::size_t i = from; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return {i, 7, Chunk::longMonth};
          if (!startsWithLower(l.substr(i + 3))) return {i, 3, Chunk::month};
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return {i, 6, Chunk::longWeekDay};
          if (!startsWithLower(l.substr(i + 3))) return {i, 3, Chunk::weekDay};
        }
        if (has(i, "MST")) return {i, 3, Chunk::tz};
        break;
      case '0':
        // "01" to "06" index the table by their second digit minus one: "01" is the month, "02"
        // the day, "03" the 12-hour hour, "04" the minute, "05" the second and "06" the two-digit
        // year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Chunk two[] = {Chunk::zeroMonth,  Chunk::zeroDay,    Chunk::zeroHour12,
                                          Chunk::zeroMinute, Chunk::zeroSecond, Chunk::year};
          return {i, 2, two[l[i + 1] - '1']};
        }
        // "002" is the zero-padded day of the year.
        if (has(i, "002")) return {i, 3, Chunk::zeroYearDay};
        break;
      case '1':
        if (has(i, "15")) return {i, 2, Chunk::hour};
        // Every '1' not starting "15" is read as the month number. Likewise every '2' not starting
        // "2006" is read as the day, and each '3', '4' and '5' is a single-digit token.
        return {i, 1, Chunk::numMonth};
      case '2':
        if (has(i, "2006")) return {i, 4, Chunk::longYear};
        return {i, 1, Chunk::day};
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (has(i, "_2006")) return {i + 1, 4, Chunk::longYear};
          return {i, 2, Chunk::underDay};
        }
        // "__2" is the day of the year, padded with spaces to three places.
        if (has(i, "__2")) return {i, 3, Chunk::underYearDay};
        break;
      case '3':
        return {i, 1, Chunk::hour12};
      case '4':
        return {i, 1, Chunk::minute};
      case '5':
        return {i, 1, Chunk::second};
      case 'P':
        if (has(i, "PM")) return {i, 2, Chunk::upperPm};
        break;
      case 'p':
        if (has(i, "pm")) return {i, 2, Chunk::pm};
        break;
      case '-':
        // The longer forms are tested first because each shorter one is a prefix of them. Testing
        // "-0700" first would match inside "-070000" and leave "00" as literal text.
        if (has(i, "-070000")) return {i, 7, Chunk::numSecondsTZ};
        if (has(i, "-07:00:00")) return {i, 9, Chunk::numColonSecondsTZ};
        if (has(i, "-0700")) return {i, 5, Chunk::numTZ};
        if (has(i, "-07:00")) return {i, 6, Chunk::numColonTZ};
        if (has(i, "-07")) return {i, 3, Chunk::numShortTZ};
        break;
      case 'Z':
        if (has(i, "Z070000")) return {i, 7, Chunk::isoSecondsTZ};
        if (has(i, "Z07:00:00")) return {i, 9, Chunk::isoColonSecondsTZ};
        if (has(i, "Z0700")) return {i, 5, Chunk::isoTZ};
        if (has(i, "Z07:00")) return {i, 6, Chunk::isoColonTZ};
        if (has(i, "Z07")) return {i, 3, Chunk::isoShortTZ};
        break;
      case '.':
      case ',':
        // A '.' or ',' followed by a run of only '0's or only '9's is a fraction token, provided
        // no other digit follows the run. ".000" gives fracZeros of length 4, and ".999" gives
        // fracNines.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char c = l[i + 1];
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == c) ++j;
          if (!digitAt(l, j)) return {i, j - i, c == '0' ? Chunk::fracZeros : Chunk::fracNines, l[i]};
        }
        break;
      default:
        break;
    }
  }
  // With no token, pos is the layout size, so formatTime copies the remaining text and stops.
  return {l.size(), 0, Chunk::none};
}

// Indexed by month minus 1 and by weekday with 0 for Sunday, as localCivilTime fills them.
constexpr const char* longMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* longDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

void appendZone(std::string& out, Chunk c, const CivilTime& t) {
  bool iso = c == Chunk::isoTZ || c == Chunk::isoColonTZ || c == Chunk::isoShortTZ || c == Chunk::isoSecondsTZ ||
             c == Chunk::isoColonSecondsTZ;
  // The ISO forms write Z for a zero offset, while the numeric forms write +0000 and the like.
  if (iso && t.offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  int off = t.offsetSeconds;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Example: an offset of -19800 seconds becomes '-' with h 5, m 30 and s 0. That is written
  // "-05:30" for numColonTZ, "-0530" for numTZ and "-05" for the short forms.
  int h = off / 3600, m = off / 60 % 60, s = off % 60;
  bool colon = c == Chunk::isoColonTZ || c == Chunk::numColonTZ || c == Chunk::isoColonSecondsTZ ||
               c == Chunk::numColonSecondsTZ;
  bool shortForm = c == Chunk::isoShortTZ || c == Chunk::numShortTZ;
  bool seconds = c == Chunk::isoSecondsTZ || c == Chunk::numSecondsTZ || c == Chunk::isoColonSecondsTZ ||
                 c == Chunk::numColonSecondsTZ;
  out += fmt::format("{:02}", h);
  if (shortForm) return;
  if (colon) out += ':';
  out += fmt::format("{:02}", m);
  if (seconds) {
    if (colon) out += ':';
    out += fmt::format("{:02}", s);
  }
}

void appendFraction(std::string& out, const Found& f, const CivilTime& t) {
  // The length counts the separator, so ".000" asks for 3 digits. nanosecond is padded to nine
  // places so that its leading digits are the most significant. Example: 120000000 ns writes
  // ".120" for ".000" and ".12" for ".999". With 0 ns, ".999" writes nothing, not even the
  // separator.
  std::size_t digits = f.len - 1;
  std::string all = fmt::format("{:09}", t.nanosecond);
  if (digits > 9) digits = 9;
  std::string part = all.substr(0, digits);
  if (f.chunk == Chunk::fracNines) {
    while (!part.empty() && part.back() == '0') part.pop_back();
    if (part.empty()) return;
  }
  out += f.sep;
  out += part;
}

}  // namespace

CivilTime localCivilTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so for a time before the epoch the nanosecond remainder
  // stays within 0 to 999999999 instead of turning negative.
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // localtime_r applies the process's local time zone; tm_gmtoff and tm_zone are extensions to
  // struct tm beyond ISO C.
  localtime_r(&tt, &tm);
  CivilTime c;
  // struct tm counts years from 1900, months from 0 and days of the year from 0. These conversions
  // give a full year, a month from 1 to 12 and a yearDay from 1 to 366.
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = static_cast<int>(duration_cast<nanoseconds>(t - secs).count());
  c.weekday = tm.tm_wday;
  c.yearDay = tm.tm_yday + 1;
  c.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  // A null zone abbreviation becomes empty, which makes the MST token fall back to a numeric
  // offset.
  c.zoneName = tm.tm_zone ? tm.tm_zone : "";
  return c;
}

// Example: the layout "Jan _2 15:04:05.000" at 3 March 09:07:05.042 gives "Mar  3 09:07:05.042",
// with the day padded by a space to two places.
std::string formatTime(std::string_view layout, const CivilTime& t) {
  std::string out;
  std::size_t at = 0;
  while (at < layout.size()) {
    Found f = nextChunk(layout, at);
    // Literal text between tokens is copied unchanged. When nextChunk finds nothing, this copies
    // the rest of the layout and the loop ends.
    out.append(layout.substr(at, f.pos - at));
    if (f.chunk == Chunk::none) break;
    at = f.pos + f.len;
    // 12-hour clock: hour 0 gives 12, hour 13 gives 1, and hour 12 stays 12.
    int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    switch (f.chunk) {
      case Chunk::longMonth:
        out += longMonths[t.month - 1];
        break;
      case Chunk::month:
        out += std::string_view(longMonths[t.month - 1]).substr(0, 3);
        break;
      case Chunk::numMonth:
        out += fmt::format("{}", t.month);
        break;
      case Chunk::zeroMonth:
        out += fmt::format("{:02}", t.month);
        break;
      case Chunk::longWeekDay:
        out += longDays[t.weekday];
        break;
      case Chunk::weekDay:
        out += std::string_view(longDays[t.weekday]).substr(0, 3);
        break;
      case Chunk::day:
        out += fmt::format("{}", t.day);
        break;
      case Chunk::underDay:
        out += fmt::format("{:>2}", t.day);
        break;
      case Chunk::zeroDay:
        out += fmt::format("{:02}", t.day);
        break;
      case Chunk::underYearDay:
        out += fmt::format("{:>3}", t.yearDay);
        break;
      case Chunk::zeroYearDay:
        out += fmt::format("{:03}", t.yearDay);
        break;
      case Chunk::hour:
        out += fmt::format("{:02}", t.hour);
        break;
      case Chunk::hour12:
        out += fmt::format("{}", h12);
        break;
      case Chunk::zeroHour12:
        out += fmt::format("{:02}", h12);
        break;
      case Chunk::minute:
        out += fmt::format("{}", t.minute);
        break;
      case Chunk::zeroMinute:
        out += fmt::format("{:02}", t.minute);
        break;
      case Chunk::second:
        out += fmt::format("{}", t.second);
        break;
      case Chunk::zeroSecond:
        out += fmt::format("{:02}", t.second);
        break;
      case Chunk::longYear:
        out += fmt::format("{:04}", t.year);
        break;
      case Chunk::year:
        // The year modulo 100, padded to two digits: 2005 writes "05".
        out += fmt::format("{:02}", t.year % 100);
        break;
      case Chunk::pm:
        out += t.hour >= 12 ? "pm" : "am";
        break;
      case Chunk::upperPm:
        out += t.hour >= 12 ? "PM" : "AM";
        break;
      case Chunk::tz:
        if (!t.zoneName.empty()) {
          out += t.zoneName;
        } else {
          appendZone(out, Chunk::numTZ, t);
        }
        break;
      case Chunk::fracZeros:
      case Chunk::fracNines:
        appendFraction(out, f, t);
        break;
      // Every remaining kind is one of the numeric or ISO zone forms, all of which appendZone
      // writes.
      default:
        appendZone(out, f.chunk, t);
        break;
    }
  }
  return out;
}

}  // namespace logging
