// The source sides of the two directions, the download selection filter, the performers, the
// critical-error test of downloads and the mapping of item paths between the two roots.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/network/transfer/manager.h"

namespace qorsa::qftp {
class DownloadsClient;
class FilesClient;
class Uploader;
}  // namespace qorsa::qftp
namespace qorsa::download {
class ILoop;
}

namespace qorsa::transfer {

// Counts the kept entries directly inside the root while the listing filters.
class SelectionFilter final : public qftp::SelectionFilter {
 public:
  SelectionFilter(RPath root, const std::vector<IncludeOnly>& include, const std::vector<IncludeOnly>& exclude);
  std::vector<qftp::PathItem> Filter(std::vector<qftp::PathItem> items) override;
  // True when the path is left out.
  bool LeftOut(const RPath& p) const;
  Count SelectionCount;

 private:
  RPath root_;
  std::vector<RPath> include_, exclude_;
};

TransferInformation GetSelectionOf(TransferInformation info, bool isFile);

// The listing the download side needs of the cloud client.
class RemoteLister {
 public:
  virtual ~RemoteLister() = default;
  virtual Error ListDownloadableForPathFunc(const RPath& p, const std::function<bool(const Count&)>& progress,
                                            const std::function<void(const std::vector<qftp::Downloadable>&)>& batch,
                                            qftp::SelectionFilter& filter) = 0;
  virtual Result<bool> PathIsFile(const RPath& p) = 0;
};
std::shared_ptr<RemoteLister> NewRemoteLister(std::shared_ptr<qftp::DownloadsClient> downloads,
                                              std::shared_ptr<qftp::FilesClient> files);

// What an upload leaves out of the folder it lists, asked while it lists.
class UploadRules {
 public:
  virtual ~UploadRules() = default;
  // The hidden-files setting as it stands: entries whose names begin with "." are left out,
  // unless they are the folder itself or one of the entries the transfer names.
  virtual bool IgnoreHiddenFiles() = 0;
  // True for a path the platform always leaves out of an upload of root.
  virtual bool AlwaysIgnored(const LPath& path, const LPath& root, const std::vector<LPath>& include) = 0;
};

class LocalApi final : public FileApi {
 public:
  LocalApi(fsenv::Env& fs, std::shared_ptr<UploadRules> rules) : fs_(fs), rules_(std::move(rules)) {}

  Error CheckFreeSpace(const EitherPath&, const Count&) override { return Error(); }
  TransferInformation GetSelection(TransferInformation info, bool isFile) override {
    return GetSelectionOf(std::move(info), isFile);
  }
  // Symbolic links are followed only to regular files inside the uploaded folder; others are
  // skipped with a logged reason.
  Error ListTransferrable(const TransferInformation& info, qftp::SelectionFilter& filter,
                          const ProgressFunc& progress, const BatchFunc& batch) override;
  Result<bool> PathIsFile(const EitherPath& source) override;

 private:
  fsenv::Env& fs_;
  const std::shared_ptr<UploadRules> rules_;
};

class RemoteApi final : public FileApi {
 public:
  // The free-space and write checks of a download's target go through fs, which must outlive this.
  RemoteApi(std::shared_ptr<RemoteLister> api, fsenv::Env& fs) : api_(std::move(api)), fs_(fs) {}
  Error CheckFreeSpace(const EitherPath& dest, const Count& needed) override;
  TransferInformation GetSelection(TransferInformation info, bool isFile) override {
    return GetSelectionOf(std::move(info), isFile);
  }
  Error ListTransferrable(const TransferInformation& info, qftp::SelectionFilter& filter,
                          const ProgressFunc& progress, const BatchFunc& batch) override;
  Result<bool> PathIsFile(const EitherPath& source) override;

 private:
  std::shared_ptr<RemoteLister> api_;
  fsenv::Env& fs_;
};

class UploadPerformer final : public Performer {
 public:
  explicit UploadPerformer(qftp::Uploader& uploader) : uploader_(uploader) {}
  Error Start(TransferRequest& req) override;

 private:
  qftp::Uploader& uploader_;
};

class CheckedDownloadPerformer final : public Performer {
 public:
  CheckedDownloadPerformer(download::ILoop& loop, fsenv::Env& fs)
      : loop_(loop), fs_(fs) {}
  // None when the destination already holds the file; the parents below the transfer's root are
  // made here, never through a symbolic link.
  Error Start(TransferRequest& req) override;

 private:
  Error makeParents(const TransferRequest& req);
  download::ILoop& loop_;
  fsenv::Env& fs_;
};

// Creates the folders of rel below root (root itself may be reached through a link), each
// examined without following a link once made: a symbolic link or a file on the way is refused
// with ENOTDIR before anything is made below it.
Error MakeDirsBelow(fsenv::Env& fs, const LPath& root, const relativepath::Path& rel);

// An error that ends a whole transfer, with the record the history keeps.
Error NewCriticalError(qerror::TransferError rec);
// The record to keep for a transfer's outcome: none for none, a critical error's own record, a
// code 0 record with the error's text otherwise.
std::optional<qerror::TransferError> CriticalToQerr(const Error& err);

class ErrorDetector {
 public:
  ErrorDetector(LPath local, RPath remote, bool isDownload, fsenv::Env& fs)
      : local_(std::move(local)), remote_(std::move(remote)), download_(isDownload), fs_(fs) {}
  // A critical error, or none when only the item failed.
  Error IsCriticalDownloadError(const Error& err);

 private:
  LPath local_;
  RPath remote_;
  bool download_;
  fsenv::Env& fs_;
};

// Maps an item's path on one side onto the other. Remote names become local ones only through
// the checked join: no "", ".", ".." or NUL component, nothing outside the local root.
class TransferLocationResolver {
 public:
  TransferLocationResolver(RPath remoteRoot, LPath localRoot)
      : RemoteRoot(std::move(remoteRoot)), LocalRoot(std::move(localRoot)) {}
  Result<EitherPath> ToDestPath(const EitherPath& source, bool isFile) const;
  Result<LPath> ToLocalPath(const RPath& p, bool isFile) const;
  Result<RPath> ToRemotePath(const LPath& p, bool isFile) const;

  RPath RemoteRoot;
  LPath LocalRoot;
};

}  // namespace qorsa::transfer
