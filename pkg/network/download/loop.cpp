// The download loop: visible slots in Start, download slots and the waiting list on the loop
// task, one worker task per running download.
#include <deque>
#include <exception>
#include <mutex>

#include "pkg/concurrent/go.h"
#include "pkg/concurrent/signal/signal.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/download/download.h"

namespace qorsa::download {

namespace {

// The switch is built on the first call, so other static initialisers can use it before this
// unit's own globals are ready. It is atomic because it may be read and set from different threads
// without a lock.
std::atomic<bool>& logSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

void SetLogTransfers(bool on) { logSwitch().store(on); }
bool LogTransfers() { return logSwitch().load(); }

// A request without a Context can't be aborted this way and answers false.
bool DownloadRequest::DidAbort() const { return Context && Context->Err(); }

// The one shared instance is what IsTimedOut matches against, so a time-out has to be built from
// this sentinel to be recognised.
const Error& ErrTimedOut() {
  static const Error e = errors::NewSentinel("download timed out");
  return e;
}

bool IsTimedOut(const Error& err) { return errors::Is(err, ErrTimedOut()); }

std::unique_ptr<Loop> NewLoop(observe::Observer* observer, std::shared_ptr<throttler::SimpleThrottlerImpl> downloadThrottler,
                              std::shared_ptr<throttler::Throttler> visibleThrottler, qftp::RemoteIO* remote,
                              localfiles::LocalFileDB* localdb, std::unique_ptr<iDownloader> downloader,
                              Options options) {
  if (!options.Clock) {
    log::Print("cannot start with the clock unset");
    std::abort();
  }
  // The remote and localdb are needed only to build the default downloader. A caller that passes
  // its own may leave both null, as neither is looked at again.
  if (!downloader) {
    if (!remote) {
      log::Print("cannot start with remote unset");
      std::abort();
    }
    if (!localdb) {
      log::Print("cannot start with localdb unset");
      std::abort();
    }
    downloader = NewDownloader(*remote, *localdb, options);
  }
  std::unique_ptr<Loop> l(new Loop());
  l->observer_ = observer;
  l->downloadThrottler_ = std::move(downloadThrottler);
  l->visibleThrottler_ = std::move(visibleThrottler);
  l->downloader_ = std::move(downloader);
  l->clock_ = options.Clock;
  l->localReporter_ = options.Hub ? options.Hub : crash::CurrentHub()->Clone();
  l->localReporter_->SetTag("component", "downloader");
  // The thread starts last because run() uses the fields set above. Its raw pointer stays valid
  // since the destructor joins the thread before the Loop goes away.
  l->task_ = std::thread([p = l.get()] { p->run(); });
  return l;
}

Loop::~Loop() {
  // Closing, rather than sending one value, lets both run() and the workers that select on stop_
  // notice the end.
  stop_.Close();
  if (task_.joinable()) task_.join();
}

void Loop::SetDownloadRate(int64_t bytesPerSecond) { downloader_->setDownloadRate(bytesPerSecond); }

// Blocks the calling thread until the download is answered. The visible slot is claimed first and
// held through the whole wait, including time spent in the waiting list for a download slot.
Error Loop::Start(DownloadRequest& req, bool highPriority) {
  signal::Signal sig = signal::NewSignal();
  if (!visibleThrottler_->TryClaim(sig, highPriority)) sig.Wait();
  // Declared only after the claim is held, so the slot goes back exactly once, also when an
  // exception leaves the function.
  struct Release {
    throttler::Throttler& t;
    ~Release() { t.Release(); }
  } release{*visibleThrottler_};

  // Room for one value means the task that answers does not block on a caller that has not reached
  // Recv yet.
  auto result = concurrent::Chan<Error>::Make(1);
  auto mu = std::make_shared<std::mutex>();
  auto answered = std::make_shared<bool>(false);
  wrappedDownloadRequest w;
  // Both w and the request belong to this stack frame or its caller, so other tasks may use the
  // pointers only until the answer is sent.
  w.data = &req;
  // A second completion is ignored.
  w.resp = [result, mu, answered](const Error& err) {
    std::lock_guard lock(*mu);
    if (*answered) return;
    *answered = true;
    result.Send(err);
    result.Close();
  };
  start_.Send(&w);
  return result.Recv().value_or(Error());
}

// The caller must already hold a slot of downloadThrottler_; the worker gives it back.
void Loop::startWorker(wrappedDownloadRequest* w) {
  (void)workers_.Go([this, w] {
    try {
      // The request may have been aborted while it sat in the waiting list, in which case the
      // downloader is not called at all.
      if (w->data->DidAbort()) {
        w->err = aborterror::ErrAborted();
      } else {
        concurrent::Time began = clock_->Now();
        Error err = downloader_->download(*w);
        if (err) {
          // A cancelled context is the caller's abort; a watchdog's time-out stays what it is.
          if (!IsTimedOut(err) && errors::Is(err, concurrent::Canceled())) err = aborterror::ErrAborted();
          log::Printf("error downloading: ({}){} => {} after {}", w->data->Checksum, w->data->SourcePath.String(),
                      err.Message(), datetime::DurationString(clock_->Since(began)));
        }
        w->err = err;
      }
    } catch (const std::exception& e) {
      // An exception is turned into an error on w, so the code below still runs and the caller
      // still gets an answer.
      localReporter_->CaptureException(e);
      localReporter_->Flush(std::chrono::seconds(2));
      if (!w->err) w->err = errors::Errorf("download failed: {}", e.what());
    } catch (...) {
      localReporter_->CaptureCrash("unknown exception in a download worker", crash::CurrentStack());
      localReporter_->Flush(std::chrono::seconds(2));
      if (!w->err) w->err = errors::New("download failed");
    }
    // The slot must be free before w goes to done_. The loop claims slots for waiting requests
    // when it receives w, and if the slot were still held then, a waiting request could be left
    // with nothing to start it.
    downloadThrottler_->Release();
    bool taken = false;
    concurrent::Select().Send(done_, w, [&] { taken = true; }).Recv(stop_).Wait();
    // Once stop_ is closed the loop may no longer receive from done_, so the worker answers
    // itself; otherwise Start would keep waiting.
    if (!taken) w->resp(w->err ? w->err : aborterror::ErrAborted());
  });
}

void Loop::run() {
  // Touched by this task alone, so it needs no lock.
  std::deque<wrappedDownloadRequest*> waiting;
  for (bool stopped = false; !stopped;) {
    try {
      concurrent::Select()
          .Recv(start_,
                [&](wrappedDownloadRequest* w) {
                  DownloadRequest& d = *w->data;
                  if (d.TransferGroup) {
                    d.TransferID = d.TransferGroup->StartWithSize(observe::ActionType::Download, d.DestPath,
                                                                  d.SourcePath, d.Size);
                    auto inner = std::move(w->resp);
                    // Group and id are captured by value, so the wrapper does not reach back into
                    // the request. Stop comes before inner because inner lets Start return to its
                    // caller.
                    w->resp = [group = d.TransferGroup, id = d.TransferID, inner](const Error& err) {
                      group->Stop(id, !err);
                      inner(err);
                    };
                  }
                  if (downloadThrottler_->Claim()) {
                    startWorker(w);
                  } else {
                    waiting.push_back(w);
                  }
                })
          .Recv(done_,
                [&](wrappedDownloadRequest* w) {
                  // The empty check comes first because Claim takes a slot when it succeeds, and
                  // with nothing to start that slot would never be released. Requests leave in
                  // order of arrival, as many as there are free slots.
                  while (!waiting.empty() && downloadThrottler_->Claim()) {
                    startWorker(waiting.front());
                    waiting.pop_front();
                  }
                  // A copy: the caller may free w as soon as the answer is sent.
                  auto resp = w->resp;
                  Error err = w->err;
                  resp(err);
                })
          .Recv(stop_, [&] { stopped = true; })
          .Wait();
    } catch (const std::exception& e) {
      // An exception from a handler is reported and the loop carries on with the next event.
      localReporter_->CaptureException(e);
      localReporter_->Flush(std::chrono::seconds(2));
    }
  }
}

}  // namespace qorsa::download
