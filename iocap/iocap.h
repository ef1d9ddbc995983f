// Throughput caps for readers and writers: a token bucket per group, shared by every stream
// made from the group, so the cap limits the sum of the group's streams. Rates may change while
// streams run; the change applies from the next piece a stream asks for.
//
// Between two drains of the bucket at most Size bytes pass for the whole group; a stream that
// finds the bucket full sleeps (on the group's clock) until one Interval after the last drain.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/concurrent/clock.h"
#include "pkg/io/io.h"

namespace qorsa::iocap {

struct RateOpts {
  concurrent::Duration Interval{0};
  // Bytes admitted per interval. With a positive interval, a size below 1 admits 1 byte, so that
  // a stream never waits for ever.
  int64_t Size = 0;
  friend bool operator==(const RateOpts&, const RateOpts&) = default;
};

// Admits everything at once.
inline constexpr RateOpts Unlimited{};

// A rate in bytes per second: rate/10 bytes (remainder dropped) every 100 ms, so 25 B/s allows
// 20 B/s. Rates of 1 to 9 B/s, which would allow nothing per 100 ms, become rate bytes every
// second. 0 (and anything below) means unlimited.
RateOpts PerSecond(int64_t rate);

class bucket;

// Reads from a stream it does not own. A read returns only when buf is full or the stream ends
// or fails; a failure after some bytes is returned on the next read.
class Reader final : public io::Reader {
 public:
  Reader(io::Reader& src, std::shared_ptr<bucket> b) : src_(src), bucket_(std::move(b)) {}
  Result<size_t> Read(std::span<char> buf) override;
  void SetRate(RateOpts opts);

 private:
  io::Reader& src_;
  std::shared_ptr<bucket> bucket_;
  Error pending_;
};

// Writes to a stream it does not own, in pieces the bucket admits. A failure after some bytes is
// returned on the next write.
class Writer final : public io::Writer {
 public:
  Writer(io::Writer& dst, std::shared_ptr<bucket> b) : dst_(dst), bucket_(std::move(b)) {}
  Result<size_t> Write(std::string_view data) override;
  void SetRate(RateOpts opts);

 private:
  io::Writer& dst_;
  std::shared_ptr<bucket> bucket_;
  Error pending_;
};

class Group {
 public:
  Group(RateOpts opts, concurrent::Clock& clock);

  void SetRate(RateOpts opts);
  RateOpts Rate() const;
  Reader NewReader(io::Reader& src) const { return Reader(src, bucket_); }
  Writer NewWriter(io::Writer& dst) const { return Writer(dst, bucket_); }

 private:
  std::shared_ptr<bucket> bucket_;
};

}  // namespace qorsa::iocap
