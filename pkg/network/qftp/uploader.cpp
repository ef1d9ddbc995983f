#include "pkg/network/qftp/uploader.h"

#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "pkg/concurrent/go.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/report/trace/trace.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/uploads.h"
#include "pkg/network/qftp/upload_internal.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::qftp {
namespace {

using concurrent::Chan;
using observation::ActionType;
using pipeline::Wrapped;
using WPtr = std::shared_ptr<Wrapped>;
using requestList = std::deque<WPtr>;

const Error& ErrStopped() {
  static const Error e = errors::NewSentinel("uploader stopped");
  return e;
}

// No bound on the loop's inboxes: handing a request on never waits.
constexpr size_t kInbox = std::numeric_limits<size_t>::max();

// A claim of a lock-free counter that a concurrent change of the count does not fail.
bool ClaimFree(throttler::SimpleThrottlerImpl& t) {
  while (t.FreeSlots() > 0) {
    if (t.Claim()) return true;
  }
  return false;
}

// A started upload until its outcome, which it passes on once. While it waits for its visible
// slot it watches its context, so that a cancelled one leaves the queue instead of waiting.
class Started {
 public:
  explicit Started(UploadDone done) : done_(std::move(done)) {}
  void Watch(std::function<bool()> unwatch) {
    {
      std::lock_guard lock(mu_);
      if (!holding_) {
        unwatch_ = std::move(unwatch);
        return;
      }
    }
    (void)unwatch();
  }
  // The slot is held: the context no longer needs watching.
  void Holds() {
    std::function<bool()> unwatch;
    {
      std::lock_guard lock(mu_);
      holding_ = true;
      unwatch.swap(unwatch_);
    }
    if (unwatch) (void)unwatch();
  }
  void Finish(const Error& err) {
    UploadDone done;
    {
      std::lock_guard lock(mu_);
      holding_ = true;
      done.swap(done_);
      unwatch_ = nullptr;
    }
    if (done) done(err);
  }

 private:
  std::mutex mu_;
  UploadDone done_;
  std::function<bool()> unwatch_;
  bool holding_ = false;
};

// Waits for the outcome of a start that reports to done.
template <class F>
Error Await(F start) {
  auto p = std::make_shared<std::promise<Error>>();
  auto f = p->get_future();
  start([p](const Error& err) { p->set_value(err); });
  return f.get();
}

class uploader final : public Uploader {
 public:
  explicit uploader(UploaderDeps deps)
      : u_(std::move(deps)),
        allocatethrottler_(throttler::NewSimpleThrottler(6)),
        errorStore_(u_.deps.report ? u_.deps.report : [](const Error&) {}, *u_.deps.clock),
        localReporter_(crash::CurrentHub()->Clone()) {
    localReporter_->SetTag("component", "uploader");
    loop_ = std::thread([this] { loop(); });
  }

  ~uploader() override {
    stop_.Close();
    loop_.join();
    workers_.Stop();
  }

  Error Upload(UploadRequest& req, bool highPriority) override {
    return Await([&](UploadDone done) { Start(req, highPriority, std::move(done)); });
  }

  void Start(UploadRequest& req, bool highPriority, UploadDone done) override {
    if (req.Cancelled()) return done(aborterror::ErrAborted());
    auto started = std::make_shared<Started>(std::move(done));
    std::shared_ptr<throttler::Throttler> visible = u_.deps.visible;
    UploadRequest* r = &req;
    const uint64_t ticket = visible->Claim(highPriority, [this, r, started, visible] {
      started->Holds();
      submit(uploadstarts_, *r, [visible, started](const Error& err) {
        visible->Release();
        started->Finish(err);
      });
    });
    if (ticket == 0) return;
    std::optional<concurrent::Context> ctx = req.Context();
    if (!ctx) return;
    started->Watch(concurrent::AfterFunc(*ctx, [visible, ticket, started] {
      if (visible->Withdraw(ticket)) started->Finish(aborterror::ErrAborted());
    }));
  }

  Error ForceUpload(UploadRequest& req) override {
    if (req.Cancelled()) return aborterror::ErrAborted();
    return Await([&](UploadDone done) { submit(forcedUploads_, req, std::move(done)); });
  }

  Error Reupload(const std::string& checksum, const localpath::LPath& path) override {
    return pipeline::reupload(u_, checksum, path);
  }

  void SetUploadRate(int64_t rate) override {
    u_.uploadRate = rate;
    pipeline::setBucketRate(rate, u_.uploadRateLimiter);
  }
  void SetChecksumRate(int64_t rate) override {
    u_.checksumRate = rate;
    pipeline::setBucketRate(rate, u_.checksumRateLimiter);
  }
  void SetLogTransfers(bool on) override { u_.deps.transport->SetLogTransfers(on); }
  void SetTrace(bool on) override { u_.trace = on; }
  void ClearLockError() override { errorStore_.ClearLock(); }
  void ClearAccountFullError() override { errorStore_.ClearAccountFull(); }

 private:
  // The first outcome of the request goes to done; later ones are dropped. A started request
  // whose checksum is given needs no checksum stage and so nothing of the loop's: it goes to
  // the allocations here, on the task that started it (a given checksum needs no checksum
  // worker: the upload checks the bytes against it).
  void submit(const Chan<WPtr>& queue, UploadRequest& req, UploadDone done) {
    auto w = std::make_shared<Wrapped>();
    w->data = &req;
    auto told = std::make_shared<std::atomic<bool>>(false);
    const bool ownAccount = !req.IntoOthersShare();
    w->resp = [this, told, ownAccount, done = std::move(done)](const Error& err) {
      if (told->exchange(true)) return;
      if (err && ownAccount) errorStore_.Add(err);
      done(err);
    };
    w->base = w->resp;
    if (&queue == &uploadstarts_ && req.ChecksumGiven()) return admit(std::move(w));
    post(queue, std::move(w));
  }

  void admit(WPtr r) {
    startTransfer(*r);
    r->learns = true;
    r->givenSum = true;
    contentGuard(std::move(r));
    // A worker takes what it admits once its own request has ended.
    if (tWorkerOf != this) dispatchAllocations();
  }

  // Hands r to the loop without waiting, or ends it once the loop has ended.
  void post(const Chan<WPtr>& queue, WPtr r) {
    {
      std::lock_guard lock(inboxMu_);
      if (!inboxClosed_) {
        (void)queue.TrySend(std::move(r));
        return;
      }
    }
    r->base(ErrStopped());
  }

  // --- the loop's own state -----------------------------------------------------------------

  void loop() {
    concurrent::Clock& clock = *u_.deps.clock;
    concurrent::Ticker tick = clock.NewTicker(std::chrono::seconds(5));
    // Allocations start as soon as a claim is free; this only retries those the throttler held
    // back. One ticker for the loop's life: a timer made anew on every pass would never fire
    // while events keep coming.
    concurrent::Ticker dispatchTick = clock.NewTicker(std::chrono::seconds(1));
    bool stopping = false;
    while (!stopping) {
      try {
        concurrent::Select()
            .Recv(tick.C(), [&] {
              for (auto& r : retryList_) queueAllocation(std::move(r));
              retryList_.clear();
              dispatchAllocations();
            })
            .Recv(uploadstarts_, [&](WPtr r) { started(std::move(r)); })
            .Recv(uploaddone_, [&](WPtr r) { uploadDone(std::move(r)); })
            .Recv(allocatedone_, [&](WPtr r) { allocateDone(std::move(r)); })
            .Recv(checksumdone_, [&](WPtr r) { checksumDone(std::move(r)); })
            .Recv(dispatchTick.C(), [&] {
              startWaitingUploads();
              dispatchAllocations();
            })
            .Recv(forcedUploads_, [&](WPtr r) { forced(std::move(r)); })
            .Recv(stop_, [&] { stopping = true; })
            .Wait();
      } catch (const std::exception& e) {
        caught("panic in uploader loop", e.what());
      } catch (...) {
        caught("panic in uploader loop", "unknown fault");
      }
    }
    tick.Stop();
    dispatchTick.Stop();
    {
      std::lock_guard lock(inboxMu_);
      inboxClosed_ = true;
    }
    // Nobody will move these on any more: their callers get an answer instead of waiting.
    auto end = [](const WPtr& r) {
      if (r) r->base(ErrStopped());
    };
    for (const Chan<WPtr>* c : {&uploadstarts_, &forcedUploads_, &checksumdone_, &allocatedone_, &uploaddone_}) {
      while (auto got = c->TryRecv()) end(got->first);
    }
    requestList allocating, uploading;
    std::map<std::string, requestList> guarded;
    {
      std::lock_guard lock(intakeMu_);
      intakeClosed_ = true;
      allocating.swap(allocQueue_);
      uploading.swap(uploadWaiting_);
      guarded.swap(guard_);
    }
    for (auto* l : {&allocating, &uploading, &checksumWaiting_, &retryList_}) {
      for (auto& r : *l) end(r);
    }
    // The first of a content is ended where it is, or by its worker with its own outcome.
    for (auto& [sum, l] : guarded) {
      for (size_t i = 1; i < l.size(); ++i) end(l[i]);
    }
  }

  void caught(const std::string& what, const std::string& value) {
    log::Print(what + " " + value);
    localReporter_->CaptureCrash(what + " " + value, crash::CurrentStack());
    localReporter_->Flush(std::chrono::seconds(2));
  }

  void startTransfer(Wrapped& r) {
    auto group = r.data->GetTransferGroup();
    if (group) {
      r.transferID = group->StartWithSize(ActionType::Checksum, r.data->GetLocalPath(), r.data->GetRemotePath(),
                                          r.data->GetSize());
    }
    auto prev = std::move(r.resp);
    observe::TransferID id = r.transferID;
    r.resp = [group, id, prev](const Error& err) {
      if (group) group->Stop(id, !err);
      prev(err);
    };
  }

  static void complete(const WPtr& r, const Error& err) { r->resp(err); }

  // A started request whose checksum is to be taken.
  void started(WPtr r) {
    startTransfer(*r);
    r->learns = true;
    if (u_.deps.checksum->Claim()) {
      startChecksum(std::move(r));
    } else {
      checksumWaiting_.push_back(std::move(r));
    }
  }

  // A failed upload; its worker has passed its slot on.
  void uploadDone(WPtr r) {
    const UploadError* ue = errors::As<UploadError>(r->err);
    if (ue && ue->Retry() && r->attempts < 5) {
      std::string message = ue->Message_;
      r->data->OnRetry();
      r->err = Error();
      r->attempts++;
      log::Printf("Upload (attempt: {}) encountered retryable error: {}", r->attempts, message);
      retryList_.push_back(std::move(r));
      return;
    }
    complete(r, r->err);
    dispatchAllocations();
  }

  // An allocation that does not lead to an upload.
  void allocateDone(WPtr r) {
    if (r->err) {
      complete(r, r->err);
    } else if (r->rateLimited) {
      if (auto g = r->data->GetTransferGroup()) (void)g->UpdateAction(r->transferID, ActionType::RateLimited);
      r->rateLimited = false;
      queueAllocation(std::move(r));
      return;  // the dispatch tick tries again; at once would spin until the delay has passed
    } else {
      complete(r, Error());
    }
    // A resolved content guard may have queued more.
    dispatchAllocations();
  }

  // The local-file index learns the path under its checksum on the worker that ended the stage:
  // every 51st entry commits the index to disk, which the loop must not wait for. A taken
  // checksum is learnt once taken, a given one once the upload has found the bytes to be its.
  void learn(const Wrapped& w, bool given) {
    auto db = u_.deps.localFileDB;
    if (!db || !w.learns || w.err || w.givenSum != given) return;
    (void)db->Add(w.data->GetChecksum(), w.data->GetLocalPath());
  }

  void checksumDone(WPtr r) {
    if (r->err) {
      complete(r, r->err);
    } else {
      contentGuard(std::move(r));
      dispatchAllocations();
    }
    while (!checksumWaiting_.empty() && u_.deps.checksum->Claim()) {
      WPtr next = std::move(checksumWaiting_.front());
      checksumWaiting_.pop_front();
      startChecksum(std::move(next));
    }
  }

  void forced(WPtr r) {
    startTransfer(*r);
    r->givenSum = r->data->ChecksumGiven();
    if (Error err = r->givenSum ? Error() : pipeline::checksum(u_, *r)) {
      if (!aborterror::IsAborted(err)) {
        u_.Tracef(fmt::format("Error checksumming {} : {}", r->data->GetLocalPath().String(), err.Message()));
      }
      complete(r, err);
      return;
    }
    if (Error err = pipeline::allocate(u_, *r)) {
      complete(r, err);
      return;
    }
    if (r->alreadyDone) {
      complete(r, Error());
      return;
    }
    u_.deps.upload->ForceClaim();
    startUpload(std::move(r));
  }

  void dispatchAllocations() {
    while (WPtr next = takeAllocation()) startAllocation(std::move(next));
  }

  void queueAllocation(WPtr r) {
    {
      std::lock_guard lock(intakeMu_);
      if (!intakeClosed_) {
        allocQueue_.push_back(std::move(r));
        return;
      }
    }
    r->base(ErrStopped());
  }
  // The next request waiting for an allocation, with its claim; none while the claims are taken.
  WPtr takeAllocation() {
    std::lock_guard lock(intakeMu_);
    if (allocQueue_.empty() || !ClaimFree(*allocatethrottler_)) return nullptr;
    WPtr next = std::move(allocQueue_.front());
    allocQueue_.pop_front();
    return next;
  }

  void contentGuard(WPtr r) {
    std::string sum = r->data->GetChecksum();
    {
      std::lock_guard lock(intakeMu_);
      if (!intakeClosed_) {
        if (sum != kEmptyChecksum) {
          if (auto it = guard_.find(sum); it != guard_.end() && !it->second.empty()) {
            it->second.push_back(std::move(r));
            return;
          }
          guard_[sum] = requestList{r};
          guardHead(r, sum);
        }
        allocQueue_.push_back(std::move(r));
        return;
      }
    }
    r->base(ErrStopped());
  }

  // Makes r the request that the others of its content wait for.
  void guardHead(const WPtr& r, const std::string& sum) {
    auto prev = std::move(r->resp);
    r->resp = [this, sum, prev](const Error& err) {
      resolveGuard(sum, err);
      prev(err);
    };
  }

  void resolveGuard(const std::string& sum, const Error& err) {
    std::lock_guard lock(intakeMu_);
    auto it = guard_.find(sum);
    if (it == guard_.end()) return;
    requestList& l = it->second;
    if (!l.empty()) l.pop_front();
    if (err) {
      // The failure may be the first request's own (its abort, its path): the next one in line
      // gets an attempt of its own, and the rest keep waiting behind it.
      if (l.empty()) {
        guard_.erase(it);
        return;
      }
      WPtr next = l.front();
      guardHead(next, sum);
      allocQueue_.push_back(std::move(next));
      return;
    }
    for (auto& w : l) allocQueue_.push_back(std::move(w));
    guard_.erase(it);
  }

  // --- workers ------------------------------------------------------------------------------

  // One stage's work on a worker; a fault becomes the request's error.
  template <class F>
  void guarded(Wrapped& r, const char* faultLine, F work) {
    try {
      work(r);
    } catch (const std::exception& e) {
      caught(faultLine, e.what());
      r.err = errors::Errorf("{} {}", faultLine, e.what());
    } catch (...) {
      caught(faultLine, "unknown fault");
      r.err = errors::New(faultLine);
    }
  }

  // Hands the request back to the loop, or ends it when the uploader stops.
  void deliver(const Chan<WPtr>& done, const WPtr& r) { post(done, r); }

  template <class F>
  void spawn(WPtr r, const Chan<WPtr>& done, const char* faultLine, std::function<void()> release, F work) {
    (void)workers_.Go([this, r = std::move(r), done, faultLine, release = std::move(release), work]() mutable {
      guarded(*r, faultLine, work);
      release();
      deliver(done, r);
    });
  }

  // A blocking account error or the request's cancellation, which end it before its stage runs.
  Error precheck(Wrapped& r) {
    if (Error b = errorStore_.GetBlockingError()) return b;
    if (r.data->Cancelled()) return aborterror::ErrAborted();
    return {};
  }

  void startChecksum(WPtr r) {
    spawn(std::move(r), checksumdone_, "panic in performchecksum", [this] { u_.deps.checksum->Release(); },
          [this](Wrapped& w) {
            if ((w.err = precheck(w))) return;
            if (Error err = pipeline::checksum(u_, w)) {
              w.err = errors::Wrap(err, "checksum");
              u_.Tracef(fmt::format("Error checksumming {} : {}", w.data->GetLocalPath().String(), w.err.Message()));
            }
            learn(w, false);
          });
  }

  // A worker carries its request from the allocation through the upload and its outcome, and
  // then on to the next: a request allocated while every upload slot is taken waits in
  // uploadWaiting_ for the slot of the next worker whose upload ends, and a worker with no such
  // request left takes the next allocation. Only what the loop keeps (retries, the
  // service's waits, failures and what the allocation found done) goes back to it.
  void startAllocation(WPtr r) {
    (void)workers_.Go([this, r = std::move(r)]() mutable { work(std::move(r), false); });
  }

  // r holds an upload slot.
  void startUpload(WPtr r) {
    (void)workers_.Go([this, r = std::move(r)]() mutable { work(std::move(r), true); });
  }

  void work(WPtr r, bool holdsSlot) {
    struct Mark {
      explicit Mark(const uploader* u) { tWorkerOf = u; }
      ~Mark() { tWorkerOf = nullptr; }
    } mark(this);
    while (r) {
      if (!holdsSlot && !allocated(r)) {
        r = nextAllocation();
        continue;
      }
      guarded(*r, "panic in performupload", [this](Wrapped& w) { uploadWork(w); });
      if (r->err) {
        deliver(uploaddone_, r);
      } else {
        complete(r, Error());
      }
      r = passSlot();
      holdsSlot = bool(r);
      if (r) {
        // This worker uploads on: what it admitted meanwhile is for others.
        dispatchAllocations();
      } else {
        r = nextAllocation();
      }
    }
  }

  // Allocates r; true when r then holds an upload slot.
  bool allocated(const WPtr& r) {
    guarded(*r, "panic in performallocate", [this](Wrapped& w) { allocateWork(w); });
    allocatethrottler_->Release();
    if (r->alreadyDone) learn(*r, true);
    if (r->err || r->rateLimited || r->alreadyDone) {
      deliver(allocatedone_, r);
      return false;
    }
    {
      std::lock_guard lock(intakeMu_);
      if (ClaimFree(*u_.deps.upload)) return true;
      if (!intakeClosed_) {
        uploadWaiting_.push_back(r);
        return false;
      }
    }
    r->base(ErrStopped());
    return false;
  }

  // The next request waiting for an upload slot, with the slot of the upload that ended; none
  // (the slot given back) when none waits. A freed slot beyond it starts another.
  WPtr passSlot() {
    WPtr next;
    requestList more;
    {
      std::lock_guard lock(intakeMu_);
      if (!uploadWaiting_.empty() && u_.deps.upload->FreeSlots() >= 0) {
        next = std::move(uploadWaiting_.front());
        uploadWaiting_.pop_front();
      } else {
        u_.deps.upload->Release();
      }
      takeWaitingUploads(more);
    }
    for (auto& w : more) startUpload(std::move(w));
    return next;
  }

  // The waiting uploads that free slots allow, with their slots; under intakeMu_.
  void takeWaitingUploads(requestList& out) {
    while (!uploadWaiting_.empty() && ClaimFree(*u_.deps.upload)) {
      out.push_back(std::move(uploadWaiting_.front()));
      uploadWaiting_.pop_front();
    }
  }

  void startWaitingUploads() {
    requestList more;
    {
      std::lock_guard lock(intakeMu_);
      takeWaitingUploads(more);
    }
    for (auto& w : more) startUpload(std::move(w));
  }

  // The next allocation for a worker, and workers for those the free claims allow beyond it;
  // while the service asks to wait, the loop's dispatch tick hands them out.
  WPtr nextAllocation() {
    if (u_.deps.clock->Now() < rateLimitDeadline()) return nullptr;
    WPtr next = takeAllocation();
    if (next) dispatchAllocations();
    return next;
  }

  void allocateWork(Wrapped& w) {
    if ((w.err = precheck(w))) return;
    if (u_.deps.clock->Now() < rateLimitDeadline()) {
      w.rateLimited = true;
      return;
    }
    Error err = errors::Wrap(pipeline::allocate(u_, w), "allocate");
    if (auto delay = apierror::IsRetryAfter(err)) {
      log::Printf("Rate limited; {} retry in {}\n", w.data->GetRemotePath().String(), datetime::DurationString(*delay));
      w.rateLimited = true;
      setRateLimitDeadline(u_.deps.clock->Now() + *delay);
      return;
    }
    w.err = err;
  }

  void uploadWork(Wrapped& w) {
    if ((w.err = precheck(w))) return;
    if (auto g = w.data->GetTransferGroup()) (void)g->UpdateAction(w.transferID, ActionType::Upload);
    w.err = errors::Wrap(pipeline::uploadStage(u_, w), "upload");
    if (w.err && !aborterror::IsAborted(w.err)) {
      u_.Tracef(fmt::format("Error uploading {} : {}", w.data->GetLocalPath().String(), w.err.Message()));
    }
    learn(w, true);
  }

  concurrent::Time rateLimitDeadline() {
    std::lock_guard lock(deadlineMu_);
    return deadline_;
  }
  void setRateLimitDeadline(concurrent::Time t) {
    std::lock_guard lock(deadlineMu_);
    deadline_ = t;
  }

  pipeline::Env u_;
  const Chan<WPtr> uploadstarts_ = Chan<WPtr>::Make(kInbox);
  const Chan<WPtr> forcedUploads_ = Chan<WPtr>::Make(kInbox);
  const Chan<WPtr> checksumdone_ = Chan<WPtr>::Make(kInbox);
  const Chan<WPtr> allocatedone_ = Chan<WPtr>::Make(kInbox);
  const Chan<WPtr> uploaddone_ = Chan<WPtr>::Make(kInbox);
  // Closed once the loop has ended; what comes after ends at once.
  std::mutex inboxMu_;
  bool inboxClosed_ = false;
  const Chan<concurrent::Unit> stop_ = Chan<concurrent::Unit>::Make();
  std::shared_ptr<throttler::SimpleThrottlerImpl> allocatethrottler_;
  ErrorStore errorStore_;
  std::shared_ptr<crash::Hub> localReporter_;

  // Owned by the loop task.
  requestList checksumWaiting_, retryList_;
  // The requests between their start or checksum and their upload, which the loop, the workers
  // and the tasks that start requests hand on to each other; closed once the loop has ended.
  std::mutex intakeMu_;
  bool intakeClosed_ = false;
  requestList allocQueue_, uploadWaiting_;
  std::map<std::string, requestList> guard_;
  // The uploader whose worker runs on this thread, if any.
  inline static thread_local const uploader* tWorkerOf = nullptr;

  std::mutex deadlineMu_;
  concurrent::Time deadline_{};

  concurrent::TaskGroup workers_;
  std::thread loop_;
};

}  // namespace

std::shared_ptr<Uploader> newUploader(UploaderDeps deps) {
  for (auto [missing, name] : {std::pair{!deps.clock, "clock"}, std::pair{!deps.env, "file system"},
                               std::pair{!deps.stats, "input/output statistics"}}) {
    if (missing) {
      log::Printf("cannot start the uploader without its {}", name);
      std::abort();
    }
  }
  if (!deps.timeouts) {
    deps.ownTimeouts = std::make_shared<timeout::TimeoutLoop>(*deps.clock, trace::NewDevnullTracer());
    deps.timeouts = deps.ownTimeouts.get();
  }
  return std::make_shared<uploader>(std::move(deps));
}

std::shared_ptr<Uploader> NewUploader(const std::shared_ptr<UploadsClient>& api, std::shared_ptr<throttler::Throttler> visible,
                                      std::shared_ptr<throttler::SimpleThrottlerImpl> upload,
                                      std::shared_ptr<throttler::SimpleThrottlerImpl> checksum,
                                      std::shared_ptr<localfiles::LocalFileDB> localFileDB, fsenv::Env& env,
                                      concurrent::Clock& clock, iostats::IOStats& stats) {
  UploaderDeps d;
  d.env = &env;
  d.clock = &clock;
  d.stats = &stats;
  d.visible = std::move(visible);
  d.upload = std::move(upload);
  d.checksum = std::move(checksum);
  d.transport = api->connection()->transport();
  d.localFileDB = std::move(localFileDB);
  d.report = [](const Error& err) { log::Print("Error occurred when uploading: " + err.Message()); };
  std::weak_ptr<UploadsClient> weak = api;
  d.allocate = [weak](const AllocateFileRequest& req) -> Result<AllocateFileResponse> {
    auto a = weak.lock();
    if (!a) return errors::Fail(errors::New("cloud client is gone"));
    return a->Allocate(req);
  };
  d.reuploadBase = api->connection()->Endpoints().Reupload;
  return newUploader(std::move(d));
}

}  // namespace qorsa::qftp
