/*
 * Answers the local API's download and upload calls by checking whether they may run, turning wire
 * paths into typed ones and handing the work to the transfer manager. A prepared transfer takes
 * two calls: preparing streams counts and ends with an id, and that id is then passed to the begin
 * call. Finished transfers are looked up by id in the manager's completed list, which feeds the
 * error listings and the result of a single file upload. Two paths go around the manager: a piped
 * download runs through the file pipe, and a screenshot goes straight to the uploader.
 */
#include "exe/qorsad/daemon/transfercalls.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "exe/qorsad/daemon/fixederrors.h"
#include "pkg/concurrent/go.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/proto/observation/observation.pb.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::daemon {

using localapi::Sender;
using remotepath::RPath;
using transfer::Count;

namespace {

// Order and duplicates are kept, and an empty field gives an empty vector.
std::vector<transfer::IncludeOnly> Includes(const google::protobuf::RepeatedPtrField<api::TransferIncludeOnly>& in) {
  std::vector<transfer::IncludeOnly> out;
  for (const auto& i : in) out.push_back({i.name(), i.isdir()});
  return out;
}

Error Wrapped(const char* what, const Error& err) { return errors::Wrap(err, what); }

// Sends the found counts of a preparation; keeps the last for the closing message.
template <class Message>
transfer::ProgressFunc Progress(const Sender<Message>& send, Count* last, const char* failLog) {
  // The lambda holds send by reference and last as a bare pointer, so it must not be called once
  // the handler that owns both has returned. It stores the count before sending, so last is
  // current even when the send fails. The result is true while sends succeed and false after a
  // failed one; a null failLog only silences the log line.
  return [&send, last, failLog](const Count& c) {
    *last = c;
    Message m;
    m.set_foundfiles(c.Files);
    m.set_foundbytes(c.Bytes);
    Error err = send(m);
    if (err && failLog != nullptr) log::Printf("{} {}", failLog, err.Message());
    return !err;
  };
}

// Looks at completed transfers only, so the id of one still running gives ErrCouldNotFind just as
// an unknown id does. The state is returned as a copy, independent of the list it came from.
Result<transfer::TransferState> FindCompleted(const transfer::Transfers& t, const std::string& id) {
  for (const auto& s : t.Completed) {
    if (s.TransferID == id) return s;
  }
  return errors::Fail(ErrCouldNotFind());
}

}  // namespace

// Account and settings are feeds, not snapshots: the lock and pause helpers call Get() each time,
// so a change is seen by the next call without rebuilding this object.
TransferCalls::TransferCalls(std::shared_ptr<localapi::Guard> guard, std::shared_ptr<loop::Feed<account::Account>> account,
                             std::shared_ptr<config::SettingsFeed> settings, transfer::FilePipe& pipe,
                             TransferDeps d)
    : guard_(std::move(guard)),
      account_(std::move(account)),
      settings_(std::move(settings)),
      pipe_(pipe),
      d_(std::move(d)) {}

// --- downloads ----------------------------------------------------------------------------

Result<std::string> TransferCalls::PrepareUnknownDownload(const transfer::DownloadBatchRequest& req,
                                                          const transfer::ProgressFunc& progress) {
  // The argument differs by kind of call: preparing, retrying, piping and uploading pass true,
  // while waiting, aborting and clearing history pass false.
  if (Error err = guard_->Check(true)) return errors::Fail(err);
  if (Error err = readLock()) return errors::Fail(err);
  const RPath& p = req.RemotePath;
  // Only the root itself is refused for these two modules. A path below it, such as one device or
  // one album, passes on to the manager.
  if (p.IsModuleRoot()) {
    if (p.Module() == remotepath::Backup) {
      return errors::Fail(errors::New(
          "You cannot download your entire backup at once. Please download a single device or subfolders of a device"));
    }
    if (p.Module() == remotepath::Photos) {
      return errors::Fail(errors::New(
          "You cannot download all of your photos at once in this way. Please download all albums or your timeline"));
    }
  }
  // This test sits outside the root check, so a path at any depth in the trash is refused.
  if (p.Module() == remotepath::Trash) {
    return errors::Fail(errors::New("You cannot download directly from trash. Please restore the file first, then "
                                    "download from the restored location"));
  }
  log::Printf("Attempting download of {}", p.String());
  auto id = d_.Transfers->PrepareDownload(req, progress);
  if (!id) log::Printf("Unable to start download: {}", id.error().Message());
  return id;
}

Error TransferCalls::PrepareDownload(const concurrent::Context&, const api::PrepareDownloadRequest& r,
                                     const Sender<api::PrepareDownloadResponse>& send) {
  auto remote = d_.Translator->NewRemotePath(r.remotepath());
  if (!remote) return remote.error();
  transfer::DownloadBatchRequest req;
  req.RemotePath = *remote;
  // The local path is optional at this stage, because BeginDownload takes one of its own. An empty
  // field leaves the request's LocalPath as constructed, while a non-empty one that does not parse
  // ends the call before any preparation.
  if (!r.localpath().empty()) {
    auto local = localpath::NewFromPublicString(r.localpath());
    if (!local) return local.error();
    req.LocalPath = *local;
  }
  // Any mode other than Metadata, an unset one included, turns merging off.
  req.MergeWithMetadata = r.mergemode() == api::PrepareDownloadRequest::Metadata;
  req.IncludeOnlyThese = Includes(r.includesubpaths());
  req.ExcludeOnlyThese = Includes(r.excludesubpaths());
  Count last;
  auto id = PrepareUnknownDownload(req, Progress(send, &last, "error sending download update:"));
  if (!id) return id.error();
  // The closing message repeats the last counts and adds the id, which no progress message
  // carries. With counts of 10 and then 25 files, the client receives 10, 25, and finally 25
  // together with the downloadid.
  api::PrepareDownloadResponse m;
  m.set_foundfiles(last.Files);
  m.set_foundbytes(last.Bytes);
  m.set_downloadid(*id);
  return send(m);
}

Result<api::BeginDownloadResponse> TransferCalls::BeginDownload(const api::BeginDownloadRequest& r) {
  // The path is parsed before the manager is called, so a bad one leaves the prepared download as
  // it was and the client can begin it again with another path.
  auto local = localpath::NewFromPublicString(r.localpath());
  if (!local) return errors::Fail(local.error());
  if (Error err = d_.Transfers->BeginDownload(r.downloadid(), *local)) return errors::Fail(err);
  return api::BeginDownloadResponse();
}

Error TransferCalls::DownloadRetry(const concurrent::Context&, const api::DownloadRetryRequest& r,
                                   const Sender<api::DownloadRetryResponse>& send) {
  log::Printf("retry requested of downloadID: {}", r.downloadid());
  // Every refusal in this call gets the same prefix, so the client can tell which operation failed
  // whether the guard, the lock, the pause or the manager stopped it.
  if (Error err = guard_->Check(true)) return Wrapped("failed to retry download", err);
  if (Error err = readLock()) return Wrapped("failed to retry download", err);
  if (paused()) return Wrapped("failed to retry download", errors::New("cannot retry downloads when qorsad is paused"));
  Count last;
  if (Error err = d_.Transfers->RetryDownload(r.downloadid(), Progress(send, &last, nullptr))) {
    return Wrapped("failed to retry download", err);
  }
  // By now the manager has accepted the retry. If this last send fails the call reports an error,
  // but nothing here takes the retry back.
  api::DownloadRetryResponse m;
  m.set_foundfiles(last.Files);
  m.set_foundbytes(last.Bytes);
  return send(m);
}

Result<api::WaitForDownloadResponse> TransferCalls::WaitForDownload(const api::WaitForDownloadRequest& r) {
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  if (paused()) return errors::Fail(errors::New("cannot wait for download when qorsad is paused"));
  // The handler holds its answer until the manager's wait returns, so an error from that wait
  // becomes the call's error and a response means the wait ended without one.
  if (Error err = d_.Transfers->WaitForDownload(r.downloadid())) return errors::Fail(err);
  api::WaitForDownloadResponse out;
  out.set_downloadid(r.downloadid());
  return out;
}

Result<api::AbortDownloadResponse> TransferCalls::AbortDownload(const api::AbortDownloadRequest& r) {
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  // The word "all" is reserved and is never looked up as an id. The ids are taken once, before the
  // loop, and the first failure ends it: with three downloads where the second cannot be
  // cancelled, the first stays cancelled and the third is not tried.
  if (r.downloadid() == "all") {
    for (const std::string& id : d_.Transfers->CurrentDownloadIDs()) {
      if (Error err = d_.Transfers->CancelDownload(id)) return errors::Fail(err);
    }
    return api::AbortDownloadResponse();
  }
  if (Error err = d_.Transfers->CancelDownload(r.downloadid())) return errors::Fail(err);
  return api::AbortDownloadResponse();
}

Result<api::ClearDownloadHistoryResponse> TransferCalls::ClearDownloadHistory(const api::ClearDownloadHistoryRequest& r) {
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  // When alldownloads is set the downloadid is ignored, so a request carrying both clears
  // everything.
  Error err = r.alldownloads() ? d_.Transfers->ClearAllDownloadHistory() : d_.Transfers->ClearDownloadHistory(r.downloadid());
  if (err) return errors::Fail(err);
  return api::ClearDownloadHistoryResponse();
}

Result<api::ListDownloadsResponse> TransferCalls::ListDownloads(const api::ListDownloadsRequest&) {
  return d_.Transfers->ListDownloads();
}

Error TransferCalls::DownloadAndPipeFile(const RPath& p, const concurrent::Context& ctx, io::Writer& out) {
  // All refusals come before the pipe is touched, so a refused call has written nothing to out.
  if (Error err = guard_->Check(true)) return err;
  if (paused()) return errors::New("cannot start a download when qorsad is paused");
  if (p.Module() == remotepath::Trash) {
    return errors::New("You cannot download directly from trash. Please restore the file first, then "
                       "download from the restored location");
  }
  log::Printf("Attempting download of {}", p.String());
  return pipe_.Pipe(ctx, p, out);
}

namespace {

// Each write of the download becomes one message; a failed send stops the download.
class StreamWriter final : public io::Writer {
 public:
  StreamWriter(const Sender<api::DownloadFileStreamResponse>& send, concurrent::CancelFunc cancel)
      : send_(send), cancel_(std::move(cancel)) {}
  // Copies the block, since the message needs its own string, and reports the full size on
  // success, so there are no partial writes. On a failed send it both cancels the context and
  // returns the error: the return tells the caller of Write, the cancel reaches whatever else is
  // working under that context.
  Result<size_t> Write(std::string_view data) override {
    api::DownloadFileStreamResponse m;
    m.set_data(std::string(data));
    if (Error err = send_(m)) {
      cancel_();
      return errors::Fail(err);
    }
    return data.size();
  }

 private:
  // Held by reference, so the writer must not outlive the handler call that was given this sender.
  const Sender<api::DownloadFileStreamResponse>& send_;
  concurrent::CancelFunc cancel_;
};

}  // namespace

Error TransferCalls::DownloadFileStream(const concurrent::Context& ctx, const api::DownloadFileStreamRequest& r,
                                        const Sender<api::DownloadFileStreamResponse>& send) {
  auto remote = d_.Translator->NewRemotePath(r.remotepath());
  if (!remote) return remote.error();
  // Ends with the call too, so a client that leaves before the first byte frees its slot.
  auto [dl, cancel] = concurrent::WithCancel(ctx);
  // The writer gets a copy of the cancel function for dl, the same context the pipe runs under.
  // That is how a failed send ends the download.
  StreamWriter out(send, cancel);
  Error err = DownloadAndPipeFile(*remote, dl, out);
  // Also needed after a success, to release the child context. The result is already held in err,
  // so cancelling here does not change it.
  cancel();
  return err;
}

Result<transfer::TransferState> TransferCalls::GetHistoricalDownload(const std::string& id) {
  return FindCompleted(d_.Transfers->ListDownloadStates(), id);
}

Result<transfer::TransferState> TransferCalls::GetHistoricalUpload(const std::string& id) {
  return FindCompleted(d_.Transfers->ListUploadStates(), id);
}

Result<api::ListDownloadErrorsResponse> TransferCalls::ListDownloadErrors(const api::ListDownloadErrorsRequest& r) {
  // Errors can be listed only once a download has reached the completed list; before that the
  // lookup fails and so does this call.
  auto t = GetHistoricalDownload(r.downloadid());
  if (!t) return errors::Fail(t.error());
  api::ListDownloadErrorsResponse out;
  for (const auto& item : t->Errors) {
    // Items without a recorded error are passed over, so the answer can hold fewer records than
    // the state has items.
    if (item.Errors.empty()) continue;
    std::string shown;
    // A path that cannot be translated does not lose the record: it is logged, and the record is
    // built with shown left empty.
    if (auto p = d_.Translator->NewPublicPath(item.RemotePath)) shown = *p;
    else log::Printf("listdownload.err => {}", p.error().Message());
    auto rec = item.ToError(shown);
    if (!rec) continue;
    // A local path that the item already supplied is kept. Only a missing one is worked out from
    // the remote path, and if either step below fails it stays empty while the record is still
    // sent.
    if (rec->localpath().empty()) {
      // The service's path below the transfer's folder, joined component by component: a name
      // such as ".." never points outside the local folder.
      if (auto rel = item.RemotePath.RelativeTo(t->Remote)) {
        if (auto local = t->Local.SafeJoinRel(*rel)) rec->set_localpath(local->String());
      }
    }
    *out.add_errors() = std::move(*rec);
  }
  // As with the items, a failed translation is logged and leaves the field unset, so the client
  // still gets the errors themselves.
  if (auto p = d_.Translator->NewPublicPath(t->Remote)) out.set_remotepath(*p);
  else log::Printf("listdownload.err => {}", p.error().Message());
  out.set_downloadid(r.downloadid());
  out.set_localpath(t->Local.String());
  if (t->CriticalError) *out.mutable_criticalerror() = *t->CriticalError;
  return out;
}

Result<api::DownloadIDCompletionResponse> TransferCalls::DownloadIDCompletion(const api::DownloadIDCompletionRequest&) {
  auto ids = d_.Transfers->CurrentDownloadIDs();
  // Sorted so that completions come in a steady order whatever order the manager uses. The order
  // is by text, which puts "10" before "9".
  std::sort(ids.begin(), ids.end());
  api::DownloadIDCompletionResponse out;
  for (auto& id : ids) out.add_downloadids(id);
  return out;
}

// --- uploads ------------------------------------------------------------------------------

Result<std::string> TransferCalls::PrepareUnknownUpload(const transfer::UploadBatchRequest& req,
                                                        const transfer::ProgressFunc& progress) {
  // Uploads are stopped by the account's write lock, where preparing a download looks at the read
  // lock. No remote path is needed yet; BeginUpload supplies it together with the id.
  if (Error err = guard_->Check(true)) return errors::Fail(err);
  if (Error err = writeLock()) return errors::Fail(err);
  log::Printf("Attempting upload of {}", req.LocalPath.String());
  return d_.Transfers->PrepareUpload(req, progress);
}

Error TransferCalls::PrepareUpload(const concurrent::Context&, const api::PrepareUploadRequest& r,
                                   const Sender<api::PrepareUploadResponse>& send) {
  auto local = localpath::NewFromPublicString(r.localpath());
  if (!local) return local.error();
  transfer::UploadBatchRequest req;
  req.LocalPath = *local;
  req.IncludeOnlyThese = Includes(r.includesubpaths());
  Count last;
  auto id = PrepareUnknownUpload(req, Progress(send, &last, "error sending upload update:"));
  if (!id) {
    log::Printf("PrepareUnknownUpload.err => {}", id.error().Message());
    return id.error();
  }
  // Built only after preparation has succeeded, so a message with an uploadid means there is an
  // upload that BeginUpload can start.
  api::PrepareUploadResponse m;
  m.set_foundfiles(last.Files);
  m.set_foundbytes(last.Bytes);
  m.set_uploadid(*id);
  return send(m);
}

Result<api::BeginUploadResponse> TransferCalls::BeginUpload(const api::BeginUploadRequest& r) {
  // The destination is settled here and not during preparation. If it cannot be translated, the
  // prepared upload has not been touched.
  auto remote = d_.Translator->NewRemotePath(r.remotepath());
  if (!remote) return errors::Fail(remote.error());
  if (Error err = d_.Transfers->BeginPreparedUpload(r.uploadid(), *remote)) return errors::Fail(err);
  return api::BeginUploadResponse();
}

Error TransferCalls::UploadRetry(const concurrent::Context&, const api::UploadRetryRequest& r,
                                 const Sender<api::UploadRetryResponse>& send) {
  log::Printf("retry requested of upload: {}", r.uploadid());
  if (Error err = guard_->Check(true)) return Wrapped("failed to retry upload", err);
  if (Error err = readLock()) return Wrapped("failed to retry upload", err);
  if (paused()) return Wrapped("failed to retry upload", errors::New("cannot retry uploads when qorsad is paused"));
  Count last;
  // A null log text means that failed progress sends go unlogged; the manager still sees them as a
  // false result.
  if (Error err = d_.Transfers->RetryUpload(r.uploadid(), Progress(send, &last, nullptr))) {
    return Wrapped("failed to retry upload", err);
  }
  api::UploadRetryResponse m;
  m.set_foundfiles(last.Files);
  m.set_foundbytes(last.Bytes);
  return send(m);
}

namespace {
// The destinations open to folder and file uploads. UploadScreenshot does not use this and accepts
// Archive alone.
bool ArchiveModule(const RPath& p) { return p.Module() == remotepath::Archive || p.Module() == remotepath::PublicShare; }
}  // namespace

Result<std::string> TransferCalls::UploadFolder(const localpath::LPath& local, const RPath& remote,
                                                const std::string& overrideHost, const transfer::ProgressFunc& progress) {
  if (Error err = guard_->Check(true)) return errors::Fail(err);
  if (Error err = writeLock()) return errors::Fail(err);
  // Refused before the request is built, so nothing reaches the manager for another module.
  if (!ArchiveModule(remote)) return errors::Fail(errors::Errorf("Invalid remote path {}", remote.String()));
  log::Printf("Attempting upload of folder {}", local.String());
  transfer::UploadBatchRequest req;
  req.LocalPath = local;
  req.RemotePath = remote;
  req.OverrideUploadHost = overrideHost;
  // This call yields an id and an error side by side rather than a Result, so err has to be tested
  // before id is used.
  auto [id, err] = d_.Transfers->BeginUpload(req, progress);
  if (err) {
    log::Printf("Unable to start upload: {}", err.Message());
    return errors::Fail(err);
  }
  return id;
}

Error TransferCalls::UploadFolderToArchive(const concurrent::Context&, const api::UploadFolderRequest& r,
                                           const Sender<api::UploadFolderResponse>& send) {
  auto local = localpath::NewFromPublicString(r.localpath());
  if (!local) return local.error();
  auto remote = d_.Translator->NewRemotePath(r.remotepath());
  if (!remote) return remote.error();
  Count last;
  // UploadFolder returns once the upload has begun and does not wait for it, so the closing
  // message means started, not finished. A client that needs the end calls WaitForUpload with the
  // id.
  auto id = UploadFolder(*local, *remote, r.overrideuploadhost(), Progress(send, &last, nullptr));
  if (!id) return id.error();
  api::UploadFolderResponse m;
  m.set_uploadid(*id);
  m.set_foundfiles(last.Files);
  m.set_foundbytes(last.Bytes);
  return send(m);
}

// Runs a single file upload from start to end on the calling thread: it sets up a progress view,
// begins the upload, waits, then reads the outcome from the completed list. The progress callback
// returns true to go on and false to abort.
Error TransferCalls::UploadFile(const localpath::LPath& local, const RPath& remote, const std::string& overrideHost,
                                const FileProgress& progress) {
  if (Error err = guard_->Check(true)) return err;
  if (Error err = writeLock()) return err;
  if (!ArchiveModule(remote)) return errors::Errorf("invalid remote path {}", remote.String());
  log::Printf("Attempting upload of file {}", local.String());

  // The view has to exist before the upload begins so that early reports are not missed, yet the
  // id is known only afterwards. This block carries the id across. The mutex covers the write
  // below against reads from the callback, and shared ownership keeps the block valid for as long
  // as a copy of the callback exists.
  struct Shared {
    std::mutex mu;
    std::string id;
  };
  auto shared = std::make_shared<Shared>();
  auto transfers = d_.Transfers;
  concurrent::Executor* executor = d_.rt.executor;
  std::shared_ptr<observe::View> view;
  if (d_.Observer != nullptr) {
    // Reports are matched by remote path, not by transfer id, so the view passes on files whose
    // path equals this destination. Batch and IO statistics are accepted and ignored.
    view = d_.Observer->View(
        [remote](const RPath& p) { return p.Equal(remote); },
        [progress, shared, transfers, executor](const observation::File& f) -> Error {
          if (progress(observation::ActionType_Name(f.action()), f.rate(), f.completedbytes(), f.totalbytes())) {
            return Error();
          }
          // The id is copied out so that the lock is not held while the cancel is posted.
          std::string id;
          {
            std::lock_guard lock(shared->mu);
            id = shared->id;
          }
          (void)executor->Post([transfers, id] {
            if (Error err = transfers->CancelUpload(id)) log::Printf("unable to abort upload: {}", id);
          });
          // The error tells the observer that this view wants no more; the upload itself is
          // stopped by the posted cancel. Posting keeps CancelUpload from running inside the
          // observer's callback, and the job holds its own reference to the manager.
          return errors::New("Aborted");
        },
        [](const observation::Batch&) { return Error(); }, [](const observation::IOStats&) { return Error(); });
  }
  // Cancels the view on every way out, the early error returns included. It is declared after the
  // shared state, so it is destroyed first.
  struct CancelView {
    std::shared_ptr<observe::View> v;
    ~CancelView() {
      if (v) v->Cancel();
    }
  } cancelView{view};

  transfer::UploadBatchRequest req;
  req.LocalPath = local;
  req.RemotePath = remote;
  req.OverrideUploadHost = overrideHost;
  // The counts are of no use for one file, and the constant true means this callback never stops
  // the preparation.
  auto [id, err] = d_.Transfers->BeginUpload(req, [](const Count&) { return true; });
  if (err) {
    log::Printf("Unable to start upload: {}", err.Message());
    return err;
  }
  {
    std::lock_guard lock(shared->mu);
    shared->id = id;
  }
  // Kept, not returned at once, because the completed entry says more about the outcome. This
  // value is used only when no entry with this id is found.
  Error waited = d_.Transfers->WaitForUpload(id);
  // The stream is the caller's only word on the upload: a file that did not arrive is an error,
  // not a finished stream.
  for (const transfer::TransferState& s : d_.Transfers->ListUploadStates().Completed) {
    if (s.TransferID != id) continue;
    // A critical error outranks errors of single items, so it is reported first and the items are
    // not looked at.
    if (s.CriticalError) return errors::Errorf("upload of {} failed: {}", local.String(), s.CriticalError->message());
    for (const transferqueue::Item& item : s.Errors) {
      if (item.Errors.empty()) continue;
      // The first item with errors decides the result, and its latest message is shown. If it
      // recorded "timeout" and then "denied", the caller reads "denied"; the command in the text
      // leads to the rest.
      return errors::Errorf("upload of {} failed: {} (details: qorsa-cli list uploaderrors --uploadid={})",
                            local.String(), item.Errors.back().Message, id);
    }
    return Error();
  }
  return waited;
}

Error TransferCalls::UploadScreenshot(const localpath::LPath& local, const RPath& remote) {
  if (Error err = guard_->Check(true)) return err;
  if (Error err = writeLock()) return err;
  // Stricter than the other uploads: PublicShare is refused here too.
  if (remote.Module() != remotepath::Archive) return errors::Errorf("invalid remote path {}", remote.String());
  if (d_.Uploader == nullptr) return errors::ErrNotImplemented();
  // The file is examined before the group is registered, so a missing file returns without leaving
  // a group behind in the observer.
  auto info = d_.rt.env->Stat(local);
  if (!info) return info.error();
  observe::TransferGroupInfo gi;
  gi.Type = observe::GroupType::Archive;
  gi.Id = observe::NextGroupID();
  gi.Name = local.Base();
  gi.LocalRoot = local;
  gi.RemoteRoot = remote;
  gi.IsUpload = true;
  auto group = observe::NewGroup(std::move(gi), *d_.rt.clock);
  if (d_.Observer != nullptr) d_.Observer->AddGroup(group);
  qftp::UploadFileRequest req;
  req.RemotePath = remote;
  req.LocalPath = local;
  req.Size = info->size;
  // Whole milliseconds since the epoch, with the rest cut off and not rounded: 1700000000 seconds
  // and 250999999 nanoseconds give 1700000000250. The cast comes before the multiplication so that
  // it is done in 64 bits.
  req.ModifiedAt = int64_t(info->mtime.tv_sec) * 1000 + info->mtime.tv_nsec / 1'000'000;
  req.ConflictHandler = "CREATE_NEW_FILE";
  req.TransferGroup = group;
  // The result is held back until the group is removed. A return added between AddGroup and
  // RemoveGroup would leave the group registered after the upload is over.
  Error err = d_.Uploader->ForceUpload(req);
  if (d_.Observer != nullptr) d_.Observer->RemoveGroup(group);
  return err;
}

Error TransferCalls::UploadFileToArchive(const concurrent::Context&, const api::UploadFileRequest& r,
                                         const Sender<api::UploadFileResponse>& send) {
  auto local = localpath::NewFromPublicString(r.localpath());
  if (!local) return local.error();
  auto remote = d_.Translator->NewRemotePath(r.remotepath());
  if (!remote) return remote.error();
  // Lets one message through at a time should progress reports overlap. The callback refers to
  // this mutex, to r and to send, which all belong to this call, so it may run only while the call
  // does.
  std::mutex sendMu;
  return UploadFile(*local, *remote, r.overrideuploadhost(),
                    [&](const std::string& action, int64_t rate, int64_t completed, int64_t total) {
                      api::UploadFileResponse m;
                      m.set_action(action);
                      m.set_path(r.localpath());
                      m.set_completed(completed);
                      m.set_speed(rate);
                      m.set_total(total);
                      std::lock_guard lock(sendMu);
                      // Turns the send's error into the callback's meaning: a delivered message
                      // gives true and the upload goes on, while a failed one gives false and
                      // UploadFile cancels it.
                      return !send(m);
                    });
}

Result<api::WaitForUploadResponse> TransferCalls::WaitForUpload(const api::WaitForUploadRequest& r) {
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  if (paused()) return errors::Fail(errors::New("cannot wait for upload when qorsad is paused"));
  if (Error err = d_.Transfers->WaitForUpload(r.uploadid())) return errors::Fail(err);
  api::WaitForUploadResponse out;
  out.set_uploadid(r.uploadid());
  return out;
}

Result<api::AbortUploadResponse> TransferCalls::AbortUpload(const api::AbortUploadRequest& r) {
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  // Works as for downloads: "all" is a reserved word, the ids are read once, and the first cancel
  // that fails ends the loop with the earlier ones already cancelled.
  if (r.uploadid() == "all") {
    for (const std::string& id : d_.Transfers->CurrentUploadIDs()) {
      if (Error err = d_.Transfers->CancelUpload(id)) return errors::Fail(err);
    }
    return api::AbortUploadResponse();
  }
  if (Error err = d_.Transfers->CancelUpload(r.uploadid())) return errors::Fail(err);
  return api::AbortUploadResponse();
}

Result<api::ClearUploadHistoryResponse> TransferCalls::ClearUploadHistory(const api::ClearUploadHistoryRequest& r) {
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  // As with downloads, the flag wins over any uploadid sent with it.
  Error err = r.alluploads() ? d_.Transfers->ClearAllUploadHistory() : d_.Transfers->ClearUploadHistory(r.uploadid());
  if (err) return errors::Fail(err);
  return api::ClearUploadHistoryResponse();
}

Result<api::ListUploadsResponse> TransferCalls::ListUploads(const api::ListUploadsRequest&) {
  return d_.Transfers->ListUploads();
}

Result<api::ListUploadErrorsResponse> TransferCalls::ListUploadErrors(const api::ListUploadErrorsRequest& r) {
  auto t = GetHistoricalUpload(r.uploadid());
  if (!t) return errors::Fail(t.error());
  api::ListUploadErrorsResponse out;
  for (const auto& item : t->Errors) {
    // An item needs a recorded error to be listed, and ToError may still yield no record, in which
    // case the item is left out.
    if (item.Errors.empty()) continue;
    if (auto rec = item.ToError("")) *out.add_errors() = std::move(*rec);
  }
  if (auto p = d_.Translator->NewPublicPath(t->Remote)) out.set_remotepath(*p);
  else log::Printf("listupload.err => {}", p.error().Message());
  out.set_uploadid(r.uploadid());
  out.set_localpath(t->Local.String());
  // Set only when the state has one, so the client can test for the field's presence.
  if (t->CriticalError) *out.mutable_criticalerror() = *t->CriticalError;
  return out;
}

Result<api::UploadIDCompletionResponse> TransferCalls::UploadIDCompletion(const api::UploadIDCompletionRequest&) {
  auto ids = d_.Transfers->CurrentUploadIDs();
  std::sort(ids.begin(), ids.end());
  api::UploadIDCompletionResponse out;
  for (auto& id : ids) out.add_uploadids(id);
  return out;
}

Error TransferCalls::StreamTransfersState(const concurrent::Context& ctx, const api::StreamTransfersStateRequest&,
                                          const Sender<api::StreamTransfersStateResponse>& send) {
  // The manager writes the messages to send itself, and its result is the result of the call.
  return d_.Transfers->StreamTransfersState(ctx, send);
}

}  // namespace qorsa::daemon
