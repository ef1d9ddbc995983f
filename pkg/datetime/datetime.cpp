/*
 * Converts between instants, calendar fields and the texts for times and durations. Fields turns
 * seconds into a day count and then a date with CivilFromDays; ParseRFC3339 goes the other way
 * with DaysFromCivil, then FromUnix and In. FromUnix brings nanoseconds into 0..999,999,999, which
 * the comparisons and the formatter rely on. UnixNano, Sub and ToMilliseconds compute in __int128
 * and clamp with Saturate, while the duration functions work on unsigned magnitudes so that the
 * most negative int64 fits.
 */
#include "pkg/datetime/datetime.h"

#include <ctime>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qorsa::datetime {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds down where C++ division truncates toward zero, so times before 1970 land in the right
// day: -1 / 86,400 gives 0, but FloorDiv gives -1. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end where it shifts no other
  // month. January 1970 becomes month 10 of 1969.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0. Five months from March hold 153 days, and this slope
  // reproduces their 31, 30, 31, 30, 31 pattern; January 1 gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146,097 is the number of days in 400 years, and 719,468 counts from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the sum is 4 * 146,097 + 135,080 - 719,468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based years and 400-year eras. Flooring
// keeps doe within 0..146,096 for dates before the era start too.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365: day 135,080 gives (135,080 - 92
  // + 3 - 0) / 365 = 369. The last term keeps the final day of an era in year 399; without it the
  // quotient would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table; the parser checks it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The offset depends on the instant, so a zone with daylight saving gives different results in
// summer and winter. If the conversion fails, UTC is used.
int LocalOffsetAt(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Go's quoting in time error texts: bytes outside printable ASCII as \xNN, '"' and '\' escaped.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the range test and give
    // a bad table index.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// width counts digits only, with the sign in front: -5 at width 4 gives "-0005".
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    // Years are far from the int64 limit.
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string Format(const Time& t, bool nano) {
  Time::Civil c = t.Fields();
  std::string out;
  out.reserve(35);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  if (nano && t.Nanosecond() != 0) {
    // Nine digits keep the leading zeros that carry the place value: 5,000,000 ns is "005000000",
    // trimmed to "005". The loop ends because the value is not 0.
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  int off = t.Offset();
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    int abs = off < 0 ? -off : off;
    AppendInt(out, abs / 3600, 2);
    out.push_back(':');
    // Any seconds in the offset are dropped from the text. An offset of -19,800 prints as
    // "-05:30"; taking the absolute value first keeps the minutes positive.
    AppendInt(out, abs / 60 % 60, 2);
  }
  return out;
}

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits; fixed demands two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    // A failure consumes nothing, so the caller's error message can quote the text from this
    // number on.
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

Error InvalidDuration(std::string_view orig) { return errors::New("time: invalid duration " + Quote(orig)); }

// Go's leadingInt: the leading digits, false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x * 10 cannot wrap. The limit itself, 1 << 63, is allowed
    // because it is the magnitude of the most negative int64.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Go's leadingFraction: the leading digits as x / scale; precision stops growing on overflow.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, so that s ends up at the unit.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit, or 0 for an unknown one. ParseDuration must test for 0 before dividing
// by the result.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// Writes v's digits after the decimal point (prec of them, trailing zeros and the point left
// out when nothing remains) in front of the text built so far, backwards like Go's fmtFrac.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, so zeros are skipped until the first nonzero one. With v =
    // 1,500,000 and prec = 6 this appends "5." and returns 1, which reads "1.5" once reversed.
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// Shared by both FromJSON overloads, whose JSON types differ only in how they keep members. Null
// members are skipped, so {"time": null} acts like a missing "time" and fails in ParseRFC3339 on
// the empty text. Members under other names are checked for type but otherwise ignored.
template <class Json>
Error QorsaTimeFromJSON(const Json& value, Time& out) {
  if (!value.is_object()) {
    return errors::Errorf("json: cannot unmarshal {} into Go value of type map[string]string", value.type_name());
  }
  std::string text;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return errors::Errorf("json: cannot unmarshal {} into Go value of type string", it.value().type_name());
    }
    if (it.key() == "time") text = it.value().template get<std::string>();
  }
  auto t = ParseRFC3339(text);
  if (!t) return t.error();
  // Assigned only after every check has passed, which keeps the old value on error.
  out = *t;
  return {};
}

}  // namespace

// --- Time ----------------------------------------------------------------------------------

Time::Time(SysTime t, int offset_seconds) : Time(FromUnix(0, t.time_since_epoch().count())) {
  offset_ = offset_seconds;
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  int64_t carry = nsec / kNanosPerSecond;
  int64_t rest = nsec % kNanosPerSecond;
  // The remainder takes the sign of nsec, so a negative one borrows a second: FromUnix(0, -1)
  // becomes second -1 with 999,999,999 nanoseconds.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  Time t;
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<int32_t>(rest);
  t.offset_ = 0;
  return t;
}

Time Time::Now() { return Time(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now())).Local(); }

int64_t Time::UnixNano() const { return Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_); }

SysTime Time::ToSysTime() const { return SysTime(nanoseconds(UnixNano())); }

// The offset is ignored, so the zero instant counts as zero in any zone.
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(nanoseconds d) const {
  // Only the remainder of d is added to nsec_, which keeps the sum far from overflow; whole
  // seconds follow separately. With 700,000,000 in nsec_ and d = 1.5 s, the sum 1,200,000,000
  // carries one second and leaves 200,000,000, then one more second is added. FromUnix resets the
  // offset, so it is restored.
  Time t = FromUnix(sec_, int64_t{nsec_} + d.count() % kNanosPerSecond);
  t.sec_ += d.count() / kNanosPerSecond;
  t.offset_ = offset_;
  return t;
}

nanoseconds Time::Sub(const Time& u) const {
  // The nanosecond difference may be negative; it simply corrects the seconds term.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return nanoseconds(Saturate(d));
}

Time::Civil Time::Fields() const {
  int64_t local = sec_ + offset_;
  // Flooring keeps secs in 0..86,399 before the epoch as well: local = -1 gives day -1 and secs
  // 86,399, that is 1969-12-31 23:59:59.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// --- counts since the epoch ----------------------------------------------------------------

Time FromSeconds(int64_t s) { return Time::FromUnix(s, 0).Local(); }

int64_t ToSeconds(const Time& t) { return t.Unix(); }

// The split avoids multiplying all of ms by 1,000,000, which could overflow. A negative remainder
// is settled by FromUnix: -1 ms becomes second -1 with 999,000,000 nanoseconds.
Time FromMilliseconds(int64_t ms) { return Time::FromUnix(ms / 1000, (ms % 1000) * 1'000'000).Local(); }

int64_t ToMilliseconds(const Time& t) {
  __int128 ns = static_cast<__int128>(t.Unix()) * kNanosPerSecond + t.Nanosecond();
  // Truncation differs from ToSeconds just before the epoch: one nanosecond earlier gives 0 here
  // but -1 there.
  return Saturate(ns / 1'000'000);
}

int64_t NanosFromUTC(const Time& t) { return t.UnixNano(); }

Time UTCFromNanos(int64_t n) { return Time::FromUnix(0, n); }

Time UTCYear(int year) { return UTCMonth(year, 1); }

Time UTCMonth(int year, int month) {
  // Months are counted from 0 for the division, then shifted back. Month 0 of 2024 gives December
  // 2023, and month 13 gives January 2025.
  int64_t y = year + FloorDiv(month - 1, 12);
  int m = static_cast<int>(month - 1 - FloorDiv(month - 1, 12) * 12) + 1;
  return Time::FromUnix(DaysFromCivil(y, m, 1) * kSecondsPerDay, 0);
}

// Because of the truncation, -999 and 999 both fall into second 0 and compare equal, while 1999
// and 2000 do not.
bool CompareMillisecondsAsSeconds(int64_t a, int64_t b) { return a / 1000 == b / 1000; }

// --- text forms ----------------------------------------------------------------------------

std::string FormatRFC3339(const Time& t) { return Format(t, false); }

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

std::string LocalTimeString(std::chrono::system_clock::time_point t) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = nanos / kNanosPerSecond;
  int64_t frac = nanos % kNanosPerSecond;
  // Borrows a second for times before the epoch, since the fraction is printed after the whole
  // seconds: -0.5 s becomes second -1 and ".5".
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32], zone[16], name[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(name, sizeof name, "%Z", &tm);
  std::string fraction;
  if (frac != 0) {
    fraction = fmt::format(".{:09d}", frac);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {} {}", date, fraction, zone, name);
}

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view v = text;
  // v is captured by reference, so the message quotes what is still unread at the point of
  // failure, while text stays the full input.
  auto cannot = [&](std::string_view elem) {
    return errors::Fail(errors::New("parsing time " + Quote(text) + " as " + Quote(kRFC3339) + ": cannot parse " +
                                    Quote(v) + " as " + Quote(elem)));
  };
  auto message = [&](std::string_view msg) { return errors::Fail(errors::New("parsing time " + Quote(text) + std::string(msg))); };
  auto literal = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };

  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) return cannot("2006");
  int64_t year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!literal('-')) return cannot("-");
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!GetNum(v, true, month)) return cannot("01");
  if (month < 1 || month > 12) return message(": month out of range");
  if (!literal('-')) return cannot("-");
  if (!GetNum(v, true, day)) return cannot("02");
  // A first check that needs no calendar; the length of the actual month is tested at the end.
  // February 30 therefore passes here, and trailing text is reported before it.
  if (day > 31) return message(": day out of range");
  if (!literal('T')) return cannot("T");
  // The hour is the one field that may have a single digit, so "T7:05:00Z" is accepted.
  if (!GetNum(v, false, hour)) return cannot("15");
  if (hour > 23) return message(": hour out of range");
  if (!literal(':')) return cannot(":");
  if (!GetNum(v, true, minute)) return cannot("04");
  if (minute > 59) return message(": minute out of range");
  if (!literal(':')) return cannot(":");
  if (!GetNum(v, true, second)) return cannot("05");
  if (second > 59) return message(": second out of range");

  int64_t nsec = 0;
  // A separator with no digit after it is left in place, and the offset check below then fails on
  // it.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    size_t i = 1;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale reaches 0.
    int64_t scale = 100'000'000;
    for (; IsDigit(v, i); ++i) {
      // Digits past the ninth are read and dropped.
      if (scale > 0) {
        nsec += (v[i] - '0') * scale;
        scale /= 10;
      }
    }
    v.remove_prefix(i);
  }

  int offset = 0;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':' || (v[0] != '+' && v[0] != '-')) return cannot("Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int oh = 0, om = 0;
    if (!GetNum(hh, true, oh) || !GetNum(mm, true, om)) return cannot("Z07:00");
    // Offsets of 24 hours or 60 minutes are written in the wild and accepted.
    if (oh > 24) return message(": time zone offset hour out of range");
    if (om > 60) return message(": time zone offset minute out of range");
    // 24:60 would be 25:00, which the formatter writes and this parser then refuses.
    if (oh * 60 + om > 24 * 60 + 59) return message(": time zone offset out of range");
    // The sign applies to hours and minutes together: "-05:30" is -19,800. An offset of "+00:00"
    // gives 0 and so prints back as "Z".
    offset = (oh * 3600 + om * 60) * (v[0] == '-' ? -1 : 1);
    v.remove_prefix(6);
  }
  if (!v.empty()) return message(": extra text: " + Quote(v));
  if (day < 1 || day > DaysIn(month, year)) return message(": day out of range");

  // The fields are wall-clock time, so subtracting the offset yields the instant: 12:00:00+02:00
  // is 10:00:00 UTC, kept with offset 7,200.
  int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nsec).In(offset);
}

std::string DurationString(nanoseconds d) {
  // Built backwards, as Go's Duration.String does, then reversed.
  std::string rev;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the most negative int64, whose magnitude has no
  // signed counterpart.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second a single unit is chosen and prec is the number of decimal places it needs:
  // 1,500 ns uses 3 and prints "1.5µs".
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = FmtFrac(rev, u, 9);
    // Seconds, minutes and hours are peeled off from the smallest up, and lower units stay even
    // when 0: 5,400 s gives "1h30m0s". Hours are the largest unit and are not limited to 23.
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass too; any other number needs a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return errors::Fail(InvalidDuration(text));
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return errors::Fail(InvalidDuration(text));
    size_t before = s.size();
    if (!LeadingInt(s, v)) return errors::Fail(InvalidDuration(text));
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" are read, ".s" is not.
    if (!pre && !post) return errors::Fail(InvalidDuration(text));
    // The unit runs to the next digit or point, so "1hx30m" is reported as unknown unit "hx".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return errors::Fail(errors::New("time: missing unit in duration " + Quote(text)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return errors::Fail(errors::New("time: unknown unit " + Quote(u) + " in duration " + Quote(text)));
    }
    // Testing against the quotient first keeps v * unit at or below 1 << 63.
    if (v > kLimit / unit) return errors::Fail(InvalidDuration(text));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so 5 * 360,000,000,000 adds half an hour to the whole
    // one. The cast drops anything below a nanosecond.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return errors::Fail(InvalidDuration(text));
    }
    d += v;
    if (d > kLimit) return errors::Fail(InvalidDuration(text));
  }
  // A negative result may reach the full magnitude 1 << 63, the lowest int64; a positive one must
  // stop one short, hence the check below.
  if (neg) return nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kLimit - 1) return errors::Fail(InvalidDuration(text));
  return nanoseconds(static_cast<int64_t>(d));
}

// --- QorsaTime -------------------------------------------------------------------------------

Result<nlohmann::ordered_json> QorsaTime::ToJSON() const {
  int64_t year = Fields().year;
  // The year is taken in the time's own zone, the same one the text shows. ParseRFC3339 reads
  // exactly four year digits, so a longer year would not read back.
  if (year < 0 || year > 9999) return errors::Fail(errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
  nlohmann::ordered_json j;
  j["time"] = FormatRFC3339Nano(*this);
  return j;
}

Error QorsaTime::FromJSON(const nlohmann::ordered_json& value) { return QorsaTimeFromJSON(value, *this); }

Error QorsaTime::FromJSON(const nlohmann::json& value) { return QorsaTimeFromJSON(value, *this); }

}  // namespace qorsa::datetime
