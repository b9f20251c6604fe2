/*
 * Converts between Unix seconds and civil dates with its own day arithmetic, and asks the C
 * library only for the current time, the local zone's offset and the local time of day. A
 * Timestamp holds UTC seconds and the offset separately. RFC3339 adds the offset before splitting
 * the sum into days and seconds; ParseRFC3339 joins the fields first and then subtracts it.
 */
#include "foundation/timestamp.h"

#include <charconv>
#include <chrono>
#include <ctime>

namespace zel {
namespace {

// Rounds towards negative infinity, where plain division truncates towards zero: -1 over 86400
// gives -1 instead of 0. RFC3339 relies on this to keep the seconds within a day at 0..86399 for
// moments before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The digits are checked first because from_chars alone would take a minus sign and would stop
// without an error at the first non-digit, reading "1x" as 1.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

std::string FormatOffset(int32_t offset) {
  // The sign is taken from the whole offset, since the hour part can be zero: -1800 must give
  // -00:30.
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

int32_t LocalOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969: era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates, so a negative day number is shifted first to land in the era below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}


Timestamp Timestamp::Now() {
  std::time_t t = std::time(nullptr);
  return Timestamp{static_cast<int64_t>(t), LocalOffset(t)};
}

std::string Timestamp::RFC3339() const {
  // With unix -1 and offset 0, days is -1 and secs 86399, which prints 1969-12-31T23:59:59Z.
  int64_t local = unix + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string zone = offset == 0 ? "Z" : FormatOffset(offset);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", y, m, d, secs / 3600,
                     (secs % 3600) / 60, secs % 60, zone);
}

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
  // yyyy-mm-ddThh:mm:ss[.frac](Z|±hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!ParseInt(s.substr(0, 4), y) || !ParseInt(s.substr(5, 2), mo) ||
      !ParseInt(s.substr(8, 2), d) || !ParseInt(s.substr(11, 2), h) ||
      !ParseInt(s.substr(14, 2), mi) || !ParseInt(s.substr(17, 2), se))
    return std::nullopt;
  // ParseInt admits no sign, so the time fields need only upper bounds. A leap second written as
  // :60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int32_t offset = 0;
  // The zone must be all that remains, so trailing text fails the parse.
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh, zm;
    if (!ParseInt(zone.substr(1, 2), zh) || !ParseInt(zone.substr(4, 2), zm) || zh > 23 || zm > 59)
      return std::nullopt;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  return Timestamp{local - offset, offset};
}

std::string GetLocalTimezone() { return FormatOffset(LocalOffset(std::time(nullptr))); }

std::string LocalClock(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zel
