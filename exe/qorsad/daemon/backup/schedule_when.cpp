/*
 * Works out in local time when weekly slots fall, and whether a scan is due. The two find
 * functions sort their own copy of the slots, try them within the current week and wrap to the
 * neighbouring week when none fits. shouldScan builds on findNextScan.
 */
#include "exe/qorsad/daemon/backup/schedule_when.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace qorsa::backup {

namespace {

constexpr auto kWindow = std::chrono::minutes(30);

std::tm Local(Time t) {
  const std::time_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm out{};
  localtime_r(&s, &out);
  return out;
}

// mktime carries days, hours and minutes beyond their range into the next unit.
Time At(const std::tm& day, int addDays, const Slot& slot) {
  std::tm t{};
  t.tm_year = day.tm_year;
  t.tm_mon = day.tm_mon;
  t.tm_mday = day.tm_mday + addDays;
  t.tm_hour = slot.hour();
  t.tm_min = slot.minute();
  t.tm_sec = 0;
  // Lets mktime work out whether summer time applies on that day, so a slot keeps its wall-clock
  // hour across a change.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

void Order(std::vector<Slot>& slots) {
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    if (a.weekday() != b.weekday()) return a.weekday() < b.weekday();
    if (a.hour() != b.hour()) return a.hour() < b.hour();
    return a.minute() < b.minute();
  });
}

}  // namespace

Time nextScheduledTime(Time now, const Slot& slot, bool wrap) {
  const std::tm l = Local(now);
  // Negative for a day already past this week: from Wednesday (3) to a Monday slot (1) it is -2,
  // which wrapping turns into 5.
  int d = slot.weekday() - l.tm_wday;
  if (wrap) {
    if (d < 0) d += 7;
    const bool passed = l.tm_hour > slot.hour() || (l.tm_hour == slot.hour() && l.tm_min >= slot.minute());
    if (d == 0 && passed) d = 7;
  }
  return At(l, d, slot);
}

Time previousScheduledTime(Time now, const Slot& slot, bool wrap) {
  const std::tm l = Local(now);
  int d = slot.weekday() - l.tm_wday;
  if (wrap) {
    if (d > 0) d -= 7;
    // The slot's own minute counts as not yet reached, so wrapping goes back a full week.
    const bool notYet = l.tm_hour < slot.hour() || (l.tm_hour == slot.hour() && l.tm_min <= slot.minute());
    if (d == 0 && notYet) d = -7;
  }
  return At(l, d, slot);
}

SlotTime findNextScan(Time now, std::vector<Slot> slots) {
  if (slots.empty()) return std::nullopt;
  Order(slots);
  for (const Slot& s : slots) {
    const Time t = nextScheduledTime(now, s, false);
    if (t > now) return std::make_pair(t, s);
  }
  return std::make_pair(nextScheduledTime(now, slots.front(), true), slots.front());
}

SlotTime findPreviousScan(Time now, std::vector<Slot> slots) {
  if (slots.empty()) return std::nullopt;
  Order(slots);
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    const Time t = previousScheduledTime(now, *it, false);
    if (t < now) return std::make_pair(t, *it);
  }
  return std::make_pair(previousScheduledTime(now, slots.back(), true), slots.back());
}

// Searches from half an hour back: a 09:00 slot is due at 09:20, as 09:00 follows 08:50, but no
// longer at 09:30. A start at 09:05 blocks it.
bool shouldScan(Time now, std::optional<Time> lastStart, const std::vector<Slot>& slots) {
  if (lastStart && now - *lastStart < kWindow) return false;
  const SlotTime next = findNextScan(now - kWindow, slots);
  return next && next->first <= now;
}

}  // namespace qorsa::backup
