/*
 * Turns byte counts into transfer rates, with samples closed on demand. While the monitor is
 * active, writing, reading and stopping it all first let UpdateLocked close the 100 ms periods
 * that have passed, under the mutex. A ring of samples with a running sum gives the current rate
 * without adding up the window each time.
 */
#include "pkg/measure/rator/rator.h"

#include <algorithm>

#include "pkg/measure/measure.h"

namespace qorsa::rator {

Rator::Rator(concurrent::Clock& clock)
    : clock_(clock), start_(clock.Now()), sample_start_(start_), last_byte_(start_), done_at_(start_) {}

std::unique_ptr<Rator> New(concurrent::Clock& clock) { return std::make_unique<Rator>(clock); }

// The caller holds mu_. At 250 ms after sample_start_, k is 2: the pending bytes and one 0 go into
// the ring, and the last 50 ms stay with the next sample.
void Rator::UpdateLocked(Time now) {
  if (!active_ || now < sample_start_) return;  // a clock stepped back takes no samples
  int64_t k = (now - sample_start_) / kSample;
  if (k == 0) return;
  auto push = [this](int64_t bytes) {
    if (ring_n_ == kWindow) {
      // In a full ring ring_pos_ is at the oldest sample, which must leave the sum before it is
      // overwritten.
      ring_sum_ -= ring_[ring_pos_];
    } else {
      ++ring_n_;
    }
    ring_[ring_pos_] = bytes;
    ring_sum_ += bytes;
    ring_pos_ = (ring_pos_ + 1) % kWindow;
  };
  // The pending bytes belong to the first closed period. After an hour k is 36000, but 50 zeros
  // are enough to push them out again.
  push(pending_);
  // The periods after the first passed without a byte; beyond a full window they change nothing.
  for (int64_t i = 1; i < std::min<int64_t>(k, kWindow + 1); ++i) push(0);
  inst_ = (k == 1 ? pending_ : 0) * 10;  // bytes per 100 ms -> per second
  pending_ = 0;
  samples_ += k;
  sample_start_ += k * kSample;
  peak_ = std::max(peak_, CurRateLocked());
}

int64_t Rator::CurRateLocked() const {
  if (ring_n_ == 0) return 0;
  // Each sample covers a tenth of a second.
  return ring_sum_ * 10 / ring_n_;
}

int64_t Rator::Write(int64_t count) {
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  if (!active_) return count;
  UpdateLocked(now);
  pending_ += count;
  total_ += count;
  if (count > 0) last_byte_ = now;
  return count;
}

int64_t Rator::Rate() {
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  UpdateLocked(now);
  return CurRateLocked();
}

// Takes no lock of its own, because Rate locks mu_ and a std::mutex cannot be locked twice by one
// thread.
std::string Rator::RateString() { return measure::SizeCalc(Rate()) + "/s"; }

MonitorStatus Rator::Status() {
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  UpdateLocked(now);
  Time end = active_ ? now : done_at_;
  MonitorStatus s;
  s.Active = active_;
  s.Start = start_;
  s.Duration = std::max(Duration(0), Duration(end - start_));
  s.Idle = std::max(Duration(0), Duration(end - last_byte_));
  s.Bytes = total_;
  s.Samples = samples_;
  s.InstRate = inst_;
  s.CurRate = CurRateLocked();
  double secs = std::chrono::duration<double>(s.Duration).count();
  s.AvgRate = secs > 0 ? static_cast<int64_t>(static_cast<double>(total_) / secs) : 0;
  s.PeakRate = peak_;
  return s;
}

int64_t Rator::Done() {
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  if (active_) {
    // Must come before active_ is cleared, since UpdateLocked does nothing on a stopped monitor.
    UpdateLocked(now);
    active_ = false;
    done_at_ = now;
  }
  return total_;
}

}  // namespace qorsa::rator
