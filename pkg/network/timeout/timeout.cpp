/*
 * Passes a network body to its consumer through an in-memory pipe and cancels transfers in which
 * no read has completed for too long. A pump task copies the source into the pipe piece by piece,
 * or the whole source is read beforehand and held there; PipeReader::Read takes bytes out and
 * stamps the time. TimeoutLoop compares those stamps with its clock on each tick and cancels the
 * stale readers after releasing its lock. A source error is stored before the pipe closes, so a
 * reader that gets no bytes finds the error already in place.
 */
#include "pkg/network/timeout/timeout.h"

#include <condition_variable>
#include <memory>
#include <shared_mutex>

#include "pkg/concurrent/go.h"
#include "pkg/log/log.h"

namespace qorsa::timeout {
namespace {

const Error& ErrClosedPipe() {
  static const Error err = errors::NewSentinel("io: read/write on closed pipe");
  return err;
}

// A write completes only when readers have taken all its bytes.
class Pipe {
 public:
  Result<size_t> Write(std::string_view data) {
    std::unique_lock lock(mu_);
    // Once the reader has cancelled, the pump's next write fails here, and that is how the pump
    // learns to stop.
    if (closed_) return errors::Fail(ErrClosedPipe());
    // Only a view of the caller's buffer: it stays valid because Write does not return before the
    // readers have emptied it or the pipe has closed.
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || closed_; });
    size_t taken = data.size() - pending_.size();
    pending_ = {};
    // With 10 bytes offered and 4 taken before the close, the write fails; had all 10 been taken,
    // it would succeed despite the close.
    if (taken < data.size()) return errors::Fail(ErrClosedPipe());
    return taken;
  }

  // 0 at the end, once the write end is closed.
  size_t Read(std::span<char> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || closed_ || buf.empty(); });
    // Pending bytes count before the closed flag, which lets a held stream, closed from the start,
    // still be read.
    if (pending_.empty()) return 0;
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.remove_prefix(n);
    // The writer wakes but goes on waiting until nothing is pending: 10 bytes read with a 4-byte
    // buffer take reads of 4, 4 and 2.
    cv_.notify_all();
    return n;
  }

  // The whole stream at once, its write end closed: reads take it without a writer.
  void Hold(std::string bytes) {
    std::lock_guard lock(mu_);
    held_ = std::move(bytes);
    // Set after the move, since the view must point into held_'s own storage.
    pending_ = held_;
    holding_ = true;
    closed_ = true;
    cv_.notify_all();
  }

  // Called by the pump at its end and by PipeReader::Cancel, in either order; a second call
  // changes nothing.
  void CloseWrite() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A held stream has no writer to end it: closing ends it for the reads to come.
    if (holding_) pending_ = {};
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // the part of the current write not taken yet
  bool closed_ = false;
  bool holding_ = false;
  std::string held_;
};

// Drops the fraction: 10.9 s gives 10. Stamps and checks both go through it, so idle time is a
// difference of whole seconds.
int64_t UnixSeconds(concurrent::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Held by the pump task and the reader together, as the pump may still sit in a source read when
// the reader is gone.
struct PipeReader::Shared {
  explicit Shared(std::unique_ptr<io::Reader> r) : src(std::move(r)) {}

  void SetPipeErr(const Error& err) {
    std::unique_lock lock(readErrMutex);
    // The first error stays, so later reads repeat the same failure.
    if (!pipeErr) pipeErr = err;
  }
  Error HasPipeError() {
    std::shared_lock lock(readErrMutex);
    return pipeErr;
  }

  // Runs on the pump task, which owns the source through this object.
  void Pump() {
    // Big pieces keep the hand-overs few; left uninitialised, as a small body touches little of it.
    constexpr size_t kPiece = 1024 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
      auto got = src->Read(std::span<char>(buf.get(), kPiece));
      if (!got) {
        SetPipeErr(got.error());
        break;
      }
      if (*got == 0) break;
      auto put = pipe.Write(std::string_view(buf.get(), *got));
      if (!put) {
        SetPipeErr(put.error());
        break;
      }
    }
    // Follows SetPipeErr on the failing ways out; closing first could show a reader zero bytes and
    // no error, which means a normal end.
    pipe.CloseWrite();
  }

  // Reads the source to its end or failure here, as the pump would, and holds what it gave.
  void ReadWhole(size_t size) {
    // At least one byte, because doubling 0 would stay 0 and an empty read buffer could not tell
    // data from the end.
    std::string bytes(std::max<size_t>(size, 1), '\0');
    size_t have = 0;
    for (;;) {
      // Grown even when size was exact, since only a read that returns 0 proves the end. Told 5
      // for a body of 17, the buffer goes 5, 10, 20.
      if (have == bytes.size()) bytes.resize(bytes.size() * 2);
      auto got = src->Read(std::span<char>(bytes.data() + have, bytes.size() - have));
      if (!got) {
        // What arrived before the failure is still held: reads hand it out first and then give the
        // error.
        SetPipeErr(got.error());
        break;
      }
      if (*got == 0) break;
      have += *got;
    }
    bytes.resize(have);
    pipe.Hold(std::move(bytes));
  }

  std::shared_mutex readErrMutex;
  Error pipeErr;
  std::unique_ptr<io::Reader> src;
  Pipe pipe;
};

// The stamp starts at the creation time, so the time-out also covers the wait for the first read.
// The loop is kept by reference and must outlive the reader.
PipeReader::PipeReader(std::shared_ptr<Shared> s, TimeoutLoop& loop, int64_t timeoutInSeconds, std::string id,
                       std::function<void()> cancelFunc)
    : s_(std::move(s)),
      loop_(loop),
      lastReadTimeStamp_(loop.Now()),
      timeoutInSeconds_(timeoutInSeconds),
      id_(std::move(id)),
      cancelFunc_(std::move(cancelFunc)) {}

Result<size_t> PipeReader::Read(std::span<char> buf) {
  size_t n = s_->pipe.Read(buf);
  // Bytes taken before the source failed are the caller's: the failure comes with the next read,
  // so a resume starts after everything that arrived.
  if (n == 0) {
    if (Error err = s_->HasPipeError()) return errors::Fail(err);
  }
  // Stamped when a read completes, not when it begins, so waiting on a silent source counts as
  // idle.
  lastReadTimeStamp_.store(loop_.Now());
  return n;
}

void PipeReader::Cancel() {
  std::function<void()> fn;
  {
    std::lock_guard lock(cancelMu_);
    // The loop and Close may cancel at the same time; the exchange gives the callback to one of
    // them, and it runs outside the lock.
    fn = std::exchange(cancelFunc_, nullptr);
  }
  if (fn) fn();
  s_->pipe.CloseWrite();
}

Error PipeReader::Close() {
  // Unregistered first, so that a later check does not log a closed transfer as timed out.
  loop_.Exit(this);
  Cancel();
  return {};
}

namespace {

std::shared_ptr<PipeReader> Register(std::shared_ptr<PipeReader::Shared> shared, concurrent::Duration timeout,
                                     std::function<void()> cancelFunc, const std::vector<std::string>& idParts,
                                     TimeoutLoop& loop) {
  std::string id;
  for (const std::string& p : idParts) id += (id.empty() ? "" : " ") + p;
  auto r = std::make_shared<PipeReader>(
      std::move(shared), loop, std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), std::move(id),
      std::move(cancelFunc));
  loop.Start(r);
  return r;
}

}  // namespace

std::shared_ptr<PipeReader> NewReader(std::unique_ptr<io::Reader> src, concurrent::Duration timeout,
                                      std::function<void()> cancelFunc, const std::vector<std::string>& idParts,
                                      TimeoutLoop& loop) {
  auto shared = std::make_shared<PipeReader::Shared>(std::move(src));
  (void)loop.Go([shared](const auto&) { shared->Pump(); });
  return Register(std::move(shared), timeout, std::move(cancelFunc), idParts, loop);
}

std::shared_ptr<PipeReader> NewHeldReader(std::unique_ptr<io::Reader> src, size_t size, concurrent::Duration timeout,
                                          std::function<void()> cancelFunc, const std::vector<std::string>& idParts,
                                          TimeoutLoop& loop) {
  auto shared = std::make_shared<PipeReader::Shared>(std::move(src));
  // Blocks the caller until the source ends; the time-out does not cover this part, as the reader
  // is made afterwards.
  shared->ReadWhole(size);
  return Register(std::move(shared), timeout, std::move(cancelFunc), idParts, loop);
}

TimeoutLoop::TimeoutLoop(concurrent::Clock& clock, std::shared_ptr<trace::Tracer> log)
    : log_(std::move(log)), clock_(clock) {}

TimeoutLoop::~TimeoutLoop() {
  // Closed before the joins: Run and the start watches wait on it and would not return otherwise.
  stop_.Close();
  if (task_.joinable()) task_.join();
  tasks_.Stop();
}

bool TimeoutLoop::Go(std::function<void(const concurrent::Chan<concurrent::Unit>& stopping)> fn) {
  return tasks_.Go([this, fn = std::move(fn)] { fn(stop_); });
}

int64_t TimeoutLoop::Now() const { return UnixSeconds(clock_.Now()); }

void TimeoutLoop::Start(std::shared_ptr<Timeoutable> reader) {
  std::call_once(started_, [&] {
    log_->Println("timeoutloop.start");
    // Made here, not on the task, so that the first second counts from the first registration.
    task_ = std::thread([this, ticker = clock_.NewTicker(std::chrono::seconds(1))] { Run(ticker); });
  });
  std::lock_guard lock(mu_);
  readers_.push_back(std::move(reader));
}

void TimeoutLoop::Exit(const Timeoutable* reader) {
  std::lock_guard lock(mu_);
  for (auto& r : readers_) {
    if (r.get() == reader) {
      // Fills the gap with the last entry, so the order is not kept: removing a from [a, b, c]
      // leaves [c, b].
      r = std::move(readers_.back());
      readers_.pop_back();
      log_->Println("timeoutloop.exit");
      return;
    }
  }
}

void TimeoutLoop::Run(const concurrent::Ticker& ticker) {
  for (bool stopped = false; !stopped;) {
    concurrent::Select()
        .Recv(ticker.C(), [&] { Check(); })
        .Recv(stop_, [&] { stopped = true; })
        .Wait();
  }
  ticker.Stop();
}

// Sorts the readers under the lock and cancels after it: a cancel callback may close its reader,
// and Exit takes the same mutex. A reader stamped at second 0 with a time-out of 1 stays at second
// 1 (1 > 1 is false) and goes at second 2.
void TimeoutLoop::Check() {
  int64_t now = Now();
  std::vector<std::shared_ptr<Timeoutable>> timedOut;
  size_t pending;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Timeoutable>> keep;
    for (auto& r : readers_) (r->Timedout(now) ? timedOut : keep).push_back(std::move(r));
    readers_ = std::move(keep);
    pending = readers_.size();
  }
  log_->Printf("timeoutloop.checked. {} cancelled. {} still pending", timedOut.size(), pending);
  for (auto& r : timedOut) {
    r->Cancel();
    log::Print("request timed out " + r->Id());
  }
}

StartGuard CancelIfNotStartedAfter(std::function<void()> cancelFunc, concurrent::Duration d,
                                   concurrent::Clock& clock, TimeoutLoop& loop) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto started = concurrent::Chan<concurrent::Unit>::Make();
  concurrent::Timer t = clock.NewTimer(d);
  (void)loop.Go([flag, started, t, cancel = std::move(cancelFunc)](const auto& stopping) {
    concurrent::Select()
        .Recv(started)
        .Recv(stopping)
        .Recv(t.C(),
              [&] {
                if (started.TryRecv()) return;  // both ready: the request did start in time
                // Set before the cancel, so a request that fails because of it already finds
                // TimedOut true.
                flag->store(true);
                cancel();
              })
        .Wait();
    t.Stop();
  });
  return {[flag] { return flag->load(); }, started};
}

}  // namespace qorsa::timeout
