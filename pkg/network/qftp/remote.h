// Records of the cloud client's remote-file operations: downloads, uploads' allocation, jobs,
// sharing and the chores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/qorsa/openapi/job/v1/job.v1.pb.h"
#include "net/qorsa/openapi/ref.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/measure/measure.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {

// One file to download.
struct Downloadable {
  net::qorsa::openapi::ContentRef ContentRef;
  std::string EncodedContentRef;
  std::string Checksum;
  remotepath::RPath Path;
  int64_t Size = 0;
  int64_t Modified = 0, Created = 0;  // ms since the epoch
};

class SelectionFilter {
 public:
  virtual ~SelectionFilter() = default;
  virtual std::vector<PathItem> Filter(std::vector<PathItem> items) = 0;
};

class NullSelectionFilter final : public SelectionFilter {
 public:
  std::vector<PathItem> Filter(std::vector<PathItem> items) override { return items; }
};

struct DownloadList {
  int64_t Files = 0, Bytes = 0;
  std::vector<Downloadable> Todo;
  std::string String() const;
};

struct DownloadRequest {
  std::optional<concurrent::Context> Context;
  std::string ContentURI;
  int64_t StartPosition = 0;
  int64_t FileSize = 0;
  std::string Xid;
};

// An opened download, its body read as it arrives; the caller closes it.
struct DownloadBody {
  int StatusCode = 0;        // 200 or 206
  std::string ContentRange;  // the answer's "Content-Range", empty when it has none
  std::unique_ptr<io::ReadCloser> Body;
};

// What the download path needs of the service.
class RemoteIO {
 public:
  virtual ~RemoteIO() = default;
  // A GET of ContentURI, ranged from StartPosition when that is not 0; 200 and 206 open the
  // body, any other status is the service's download error.
  virtual Result<DownloadBody> DownloadFile(const DownloadRequest& req) = 0;
  // The download address of the content.
  virtual Result<std::string> Locate(const net::qorsa::openapi::ContentRef& ref) = 0;
  virtual Result<std::string> LocateEncodedContentRef(const std::string& encoded) = 0;
};

// The one "Aborted" error of the process (aborterror::ErrAborted), here for the walks.
const Error& ErrAborted();

// The result of a background-job status query.
class BackgroundJobError final : public errors::Node {
 public:
  BackgroundJobError(std::optional<net::qorsa::openapi::job::v1::GetBackgroundJobResponse> resp, Error err)
      : resp_(std::move(resp)), err_(std::move(err)) {}
  bool IsNotFound() const;
  bool IsInProgress() const;
  bool IsSuccess() const;
  bool IsFailed() const;
  bool IsError() const { return bool(err_); }
  std::string Message() const override;
  Error Unwrap() const override { return err_; }

 private:
  std::optional<net::qorsa::openapi::job::v1::GetBackgroundJobResponse> resp_;
  Error err_;
};

// What the uploader announces before sending a file's body.
struct AllocateFileRequest {
  remotepath::RPath RemotePath;
  std::string Checksum;
  int64_t Size = 0;
  int64_t CreatedAt = 0, ModifiedAt = 0;  // ms
  std::string ConflictHandler;
  uint64_t ValidForMillis = 0;  // 0: not set
  // Cancels the upload; none for one that cannot be cancelled. The allocation call itself runs
  // under its own deadline.
  std::optional<concurrent::Context> Ctx;
  // Tags of the checksum stage's disk reads in the input/output statistics.
  std::vector<std::string> IOTags;
};

struct AllocateFileResponse {
  std::string Name;
  remotepath::RPath RemotePath;
  std::string State;  // "ADDED", ..., "COMPLETED", or "UNKNOWN_FILE_STATE"
  std::string UploadID, UploadURL;
  int64_t Bytes = 0, ResumePosition = 0;
  std::string xid;

  const std::string& GetState() const { return State; }
  int64_t GetResumePos() const { return ResumePosition; }
  const std::string& GetUploadURL() const { return UploadURL; }
  const std::string& GetXID() const { return xid; }
};

// The conflict handler number sent for a name; unknown names give CREATE_NEW_REVISION.
int AllocateConflictHandler(const std::string& name);
std::string FileStateText(int state);

struct CollaborativeFolder {
  relativepath::Path Path;  // inside the sync area
  std::string Owner;
};

struct SharePerson {
  std::string Username, Email, Name;
};

struct ShareInfo {
  std::string Path;
  SharePerson Owner;
  std::vector<SharePerson> Members;
  std::string ShareURL;
  std::string String() const;
};

struct InviteInfo {
  std::string InviteKey;
};

// The tree listing's folder key: "/" for the module root, else the path inside the module.
Result<std::string> FolderKey(const remotepath::RPath& folder, remotepath::Module module);

// "invalid public share data [...]" with the share's password masked.
std::string MaskSharePassword(const remotepath::RPath& p);

struct BackupDeviceCheckTask {
  std::string ID;
  int Type = 0;
};

}  // namespace qorsa::qftp
