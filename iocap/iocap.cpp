#include "iocap/iocap.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace qorsa::iocap {

using namespace std::chrono_literals;

RateOpts PerSecond(int64_t rate) {
  if (rate <= 0) return Unlimited;
  if (rate < 10) return {1s, rate};
  return {100ms, rate / 10};
}

class bucket {
 public:
  bucket(RateOpts opts, concurrent::Clock& clock) : clock_(clock), opts_(opts) {}

  // How many of n wanted bytes may pass now; waits while the bucket is full. Admits
  // optimistically: the fill level read under the shared lock is stored only if nobody moved it.
  int64_t Insert(int64_t n) {
    Drain(false);
    for (;;) {
      int64_t tokens, size;
      {
        std::shared_lock lock(mu_);
        if (opts_ == Unlimited) return n;
        tokens = tokens_;
        size = std::max<int64_t>(opts_.Size, 1);
      }
      // >=: a lowered rate can leave more tokens than the new size.
      if (tokens >= size) {
        Drain(true);
        continue;
      }
      int64_t fill = std::min(tokens + n, size);
      std::unique_lock lock(mu_);
      if (tokens_ != tokens) continue;
      tokens_ = fill;
      return fill - tokens;
    }
  }

  // Gives back admitted bytes that did not pass: a short read charged for the whole buffer it
  // asked for would spend a window's tokens on a few bytes, and small files would crawl.
  void Refund(int64_t n) {
    if (n <= 0) return;
    std::unique_lock lock(mu_);
    tokens_ = std::max<int64_t>(tokens_ - n, 0);
  }

  void SetRate(RateOpts opts) {
    concurrent::Time now = clock_.Now();
    std::unique_lock lock(mu_);
    opts_ = opts;
    drained_ = now - opts.Interval;  // the next insert drains at once
  }

  RateOpts Rate() {
    std::shared_lock lock(mu_);
    return opts_;
  }

 private:
  void Drain(bool wait) {
    concurrent::Time drained;
    concurrent::Duration interval;
    {
      std::shared_lock lock(mu_);
      drained = drained_;
      interval = opts_.Interval;
    }
    concurrent::Time now = clock_.Now();
    if (now - drained < interval) {
      if (wait) {
        clock_.Sleep(drained + interval - now);
        Drain(false);
      }
      return;
    }
    std::unique_lock lock(mu_);
    if (drained_ != drained) return;  // another stream drained first
    tokens_ = 0;
    drained_ = now;
  }

  concurrent::Clock& clock_;
  std::shared_mutex mu_;
  RateOpts opts_;
  concurrent::Time drained_{};  // long ago
  int64_t tokens_ = 0;
};

Group::Group(RateOpts opts, concurrent::Clock& clock) : bucket_(std::make_shared<bucket>(opts, clock)) {}

void Group::SetRate(RateOpts opts) { bucket_->SetRate(opts); }
RateOpts Group::Rate() const { return bucket_->Rate(); }
void Reader::SetRate(RateOpts opts) { bucket_->SetRate(opts); }
void Writer::SetRate(RateOpts opts) { bucket_->SetRate(opts); }

Result<size_t> Reader::Read(std::span<char> buf) {
  if (pending_) return errors::Fail(std::exchange(pending_, Error{}));
  size_t done = 0;
  while (done < buf.size()) {
    auto k = static_cast<size_t>(bucket_->Insert(static_cast<int64_t>(buf.size() - done)));
    auto got = src_.Read(buf.subspan(done, k));
    bucket_->Refund(static_cast<int64_t>(k - (got ? std::min(*got, k) : 0)));
    if (!got) {
      if (done == 0) return got;
      pending_ = got.error();
      return done;
    }
    if (*got == 0) break;  // the stream ended
    done += *got;
  }
  return done;
}

Result<size_t> Writer::Write(std::string_view data) {
  if (pending_) return errors::Fail(std::exchange(pending_, Error{}));
  size_t done = 0;
  while (done < data.size()) {
    auto k = static_cast<size_t>(bucket_->Insert(static_cast<int64_t>(data.size() - done)));
    auto put = dst_.Write(data.substr(done, k));
    bucket_->Refund(static_cast<int64_t>(k - (put ? std::min(*put, k) : 0)));
    if (!put) {
      if (done == 0) return put;
      pending_ = put.error();
      return done;
    }
    done += *put;
    if (*put < k) break;  // a short write: the caller sees fewer bytes than it gave
  }
  return done;
}

}  // namespace qorsa::iocap
