/*
 * Turns sizes, instants and errors into the texts shown to the user, and looks up local paths. A
 * time in milliseconds is first split into seconds and nanoseconds, then FormatLayout walks the
 * layout from left to right and swaps the pieces it knows for values of the local time. The table
 * of named layouts is written in the same notation, so its second column can be passed straight to
 * that function. The two error helpers both turn on whether the error carries a system error
 * number. Apart from the layout table nothing is kept between calls, but results depend on the
 * process's time zone and on HOME.
 */
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/path/files/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

namespace qorsa::cmd {

std::string SizeCalcCustom(int64_t n, bool si) {
  const double b = static_cast<double>(n);
  if (si) {
    // Negative counts fall below the first limit in either system and print as plain bytes, so -5
    // gives "-5bytes".
    if (n < 1000) return fmt::format("{}bytes", n);
    // The unit is picked from the exact count, before rounding: 999999 stays in this branch and
    // prints "1000.00KB".
    if (n < 1000000) return fmt::format("{:.2f}KB", b / 1e3);
    if (n < 1000000000) return fmt::format("{:.2f}MB", b / 1e6);
    if (n < 1000000000000) return fmt::format("{:.2f}GB", b / 1e9);
    return fmt::format("{:.2f}TB", b / 1e12);
  }
  // The 1 must be 64 bits wide, since a shift by 40 does not fit a 32-bit int.
  if (n < (int64_t{1} << 10)) return fmt::format("{}bytes", n);
  if (n < (int64_t{1} << 20)) return fmt::format("{:.2f}KiB", b / 1024.0);
  if (n < (int64_t{1} << 30)) return fmt::format("{:.2f}MiB", b / 1048576.0);
  if (n < (int64_t{1} << 40)) return fmt::format("{:.2f}GiB", b / 1073741824.0);
  return fmt::format("{:.2f}TiB", b / 1099511627776.0);
}

const std::vector<std::pair<std::string, std::string>>& TimeFormats() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::pair<std::string, std::string>> formats = {
      {"Layout", "01/02 03:04:05PM '06 -0700"},
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
      {"DateTime", "2006-01-02 15:04:05"},
      {"DateOnly", "2006-01-02"},
      {"TimeOnly", "15:04:05"},
  };
  return formats;
}

namespace {

constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Needs i <= s.size(), else substr throws. Near the end substr gives a shorter piece, which simply
// compares unequal.
bool Starts(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// off is in seconds east of UTC. The sign is taken off first so that hours and minutes divide as
// positive numbers: -12600 gives a = 12600, 3 hours and 30 minutes, "-0330" or "-03:30".
std::string Offset(long off, bool colon, bool zForUTC) {
  if (off == 0 && zForUTC) return "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

// At each position the first matching piece wins, so the order of the tests is part of the
// notation: a longer piece must be tried before a shorter one that begins it. What matches nothing
// is copied as it stands.
std::string FormatLayout(int64_t sec, int32_t nsec, std::string_view layout) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  // Hours 0 and 12 both show as 12; 14 shows as 2.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    // Moves i past the piece on a match and leaves it alone otherwise, so a failed test costs
    // nothing and the next one sees the same position.
    auto take = [&](std::string_view p) {
      if (!Starts(layout, i, p)) return false;
      i += p.size();
      return true;
    };
    if (take("January")) { out += kMonths[tm.tm_mon]; continue; }
    if (take("Jan")) { out += std::string(kMonths[tm.tm_mon]).substr(0, 3); continue; }
    if (take("Monday")) { out += kDays[tm.tm_wday]; continue; }
    if (take("Mon")) { out += std::string(kDays[tm.tm_wday]).substr(0, 3); continue; }
    if (take("MST")) { out += tm.tm_zone ? tm.tm_zone : Offset(tm.tm_gmtoff, false, false); continue; }
    // Must come before the single "2" below, which would otherwise turn "2006" into the day, a "0"
    // and the two-digit year.
    if (take("2006")) { out += fmt::format("{:04}", year); continue; }
    if (take("Z07:00")) { out += Offset(tm.tm_gmtoff, true, true); continue; }
    if (take("-07:00")) { out += Offset(tm.tm_gmtoff, true, false); continue; }
    if (take("Z0700")) { out += Offset(tm.tm_gmtoff, false, true); continue; }
    if (take("-0700")) { out += Offset(tm.tm_gmtoff, false, false); continue; }
    if (take("01")) { out += fmt::format("{:02}", tm.tm_mon + 1); continue; }
    if (take("02")) { out += fmt::format("{:02}", tm.tm_mday); continue; }
    if (take("_2")) { out += fmt::format("{:>2}", tm.tm_mday); continue; }
    if (take("03")) { out += fmt::format("{:02}", hour12); continue; }
    if (take("04")) { out += fmt::format("{:02}", tm.tm_min); continue; }
    if (take("05")) { out += fmt::format("{:02}", tm.tm_sec); continue; }
    if (take("06")) { out += fmt::format("{:02}", year % 100); continue; }
    if (take("15")) { out += fmt::format("{:02}", tm.tm_hour); continue; }
    if (take("PM")) { out += tm.tm_hour >= 12 ? "PM" : "AM"; continue; }
    if (take("pm")) { out += tm.tm_hour >= 12 ? "pm" : "am"; continue; }
    // A point and a run of 0s or 9s stands for fractional seconds, the length of the run giving
    // the number of digits.
    if (layout[i] == '.' && i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char d = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == d) ++j;
      size_t digits = j - i - 1;
      // In "02.01.2006" the run after the first point is "0" and a "1" follows, so only the point
      // is copied and "01" is then read as the month.
      if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') {
        out += layout[i++];  // not a fraction: a point before other digits
        continue;
      }
      // Padding to nine digits keeps leading zeros: 5000000 ns is "005000000", and three digits of
      // it are "005". Surplus digits are cut, not rounded. nsec must lie in 0..999999999 for this
      // to hold.
      std::string frac = fmt::format("{:09}", nsec).substr(0, std::min<size_t>(digits, 9));
      if (d == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) out += "." + frac;
      } else {
        out += "." + frac;
      }
      i = j;
      continue;
    }
    // The one-digit forms stand last because "15" and "2006" begin with them.
    if (take("1")) { out += std::to_string(tm.tm_mon + 1); continue; }
    if (take("2")) { out += std::to_string(tm.tm_mday); continue; }
    if (take("3")) { out += std::to_string(hour12); continue; }
    if (take("4")) { out += std::to_string(tm.tm_min); continue; }
    if (take("5")) { out += std::to_string(tm.tm_sec); continue; }
    out += layout[i++];
  }
  return out;
}

std::string ToCustomTimeFormatMS(int64_t ms, std::string_view layout) {
  if (layout.empty()) return "";
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // Division rounds toward zero, so an instant before the epoch leaves a negative rest. For -1 ms,
  // sec 0 and rem -1 become sec -1 and rem 999, which keeps the nanoseconds non-negative as
  // FormatLayout needs.
  if (rem < 0) {
    rem += 1000;
    sec -= 1;
  }
  return FormatLayout(sec, static_cast<int32_t>(rem * 1000000), layout);
}

Result<localpath::LPath> HomePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return errors::Fail(errors::New("HOME environment variable is not set"));
  }
  return localpath::NewFromPublicString(home);
}

// A path that cannot be converted or looked up also gives false, so false alone does not mean that
// a folder is there.
bool PathIsFile(fsenv::Env& env, const std::string& path) {
  auto p = files::FromCommandLine(path);
  if (!p) return false;
  auto st = env.Stat(*p);
  return st && !st->IsDir();
}

// Rebuilds the error from its number alone, so any other path or wording held in err is dropped in
// favour of op and given.
Error GivenPathError(std::string op, const std::string& given, const Error& err) {
  const int code = errors::ErrnoOf(err);
  return code != 0 ? errors::PathError(std::move(op), given, code) : err;
}

std::string SystemText(const Error& err) {
  const int code = errors::ErrnoOf(err);
  return code != 0 ? std::string(std::strerror(code)) : err.Message();
}

}  // namespace qorsa::cmd
