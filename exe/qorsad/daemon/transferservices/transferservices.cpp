#include "exe/qorsad/daemon/transferservices/transferservices.h"

#include "pkg/localfiles/localfiles.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/network/transfer/sides.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::transferservices {

namespace {

// The visible slots of sync, backup and the user's transfers: fixed, never resized.
constexpr int64_t kVisibleSlots = 30;

// The performers keep what they perform with alive for as long as the manager holds them.
class UploadPerformer final : public transfer::Performer {
 public:
  // inner_ works on the object up_ points to, so up_ must stay declared before inner_. It is then
  // initialised first and destroyed last.
  explicit UploadPerformer(std::shared_ptr<OwnedUploader> up) : up_(std::move(up)), inner_(*up_) {}
  Error Start(transfer::TransferRequest& req) override { return inner_.Start(req); }

 private:
  std::shared_ptr<OwnedUploader> up_;
  transfer::UploadPerformer inner_;
};

class DownloadPerformer final : public transfer::Performer {
 public:
  // The same rule of declaration order holds here: loop_ comes before inner_, which uses it.
  DownloadPerformer(std::shared_ptr<OwnedDownloadLoop> loop, fsenv::Env& fs)
      : loop_(std::move(loop)), inner_(*loop_, fs) {}
  Error Start(transfer::TransferRequest& req) override { return inner_.Start(req); }

 private:
  std::shared_ptr<OwnedDownloadLoop> loop_;
  transfer::CheckedDownloadPerformer inner_;
};

// The user's hidden-files setting as it stands when an upload lists its folder; nothing is
// always left out of uploads on this platform.
class SettingsUploadRules final : public transfer::UploadRules {
 public:
  explicit SettingsUploadRules(std::shared_ptr<const SettingsFeed> settings) : settings_(std::move(settings)) {}
  bool IgnoreHiddenFiles() override { return settings_->Get()->user().ignorehiddenfiles(); }
  bool AlwaysIgnored(const localpath::LPath&, const localpath::LPath&, const std::vector<localpath::LPath>&) override {
    return false;
  }

 private:
  const std::shared_ptr<const SettingsFeed> settings_;
};

}  // namespace

// One shared object, created on the first call, so the reference stays valid for the callers that
// keep it.
const Error& ErrStopped() {
  static const Error e = errors::NewSentinel("qorsad is stopping");
  return e;
}

// Three limits follow the user's settings and the two visible ones do not: with maxdownloads at 2,
// VisibleDownload still gets 30 slots.
Throttlers NewThrottlers(const settings::UserSettings& user) {
  Throttlers t;
  t.Download = throttler::NewSimpleThrottler(user.maxdownloads());
  t.Upload = throttler::NewSimpleThrottler(user.maxuploads());
  t.Checksum = throttler::NewSimpleThrottler(user.maxchecksumthreads());
  t.VisibleDownload = throttler::NewThrottler(kVisibleSlots);
  t.VisibleUpload = throttler::NewThrottler(kVisibleSlots);
  return t;
}

// --- uploader -------------------------------------------------------------------------------

std::shared_ptr<qftp::Uploader> OwnedUploader::enter() {
  // Checking and counting happen under one lock, so Stop cannot see a count of zero between the
  // two. Each non-null result must be paired with exactly one leave; a missing one would keep Stop
  // waiting forever.
  std::lock_guard lock(mu_);
  // inner_ is still set while Stop waits for running calls, so stopping_ is needed to turn new
  // ones away in that time.
  if (!inner_ || stopping_) return nullptr;
  ++inFlight_;
  return inner_;
}

// Stop is woken only by the last call: going from 2 to 1 stays silent, going from 1 to 0 notifies.
void OwnedUploader::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0) idle_.notify_all();
}

// Hands out the uploader without counting the call. The shared pointer keeps it alive for the
// caller even if Stop lets go of it meanwhile, which suffices for the short setters below.
std::shared_ptr<qftp::Uploader> OwnedUploader::current() {
  std::lock_guard lock(mu_);
  return inner_;
}

// Blocks until the upload has ended. A return added between enter and leave would have to call
// leave as well.
Error OwnedUploader::Upload(qftp::UploadRequest& req, bool highPriority) {
  auto up = enter();
  if (!up) return ErrStopped();
  Error err = up->Upload(req, highPriority);
  leave();
  return err;
}

// Returns before the upload is done, so the count is given back in the callback and not here. When
// stopping, done runs at once on the caller's thread, before Start returns.
void OwnedUploader::Start(qftp::UploadRequest& req, bool highPriority, qftp::UploadDone done) {
  auto up = enter();
  if (!up) return done(ErrStopped());
  up->Start(req, highPriority, [this, done = std::move(done)](const Error& err) {
    // done runs before leave, so Stop cannot finish while done is still working. For the same
    // reason done must not call Stop, which would wait for itself.
    done(err);
    leave();
  });
}

Error OwnedUploader::ForceUpload(qftp::UploadRequest& req) {
  auto up = enter();
  if (!up) return ErrStopped();
  Error err = up->ForceUpload(req);
  leave();
  return err;
}

Error OwnedUploader::Reupload(const std::string& checksum, const localpath::LPath& path) {
  auto up = enter();
  if (!up) return ErrStopped();
  Error err = up->Reupload(checksum, path);
  leave();
  return err;
}

// The setters do nothing once the uploader is gone, and the value is not kept for later.
void OwnedUploader::SetUploadRate(int64_t bytesPerSecond) {
  if (auto up = current()) up->SetUploadRate(bytesPerSecond);
}
void OwnedUploader::SetChecksumRate(int64_t bytesPerSecond) {
  if (auto up = current()) up->SetChecksumRate(bytesPerSecond);
}
void OwnedUploader::SetLogTransfers(bool on) {
  if (auto up = current()) up->SetLogTransfers(on);
}
void OwnedUploader::SetTrace(bool on) {
  if (auto up = current()) up->SetTrace(on);
}
void OwnedUploader::ClearLockError() {
  if (auto up = current()) up->ClearLockError();
}
void OwnedUploader::ClearAccountFullError() {
  if (auto up = current()) up->ClearAccountFullError();
}

// Waits for running uploads to end by themselves; it does not cancel them. A later call finds
// inner_ empty and returns. A call that arrives during the wait also waits and then moves an
// already empty pointer, which is harmless.
void OwnedUploader::Stop() {
  std::shared_ptr<qftp::Uploader> last;
  {
    std::unique_lock lock(mu_);
    if (!inner_) return;
    // Set before the wait, or new uploads could keep the count above zero without end. The wait
    // releases mu_, which leave needs in order to count down.
    stopping_ = true;
    // The pipeline must not end under a caller that still waits in it.
    idle_.wait(lock, [&] { return inFlight_ == 0; });
    last = std::move(inner_);
  }
  // Released outside the lock, so callers arriving meanwhile are turned away at once and do not
  // wait for the uploader's destruction.
  last.reset();
}

// --- download loop --------------------------------------------------------------------------

Error OwnedDownloadLoop::Start(download::DownloadRequest& req, bool highPriority) {
  int64_t call = 0;
  download::Loop* loop = nullptr;
  // The request belongs to the caller, so its own context is remembered here and put back before
  // returning, and the request never keeps the derived one.
  const std::optional<concurrent::Context> callers = req.Context;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !inner_) return ErrStopped();
    // The caller's context, ended too when the daemon stops.
    auto [ctx, cancel] = concurrent::WithCancel(callers.value_or(concurrent::Background()));
    req.Context = ctx;
    // A running number as the key lets each call remove exactly its own entry, however many
    // downloads overlap.
    call = ++nextCall_;
    inFlight_[call] = cancel;
    // A plain pointer is enough, because this call's entry in inFlight_ was made under the same
    // lock and holds Stop back.
    loop = inner_.get();
  }
  // Stop keeps the loop until this call has left.
  Error err = loop->Start(req, highPriority);
  concurrent::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(inFlight_[call]);
    inFlight_.erase(call);
    // After this notification Stop may destroy the loop, so the lines that follow must not use it.
    // They touch only locals and the request.
    if (inFlight_.empty()) idle_.notify_all();
  }
  // Also called after a normal end, so the derived context does not linger. It runs outside the
  // lock, so it does not hold up other calls.
  cancel();
  req.Context = callers;
  return err;
}

// inner_ has a single owner here, so the lock is held during the call to keep Stop from taking the
// loop away.
void OwnedDownloadLoop::SetDownloadRate(int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  if (inner_) inner_->SetDownloadRate(bytesPerSecond);
}

// Unlike the uploader's Stop, this one cancels the running downloads first and then waits only
// until each has returned. New calls are refused from the moment stopping_ is set.
void OwnedDownloadLoop::Stop() {
  std::unique_ptr<download::Loop> last;
  {
    std::unique_lock lock(mu_);
    if (!inner_) return;
    stopping_ = true;
    for (auto& [_, cancel] : inFlight_) cancel();
    idle_.wait(lock, [&] { return inFlight_.empty(); });
    last = std::move(inner_);
  }
  last.reset();
}

// --- one file into a stream -----------------------------------------------------------------

namespace {

// Resolves a path to exactly one file, since one stream cannot hold a folder. Photos are looked up
// through a listing, everything else through the files client.
Result<qftp::Downloadable> StreamedItem(qftp::FilesClient& files, qftp::PhotosClient& photos,
                                        const remotepath::RPath& p) {
  if (p.Module() == remotepath::Photos) {
    std::optional<qftp::Downloadable> found;
    Error fail;
    Error err = photos.ListDownloadablePhotosForPath(
        p, [](const measure::Count&) { return true; },
        [&](const std::vector<qftp::Downloadable>& batch) {
          // The first failure is kept, and later batches cannot replace it or fill in a result.
          if (fail) return;
          if (batch.size() > 1) {
            fail = errors::New("cannot download folder into stdout");
          } else if (batch.empty()) {
            fail = errors::Errorf("cannot find photo at {}", p.String());
          } else {
            found = batch.front();
          }
        });
    // An error of the listing itself takes precedence over what the batches led to.
    if (err) return errors::Fail(err);
    if (fail) return errors::Fail(fail);
    // A listing that delivered nothing names nothing to download.
    if (!found) return errors::Fail(errors::Errorf("cannot find photo at {}", p.String()));
    return *found;
  }
  auto got = files.GetPath(p, "NAME_ASC", 0, false, false, "", false);
  if (!got) return errors::Fail(got.error());
  const qftp::PathItem& item = got->Item;
  if (item.IsFolder()) return errors::Fail(errors::New("cannot download folder into stdout"));
  qftp::Downloadable d;
  // The file is referred to by its path. EncodedContentRef is not set on this branch and keeps its
  // default.
  d.ContentRef.mutable_file_or_folder()->set_path(item.Path.String());
  d.Checksum = item.Checksum;
  d.Path = item.Path;
  d.Size = item.Size;
  d.Modified = item.ModifiedAt;
  d.Created = item.CreatedAt;
  return d;
}

class DownloadLoopPipe final : public transfer::FilePipe {
 public:
  DownloadLoopPipe(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::PhotosClient> photos,
                   std::shared_ptr<download::ILoop> loop, std::shared_ptr<observe::Observer> observer,
                   concurrent::Clock& clock)
      : files_(std::move(files)), photos_(std::move(photos)), loop_(std::move(loop)), observer_(std::move(observer)),
        clock_(&clock) {}

  Error Pipe(const concurrent::Context& ctx, const remotepath::RPath& p, io::Writer& out) override;

 private:
  std::shared_ptr<qftp::FilesClient> files_;
  std::shared_ptr<qftp::PhotosClient> photos_;
  std::shared_ptr<download::ILoop> loop_;
  std::shared_ptr<observe::Observer> observer_;
  concurrent::Clock* clock_;
};

// Streams one file into out and returns the download's outcome. The observer may be null, in which
// case the transfer runs without being announced.
Error DownloadLoopPipe::Pipe(const concurrent::Context& ctx, const remotepath::RPath& p, io::Writer& out) {
  // Resolved before the group is registered, so a path that cannot be streamed leaves no group
  // behind.
  auto item = StreamedItem(*files_, *photos_, p);
  if (!item) return item.error();
  observe::TransferGroupInfo info;
  info.Type = observe::GroupType::Restore;
  info.Id = observe::NextGroupID();
  info.Name = "user initiated download";
  info.RemoteRoot = p;
  auto group = observe::NewGroup(std::move(info), *clock_);
  if (observer_) observer_->AddGroup(group);
  download::DownloadRequest req;
  req.SourcePath = p;
  req.EncodedContentRef = item->EncodedContentRef;
  req.ContentRef = item->ContentRef;
  req.Checksum = item->Checksum;
  req.Size = item->Size;
  req.Modified = item->Modified;
  req.Created = item->Created;
  // Only the address is handed over, so out must stay valid until the download has returned.
  req.Writer = &out;
  req.TransferGroup = group;
  // The caller's context ends the download when the client goes away. OwnedDownloadLoop derives
  // its own from it, so a stopping daemon ends it too.
  req.Context = ctx;
  Error err = loop_->Start(req, true);
  // Runs after success and failure alike, so no finished group stays with the observer.
  if (observer_) observer_->RemoveGroup(group);
  return err;
}

}  // namespace

std::shared_ptr<transfer::FilePipe> NewPipe(std::shared_ptr<qftp::FilesClient> files,
                                            std::shared_ptr<qftp::PhotosClient> photos,
                                            std::shared_ptr<download::ILoop> loop,
                                            std::shared_ptr<observe::Observer> observer, concurrent::Clock& clock) {
  return std::make_shared<DownloadLoopPipe>(std::move(files), std::move(photos), std::move(loop), std::move(observer),
                                            clock);
}

// --- building -------------------------------------------------------------------------------

void TransferServices::StopLoops() {
  // Either member may still be null. Calling this twice does no harm, since each Stop returns
  // early once its object is gone.
  if (Downloads) Downloads->Stop();
  if (Uploader) Uploader->Stop();
}

Result<std::unique_ptr<TransferServices>> Build(Deps d) {
  if (!d.rt.env || !d.rt.clock) return errors::Fail(errors::New("transfers: the runtime has no file system or clock"));
  if (!d.Stats) return errors::Fail(errors::New("transfers: no input/output statistics"));
  if (!d.Paths) return errors::Fail(errors::New("transfers: no public paths"));
  if (!d.Notify) return errors::Fail(errors::New("transfers: no notifications"));
  if (!d.Settings) return errors::Fail(errors::New("transfers: no settings"));
  auto out = std::make_unique<TransferServices>();
  out->DownloadsApi = d.Downloads;
  out->LocalFiles = d.LocalFiles;
  out->Observer = d.Observer;
  out->Work = d.Work;
  out->Slots = NewThrottlers(d.User);
  const Throttlers& t = out->Slots;

  out->Uploader = std::make_shared<OwnedUploader>(
      qftp::NewUploader(d.Uploads, t.VisibleUpload, t.Upload, t.Checksum, d.LocalFiles, *d.rt.env, *d.rt.clock,
                        *d.Stats));
  out->Timeouts = std::make_unique<timeout::TimeoutLoop>(*d.rt.clock, trace::NewDevnullTracer());
  download::Options dlo;
  dlo.Fs = d.rt.env;
  dlo.Clock = d.rt.clock;
  dlo.Timeouts = out->Timeouts.get();
  dlo.Stats = d.Stats;
  out->Downloads = std::make_shared<OwnedDownloadLoop>(download::NewLoop(
      d.Observer.get(), t.Download, t.VisibleDownload, d.Downloads.get(), d.LocalFiles.get(), nullptr, std::move(dlo)));

  transfer::Config tc;
  tc.Appdata = d.Appdata;
  tc.Fs = d.rt.env;
  tc.Clock = d.rt.clock;
  tc.LocalFileDB = d.LocalFiles.get();
  tc.Observer = d.Observer.get();
  tc.WorkWatcher = d.Work.get();
  tc.Notify = d.Notify;
  tc.Paths = d.Paths;
  tc.DownloadFileApi = std::make_shared<transfer::RemoteApi>(transfer::NewRemoteLister(d.Downloads, d.Files), *d.rt.env);
  tc.DownloadPerformer = std::make_shared<DownloadPerformer>(out->Downloads, *d.rt.env);
  tc.UploadFileApi =
      std::make_shared<transfer::LocalApi>(*d.rt.env, std::make_shared<SettingsUploadRules>(d.Settings));
  tc.UploadPerformer = std::make_shared<UploadPerformer>(out->Uploader);
  auto m = transfer::New(std::move(tc));
  if (!m) {
    log::Printf("Error creating batch transfer manager {}", m.error().Message());
    out->StopLoops();
    return errors::Fail(m.error());
  }
  out->Manager = std::move(*m);
  out->Pipe = NewPipe(d.Files, d.Photos, out->Downloads, d.Observer, *d.rt.clock);
  return out;
}

}  // namespace qorsa::transferservices
