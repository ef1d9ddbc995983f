/*
 * Checks the weekly slot lookup in both directions and the half-hour due window against known
 * wall-clock times. The fixture fixes the zone through TZ, which belongs to the whole process, and
 * puts the old value back afterwards. Local reads the zone in force when it is called, so a test
 * that switches zones has to call SetZone first. The resulting Time is an instant and stays the
 * same when the zone changes later.
 */
#include "exe/qorsad/daemon/backup/schedule_when.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace qorsa::backup {
namespace {
namespace schedule_when_test {

// Runs each test in a fixed zone so that local times are known.
class WeeklyTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // The value is copied because setenv may overwrite what getenv points to. None records that TZ
    // was not set, so TearDown removes it again instead of leaving it set to an empty text.
    old_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    // Five and a half hours east, no daylight saving: local differs from UTC.
    SetZone("XST-5:30");
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_;
};

// std::tm counts years from 1900 and months from 0, so 2024 and 6 go in as 124 and 5. It has no
// field for milliseconds, which are added to the finished instant.
Time Local(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

// Weekdays count from Monday as 1: S(5, 18, 30) is expected on Friday 7 June 2024 at 18:30.
Slot S(int wd, int h, int m) {
  Slot s;
  s.set_weekday(wd);
  s.set_hour(h);
  s.set_minute(m);
  return s;
}

// 2024-06-05 is a Wednesday.
TEST_F(WeeklyTest, NextAndPreviousSlot) {
  const std::vector<Slot> monFri{S(5, 18, 30), S(1, 9, 0)};  // unordered on purpose
  const std::vector<Slot> wed10{S(3, 10, 0)};
  struct Case {
    const char* name;
    Time now;
    std::vector<Slot> slots;
    Time next, prev;
  } cases[] = {
      {"midweek", Local(2024, 6, 5, 12, 0), monFri, Local(2024, 6, 7, 18, 30), Local(2024, 6, 3, 9, 0)},
      {"after the last slot of the week", Local(2024, 6, 8, 20, 0), monFri, Local(2024, 6, 10, 9, 0),
       Local(2024, 6, 7, 18, 30)},
      {"within the slot's minute", Local(2024, 6, 5, 10, 0, 30), wed10, Local(2024, 6, 12, 10, 0),
       Local(2024, 6, 5, 10, 0)},
      {"exactly at the slot", Local(2024, 6, 5, 10, 0), wed10, Local(2024, 6, 12, 10, 0), Local(2024, 5, 29, 10, 0)},
      {"next occurrence in the following month", Local(2024, 6, 28, 12, 0), {S(1, 8, 0)}, Local(2024, 7, 1, 8, 0),
       Local(2024, 6, 24, 8, 0)},
      {"across the year end", Local(2024, 12, 31, 23, 0), {S(3, 0, 15)}, Local(2025, 1, 1, 0, 15),
       Local(2024, 12, 25, 0, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = findNextScan(c.now, c.slots);
    auto prev = findPreviousScan(c.now, c.slots);
    ASSERT_TRUE(next && prev);
    EXPECT_EQ(next->first, c.next);
    EXPECT_EQ(prev->first, c.prev);
  }
}

TEST_F(WeeklyTest, NoSlotsGiveNoTime) {
  const Time now = Local(2024, 6, 5, 12, 0);
  EXPECT_FALSE(findNextScan(now, {}));
  EXPECT_FALSE(findPreviousScan(now, {}));
  EXPECT_FALSE(shouldScan(now, std::nullopt, {}));
}

TEST_F(WeeklyTest, DueWithinHalfAnHourAfterASlot) {
  // The window includes the slot itself but not its end: 10:00 and 10:29:59 are due, 10:30 is not.
  const std::vector<Slot> wed10{S(3, 10, 0)};
  const Time monday = Local(2024, 6, 3, 8, 0);
  struct Case {
    Time now;
    std::optional<Time> lastStart;
    bool due;
  } cases[] = {
      {Local(2024, 6, 5, 9, 59), monday, false},
      {Local(2024, 6, 5, 10, 0), monday, true},
      {Local(2024, 6, 5, 10, 29, 59), monday, true},
      {Local(2024, 6, 5, 10, 30), monday, false},
      {Local(2024, 6, 5, 10, 5), Local(2024, 6, 5, 9, 40), false},  // a scan started 25 minutes ago
      {Local(2024, 6, 5, 10, 5), std::nullopt, true},              // never scanned
      {Local(2024, 6, 6, 10, 5), monday, false},                   // the next day
  };
  for (const Case& c : cases) {
    const std::time_t t = std::chrono::system_clock::to_time_t(c.now);
    SCOPED_TRACE(std::ctime(&t));
    EXPECT_EQ(shouldScan(c.now, c.lastStart, wed10), c.due);
  }
}

// The slots are local times: the same instant is another weekday in another zone.
TEST_F(WeeklyTest, SlotsAreInTheLocalZone) {
  SetZone("UTC0");
  const Time now = Local(2024, 6, 5, 20, 0);  // Wednesday 20:00 UTC = Thursday 01:30 in XST
  auto utc = findNextScan(now, {S(4, 1, 0)});
  SetZone("XST-5:30");
  auto xst = findNextScan(now, {S(4, 1, 0)});
  ASSERT_TRUE(utc && xst);
  EXPECT_EQ(utc->first - now, std::chrono::hours(5));
  // In XST, 01:00 on Thursday passed half an hour ago, so the next one is a week on less those 30
  // minutes; in UTC it is still five hours ahead.
  EXPECT_EQ(xst->first - now, std::chrono::hours(24 * 7) - std::chrono::minutes(30));
}

}  // namespace schedule_when_test
}  // namespace
}  // namespace qorsa::backup
