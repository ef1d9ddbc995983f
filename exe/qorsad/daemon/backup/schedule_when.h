// Weekly scan times: the weekly slots of the settings turned into points in time, in the
// machine's local zone.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::backup {

using concurrent::Time;
using Slot = settings::ScheduledScan;
// A slot's time and the slot; none when there are no slots.
using SlotTime = std::optional<std::pair<Time, Slot>>;

// The slot's time in the week of now; with wrap it is moved into the future (next) or the
// past (previous). The slot's own minute counts as passed looking forward and as not yet come
// looking back; seconds play no part in that test.
Time nextScheduledTime(Time now, const Slot& slot, bool wrap);
Time previousScheduledTime(Time now, const Slot& slot, bool wrap);

// The first slot time strictly after now / the last strictly before now.
SlotTime findNextScan(Time now, std::vector<Slot> slots);
SlotTime findPreviousScan(Time now, std::vector<Slot> slots);

// A slot time lies in (now - 30 minutes, now] and no scan started in the last 30 minutes.
// lastStart none: no scan has ever started.
bool shouldScan(Time now, std::optional<Time> lastStart, const std::vector<Slot>& slots);

}  // namespace qorsa::backup
