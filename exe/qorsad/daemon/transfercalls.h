// The daemon's user-started transfers behind the local API: the guards and refusals, then the
// transfer manager.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/localapi/guard.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "pkg/io/io.h"
#include "pkg/network/transfer/port.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::qftp {
class Uploader;
}

namespace qorsa::observe {
class Observer;
}

namespace qorsa::daemon {

struct TransferDeps {
  runtime::Runtime rt;  // the executor of the aborts a progress callback asks for
  std::shared_ptr<transfer::TransferBatchManager> Transfers;  // required
  remote::PathTranslator* Translator = nullptr;
  observe::Observer* Observer = nullptr;  // may be absent: file uploads then report no progress
  // The uploader's forced path, outside the transfer queue (the screenshot uploads).
  qftp::Uploader* Uploader = nullptr;
};

class TransferCalls final : public localapi::TransferApi {
 public:
  // guard refuses the calls; the account's read and write locks and the paused setting refuse
  // the transfers they stop; pipe, which outlives the calls, streams a remote file through the
  // download loop.
  TransferCalls(std::shared_ptr<localapi::Guard> guard, std::shared_ptr<loop::Feed<account::Account>> account,
                std::shared_ptr<config::SettingsFeed> settings, transfer::FilePipe& pipe,
                TransferDeps d);

  Error PrepareDownload(const concurrent::Context& ctx, const api::PrepareDownloadRequest& r,
                        const localapi::Sender<api::PrepareDownloadResponse>& send) override;
  Result<api::BeginDownloadResponse> BeginDownload(const api::BeginDownloadRequest& r) override;
  Error DownloadRetry(const concurrent::Context& ctx, const api::DownloadRetryRequest& r,
                      const localapi::Sender<api::DownloadRetryResponse>& send) override;
  Result<api::WaitForDownloadResponse> WaitForDownload(const api::WaitForDownloadRequest& r) override;
  Result<api::AbortDownloadResponse> AbortDownload(const api::AbortDownloadRequest& r) override;
  Result<api::ClearDownloadHistoryResponse> ClearDownloadHistory(const api::ClearDownloadHistoryRequest& r) override;
  Result<api::ListDownloadsResponse> ListDownloads(const api::ListDownloadsRequest& r) override;
  Result<api::ListDownloadErrorsResponse> ListDownloadErrors(const api::ListDownloadErrorsRequest& r) override;
  Result<api::DownloadIDCompletionResponse> DownloadIDCompletion(const api::DownloadIDCompletionRequest& r) override;
  Error DownloadFileStream(const concurrent::Context& ctx, const api::DownloadFileStreamRequest& r,
                           const localapi::Sender<api::DownloadFileStreamResponse>& send) override;
  Error PrepareUpload(const concurrent::Context& ctx, const api::PrepareUploadRequest& r,
                      const localapi::Sender<api::PrepareUploadResponse>& send) override;
  Result<api::BeginUploadResponse> BeginUpload(const api::BeginUploadRequest& r) override;
  Error UploadRetry(const concurrent::Context& ctx, const api::UploadRetryRequest& r,
                    const localapi::Sender<api::UploadRetryResponse>& send) override;
  Error UploadFolderToArchive(const concurrent::Context& ctx, const api::UploadFolderRequest& r,
                              const localapi::Sender<api::UploadFolderResponse>& send) override;
  Error UploadFileToArchive(const concurrent::Context& ctx, const api::UploadFileRequest& r,
                            const localapi::Sender<api::UploadFileResponse>& send) override;
  Result<api::WaitForUploadResponse> WaitForUpload(const api::WaitForUploadRequest& r) override;
  Result<api::AbortUploadResponse> AbortUpload(const api::AbortUploadRequest& r) override;
  Result<api::ClearUploadHistoryResponse> ClearUploadHistory(const api::ClearUploadHistoryRequest& r) override;
  Result<api::ListUploadsResponse> ListUploads(const api::ListUploadsRequest& r) override;
  Result<api::ListUploadErrorsResponse> ListUploadErrors(const api::ListUploadErrorsRequest& r) override;
  Result<api::UploadIDCompletionResponse> UploadIDCompletion(const api::UploadIDCompletionRequest& r) override;
  Error StreamTransfersState(const concurrent::Context& ctx, const api::StreamTransfersStateRequest& r,
                             const localapi::Sender<api::StreamTransfersStateResponse>& send) override;

  // The daemon's operations under the calls.
  Result<std::string> PrepareUnknownDownload(const transfer::DownloadBatchRequest& req,
                                             const transfer::ProgressFunc& progress);
  Result<std::string> PrepareUnknownUpload(const transfer::UploadBatchRequest& req,
                                           const transfer::ProgressFunc& progress);
  Result<std::string> UploadFolder(const localpath::LPath& local, const remotepath::RPath& remote,
                                   const std::string& overrideHost, const transfer::ProgressFunc& progress);
  using FileProgress = std::function<bool(const std::string& action, int64_t rate, int64_t completed, int64_t total)>;
  Error UploadFile(const localpath::LPath& local, const remotepath::RPath& remote, const std::string& overrideHost,
                   const FileProgress& progress);
  // Uploads a captured screenshot at once, as a new file beside any of the same name, into the
  // archive only; counted in a group of its own while it runs.
  Error UploadScreenshot(const localpath::LPath& local, const remotepath::RPath& remote);
  // One remote file into out, as it is read; ctx ends it.
  Error DownloadAndPipeFile(const remotepath::RPath& p, const concurrent::Context& ctx, io::Writer& out);
  Result<transfer::TransferState> GetHistoricalDownload(const std::string& id);
  Result<transfer::TransferState> GetHistoricalUpload(const std::string& id);

 private:
  Error readLock() const { return account_->Get()->ReadLock; }
  Error writeLock() const { return account_->Get()->WriteLock; }
  bool paused() const { return settings_->Get()->user().paused(); }

  std::shared_ptr<localapi::Guard> guard_;
  std::shared_ptr<loop::Feed<account::Account>> account_;
  std::shared_ptr<config::SettingsFeed> settings_;
  transfer::FilePipe& pipe_;
  TransferDeps d_;
};

}  // namespace qorsa::daemon
