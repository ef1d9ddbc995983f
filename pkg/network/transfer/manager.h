// The daemon's manager of user-started uploads and downloads: two directions, each running one
// transfer at a time from its own persistent queue, with waiting transfers and a history of
// finished ones. Queue folders and histories live in "downloads" and "uploads" of the data
// directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/qorsa/openapi/ref.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/network/transfer/port.h"
#include "pkg/network/transfer/records.h"
#include "pkg/network/transfer/transferqueue/transferqueue.h"

namespace qorsa::localfiles {
class LocalFileDB;
}
namespace qorsa::observe {
class Observer;
class TransferGroup;
}
namespace qorsa::workingtree {
class WorkWatcherImpl;
}
namespace api {
class Notification;
}

namespace qorsa::transfer {

// One file to move, as the direction's worker hands it to a performer.
struct TransferRequest {
  EitherPath SourcePath;
  std::string EncodedContentRef;
  EitherPath DestPath;
  // The transfer's local root: a download's folders are made below it without following links.
  LPath DestRoot;
  std::optional<net::qorsa::openapi::ContentRef> ContentRef;
  std::string Checksum;
  int64_t Size = 0;
  int64_t Modified = 0;  // ms since the epoch
  int64_t Created = 0;
  std::function<bool(const Error&)> DeleteOnError;
  bool CreateParent = false;
  bool MergeWithMetadataOnly = false;
  std::string OverrideUploadHost;
  std::shared_ptr<observe::TransferGroup> TransferGroup;
  uint64_t TransferID = 0;
  concurrent::Context Context = concurrent::Background();
};

// Moves one file.
class Performer {
 public:
  virtual ~Performer() = default;
  virtual Error Start(TransferRequest& req) = 0;
};

using BatchFunc = std::function<void(std::vector<transferqueue::Item>)>;

// The source side of a direction.
class FileApi {
 public:
  virtual ~FileApi() = default;
  virtual Error CheckFreeSpace(const EitherPath& dest, const Count& needed) = 0;
  virtual TransferInformation GetSelection(TransferInformation info, bool isFile) = 0;
  virtual Error ListTransferrable(const TransferInformation& info, qftp::SelectionFilter& filter,
                                  const ProgressFunc& progress, const BatchFunc& batch) = 0;
  virtual Result<bool> PathIsFile(const EitherPath& source) = 0;
};

struct Config {
  LPath Appdata;
  // Required: a running transfer's local path is a root of the checksum index, its progress a
  // group of the activity report and its files busy paths of the registry.
  localfiles::LocalFileDB* LocalFileDB = nullptr;
  observe::Observer* Observer = nullptr;
  workingtree::WorkWatcherImpl* WorkWatcher = nullptr;
  // Required: the sink of the front ends' notifications, told of each finished download.
  std::function<void(const api::Notification&)> Notify;
  // Required, each of the four sides.
  std::shared_ptr<FileApi> DownloadFileApi;
  std::shared_ptr<Performer> DownloadPerformer;
  std::shared_ptr<FileApi> UploadFileApi;
  std::shared_ptr<Performer> UploadPerformer;
  // Required: how the transfers' remote paths are shown.
  std::shared_ptr<PublicPaths> Paths;
  fsenv::Env* Fs = nullptr;                // required
  concurrent::Clock* Clock = nullptr;      // required
};

// Fails when the file system or the clock is missing, when another required part is missing
// ("transfers: no <part> given") or when a queue root cannot be made.
Result<std::shared_ptr<TransferBatchManager>> New(Config cfg);

}  // namespace qorsa::transfer
