/*
 * Serves two streams of the local API, each sending through a Gate that is closed before the call
 * returns. Observe opens a view on the transfer observer and then blocks, while the view's
 * callbacks send files, batches and statistics. ObserveRemotePathEvents reads requests on the
 * calling thread, a subscription gathers changed paths in a shared PathWatch, and a second thread
 * sends them at each flush interval.
 */
#include "exe/qorsad/daemon/observecalls/observecalls.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/concurrent/chan.h"

namespace qorsa::observecalls {

namespace {

bool Idle(const observation::Batch& b) {
  return b.alldownloads().totalfiles() == 0 && b.alluploads().totalfiles() == 0 && !b.has_syncchecksums();
}

bool Quiet(const observation::IOStats& s) {
  const auto& a = s.all();
  return a.diskread().totalfiles() == 0 && a.diskwrite().totalfiles() == 0 && a.networkread().totalfiles() == 0 &&
         a.networkwrite().totalfiles() == 0;
}

// A sender that can be closed: once the call returns, a report still on its way fails instead
// of reaching a stream that is gone.
template <class Message>
class Gate {
 public:
  explicit Gate(const localapi::Sender<Message>& send) : send_(send) {}
  Error Send(const Message& m) {
    std::lock_guard lock(mu_);
    if (closed_) return errors::New("stream closed");
    Error err = send_(m);
    if (err) {
      closed_ = true;
      (void)failed_.TrySend(concurrent::Unit{});
    }
    return err;
  }
  void Close() {
    std::lock_guard lock(mu_);
    // Taking the mutex waits out a send in progress, so send_ is no longer in use once this
    // returns.
    closed_ = true;
  }
  const concurrent::Chan<concurrent::Unit>& failed() const { return failed_; }

 private:
  // Belongs to the caller, and callbacks sharing the gate may outlast it; closed_ is what keeps
  // them from using it then.
  const localapi::Sender<Message>& send_;
  std::mutex mu_;
  bool closed_ = false;
  // Room for one signal lets the failing send leave it without a receiver waiting; closed_ rules
  // out a second.
  concurrent::Chan<concurrent::Unit> failed_ = concurrent::Chan<concurrent::Unit>::Make(1);
};

}  // namespace

bool BatchWorthSending(const observation::Batch* prev, const observation::Batch& b) {
  // The first idle batch after a busy one still goes out, so the stream shows the drop to zero:
  // file totals of 3, 0, 0 send two batches and hold back the third.
  return prev == nullptr || !Idle(*prev) || !Idle(b);
}

bool StatsWorthSending(const observation::IOStats* prev, const observation::IOStats& s) {
  return prev == nullptr || !Quiet(*prev) || !Quiet(s);
}

ObserveCalls::ObserveCalls(ObserveDeps d) : d_(std::move(d)), names_(d_.Devices) {}

Error ObserveCalls::Observe(const concurrent::Context& ctx, const api::ObserveRequest& r,
                            const localapi::Sender<api::ObserveResponse>& send) {
  auto match = MatcherFor(r, d_.Sources);
  if (!match) return match.error();
  // Comes after the matcher, so a refused backup list is reported even when there is no observer.
  if (d_.Observer == nullptr) return errors::New("transfer observer not available");
  auto gate = std::make_shared<Gate<api::ObserveResponse>>(send);
  // Touched only on the observer's task.
  auto prevBatch = std::make_shared<std::optional<observation::Batch>>();
  auto prevStats = std::make_shared<std::optional<observation::IOStats>>();
  auto view = d_.Observer->View(
      *match,
      [gate](const observation::File& f) {
        api::ObserveResponse m;
        *m.mutable_file() = f;
        return gate->Send(m);
      },
      [gate, prevBatch](const observation::Batch& b) -> Error {
        // Decided before prevBatch is overwritten. Batches held back are stored too, so the
        // comparison is with the last one seen, not the last one sent.
        bool worth = BatchWorthSending(*prevBatch ? &**prevBatch : nullptr, b);
        *prevBatch = b;
        if (!worth) return {};
        api::ObserveResponse m;
        *m.mutable_batch() = b;
        return gate->Send(m);
      },
      [gate, prevStats](const observation::IOStats& s) -> Error {
        bool worth = StatsWorthSending(*prevStats ? &**prevStats : nullptr, s);
        *prevStats = s;
        if (!worth) return {};
        api::ObserveResponse m;
        *m.mutable_iostats() = s;
        return gate->Send(m);
      });
  concurrent::Select().Recv(gate->failed()).Recv(ctx.Done()).Wait();
  gate->Close();
  view->Cancel();
  return {};
}

Error ObserveCalls::ObserveRemotePathEvents(const concurrent::Context& ctx,
                                            const std::function<bool(api::ObserveRemotePathEventsRequest*)>& receive,
                                            const localapi::Sender<api::ObserveRemotePathEventsResponse>& send) {
  auto watch = std::make_shared<PathWatch>(&names_);
  // The subscriber shares ownership of this flag and of watch because it may be called after this
  // method has returned; it then answers false and offers nothing.
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto gate = std::make_shared<Gate<api::ObserveRemotePathEventsResponse>>(send);
  auto stop = concurrent::Chan<concurrent::Unit>::Make();
  std::thread sender([&, watch, gate, stop] {
    while (true) {
      int woke = concurrent::Select().Recv(stop).Recv(ctx.Done()).Recv(d_.Clock->After(d_.Flush)).Wait();
      // Index 2 is the flush timer; stop or a done ctx ends the thread, leaving paths gathered
      // since the last flush unsent.
      if (woke != 2) return;
      for (const std::string& p : watch->Take()) {
        api::ObserveRemotePathEventsResponse m;
        m.set_path(p);
        (void)gate->Send(m);  // a failed send is not retried; the stream ends by the receive side
      }
    }
  });
  if (d_.RemotePaths) {
    d_.RemotePaths->Subscribe([watch, running](const remotepath::RPath& p) {
      if (!running->load()) return false;
      watch->Offer(p);
      return true;
    });
  }
  // Only receive returning false leaves the loop below; each request before that updates the
  // watches.
  api::ObserveRemotePathEventsRequest req;
  while (receive(&req)) watch->SetWatches(req);
  running->store(false);
  stop.Close();
  // The thread uses ctx and d_ by reference, so it has to end before this call does.
  sender.join();
  gate->Close();
  return ctx.Err();
}

}  // namespace qorsa::observecalls
