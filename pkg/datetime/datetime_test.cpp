/*
 * Pins the time library to fixed values: epoch counts, the local zone, RFC 3339 text, Go-style
 * durations and the JSON form of QorsaTime. Many tests loop over a table of inputs and expected
 * results, and the round-trip tests hand printed text back to the parser. Tests that check the
 * local zone hold a ScopedTZ for their whole body, because the zone belongs to the whole process.
 */
#include "pkg/datetime/datetime.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/gojson/gojson.h"

namespace qorsa::datetime {
namespace {
namespace datetime_test {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Runs the test body with the process's local zone set to a POSIX TZ text.
class ScopedTZ {
 public:
  // The old value is copied before setenv, since the pointer from getenv may go stale once the
  // environment changes; tzset makes the C library read the new TZ.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was absent is removed again, not left empty, because the C library treats the two
  // differently. Without the second tzset, later code could still see this zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// One millisecond before the epoch is held as second -1 plus 999,000,000 ns, so the nanosecond
// part stays positive.
TEST(EpochCounts, MillisecondsTruncateTowardZero) {
  Time before = FromMilliseconds(-1);
  EXPECT_EQ(before.Unix(), -1);
  EXPECT_EQ(before.Nanosecond(), 999'000'000);
  EXPECT_EQ(ToMilliseconds(before), -1);

  // 1.9999 ms gives 1 and its negative gives -1, where rounding down would give -2.
  EXPECT_EQ(ToMilliseconds(UTCFromNanos(1'999'900)), 1);
  EXPECT_EQ(ToMilliseconds(UTCFromNanos(-1'999'900)), -1);
  EXPECT_EQ(ToMilliseconds(UTCFromNanos(-500'000)), 0);
  EXPECT_EQ(ToMilliseconds(FromMilliseconds(1'714'564'800'123)), 1'714'564'800'123);
  // The zero time lies beyond an int64 nanosecond count but its millisecond count is exact.
  EXPECT_EQ(ToMilliseconds(Time()), -62'135'596'800'000);
  EXPECT_EQ(ToSeconds(FromSeconds(-62'135'596'800)), -62'135'596'800);
}

TEST(EpochCounts, NanosecondsRoundTripAndSaturate) {
  // A nanosecond count in int64 spans roughly the years 1677 to 2262; both ends must survive the
  // split into seconds and nanoseconds without overflow.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1'714'564'800'500'000'000},
                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    Time t = UTCFromNanos(n);
    EXPECT_EQ(t.Offset(), 0);
    EXPECT_EQ(NanosFromUTC(t), n);
    EXPECT_EQ(t.ToSysTime().time_since_epoch().count(), n);
  }
  EXPECT_EQ(UTCFromNanos(-1).Unix(), -1);
  EXPECT_EQ(UTCFromNanos(-1).Nanosecond(), 999'999'999);
  // Years 1 and 9999 lie outside that span, so the count clamps to the nearer limit instead of
  // wrapping.
  EXPECT_EQ(NanosFromUTC(Time()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(NanosFromUTC(UTCYear(9999)), std::numeric_limits<int64_t>::max());
}

// Tests whether two counts fall in the same whole second, not which is larger: 1999 and 1000 ms
// are both second 1, while 2000 and 1999 differ. Division truncates toward zero, so -999 ms is
// second 0 and matches 0, but -1000 ms is second -1 and does not.
TEST(EpochCounts, CompareMillisecondsAsSeconds) {
  struct Case {
    int64_t a, b;
    bool want;
  } cases[] = {
      {1999, 1000, true}, {2000, 1999, false}, {-999, 0, true}, {-1000, 0, false}, {0, 0, true}, {5, 999, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareMillisecondsAsSeconds(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Months outside 1 to 12 carry into the year: month 13 of 2024 is January 2025, month 0 is
// December 2023, and month -11 is January 2023.
TEST(EpochCounts, UTCYearAndMonth) {
  EXPECT_EQ(FormatRFC3339(UTCMonth(2024, 2)), "2024-02-01T00:00:00Z");
  EXPECT_EQ(UTCMonth(2024, 2).Unix(), 1'706'745'600);
  EXPECT_EQ(FormatRFC3339(UTCMonth(2024, 13)), "2025-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(UTCMonth(2024, 0)), "2023-12-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(UTCMonth(2024, -11)), "2023-01-01T00:00:00Z");
  EXPECT_EQ(UTCYear(1970).Unix(), 0);
  EXPECT_EQ(FormatRFC3339(UTCYear(2000)), "2000-01-01T00:00:00Z");
  EXPECT_TRUE(UTCYear(1).IsZero());
}

TEST(LocalTimeString, GoLayoutWithOptionalFraction) {
  // A POSIX TZ text counts hours west of Greenwich, so CET-1 is one hour east and prints as +0100.
  // No summer rule follows, so the offset holds all year.
  ScopedTZ tz("CET-1");
  using std::chrono::system_clock;
  const system_clock::time_point t = system_clock::time_point(std::chrono::seconds(1709644029));
  EXPECT_EQ(LocalTimeString(t), "2024-03-05 14:07:09 +0100 CET");
  // A fraction is shown only when it is not zero, without trailing zeros. One nanosecond before
  // the epoch has to borrow from the seconds and needs all nine digits.
  EXPECT_EQ(LocalTimeString(t + std::chrono::milliseconds(500)), "2024-03-05 14:07:09.5 +0100 CET");
  EXPECT_EQ(LocalTimeString(system_clock::time_point(std::chrono::nanoseconds(-1))),
            "1970-01-01 00:59:59.999999999 +0100 CET");
}

// FromSeconds and FromMilliseconds attach the local offset, while UTCFromNanos gives offset 0. The
// epoch therefore reads 02:00 here, yet its second count is still 0.
TEST(EpochCounts, LocalZoneComesFromTheSystem) {
  ScopedTZ tz("QST-02");  // two hours east of UTC
  Time t = FromSeconds(0);
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(FormatRFC3339(t), "1970-01-01T02:00:00+02:00");
  EXPECT_EQ(FromMilliseconds(1500).Offset(), 7200);
  EXPECT_TRUE(t.Equal(UTCFromNanos(0)));
  // Equal compares instants alone, but == also compares the zone, so later checks with == on a
  // Time cover the offset too.
  EXPECT_FALSE(t == UTCFromNanos(0));  // same instant, other zone
  EXPECT_EQ(ToSeconds(t), 0);
}

TEST(TimeValue, ArithmeticAndOrder) {
  Time a = UTCFromNanos(1'000'000'000);
  Time b = a.Add(-1500ms);
  EXPECT_EQ(NanosFromUTC(b), -500'000'000);
  EXPECT_EQ(a.Sub(b), 1500ms);
  EXPECT_TRUE(b.Before(a));
  EXPECT_TRUE(a.After(b));
  // About 1969 years do not fit in 64-bit nanoseconds, which reach some 292 years either way, so
  // Sub clamps to the minimum.
  EXPECT_EQ(Time().Sub(UTCFromNanos(0)), nanoseconds::min());
  EXPECT_EQ(Time(SysTime(nanoseconds(-1)), 3600).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time(SysTime(nanoseconds(-1)), 3600).Offset(), 3600);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time().In(3600).IsZero());
  EXPECT_FALSE(UTCFromNanos(0).IsZero());
}

// The plain form cuts the fraction off without rounding, so 1 ns before the epoch still reads
// 23:59:59. The nano form drops trailing zeros: 10 ns becomes .00000001. In changes only how an
// instant is shown: 7200 s before noon UTC is 10:00 UTC and prints as 12:00 at +02:00.
TEST(RFC3339, Format) {
  struct Case {
    Time t;
    std::string plain, nano;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {UTCFromNanos(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1'714'564'800, 0), "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {Time::FromUnix(1'714'564'800 - 7200, 500'000'000).In(7200), "2024-05-01T12:00:00+02:00",
       "2024-05-01T12:00:00.5+02:00"},
      {Time::FromUnix(1'714'564'800, 123'456'789).In(-(5 * 3600 + 30 * 60)), "2024-05-01T06:30:00-05:30",
       "2024-05-01T06:30:00.123456789-05:30"},
      {Time::FromUnix(0, 10).In(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.00000001Z"},
      {UTCFromNanos(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      // Seconds of an offset are not shown.
      {Time::FromUnix(0, 0).In(3600 + 59), "1970-01-01T01:00:59+01:00", "1970-01-01T01:00:59+01:00"},
      {UTCMonth(2024, 2).Add(24h * 28 + 23h + 59min + 59s), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

// The clock time is local to its offset, so the offset is subtracted to find the instant: +02:00
// takes 7200 s off and -01:30 adds 5400 s. A comma may mark the fraction, and digits past the
// ninth are dropped. A minute of 60 carries, so +23:60 equals +24:00, or 86,400 s.
TEST(RFC3339, ParseKeepsInstantAndOffset) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nsec;
    int offset;
  } cases[] = {
      {"2024-05-01T12:00:00Z", 1'714'564'800, 0, 0},
      {"2024-05-01T12:00:00.5+02:00", 1'714'564'800 - 7200, 500'000'000, 7200},
      {"2024-05-01T12:00:00,25-01:30", 1'714'564'800 + 5400, 250'000'000, -5400},
      {"2024-05-01T12:00:00.123456789123Z", 1'714'564'800, 123'456'789, 0},
      {"0001-01-01T00:00:00Z", -62'135'596'800, 0, 0},
      {"2024-02-29T00:00:00-00:00", 1'709'164'800, 0, 0},
      {"2000-01-01T00:00:00+24:00", 946'598'400, 0, 86400},
      {"2000-01-01T00:00:00+23:60", 946'598'400, 0, 86400},
      {"2000-01-01T00:00:00-24:59", 946'684'800 + 89'940, 0, -89'940},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
  }
}

// Only texts in the printer's own form can come back unchanged: Z for offset 0 and no trailing
// zeros in the fraction. The 9999 case at -23:59 is already in year 10000 by UTC, so the year must
// come from the local time.
TEST(RFC3339, TextsRoundTrip) {
  for (const char* text : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+02:00", "1969-12-31T23:59:59.999999999Z",
                           "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.000000001-23:59",
                           "2024-02-29T08:07:06.0102+05:45"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
}

// Whatever offset the parser takes, the printed time reads back as the same instant and zone.
TEST(RFC3339, EveryAcceptedOffsetReadsBack) {
  int accepted = 0;
  for (char sign : {'+', '-'}) {
    for (int h = 0; h <= 25; ++h) {
      for (int m = 0; m <= 61; ++m) {
        const std::string text = fmt::format("9999-12-31T23:59:59.999999{}{:02d}:{:02d}", sign, h, m);
        auto t = ParseRFC3339(text);
        if (!t) continue;
        ++accepted;
        // A carried offset prints in normal form: 23:60 is 86,400 s and prints as 24:00, which the
        // parser takes. 24:60 would print as 25:00, which it refuses, so 24:60 has to be refused
        // from the start.
        auto back = ParseRFC3339(FormatRFC3339Nano(*t));
        ASSERT_TRUE(back.has_value()) << text << " -> " << FormatRFC3339Nano(*t) << ": " << back.error().Message();
        EXPECT_EQ(*back, *t) << text;
      }
    }
  }
  // 00:00..24:59 and the minute 60 below hour 24, with both signs.
  EXPECT_EQ(accepted, 2 * (25 * 60 + 24));
}

// A mismatch names the layout, the unread rest of the text and the layout element wanted there; a
// dot without digits is no fraction, so that rest is ".Z". A field out of range is only named,
// with days checked against month and year. Bytes that are not UTF-8 are quoted as hex escapes.
TEST(RFC3339, ParseErrorsReadLikeGo) {
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"2024-05-01", R"(parsing time "2024-05-01")" + as + R"("" as "T")"},
      {"2024-5-01T00:00:00Z", R"(parsing time "2024-5-01T00:00:00Z")" + as + R"("5-01T00:00:00Z" as "01")"},
      {"2024-05-01 12:00:00Z", R"(parsing time "2024-05-01 12:00:00Z")" + as + R"(" 12:00:00Z" as "T")"},
      {"2024-05-01T12:00:00", R"(parsing time "2024-05-01T12:00:00")" + as + R"("" as "Z07:00")"},
      {"2024-05-01T12:00:00.Z", R"(parsing time "2024-05-01T12:00:00.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2024-05-01T12:00:00+0200", R"(parsing time "2024-05-01T12:00:00+0200")" + as + R"("+0200" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T12:60:00Z", R"(parsing time "2024-05-01T12:60:00Z": minute out of range)"},
      {"2024-05-01T12:00:60Z", R"(parsing time "2024-05-01T12:00:60Z": second out of range)"},
      {"2024-05-01T12:00:00Zjunk", R"(parsing time "2024-05-01T12:00:00Zjunk": extra text: "junk")"},
      {"2024-05-01T12:00:00+25:00", R"(parsing time "2024-05-01T12:00:00+25:00": time zone offset hour out of range)"},
      {"9999-12-31T23:59:59.999999-24:60", R"(parsing time "9999-12-31T23:59:59.999999-24:60": time zone offset out of range)"},
      {"\xff", R"(parsing time "\xff")" + as + R"("\xff" as "2006")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// Below one second the largest fitting unit carries the fraction, as in 12.5ms; from there on h, m
// and s are used, and zero units after the first are kept, as in 30m0s. The int64 minimum has no
// positive counterpart in int64, so neither direction may simply negate it.
TEST(Duration, StringLikeGo) {
  struct Case {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {12'500'000, "12.5ms"},
      {3'300'000'000, "3.3s"},
      {4 * 60'000'000'000 + 5'000'000'000, "4m5s"},
      {4 * 60'000'000'000 + 5'001'000'000, "4m5.001s"},
      {30 * 60'000'000'000, "30m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {5 * 3'600'000'000'000 + 6 * 60'000'000'000 + 7'001'000'000, "5h6m7.001s"},
      {8 * 60'000'000'000 + 1, "8m0.000000001s"},
      {-90'000'000'000, "-1m30s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(nanoseconds(c.ns)), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
}

// Units may come in any order and add up: 10.5s4m is 10.5 s plus 240 s. Only zero may go without a
// unit. Whole numbers must stay exact, as 9007199254740993 is 2^53 + 1 and does not fit a double.
// A fraction may have more digits than 64 bits can hold.
TEST(Duration, ParseLikeGo) {
  struct Case {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"1.0040s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},  // U+00B5 micro sign
      {"12\xce\xbcs", 12'000},  // U+03BC Greek mu
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// A unit runs up to the next digit or dot, so in "1s 2m" the unknown unit is "s " with its space.
// Values beyond int64 count as invalid: 9223372036854775808ns is refused, though its negative is
// the valid minimum. The split literal in the hello row keeps the hex escape from swallowing the
// letters after it.
TEST(Duration, ParseErrorsReadLikeGo) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s 2m", R"(time: unknown unit "s " in duration "1s 2m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "2\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text << " gave " << d->count();
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(Duration, PrintedTextsReadBack) {
  // Spread over every magnitude, both signs.
  for (int64_t base = 1; base < std::numeric_limits<int64_t>::max() / 7; base *= 7) {
    // The loop limit keeps the next power of seven within int64, and base * 3 - 1 with it.
    for (int64_t n : {base, -base, base + 3, base * 3 - 1}) {
      auto back = ParseDuration(DurationString(nanoseconds(n)));
      ASSERT_TRUE(back.has_value()) << DurationString(nanoseconds(n));
      EXPECT_EQ(back->count(), n) << DurationString(nanoseconds(n));
    }
  }
}

TEST(QorsaTimeJSON, WritesTheTimeKey) {
  QorsaTime utc = Time::FromUnix(1'714'564'800, 0);
  auto j = utc.ToJSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(gojson::Marshal(*j), R"({"time":"2024-05-01T12:00:00Z"})");

  QorsaTime east = Time::FromUnix(1'714'564'800 - 7200, 500'000'000).In(7200);
  j = east.ToJSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(gojson::Marshal(*j), R"({"time":"2024-05-01T12:00:00.5+02:00"})");

  EXPECT_EQ(gojson::Marshal(*QorsaTime().ToJSON()), R"({"time":"0001-01-01T00:00:00Z"})");
  // ToJSON can fail: year 10000 does not fit the four-digit year of RFC 3339.
  EXPECT_FALSE(QorsaTime(UTCYear(10000)).ToJSON().has_value());
}

TEST(QorsaTimeJSON, ReadsBackTheSameInstant) {
  for (QorsaTime t : {QorsaTime(Time::FromUnix(1'714'564'800, 0)),
                      QorsaTime(Time::FromUnix(1'714'564'800 - 7200, 500'000'000).In(7200)), QorsaTime()}) {
    auto j = t.ToJSON();
    ASSERT_TRUE(j.has_value());
    QorsaTime back;
    // FromJSON returns an error that tests as false on success.
    ASSERT_FALSE(back.FromJSON(nlohmann::json::parse(gojson::Marshal(*j))));
    EXPECT_TRUE(back == t) << FormatRFC3339Nano(back);
  }
}

// The input is read as a map from text to text, so a number in another member is an error, while
// an unknown text member is ignored. A missing time key acts like an empty text.
TEST(QorsaTimeJSON, BadInputLeavesTheTimeUnchanged) {
  const QorsaTime start = Time::FromUnix(1'000, 0);
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({})", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {R"({"other":"x"})", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {R"({"time":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"time":5})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"time":"2024-05-01T12:00:00Z","n":1})", "json: cannot unmarshal number into Go value of type string"},
      {R"("2024-05-01T12:00:00Z")", "json: cannot unmarshal string into Go value of type map[string]string"},
      {R"([])", "json: cannot unmarshal array into Go value of type map[string]string"},
  };
  for (const auto& c : cases) {
    QorsaTime t = start;
    Error err = t.FromJSON(nlohmann::ordered_json::parse(c.json));
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.want);
    // The row with a good time and a bad n matters most here: the time may be stored only once the
    // whole object is accepted.
    EXPECT_TRUE(t == start) << c.json;
  }
}

}  // namespace datetime_test
}  // namespace
}  // namespace qorsa::datetime
