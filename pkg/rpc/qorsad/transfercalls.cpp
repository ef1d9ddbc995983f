// The wrapper's remote listings and transfer calls: the job lists, the single-file streams and
// the staged starts with their progress lines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include "pkg/rpc/qorsad/unary.h"
#include "pkg/datetime/datetime.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/term/terminal/terminal.h"

namespace qorsa::qorsadclient {

namespace {

// Bounds the calls that read the job lists: ListDownloads, ListUploads and
// ListDownloadStatusForTransfer.
constexpr std::chrono::seconds kListDeadline{2};

using internal::Mapped;
using internal::Raw;
using internal::Call;


std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 are where char is signed. Working byte by byte, it does not
  // fold multi-byte UTF-8 letters.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
void SortByLowerName(T* list) {
  // Names that differ only in case, such as "A.txt" and "a.txt", compare equal, and std::sort
  // promises no order between them.
  std::sort(list->begin(), list->end(),
            [](const auto& a, const auto& b) { return Lower(a.name()) < Lower(b.name()); });
}

void NewestFirst(std::vector<api::Transfer>* list) {
  // Stable, so transfers with the same completion time keep the order in which the daemon listed
  // them.
  std::stable_sort(list->begin(), list->end(), [](const api::Transfer& a, const api::Transfer& b) {
    return a.completedtimems() > b.completedtimems();
  });
}

// A call whose answer is its status alone; fill sets the request's fields.
template <class Req, class Resp, class Fill>
Error StatusOf(const Cli& cli, grpc::Status (api::Qorsa::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
               Fill fill) {
  // Req and Resp are deduced from the stub method's pointer, which is why callers can pass a
  // generic lambda and name neither type.
  Req req;
  fill(req);
  Resp resp;
  return Call(cli, method, req, &resp);
}

// Serves the download and the upload response alike, as both have the same field names.
// CrititalError stays unset unless the response carries one, and FailuresOf relies on that to tell
// a failed transfer from failed files.
template <class Resp>
TransferWithError ErrorsOf(const Resp& r) {
  TransferWithError t;
  t.Remote = r.remotepath();
  t.Local = r.localpath();
  // An upload that ended on a store or service failure has failed as a whole, like a download.
  if (r.has_criticalerror()) t.CrititalError = r.criticalerror();
  t.Errors.assign(r.errors().begin(), r.errors().end());
  return t;
}

}  // namespace

// The caller must lower the text first: "metadata" selects Metadata, while "Metadata", an empty
// string or an unknown word all fall to Checksum.
api::PrepareDownloadRequest::MergeMode MergeModeOf(const std::string& lowered) {
  return lowered == "metadata" ? api::PrepareDownloadRequest::Metadata : api::PrepareDownloadRequest::Checksum;
}

// Hides the password of a public share path before it is shown: "/public-share/ab:pw/dir" becomes
// "/public-share/ab:", the mask, then "/dir". Paths without the prefix come back unchanged.
std::string MaskSharePassword(const std::string& remotePath) {
  static constexpr std::string_view kPrefix = "/public-share/";
  if (!remotePath.starts_with(kPrefix)) return remotePath;
  size_t idEnd = remotePath.find('/', kPrefix.size());
  size_t colon = remotePath.find(':', kPrefix.size());
  // Only a colon inside the segment after the prefix starts a password. In "/public-share/ab/c:d"
  // the slash is at 16 and the colon at 18, so the colon belongs to a file name and the path stays
  // as it is.
  if (colon == std::string::npos || (idEnd != std::string::npos && colon > idEnd)) return remotePath;
  std::string out = remotePath.substr(0, colon + 1) + std::string(kPasswordMask);
  // Without a further slash the password runs to the end of the path, and nothing is appended
  // after the mask.
  if (idEnd != std::string::npos) out += remotePath.substr(idEnd);
  return out;
}

// Sorts the response in place before returning it, so callers do not see the daemon's order.
// Folders go by name without regard to case; the order of the files depends on the path.
Result<api::ListRemoteResponse> Cli::Ls(const std::string& path, bool listTrash) {
  api::ListRemoteRequest req;
  req.set_path(path);
  req.set_listtrash(listTrash);
  api::ListRemoteResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListRemote, req, &resp)) return errors::Fail(err);
  SortByLowerName(resp.mutable_folders());
  // A path containing "photos/timeline", in any case, lists its files by modification time with
  // the oldest first. Other paths list them by name.
  if (Lower(path).find("photos/timeline") != std::string::npos) {
    auto* files = resp.mutable_files();
    std::sort(files->begin(), files->end(), [](const auto& a, const auto& b) { return a.modified() < b.modified(); });
  } else {
    SortByLowerName(resp.mutable_files());
  }
  return resp;
}

Result<api::ListRevisionsResponse> Cli::ListRevisions(const std::string& path) {
  api::ListRevisionsRequest req;
  req.set_path(path);
  api::ListRevisionsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListRevisions, req, &resp, true)) return errors::Fail(err);
  return resp;
}

// The result runs from active to finished: the current download, the queued ones in the daemon's
// order, then the completed ones with the newest first.
Result<std::vector<api::Transfer>> Cli::ListDownloads() {
  api::ListDownloadsRequest req;
  api::ListDownloadsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListDownloads, req, &resp, false, kListDeadline)) {
    return errors::Fail(err);
  }
  std::vector<api::Transfer> out;
  // An unset protobuf message reads as a default one with an empty id, so without this test an
  // idle daemon would yield a blank entry.
  if (!resp.currentdownload().id().empty()) out.push_back(resp.currentdownload());
  out.insert(out.end(), resp.queueddownloads().begin(), resp.queueddownloads().end());
  std::vector<api::Transfer> done(resp.completeddownloads().begin(), resp.completeddownloads().end());
  NewestFirst(&done);
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

// Unlike in ListDownloads, the queued transfers come before the current one here. Code that takes
// the first entry for the running transfer would be wrong for uploads.
Result<std::vector<api::Transfer>> Cli::ListUploads() {
  api::ListUploadsRequest req;
  api::ListUploadsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListUploads, req, &resp, false, kListDeadline)) {
    return errors::Fail(err);
  }
  std::vector<api::Transfer> out(resp.queueduploads().begin(), resp.queueduploads().end());
  if (!resp.currentupload().id().empty()) out.push_back(resp.currentupload());
  std::vector<api::Transfer> done(resp.completeduploads().begin(), resp.completeduploads().end());
  NewestFirst(&done);
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

// Asks for the whole download list and picks one entry from it. Only the current and the completed
// downloads are searched, so a queued one yields the same error as an unknown id.
Result<Cli::DownloadStatus> Cli::ListDownloadStatusForTransfer(const std::string& id) {
  api::ListDownloadsRequest req;
  api::ListDownloadsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListDownloads, req, &resp, false, kListDeadline)) {
    return errors::Fail(err);
  }
  auto status = [](const api::Transfer& t, bool finished) {
    return DownloadStatus{t.remaining().bytes(), t.total().bytes(), finished};
  };
  if (resp.currentdownload().id() == id) return status(resp.currentdownload(), false);
  std::vector<api::Transfer> done(resp.completeddownloads().begin(), resp.completeddownloads().end());
  // Sorted first so that, should an id occur more than once, the latest completion is the one
  // reported.
  NewestFirst(&done);
  for (const auto& t : done) {
    if (t.id() == id) return status(t, true);
  }
  return errors::Fail(errors::New("Unable to find download matching ID"));
}

namespace {

// Turns an error listing into one verdict, from worst to mildest: the listing could not be read,
// the transfer failed as a whole, or some of its files failed. An empty Error means that none of
// these holds.
Error FailuresOf(const Result<TransferWithError>& t, const std::string& kind, const std::string& id) {
  if (!t) return errors::Wrapf(t.error(), "could not learn how the {} ended", kind);
  if (t->CrititalError) return errors::Errorf("{} failed: {}", kind, t->CrititalError->message());
  if (t->Errors.empty()) return Error();
  const qerror::TransferError& first = t->Errors.front();
  // The remote path is preferred and the local one stands in when it is empty. The reference
  // points into t, which outlives its use below.
  const std::string& path = first.remotepath().empty() ? first.localpath() : first.remotepath();
  // kind also builds the command in the hint: "upload" with id 7 gives "qorsa-cli list
  // uploaderrors --uploadid=7". A new kind would need a matching command and flag.
  return errors::Errorf("{} of the {}'s files failed, the first {}: {} (details: qorsa-cli list {}errors --{}id={})",
                        t->Errors.size(), kind, path, first.message(), kind, kind, id);
}

}  // namespace

// The listing runs first and its Result is passed on whole, so a failed listing becomes an error
// too and is not mistaken for a transfer without failures.
Error Cli::DownloadFailures(const std::string& id) { return FailuresOf(ListDownloadErrors(id), "download", id); }

Error Cli::UploadFailures(const std::string& id) { return FailuresOf(ListUploadErrors(id), "upload", id); }

Result<TransferWithError> Cli::ListDownloadErrors(const std::string& id) {
  api::ListDownloadErrorsRequest req;
  req.set_downloadid(id);
  api::ListDownloadErrorsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListDownloadErrors, req, &resp)) return errors::Fail(err);
  return ErrorsOf(resp);
}

Result<TransferWithError> Cli::ListUploadErrors(const std::string& id) {
  api::ListUploadErrorsRequest req;
  req.set_uploadid(id);
  api::ListUploadErrorsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListUploadErrors, req, &resp)) return errors::Fail(err);
  return ErrorsOf(resp);
}

Error Cli::AbortDownload(const std::string& id) {
  return StatusOf(*this, &api::Qorsa::Stub::AbortDownload, [&](auto& r) { r.set_downloadid(id); });
}

Error Cli::AbortUpload(const std::string& id) {
  return StatusOf(*this, &api::Qorsa::Stub::AbortUpload, [&](auto& r) { r.set_uploadid(id); });
}

Error Cli::ClearDownloadHistory(const std::string& id) {
  return StatusOf(*this, &api::Qorsa::Stub::ClearDownloadHistory, [&](auto& r) { r.set_downloadid(id); });
}

// Uses the same stub method as ClearDownloadHistory; the flag, sent without an id, is what widens
// it to all downloads.
Error Cli::ClearAllDownloadHistory() {
  return StatusOf(*this, &api::Qorsa::Stub::ClearDownloadHistory, [&](auto& r) { r.set_alldownloads(true); });
}

Error Cli::ClearUploadHistory(const std::string& id) {
  return StatusOf(*this, &api::Qorsa::Stub::ClearUploadHistory, [&](auto& r) { r.set_uploadid(id); });
}

Error Cli::ClearAllUploadHistory() {
  return StatusOf(*this, &api::Qorsa::Stub::ClearUploadHistory, [&](auto& r) { r.set_alluploads(true); });
}

// Only the call's status comes back. Which files failed has to be asked separately, through
// DownloadFailures.
Error Cli::WaitForDownload(const std::string& id) {
  return StatusOf(*this, &api::Qorsa::Stub::WaitForDownload, [&](auto& r) { r.set_downloadid(id); });
}

Error Cli::WaitForUpload(const std::string& id) {
  return StatusOf(*this, &api::Qorsa::Stub::WaitForUpload, [&](auto& r) { r.set_uploadid(id); });
}

Result<std::string> Cli::SharePath(const std::string& path, const std::string& password, bool isDir) {
  api::SharePathRequest req;
  req.set_path(path);
  req.set_password(password);
  req.set_isdir(isDir);
  api::SharePathResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::SharePath, req, &resp)) return errors::Fail(err);
  return resp.url();
}

Error Cli::DownloadToStdout(const std::string& remotePath, std::ostream& out) {
  api::DownloadFileStreamRequest req;
  req.set_remotepath(remotePath);
  grpc::Status s = internal::ReadStream(*this, &api::Qorsa::Stub::DownloadFileStream, req,
                                        [&](const api::DownloadFileStreamResponse& m) {
                                          // Written with an explicit length, since file data may
                                          // hold zero bytes that would end a C string early.
                                          out.write(m.data().data(), static_cast<std::streamsize>(m.data().size()));
                                        });
  // Flushed before the status is looked at, so the bytes received ahead of a failure still reach
  // the output.
  out.flush();
  return s.ok() ? Error() : Mapped(s);
}

// Reads progress messages until the stream ends or the callback returns an error. In the latter
// case the caller gets the callback's own error, not the status of the cancelled stream.
Error Cli::UploadFileToArchive(const std::string& localPath, const std::string& remotePath,
                               const std::string& overrideUploadHost,
                               const std::function<Error(const api::UploadFileResponse&)>& progress) {
  auto stub = api::Qorsa::NewStub(channel());
  // Declared before the stream, and so destroyed after it, because the context must outlive the
  // call made with it.
  auto ctx = NewContext();
  api::UploadFileRequest req;
  req.set_localpath(localPath);
  req.set_remotepath(remotePath);
  req.set_overrideuploadhost(overrideUploadHost);
  auto stream = stub->UploadFileToArchive(ctx.get(), req);
  api::UploadFileResponse msg;
  // Read returns false both at a normal end and on a failure; only Finish tells which it was.
  while (stream->Read(&msg)) {
    if (Error err = progress(msg)) {
      // The daemon stops the upload when its client goes.
      ctx->TryCancel();
      // Completes the cancelled call before its context goes. The status is dropped because the
      // cancellation was our own doing.
      stream->Finish();
      return err;
    }
  }
  grpc::Status s = stream->Finish();
  return s.ok() ? Error() : Mapped(s);
}

// Each start works on a copy taken from hooks_, so a later change touches only the transfers
// started after it.
void Cli::SetTransferHooks(TransferHooks hooks) { hooks_ = std::move(hooks); }

namespace {

Error errNoClock() { return errors::New("transfer start: no clock in the transfer hooks"); }

// The hooks with the process's own behaviour where a test left one out; the clock is the
// caller's to give.
TransferHooks Complete(TransferHooks h) {
  if (!h.catchCtrlC) h.catchCtrlC = terminal::CatchCtrlC;
  if (!h.exit) {
    h.exit = [](int code) {
      // _Exit runs no destructors or atexit handlers and need not flush open streams, so both
      // output buffers are emptied by hand first; otherwise the last lines could be lost.
      std::cout.flush();
      std::fflush(stdout);
      std::_Exit(code);
    };
  }
  if (h.stdoutStream == nullptr) h.stdoutStream = &std::cout;
  return h;
}

// A null writer means no progress output. The flush matters because the live lines end without a
// newline and could otherwise stay in the buffer.
void Write(std::ostream* w, const std::string& text) {
  if (w == nullptr) return;
  *w << text;
  w->flush();
}

// Starts with a carriage return and ends without a newline, so each line overwrites the one
// before. The 23 trailing blanks cover what a longer earlier line would leave standing.
std::string FoundLine(const TransferResult& r) {
  return fmt::format("\r> {} files ({}) found{}", r.Total.Files, measure::SizeCalc(r.Total.Bytes),
                     std::string(23, ' '));
}

// Reads a preparation stream into the result, rewriting the "found" line per message on a
// terminal; a pipe gets only the total, not thousands of rewrites on one line.
template <class Reader, class Msg, class Id>
grpc::Status Gather(Reader& stream, std::ostream* w, bool live, TransferResult* result, Id id) {
  Msg msg;
  while (stream->Read(&msg)) {
    // The counts are running totals and replace each other: messages of 3 and then 10 files leave
    // 10, not 13. The id is likewise the last one sent, and it stays empty if no message arrives.
    result->Total.Files = msg.foundfiles();
    result->Total.Bytes = msg.foundbytes();
    result->TransferID = id(msg);
    if (live) Write(w, FoundLine(*result));
  }
  return stream->Finish();
}

// The staged start's preparation with the cursor hidden (ctrl-C shows it again): the "found"
// lines, then the total and the time taken, or on failure the error line with the cursor back.
template <class Msg, class Stream, class Id>
grpc::Status Prepare(Stream& stream, std::ostream* writer, const TransferHooks& hooks, concurrent::Time start,
                     TransferResult* result, Id id) {
  if (writer != nullptr && hooks.cursorEscapes) Write(writer, terminal::CursorSequence(false));
  // The handler may run after this function and its caller have returned, so it holds copies of
  // the exit hook and the escape flag instead of a reference to the hooks. The writer is held as a
  // bare pointer and has to stay valid for as long as the handler is installed.
  hooks.catchCtrlC([writer, exit = hooks.exit, escapes = hooks.cursorEscapes] {
    if (writer != nullptr) Write(writer, (escapes ? terminal::CursorSequence(true) : std::string()) + "\naborted...");
    exit(0);
  });
  // Printed only after the handler is in place, since the line promises that ctrl-C works.
  Write(writer, "> gathering metadata ... (ctrl-C to cancel)\n");
  grpc::Status s = Gather<Stream, Msg>(stream, writer, hooks.cursorEscapes, result, id);
  if (!s.ok()) {
    Write(writer, "\r> encountered error while gathering metadata..\n");
    // The callers return at once on a failure, so the cursor has to come back here. After success
    // it stays hidden, and Download or Upload shows it again.
    if (writer != nullptr && hooks.cursorEscapes) Write(writer, terminal::CursorSequence(true));
    return s;
  }
  // The leading carriage return replaces the live "found" line, and the newline keeps the total on
  // screen. The time counts from the caller's start, taken before the stream was opened.
  Write(writer, fmt::format("\r> {} files ({}) found in {}\n", result->Total.Files, measure::SizeCalc(result->Total.Bytes),
                            datetime::DurationString(hooks.clock->Now() - start)));
  return s;
}

}  // namespace

// Works in two steps: the preparation stream gathers the files and yields the id, then
// BeginDownload starts the transfer under that id. It returns once the daemon has accepted the
// start, without waiting for the files.
TransferStart Cli::Download(const std::string& remotePath, const std::string& localPath, std::ostream* writer,
                            const std::string& mergeMode) {
  const TransferHooks hooks = Complete(hooks_);
  // Checked before anything is printed or sent, as Complete fills in the other hooks but not the
  // clock, which is used on the next line.
  if (hooks.clock == nullptr) return {TransferResult{}, errNoClock()};
  const auto start = hooks.clock->Now();
  Write(writer, fmt::format("> starting download {} => {}\n", remotePath, localPath));
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::PrepareDownloadRequest req;
  req.set_remotepath(remotePath);
  req.set_mergemode(MergeModeOf(mergeMode));
  req.set_localpath(localPath);
  auto stream = stub->PrepareDownload(ctx.get(), req);
  // A stream that cannot open shows at its first read; its status is the opening failure.
  TransferResult result;
  grpc::Status s = Prepare<api::PrepareDownloadResponse>(
      stream, writer, hooks, start, &result, [](const api::PrepareDownloadResponse& m) { return m.downloadid(); });
  // No result is handed out here, so the counts of a broken preparation cannot pass for a prepared
  // download.
  if (!s.ok()) return {TransferResult{}, Mapped(s)};
  api::BeginDownloadRequest begin;
  begin.set_downloadid(result.TransferID);
  begin.set_localpath(localPath);
  api::BeginDownloadResponse began;
  // The error is kept until the cursor is back. If only this step fails, the caller gets the id
  // and the counts along with the error.
  Error err = Call(*this, &api::Qorsa::Stub::BeginDownload, begin, &began);
  if (writer != nullptr && hooks.cursorEscapes) Write(writer, terminal::CursorSequence(true));
  return {result, err};
}

TransferStart Cli::Upload(const std::string& localPath, const std::string& remotePath,
                          const std::string& overrideUploadHost, std::ostream* writer) {
  const TransferHooks hooks = Complete(hooks_);
  if (hooks.clock == nullptr) return {TransferResult{}, errNoClock()};
  const auto start = hooks.clock->Now();
  // The mask applies to the printed line alone; the request below carries the remote path with its
  // password, as the daemon has to receive it.
  Write(writer, fmt::format("> starting upload {} => {}\n", localPath, MaskSharePassword(remotePath)));
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::UploadFolderRequest req;
  req.set_localpath(localPath);
  req.set_remotepath(remotePath);
  req.set_overrideuploadhost(overrideUploadHost);
  auto stream = stub->UploadFolderToArchive(ctx.get(), req);
  TransferResult result;
  // There is no counterpart to BeginDownload: once this stream ends well, the upload's start is
  // done.
  grpc::Status s = Prepare<api::UploadFolderResponse>(
      stream, writer, hooks, start, &result, [](const api::UploadFolderResponse& m) { return m.uploadid(); });
  if (!s.ok()) return {TransferResult{}, Mapped(s)};
  if (writer != nullptr && hooks.cursorEscapes) Write(writer, terminal::CursorSequence(true));
  return {result, Error()};
}

namespace {

// The retry's preparation; its progress goes to the writer and ctrl-C ends the process.
template <class Req, class Msg, class Id>
TransferStart Retry(const Cli& cli,
                    std::unique_ptr<grpc::ClientReader<Msg>> (api::Qorsa::Stub::*method)(grpc::ClientContext*,
                                                                                        const Req&),
                    const Req& req, std::ostream* writer, const TransferHooks& hooks, Id id) {
  Write(writer, "> gathering metadata ... (ctrl-C to cancel)\n");
  auto stub = api::Qorsa::NewStub(cli.channel());
  auto ctx = cli.NewContext();
  // The stub method comes in as a member pointer, which lets one function serve both retries
  // although their request and message types differ.
  auto stream = ((*stub).*method)(ctx.get(), req);
  TransferResult result;
  // Writes to the hooks' output stream and not to the writer, so the notice appears even when
  // progress is switched off. No cursor sequence is needed because a retry never hides the cursor.
  // The captures are copies, as the hooks may be gone when the handler runs.
  hooks.catchCtrlC([out = hooks.stdoutStream, exit = hooks.exit] {
    Write(out, "\nAborted...");
    exit(0);
  });
  grpc::Status s = Gather<decltype(stream), Msg>(stream, writer, hooks.cursorEscapes, &result, id);
  if (!s.ok()) {
    Write(writer, "\r> encountered error while gathering metadata..\n");
    // Unlike Download and Upload, a failed retry returns whatever counts and id were gathered,
    // together with the error.
    return {result, Mapped(s)};
  }
  // No duration is printed, which is why a retry works without a clock in the hooks.
  Write(writer, fmt::format("\r> {} files {} will be retried\n", result.Total.Files, measure::SizeCalc(result.Total.Bytes)));
  return {result, Error()};
}

}  // namespace

TransferStart Cli::RetryDownload(const std::string& id, std::ostream* writer) {
  api::DownloadRetryRequest req;
  req.set_downloadid(id);
  // The completed hooks are a temporary that lives until Retry returns, long enough for the
  // reference it takes. The id in the result is the one the daemon answers with, so callers should
  // follow that one and not the argument.
  return Retry(*this, &api::Qorsa::Stub::DownloadRetry, req, writer, Complete(hooks_),
               [](const api::DownloadRetryResponse& m) { return m.downloadid(); });
}

TransferStart Cli::RetryUpload(const std::string& id, std::ostream* writer) {
  api::UploadRetryRequest req;
  req.set_uploadid(id);
  return Retry(*this, &api::Qorsa::Stub::UploadRetry, req, writer, Complete(hooks_),
               [](const api::UploadRetryResponse& m) { return m.uploadid(); });
}

}  // namespace qorsa::qorsadclient
