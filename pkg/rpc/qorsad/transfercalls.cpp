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

constexpr std::chrono::seconds kListDeadline{2};

using internal::Mapped;
using internal::Raw;
using internal::Call;


std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
void SortByLowerName(T* list) {
  std::sort(list->begin(), list->end(),
            [](const auto& a, const auto& b) { return Lower(a.name()) < Lower(b.name()); });
}

void NewestFirst(std::vector<api::Transfer>* list) {
  std::stable_sort(list->begin(), list->end(), [](const api::Transfer& a, const api::Transfer& b) {
    return a.completedtimems() > b.completedtimems();
  });
}

template <class Resp>
TransferWithError ErrorsOf(const Resp& r, bool withCritical) {
  TransferWithError t;
  t.Remote = r.remotepath();
  t.Local = r.localpath();
  if (withCritical && r.has_criticalerror()) t.CrititalError = r.criticalerror();
  t.Errors.assign(r.errors().begin(), r.errors().end());
  return t;
}

}  // namespace

api::PrepareDownloadRequest::MergeMode MergeModeOf(const std::string& lowered) {
  return lowered == "metadata" ? api::PrepareDownloadRequest::Metadata : api::PrepareDownloadRequest::Checksum;
}

std::string MaskSharePassword(const std::string& remotePath) {
  static constexpr std::string_view kPrefix = "/public-share/";
  if (!remotePath.starts_with(kPrefix)) return remotePath;
  size_t idEnd = remotePath.find('/', kPrefix.size());
  size_t colon = remotePath.find(':', kPrefix.size());
  if (colon == std::string::npos || (idEnd != std::string::npos && colon > idEnd)) return remotePath;
  std::string out = remotePath.substr(0, colon + 1) + std::string(kPasswordMask);
  if (idEnd != std::string::npos) out += remotePath.substr(idEnd);
  return out;
}

Result<api::ListRemoteResponse> Cli::Ls(const std::string& path, bool listTrash) {
  api::ListRemoteRequest req;
  req.set_path(path);
  req.set_listtrash(listTrash);
  api::ListRemoteResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListRemote, req, &resp)) return errors::Fail(err);
  SortByLowerName(resp.mutable_folders());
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

Result<std::vector<api::Transfer>> Cli::ListDownloads() {
  api::ListDownloadsRequest req;
  api::ListDownloadsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListDownloads, req, &resp, false, kListDeadline)) {
    return errors::Fail(err);
  }
  std::vector<api::Transfer> out;
  if (!resp.currentdownload().id().empty()) out.push_back(resp.currentdownload());
  out.insert(out.end(), resp.queueddownloads().begin(), resp.queueddownloads().end());
  std::vector<api::Transfer> done(resp.completeddownloads().begin(), resp.completeddownloads().end());
  NewestFirst(&done);
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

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

Result<TransferWithError> Cli::ListDownloadErrors(const std::string& id) {
  api::ListDownloadErrorsRequest req;
  req.set_downloadid(id);
  api::ListDownloadErrorsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListDownloadErrors, req, &resp)) return errors::Fail(err);
  return ErrorsOf(resp, true);
}

Result<TransferWithError> Cli::ListUploadErrors(const std::string& id) {
  api::ListUploadErrorsRequest req;
  req.set_uploadid(id);
  api::ListUploadErrorsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListUploadErrors, req, &resp)) return errors::Fail(err);
  return ErrorsOf(resp, false);
}

Error Cli::AbortDownload(const std::string& id) {
  api::AbortDownloadRequest req;
  req.set_downloadid(id);
  api::AbortDownloadResponse resp;
  return Call(*this, &api::Qorsa::Stub::AbortDownload, req, &resp);
}

Error Cli::AbortUpload(const std::string& id) {
  api::AbortUploadRequest req;
  req.set_uploadid(id);
  api::AbortUploadResponse resp;
  return Call(*this, &api::Qorsa::Stub::AbortUpload, req, &resp);
}

Error Cli::ClearDownloadHistory(const std::string& id) {
  api::ClearDownloadHistoryRequest req;
  req.set_downloadid(id);
  api::ClearDownloadHistoryResponse resp;
  return Call(*this, &api::Qorsa::Stub::ClearDownloadHistory, req, &resp);
}

Error Cli::ClearAllDownloadHistory() {
  api::ClearDownloadHistoryRequest req;
  req.set_alldownloads(true);
  api::ClearDownloadHistoryResponse resp;
  return Call(*this, &api::Qorsa::Stub::ClearDownloadHistory, req, &resp);
}

Error Cli::ClearUploadHistory(const std::string& id) {
  api::ClearUploadHistoryRequest req;
  req.set_uploadid(id);
  api::ClearUploadHistoryResponse resp;
  return Call(*this, &api::Qorsa::Stub::ClearUploadHistory, req, &resp);
}

Error Cli::ClearAllUploadHistory() {
  api::ClearUploadHistoryRequest req;
  req.set_alluploads(true);
  api::ClearUploadHistoryResponse resp;
  return Call(*this, &api::Qorsa::Stub::ClearUploadHistory, req, &resp);
}

Error Cli::WaitForDownload(const std::string& id) {
  api::WaitForDownloadRequest req;
  req.set_downloadid(id);
  api::WaitForDownloadResponse resp;
  return Call(*this, &api::Qorsa::Stub::WaitForDownload, req, &resp);
}

Error Cli::WaitForUpload(const std::string& id) {
  api::WaitForUploadRequest req;
  req.set_uploadid(id);
  api::WaitForUploadResponse resp;
  return Call(*this, &api::Qorsa::Stub::WaitForUpload, req, &resp);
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
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::DownloadFileStreamRequest req;
  req.set_remotepath(remotePath);
  auto stream = stub->DownloadFileStream(ctx.get(), req);
  api::DownloadFileStreamResponse msg;
  while (stream->Read(&msg)) {
    out.write(msg.data().data(), static_cast<std::streamsize>(msg.data().size()));
  }
  out.flush();
  grpc::Status s = stream->Finish();
  return s.ok() ? Error() : Mapped(s);
}

Error Cli::UploadFileToArchive(const std::string& localPath, const std::string& remotePath,
                               const std::string& overrideUploadHost,
                               const std::function<Error(const api::UploadFileResponse&)>& progress) {
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::UploadFileRequest req;
  req.set_localpath(localPath);
  req.set_remotepath(remotePath);
  req.set_overrideuploadhost(overrideUploadHost);
  auto stream = stub->UploadFileToArchive(ctx.get(), req);
  api::UploadFileResponse msg;
  while (stream->Read(&msg)) {
    if (Error err = progress(msg)) {
      // The daemon stops the upload when its client goes.
      ctx->TryCancel();
      stream->Finish();
      return err;
    }
  }
  grpc::Status s = stream->Finish();
  return s.ok() ? Error() : Mapped(s);
}

void Cli::SetTransferHooks(TransferHooks hooks) { hooks_ = std::move(hooks); }

namespace {

// The hooks with the process's own behaviour where a test left one out.
TransferHooks Complete(TransferHooks h) {
  if (!h.catchCtrlC) h.catchCtrlC = terminal::CatchCtrlC;
  if (!h.exit) {
    h.exit = [](int code) {
      std::cout.flush();
      std::fflush(stdout);
      std::_Exit(code);
    };
  }
  if (h.stdoutStream == nullptr) h.stdoutStream = &std::cout;
  if (h.clock == nullptr) h.clock = &concurrent::RealClock();
  return h;
}

void Write(std::ostream* w, const std::string& text) {
  if (w == nullptr) return;
  *w << text;
  w->flush();
}

std::string FoundLine(const TransferResult& r) {
  return fmt::format("\r> {} files ({}) found{}", r.Total.Files, measure::SizeCalc(r.Total.Bytes),
                     std::string(23, ' '));
}

// Reads a preparation stream into the result, rewriting the "found" line per message.
template <class Reader, class Msg, class Id>
grpc::Status Gather(Reader& stream, std::ostream* w, TransferResult* result, Id id) {
  Msg msg;
  while (stream->Read(&msg)) {
    result->Total.Files = msg.foundfiles();
    result->Total.Bytes = msg.foundbytes();
    result->TransferID = id(msg);
    Write(w, FoundLine(*result));
  }
  return stream->Finish();
}

}  // namespace

TransferStart Cli::Download(const std::string& remotePath, const std::string& localPath, std::ostream* writer,
                            const std::string& mergeMode) {
  const TransferHooks hooks = Complete(hooks_);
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
  if (writer != nullptr) Write(writer, terminal::CursorSequence(false));
  hooks.catchCtrlC([writer, exit = hooks.exit] {
    if (writer != nullptr) Write(writer, terminal::CursorSequence(true) + "\naborted...");
    exit(0);
  });
  Write(writer, "> gathering metadata ... (ctrl-C to cancel)\n");
  grpc::Status s = Gather<decltype(stream), api::PrepareDownloadResponse>(
      stream, writer, &result, [](const api::PrepareDownloadResponse& m) { return m.downloadid(); });
  if (!s.ok()) {
    Write(writer, "\r> encountered error while gathering metadata..\n");
    if (writer != nullptr) Write(writer, terminal::CursorSequence(true));
    return {TransferResult{}, Mapped(s)};
  }
  Write(writer, fmt::format("\r> {} files ({}) found in {}\n", result.Total.Files, measure::SizeCalc(result.Total.Bytes),
                            datetime::DurationString(hooks.clock->Now() - start)));
  api::BeginDownloadRequest begin;
  begin.set_downloadid(result.TransferID);
  begin.set_localpath(localPath);
  api::BeginDownloadResponse began;
  Error err = Call(*this, &api::Qorsa::Stub::BeginDownload, begin, &began);
  if (writer != nullptr) Write(writer, terminal::CursorSequence(true));
  return {result, err};
}

TransferStart Cli::Upload(const std::string& localPath, const std::string& remotePath,
                          const std::string& overrideUploadHost, std::ostream* writer) {
  const TransferHooks hooks = Complete(hooks_);
  const auto start = hooks.clock->Now();
  Write(writer, fmt::format("> starting upload {} => {}\n", localPath, MaskSharePassword(remotePath)));
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::UploadFolderRequest req;
  req.set_localpath(localPath);
  req.set_remotepath(remotePath);
  req.set_overrideuploadhost(overrideUploadHost);
  auto stream = stub->UploadFolderToArchive(ctx.get(), req);
  TransferResult result;
  if (writer != nullptr) Write(writer, terminal::CursorSequence(false));
  hooks.catchCtrlC([writer, exit = hooks.exit] {
    if (writer != nullptr) Write(writer, terminal::CursorSequence(true) + "\naborted...");
    exit(0);
  });
  Write(writer, "> gathering metadata ... (ctrl-C to cancel)\n");
  grpc::Status s = Gather<decltype(stream), api::UploadFolderResponse>(
      stream, writer, &result, [](const api::UploadFolderResponse& m) { return m.uploadid(); });
  if (!s.ok()) {
    Write(writer, "\r> encountered error while gathering metadata..\n");
    if (writer != nullptr) Write(writer, terminal::CursorSequence(true));
    return {TransferResult{}, Mapped(s)};
  }
  Write(writer, fmt::format("\r> {} files ({}) found in {}\n", result.Total.Files, measure::SizeCalc(result.Total.Bytes),
                            datetime::DurationString(hooks.clock->Now() - start)));
  if (writer != nullptr) Write(writer, terminal::CursorSequence(true));
  return {result, Error()};
}

namespace {

template <class Msg, class Stream, class Id>
TransferStart Retry(Stream& stream, std::ostream* writer, const TransferHooks& hooks, Id id) {
  TransferResult result;
  hooks.catchCtrlC([out = hooks.stdoutStream, exit = hooks.exit] {
    Write(out, "\nAborted...");
    exit(0);
  });
  grpc::Status s = Gather<Stream, Msg>(stream, writer, &result, id);
  if (!s.ok()) {
    Write(writer, "\r> encountered error while gathering metadata..\n");
    return {result, Mapped(s)};
  }
  Write(writer, fmt::format("\r> {} files {} will be retried\n", result.Total.Files, measure::SizeCalc(result.Total.Bytes)));
  return {result, Error()};
}

}  // namespace

TransferStart Cli::RetryDownload(const std::string& id, std::ostream* writer) {
  const TransferHooks hooks = Complete(hooks_);
  Write(writer, "> gathering metadata ... (ctrl-C to cancel)\n");
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::DownloadRetryRequest req;
  req.set_downloadid(id);
  auto stream = stub->DownloadRetry(ctx.get(), req);
  return Retry<api::DownloadRetryResponse>(stream, writer, hooks,
                                           [](const api::DownloadRetryResponse& m) { return m.downloadid(); });
}

TransferStart Cli::RetryUpload(const std::string& id, std::ostream* writer) {
  const TransferHooks hooks = Complete(hooks_);
  Write(writer, "> gathering metadata ... (ctrl-C to cancel)\n");
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::UploadRetryRequest req;
  req.set_uploadid(id);
  auto stream = stub->UploadRetry(ctx.get(), req);
  return Retry<api::UploadRetryResponse>(stream, writer, hooks,
                                         [](const api::UploadRetryResponse& m) { return m.uploadid(); });
}

}  // namespace qorsa::qorsadclient
