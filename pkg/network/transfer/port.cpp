/*
 * Supplies the fallback bodies for the transfer manager's download, upload and listing calls, so
 * that a subclass which overrides only the pure virtual methods, as Unavailable does, still links
 * and answers. Calls that can report failure return NotAvailable(), while listings come back
 * empty. None of the bodies reads its arguments, keeps state or calls back, so they may be called
 * in any order.
 */
#include "pkg/network/transfer/port.h"

namespace qorsa::transfer {

// The failure takes the place of the ID, so the caller has nothing to pass on to BeginDownload;
// progress is never called.
Result<std::string> TransferBatchManager::PrepareDownload(const DownloadBatchRequest&, const ProgressFunc&) {
  return errors::Fail(NotAvailable());
}
Error TransferBatchManager::BeginDownload(const std::string&, const LPath&) { return NotAvailable(); }
Error TransferBatchManager::RetryDownload(const std::string&, const ProgressFunc&) { return NotAvailable(); }
Error TransferBatchManager::CancelDownload(const std::string&) { return NotAvailable(); }
Error TransferBatchManager::CancelAllDownloads() { return NotAvailable(); }
Error TransferBatchManager::ClearDownloadHistory(const std::string&) { return NotAvailable(); }
Error TransferBatchManager::ClearAllDownloadHistory() { return NotAvailable(); }
// The return type has no room for an error, so "no manager" looks the same here as "no transfers".
Transfers TransferBatchManager::ListDownloadStates() { return {}; }
std::vector<std::string> TransferBatchManager::CurrentDownloadIDs() { return {}; }
Error TransferBatchManager::WaitForDownload(const std::string&) { return NotAvailable(); }

Result<std::string> TransferBatchManager::PrepareUpload(const UploadBatchRequest&, const ProgressFunc&) {
  return errors::Fail(NotAvailable());
}
Error TransferBatchManager::BeginPreparedUpload(const std::string&, const RPath&) { return NotAvailable(); }
// Both halves are always filled, so callers must test the error and not the ID's presence alone.
std::pair<std::string, Error> TransferBatchManager::BeginUpload(const UploadBatchRequest&, const ProgressFunc&) {
  return {"", NotAvailable()};
}
Error TransferBatchManager::RetryUpload(const std::string&, const ProgressFunc&) { return NotAvailable(); }
Error TransferBatchManager::CancelUpload(const std::string&) { return NotAvailable(); }
Error TransferBatchManager::CancelAllUploads() { return NotAvailable(); }
Error TransferBatchManager::ClearUploadHistory(const std::string&) { return NotAvailable(); }
Error TransferBatchManager::ClearAllUploadHistory() { return NotAvailable(); }
Transfers TransferBatchManager::ListUploadStates() { return {}; }
std::vector<std::string> TransferBatchManager::CurrentUploadIDs() { return {}; }
Error TransferBatchManager::WaitForUpload(const std::string&) { return NotAvailable(); }

api::ListDownloadsResponse TransferBatchManager::ListDownloads() { return {}; }
api::ListUploadsResponse TransferBatchManager::ListUploads() { return {}; }
// Returns at once, without a first message and without waiting for ctx to end.
Error TransferBatchManager::StreamTransfersState(
    const concurrent::Context&, const std::function<Error(const api::StreamTransfersStateResponse&)>&) {
  return NotAvailable();
}

}  // namespace qorsa::transfer
