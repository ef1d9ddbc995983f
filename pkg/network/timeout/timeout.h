// Idle time-outs for network transfers.
//
// PipeReader reads a network body through a pump task and a synchronous in-memory pipe, and is
// cancelled when no read from it has completed for longer than its time-out, so a stalled peer
// never blocks the consumer for long. One loop checks every registered reader once a second.
// CancelIfNotStartedAfter cancels a request whose answer has not arrived in time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/go.h"
#include "pkg/io/io.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::timeout {

class Timeoutable {
 public:
  virtual ~Timeoutable() = default;
  virtual void Cancel() = 0;
  virtual std::string Id() const = 0;
  // now: Unix time in whole seconds.
  virtual bool Timedout(int64_t now) = 0;
};

// Cancels the registered readers that timed out, checking once a second on its clock; the task
// starts with the first registration. Cancelled readers are logged "request timed out <id>".
class TimeoutLoop {
 public:
  TimeoutLoop(concurrent::Clock& clock, std::shared_ptr<trace::Tracer> log);
  ~TimeoutLoop();
  TimeoutLoop(const TimeoutLoop&) = delete;
  TimeoutLoop& operator=(const TimeoutLoop&) = delete;

  void Start(std::shared_ptr<Timeoutable> reader);
  // Forgets reader; one the loop has already cancelled is ignored.
  void Exit(const Timeoutable* reader);
  void Check();
  // Unix seconds by the loop's clock.
  int64_t Now() const;
  // Runs fn on a task the loop owns and joins when it goes; stopping is closed by then.
  bool Go(std::function<void(const concurrent::Chan<concurrent::Unit>& stopping)> fn);

 private:
  void Run(const concurrent::Ticker& ticker);

  std::mutex mu_;
  std::vector<std::shared_ptr<Timeoutable>> readers_;
  std::shared_ptr<trace::Tracer> log_;
  concurrent::Clock& clock_;
  std::once_flag started_;
  const concurrent::Chan<concurrent::Unit> stop_ = concurrent::Chan<concurrent::Unit>::Make();
  std::thread task_;
  concurrent::TaskGroup tasks_;
};

class PipeReader final : public io::ReadCloser, public Timeoutable {
 public:
  struct Shared;
  PipeReader(std::shared_ptr<Shared> s, TimeoutLoop& loop, int64_t timeoutInSeconds, std::string id,
             std::function<void()> cancelFunc);

  // A failure of the source is returned, with no bytes, from the read that notices it.
  Result<size_t> Read(std::span<char> buf) override;
  // Unregisters and cancels; the cancel callback therefore also runs after a transfer that
  // succeeded. Never fails.
  Error Close() override;
  // Runs the cancel callback (at most once over the reader's life) and ends the pipe: a waiting
  // Read sees the end of the stream.
  void Cancel() override;
  std::string Id() const override { return id_; }
  bool Timedout(int64_t now) override { return now - lastReadTimeStamp_.load() > timeoutInSeconds_; }

 private:
  std::shared_ptr<Shared> s_;
  TimeoutLoop& loop_;
  std::atomic<int64_t> lastReadTimeStamp_;
  const int64_t timeoutInSeconds_;
  const std::string id_;
  std::mutex cancelMu_;
  std::function<void()> cancelFunc_;
};

// Starts pumping src and registers the reader with loop. The time-out counts whole seconds,
// the fraction dropped (1.5 s gives 1, under 1 s gives 0). The id is the parts joined by blanks.
std::shared_ptr<PipeReader> NewReader(std::unique_ptr<io::Reader> src, concurrent::Duration timeout,
                                      std::function<void()> cancelFunc, const std::vector<std::string>& idParts,
                                      TimeoutLoop& loop);

// As NewReader for a source of about size bytes, few enough to hold: the source is read to its
// end (or failure) here, and the reads hand out what it gave, so no pump task and no hand-over
// per piece are needed. The time-out counts from here as from NewReader.
std::shared_ptr<PipeReader> NewHeldReader(std::unique_ptr<io::Reader> src, size_t size, concurrent::Duration timeout,
                                          std::function<void()> cancelFunc, const std::vector<std::string>& idParts,
                                          TimeoutLoop& loop);

struct StartGuard {
  // True when the time ran out and the request was cancelled; ask after closing Started.
  std::function<bool()> TimedOut;
  // Close it as soon as the request has returned, successfully or not.
  concurrent::Chan<concurrent::Unit> Started;
};

// The watch runs on loop.
StartGuard CancelIfNotStartedAfter(std::function<void()> cancelFunc, concurrent::Duration d,
                                   concurrent::Clock& clock, TimeoutLoop& loop);

}  // namespace qorsa::timeout
