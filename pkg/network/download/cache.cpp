/*
 * Sorts requests by MD5 into empty content, a leader that transfers, and followers that wait for
 * it. Start does this under mu_; the leader then drops mu_ for the transfer and takes it back to
 * unregister the entry and hand out the result. It keeps mu_ until the followers are done and its
 * own rename is over, so no new request can reuse the temporary name in between. Followers do not
 * take mu_ again once registered, which lets the leader wait for them while holding it.
 */
#include "pkg/network/download/cache.h"

#include <exception>

#include "pkg/concurrent/signal/signal.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::download {

namespace {
// The results are bound to references, so a null pointer ends the process here, during
// construction.
template <typename T>
T& required(T* p, const char* name) {
  if (!p) {
    log::Printf("cannot start the download cache without its {}", name);
    std::abort();
  }
  return *p;
}
}  // namespace

DownloadCache::DownloadCache(LPath tmproot, fsenv::Env* fs, localfiles::LocalFileDB& localFileDB, observe::Observer* obs,
                             std::shared_ptr<trace::Tracer> tracer, ILoop& loop, concurrent::Clock* clock)
    : tracer_(std::move(tracer)),
      fs_(required(fs, "file system")),
      localFileDB_(localFileDB),
      obs_(obs),
      throttler_(throttler::NewThrottler(100)),
      tmproot_(std::move(tmproot)),
      loop_(loop),
      clock_(required(clock, "clock")) {}

void DownloadCache::MoveRoot(const LPath& root) {
  std::lock_guard lock(rootMu_);
  tmproot_ = root;
}

// rootMu_ is apart from mu_, so MoveRoot need not wait for a leader that holds mu_ while files are
// copied.
LPath DownloadCache::root() {
  std::lock_guard lock(rootMu_);
  return tmproot_;
}

Error DownloadCache::setTimes(const LPath& dest, int64_t modifiedMs) {
  return fs_.SetTimes(dest, fsenv::ToTimespec(clock_.Now()),
                      fsenv::ToTimespec(concurrent::Time(std::chrono::milliseconds(modifiedMs))));
}

// Failures are only traced: the rename or copy that follows reports a folder that is really
// missing.
void DownloadCache::makeParent(const LPath& dest) {
  auto parent = dest.Dir();
  if (!parent) {
    tracer_->Printf("dl.parent-create.err => no parent for {}", dest.String());
    return;
  }
  if (Error err = fsenv::MakeDirAll(fs_, *parent, 0777)) tracer_->Printf("dl.parent-create.err => {}", err.Message());
}

Error DownloadCache::Start(DownloadRequest& req) {
  const concurrent::Time start = clock_.Now();
  if (req.Checksum.empty()) return errors::New("Cannot download without a checksum");
  // The checksum names a file in the temporary root.
  if (!md5::IsChecksum(req.Checksum)) return errors::Errorf("invalid checksum {:?}", req.Checksum);

  std::unique_lock lock(mu_);
  const LPath tmproot = root();
  if (auto st = fs_.Stat(tmproot); !st) {
    if (!files::IsNotExist(st.error())) return st.error();
    if (Error err = fsenv::MakeDirAll(fs_, tmproot, 0777)) return err;
  }
  // Comes after the root is made, since zeroByte creates its file there. mu_ stays held, so two
  // empty requests cannot use the one temporary name at the same time.
  if (req.Checksum == kEmptyChecksum) return zeroByte(req, tmproot);

  if (auto it = checksums_.find(req.Checksum); it != checksums_.end()) {
    // Registered under the cache lock, so the downloading request cannot have begun handing
    // out its result: it takes this lock first.
    auto answer = it->second->wait();
    // The leader needs mu_ to hand out its result, so waiting with it held would block both for
    // good.
    lock.unlock();
    return waitFor(answer, req, tmproot);
  }
  // Registered before mu_ is released, so a second request for this checksum finds the entry and
  // starts no transfer into the same file.
  auto entry = std::make_shared<Checksum>();
  checksums_[req.Checksum] = entry;
  lock.unlock();
  Error err = downloadAndCopy(req, entry);
  LogTransfer("download", err, start, req.Checksum, req.Size, req.SourcePath, clock_);
  if (err) return err;
  (void)localFileDB_.Add(req.Checksum, req.DestPath);
  return {};
}

Error DownloadCache::zeroByte(DownloadRequest& req, const LPath& tmproot) {
  const LPath tmp = tmproot.Join(std::string(kEmptyChecksum));
  fsenv::CreateOptions o;
  o.perm = 0666;
  auto f = fs_.Create(tmp, o);
  if (!f) return f.error();
  if (Error err = (*f)->Close()) return err;
  auto pathLock = localFileDB_.WaitForLock(req.DestPath);
  Error err = fs_.Rename(tmp, req.DestPath);
  if (!err) err = setTimes(req.DestPath, req.Modified);
  else err = errors::Wrap(err, "zerobyte.rename");
  pathLock->Release();
  return err;
}

// Turns exceptions into errors, restores the caller's DestPath and Modified, and makes sure the
// entry is gone and its waiters answered. cacheLock lives here, so a throw after the inner step
// locked it leaves it held.
Error DownloadCache::downloadAndCopy(DownloadRequest& req, const std::shared_ptr<Checksum>& entry) {
  std::unique_lock<std::mutex> cacheLock(mu_, std::defer_lock);
  const LPath dest = req.DestPath;
  const int64_t modified = req.Modified;
  Error result;
  try {
    result = downloadAndCopyInner(req, entry, cacheLock);
  } catch (const std::exception& e) {
    log::Print(std::string("Panic in downloadAndCopy: ") + e.what() + "\n" + crash::CurrentStack());
    result = errors::New("Panic in downloadAndCopy");
  } catch (...) {
    log::Print("Panic in downloadAndCopy:\n" + crash::CurrentStack());
    result = errors::New("Panic in downloadAndCopy");
  }
  req.DestPath = dest;
  req.Modified = modified;
  if (!cacheLock.owns_lock()) cacheLock.lock();
  // A fault before the hand-over still answers the waiting requests.
  if (auto it = checksums_.find(req.Checksum); it != checksums_.end() && it->second == entry) checksums_.erase(it);
  bool handedOut;
  {
    std::lock_guard l(entry->mu);
    handedOut = entry->done;
  }
  if (!handedOut) entry->release(result);
  return result;
}

Error DownloadCache::downloadAndCopyInner(DownloadRequest& req, const std::shared_ptr<Checksum>& entry,
                                          std::unique_lock<std::mutex>& cacheLock) {
  const LPath dest = req.DestPath;
  const int64_t modified = req.Modified;
  const LPath tmp = root().Join(req.Checksum);
  req.DestPath = tmp;

  Error err;
  {
    signal::Signal sig = signal::NewSignal();
    // The signal is waited on only when the claim is refused. The slot goes back before mu_ is
    // taken, so waiting for followers does not use one up.
    if (!throttler_->TryClaim(sig, true)) sig.Wait();
    err = loop_.Start(req, true);
    throttler_->Release();
  }

  // The order matters: the entry leaves the map under mu_, so nobody can join it any more, then
  // release() blocks until the followers are done. Renaming tmp earlier would take the file away
  // from them.
  cacheLock.lock();
  req.Modified = modified;
  checksums_.erase(req.Checksum);
  entry->release(err);
  if (err) return err;

  makeParent(dest);
  auto pathLock = localFileDB_.WaitForLock(dest);
  struct ReleaseOnExit {
    std::unique_ptr<localfiles::Lock>& l;
    ~ReleaseOnExit() { l->Release(); }
  } releaseOnExit{pathLock};
  Error renamed = fs_.Rename(tmp, dest);
  if (!renamed) {
    tracer_->Printf("download.rename ok {} => {}", tmp.String(), dest.String());
    return setTimes(dest, modified);
  }
  if (files::IsPotentiallyUnwantedSoftwareError(renamed)) return renamed;
  tracer_->Printf("download.rename error {} => {} ({})", tmp.String(), dest.String(), renamed.Message());
  // A rename cannot cross file systems, so the content is copied instead. A source that cannot be
  // removed is only logged, as dest is already written.
  if (Error copied = fsutil::CopyFile(tmp, dest, fs_)) {
    log::Printf("download.rename(copy) error {} => {} ({})", tmp.String(), dest.String(), copied.Message());
    return errors::Wrap(copied, "downloadAndCopy.copy");
  }
  if (Error rm = fs_.Remove(tmp)) log::Printf("could not remove source file after rename(copy+delete) {}", rm.Message());
  return {};
}

Error DownloadCache::waitFor(const concurrent::Chan<waitResponse>& answer, DownloadRequest& req, const LPath& tmproot) {
  waitResponse resp = answer.Recv().value_or(waitResponse{nullptr, errors::New("download cache closed")});
  // Counts this follower as done on every way out, errors included; otherwise the leader would
  // stay in release() with mu_ held.
  struct SignalOnExit {
    std::shared_ptr<concurrent::WaitGroup> wg;
    ~SignalOnExit() {
      if (wg) wg->Done();
    }
  } signalOnExit{resp.wg};
  if (resp.err) {
    tracer_->Errorf("dl.dependant {} => {}", req.DestPath.String(), resp.err.Message());
    return resp.err;
  }
  // The name depends on the destination, so followers with different destinations do not write
  // over one another's copies.
  const LPath copy = tmproot.Join(req.Checksum + "." + md5::Checksum(req.DestPath.String()));
  if (Error err = fsutil::CopyFile(tmproot.Join(req.Checksum), copy, fs_)) return err;
  makeParent(req.DestPath);
  auto pathLock = localFileDB_.WaitForLock(req.DestPath);
  Error err = fs_.Rename(copy, req.DestPath);
  if (err) err = errors::Wrap(err, "waitFor.rename");
  else err = setTimes(req.DestPath, req.Modified);
  pathLock->Release();
  return err;
}

// The channel has room for one answer, so release() can send without waiting for the receiver.
concurrent::Chan<DownloadCache::waitResponse> DownloadCache::Checksum::wait() {
  auto ch = concurrent::Chan<waitResponse>::Make(1);
  std::lock_guard lock(mu);
  if (done) {
    // Not reached: requests register under the cache lock, before the hand-over begins.
    ch.Send(waitResponse{nullptr, errors::New("the download was already handed out")});
    return ch;
  }
  waiting.push_back(ch);
  return ch;
}

// Sends outside the entry's lock, then waits for one Done per follower. Add comes before the first
// Send, so an early Done is already counted: two followers give Add(2), and Wait ends after the
// second Done. With no followers it returns at once.
void DownloadCache::Checksum::release(const Error& result) {
  std::vector<concurrent::Chan<waitResponse>> list;
  {
    std::lock_guard lock(mu);
    done = true;
    list.swap(waiting);
  }
  auto wg = std::make_shared<concurrent::WaitGroup>();
  wg->Add(int64_t(list.size()));
  for (auto& ch : list) ch.Send(waitResponse{wg, result});
  wg->Wait();
}

}  // namespace qorsa::download
