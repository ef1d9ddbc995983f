// Points in time, counts since the Unix epoch, and the text forms of times and durations that
// stored records and settings use (the same texts Go's time package reads and writes).
//
// A Time is an instant plus the UTC offset it is shown in (its "zone"):
//   - the instant is held as whole seconds since 1970-01-01T00:00:00Z (rounded down) and
//     nanoseconds 0..999,999,999 within that second, which reaches back to the zero time
//     0001-01-01T00:00:00Z (a plain int64 nanosecond count only spans the years 1678-2262);
//   - the zone is an offset in seconds east of UTC, 0 for UTC. Local() takes the offset the
//     system's local zone has at that instant (localtime_r, tm_gmtoff).
// ToSysTime()/Time(SysTime) convert to and from std::chrono::sys_time<nanoseconds>; durations are
// std::chrono::nanoseconds throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace qorsa::datetime {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  explicit Time(SysTime t, int offset_seconds = 0);
  // sec seconds and nsec nanoseconds after the epoch (nsec may be outside 0..999,999,999 or
  // negative), in UTC.
  static Time FromUnix(int64_t sec, int64_t nsec);
  // The system clock now, in the local zone.
  static Time Now();

  int64_t Unix() const { return sec_; }
  // The nanoseconds within the second, 0..999,999,999.
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; saturates outside the years 1678-2262.
  int64_t UnixNano() const;
  // Saturates like UnixNano.
  SysTime ToSysTime() const;
  // Seconds east of UTC.
  int Offset() const { return offset_; }
  bool IsZero() const;

  // The same instant shown in another zone.
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - u, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;

  // Instant comparisons, whatever the zones.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }
  // Same instant and same zone.
  bool operator==(const Time&) const = default;

  // Calendar fields in the time's own zone.
  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
  };
  Civil Fields() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// --- counts since the epoch ----------------------------------------------------------------

// s seconds after the epoch, in the local zone.
Time FromSeconds(int64_t s);
// Whole seconds since the epoch (rounded down).
int64_t ToSeconds(const Time& t);
// ms milliseconds after the epoch, in the local zone.
Time FromMilliseconds(int64_t ms);
// Nanoseconds since the epoch divided by 1,000,000, truncated toward zero.
int64_t ToMilliseconds(const Time& t);
// Nanoseconds since the epoch (saturating outside the years 1678-2262).
int64_t NanosFromUTC(const Time& t);
// n nanoseconds after the epoch, in UTC.
Time UTCFromNanos(int64_t n);
// Midnight of January 1 of year, UTC.
Time UTCYear(int year);
// Midnight of the first day of month (1..12; other values roll into the next or earlier years),
// UTC.
Time UTCMonth(int year, int month);
// a / 1000 == b / 1000, truncating toward zero: two millisecond times in the same whole second.
bool CompareMillisecondsAsSeconds(int64_t a, int64_t b);

// --- text forms ----------------------------------------------------------------------------

// "2006-01-02T15:04:05Z07:00": seconds, then "Z" for offset 0 or the offset as ±hh:mm.
std::string FormatRFC3339(const Time& t);
// Like FormatRFC3339 with the fraction of the second, trailing zeros dropped, no fraction at
// all when it is 0: "2024-05-01T12:00:00.5+02:00".
std::string FormatRFC3339Nano(const Time& t);
// The local date and time as Go prints a time: "2024-03-05 14:07:09.5 +0100 CET", the fraction
// with trailing zeros dropped and left out when it is 0.
std::string LocalTimeString(std::chrono::system_clock::time_point t);
// Reads RFC 3339 with an optional fraction (up to nine digits are kept) and "Z" or a ±hh:mm
// offset, which the result keeps (hh up to 24, mm up to 60, together at most 24:59, so that the
// printed offset reads back). Errors read like Go's
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view text);

// Go's duration text: "1h0m0s", "30m0s", "12.5ms", "1.5µs", "0s", "-1m30s".
std::string DurationString(std::chrono::nanoseconds d);
// Reads a sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h"), with an optional leading sign; "0" alone is
// zero. Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`; overflow of int64 nanoseconds is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// --- QorsaTime -------------------------------------------------------------------------------

// A point in time with its own JSON form: {"time": "<FormatRFC3339Nano>"}.
class QorsaTime : public Time {
 public:
  QorsaTime() = default;
  QorsaTime(const Time& t) : Time(t) {}  // NOLINT: the same value

  // Fails for years outside 0..9999, which RFC 3339 cannot show.
  Result<nlohmann::ordered_json> ToJSON() const;
  // The value must be an object whose members are all texts; the text under "time" (empty
  // when missing) is read with ParseRFC3339. On any error the time is left unchanged.
  Error FromJSON(const nlohmann::ordered_json& value);
  Error FromJSON(const nlohmann::json& value);
};

}  // namespace qorsa::datetime
