// What the daemon core and the request handlers need of the transfer manager, and a stand-in
// until it exists. manager.h builds the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/network/transfer/records.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::transfer {

// What is left of one download transfer.
struct Remaining {
  std::string TransferID;  // empty for the current slot when nothing runs
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// Files, bytes and folders found so far; answer false to stop.
using ProgressFunc = std::function<bool(const Count&)>;

// The transfers of one direction: the running one (an empty state when none), the waiting
// ones in order, the finished ones in no particular order.
struct Transfers {
  TransferState Current;
  std::vector<TransferState> Queue;
  std::vector<TransferState> Completed;
};

// What the stand-in answers while no manager is wired: it wraps errors::ErrNotImplemented, so
// callers that go on without transfers can tell it from a failure of a real manager.
inline Error NotAvailable() { return errors::WithInner("transfer manager not available", errors::ErrNotImplemented()); }

class TransferBatchManager {
 public:
  virtual ~TransferBatchManager() = default;
  virtual Error Start(bool paused) = 0;
  virtual Error Shutdown() = 0;
  // At logout: both directions stop and forget their transfers, queues and history.
  virtual Error Reset() { return NotAvailable(); }
  // Both directions stop taking work and abort the transfer in progress.
  virtual Error Pause() = 0;
  virtual Error Resume() = 0;
  // The current download's slot (present even when nothing runs), then the queued ones in order.
  virtual std::vector<Remaining> CurrentDownloads() = 0;
  // Called on every change of either direction.
  virtual void AddObserver(std::function<void()> onChange) = 0;

  // --- downloads ----------------------------------------------------------------------------
  // Lists the source into a new queue; the transfer is pending until BeginDownload.
  virtual Result<std::string> PrepareDownload(const DownloadBatchRequest& req, const ProgressFunc& progress);
  // dest must not be empty.
  virtual Error BeginDownload(const std::string& id, const LPath& dest);
  // A finished transfer's failed items, as a new transfer of the same ID.
  virtual Error RetryDownload(const std::string& id, const ProgressFunc& progress);
  virtual Error CancelDownload(const std::string& id);
  virtual Error CancelAllDownloads();
  virtual Error ClearDownloadHistory(const std::string& id);
  virtual Error ClearAllDownloadHistory();
  virtual Transfers ListDownloadStates();
  virtual std::vector<std::string> CurrentDownloadIDs();
  // Blocks until the running or waiting transfer has finished; its outcome.
  virtual Error WaitForDownload(const std::string& id);

  // --- uploads ------------------------------------------------------------------------------
  virtual Result<std::string> PrepareUpload(const UploadBatchRequest& req, const ProgressFunc& progress);
  virtual Error BeginPreparedUpload(const std::string& id, const RPath& dest);
  // Prepare and begin in one; the ID comes back together with the begin step's error.
  virtual std::pair<std::string, Error> BeginUpload(const UploadBatchRequest& req, const ProgressFunc& progress);
  virtual Error RetryUpload(const std::string& id, const ProgressFunc& progress);
  virtual Error CancelUpload(const std::string& id);
  virtual Error CancelAllUploads();
  virtual Error ClearUploadHistory(const std::string& id);
  virtual Error ClearAllUploadHistory();
  virtual Transfers ListUploadStates();
  virtual std::vector<std::string> CurrentUploadIDs();
  virtual Error WaitForUpload(const std::string& id);

  // --- combined views -----------------------------------------------------------------------
  virtual bool IsWorking() { return false; }
  // The upload being prepared, else the download being prepared.
  virtual std::optional<TransferState> Preparing() { return std::nullopt; }
  // Upload IDs of failed preparations, then download IDs.
  virtual std::vector<std::string> FailedTransferIds() { return {}; }
  // The local API's messages, the remote path shown as the display function makes it.
  virtual api::ListDownloadsResponse ListDownloads();
  virtual api::ListUploadsResponse ListUploads();
  // Sends one message per change of either direction until send fails (that error) or ctx is
  // done (ctx's error).
  virtual Error StreamTransfersState(const concurrent::Context& ctx,
                                     const std::function<Error(const api::StreamTransfersStateResponse&)>& send);
};

class Unavailable : public TransferBatchManager {
 public:
  Error Start(bool) override { return NotAvailable(); }
  Error Shutdown() override { return NotAvailable(); }
  Error Pause() override { return NotAvailable(); }
  Error Resume() override { return NotAvailable(); }
  // No manager, so no download slot either.
  std::vector<Remaining> CurrentDownloads() override { return {}; }
  void AddObserver(std::function<void()>) override {}
};

// The tasks that carry transfers out (the upload pipeline's, the download loop's), ended at a stop
// once nothing uploads or downloads any more.
class TransferLoops {
 public:
  virtual ~TransferLoops() = default;
  virtual void StopLoops() = 0;
};

inline std::shared_ptr<TransferBatchManager> NewUnavailable() { return std::make_shared<Unavailable>(); }

// Streams one remote file into a writer as it is read, outside the transfer queue; ctx ends it.
class FilePipe {
 public:
  virtual ~FilePipe() = default;
  virtual Error Pipe(const concurrent::Context& ctx, const remotepath::RPath& p, io::Writer& out) = 0;
};

}  // namespace qorsa::transfer
