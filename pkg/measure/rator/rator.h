// A transfer-rate monitor for one stream of bytes.
//
// Bytes are recorded as they pass. Every 100 ms of clock time closes one sample; the current
// rate is the plain average of the last 50 samples (a 5 s sliding window; fewer while the
// stream is younger than that), so a steady stream reads its true rate from the first sample on
// and an idle stream falls to 0 within 5 s. No task runs per monitor: samples are taken lazily
// from the elapsed clock time whenever the monitor is written or read. Done freezes every
// figure. Safe for one writer and any number of readers at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/concurrent/clock.h"

namespace qorsa::rator {

using concurrent::Duration;
using concurrent::Time;

struct MonitorStatus {
  bool Active = false;    // not yet Done
  Time Start;             // when the monitor was made
  concurrent::Duration Duration{0};   // period covered, up to now or to Done
  concurrent::Duration Idle{0};       // time since the last byte (since Start when none came)
  int64_t Bytes = 0;      // total bytes recorded
  int64_t Samples = 0;    // samples taken
  int64_t InstRate = 0;   // bytes per second in the last sample
  int64_t CurRate = 0;    // smoothed rate (Rate)
  int64_t AvgRate = 0;    // Bytes over Duration
  int64_t PeakRate = 0;   // highest smoothed rate seen
  // A Rator is never told the size of the whole transfer, so these stay 0.
  int64_t BytesRem = 0;
  concurrent::Duration TimeRem{0};
  int32_t Progress = 0;
};

class Rator {
 public:
  static constexpr Duration kSample = std::chrono::milliseconds(100);
  static constexpr int kWindow = 50;  // samples: 5 s

  explicit Rator(concurrent::Clock& clock);
  Rator(const Rator&) = delete;
  Rator& operator=(const Rator&) = delete;

  // Records count more bytes; returns count. Ignored once Done.
  int64_t Write(int64_t count);
  // The smoothed rate in bytes per second.
  int64_t Rate();
  // SizeCalc of Rate followed by "/s", like 1.20MiB/s.
  std::string RateString();
  MonitorStatus Status();
  // Freezes the figures; returns the total bytes recorded.
  int64_t Done();

 private:
  void UpdateLocked(Time now);
  int64_t CurRateLocked() const;

  concurrent::Clock& clock_;
  std::mutex mu_;
  const Time start_;
  Time sample_start_;
  Time last_byte_;
  Time done_at_;
  bool active_ = true;
  int64_t total_ = 0;
  int64_t pending_ = 0;  // bytes of the sample being filled
  int64_t samples_ = 0;
  int64_t inst_ = 0;
  int64_t peak_ = 0;
  std::array<int64_t, kWindow> ring_{};
  int ring_n_ = 0;
  int ring_pos_ = 0;
  int64_t ring_sum_ = 0;
};

std::unique_ptr<Rator> New(concurrent::Clock& clock);

}  // namespace qorsa::rator
