// The remote-file area of the cloud client: path lookups and listings (REST and gRPC), the file
// operations and their background jobs, and the streamed listings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "net/qorsa/openapi/job/v1/job.v1.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/liststream.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/port.h"
#include "pkg/path/remotepath/remotepath.h"

namespace settings {
class ProxySettings;
}

namespace qorsa::qftp {

// The path lookup through a given transport (the proxy test uses its own).
Result<GetPathResponse> GetPath(Transport& t, const std::string& newerRest, const GetPathRequest& body);
Error SimplePathRequest(Transport& t, const std::string& newerRest, const remotepath::RPath& p, const std::string& op);

class PhotosClient;

class FilesClient {
 public:
  FilesClient(std::shared_ptr<Connection> c, std::shared_ptr<PhotosClient> photos)
      : c_(std::move(c)), photos_(std::move(photos)) {}

  // Lists the sync area's root through the given proxy over REST, then over gRPC; the
  // connection's own proxy choice and connections stay as they are.
  Error TestProxy(const settings::ProxySettings& s);

  // --- REST path lookup and listings --------------------------------------------------------
  Result<GetPathResponse> GetPath(const remotepath::RPath& p, const std::string& sort, int64_t limit,
                                  bool includeChildren, bool includeDeleted, const std::string& cursor,
                                  bool includeThumb);
  // The folder with the children of every page; fails for a file.
  Result<PathItem> FolderListingCustomizable(const remotepath::RPath& p, bool includeChildren, bool includeDeleted,
                                             bool includeThumb);
  Result<PathItem> FolderListing(const remotepath::RPath& p);
  Result<GetPathResponse> PagedFolderListing(const remotepath::RPath& p, const std::string& cursor, int64_t limit);
  Result<bool> PathIsFile(const remotepath::RPath& p);
  Error Restore(const remotepath::RPath& p);
  Error DeletePermanently(const remotepath::RPath& p);
  Result<ListStreamResult> ModeListStream();

  // --- file operations over gRPC ------------------------------------------------------------
  Result<PathItem> Move(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict);
  Result<PathItem> Copy(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict);
  Result<PathItem> CreateFolder(const remotepath::RPath& p, const std::string& conflict);
  // Waits for the deletion's background job, if the service gives one.
  Error Delete(const concurrent::Context& ctx, const remotepath::RPath& p);
  // The background job's identifier, empty when the service moved the folder at once.
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to);
  Result<bool> FileExists(const remotepath::RPath& p);
  Result<net::qorsa::openapi::file::v2::ListRevisionsResponse> ListRevisions(const remotepath::RPath& p);
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles();
  // Every page of the folder over gRPC (page size 100 when 0).
  Result<PathItem> GrpcGetPath(const remotepath::RPath& p, uint32_t pageSize = 0);
  Result<PathItem> SimpleFolderListing(const remotepath::RPath& p);
  struct Page {
    net::qorsa::openapi::file::v2::PathItem Item;
    std::string Cursor;
  };
  Result<Page> GetPathPaged(const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& cursor,
                            uint32_t limit, net::qorsa::openapi::file::v2::GetPathRequest::Sort sort);
  Result<net::qorsa::openapi::job::v1::GetBackgroundJobResponse> QueryBackgroundJobStatus(const std::string& id);
  // The device folder's deletion; the background job's identifier, empty when there is none.
  Result<std::string> DeleteMountpoint(const remotepath::RPath& p);
  // The path as an encoded content reference (no call to the service).
  Result<std::string> ToEncodedContentRef(const remotepath::RPath& p);
  // The pause between two job status queries (5 s).
  void SetJobPollInterval(std::chrono::milliseconds d) { jobPoll_ = d; }

  // --- streamed listings --------------------------------------------------------------------
  using FolderFunc = std::function<Error(const remotepath::RPath&)>;
  using FileFunc = std::function<Error(const net::qorsa::openapi::file::v2::SimpleFile&)>;
  struct StreamCounts {
    int64_t Files = 0, Folders = 0, Bytes = 0;
  };
  // The counts are filled even when an error is returned.
  Error ListStream(const concurrent::Context& ctx, const net::qorsa::openapi::file::v2::ListFolderStreamRequest& req,
                   const FolderFunc& folder, const FileFunc& file, StreamCounts* counts);
  // The partial result comes with the error.
  std::pair<ListStreamResult, Error> SimpleListTreeStream(const concurrent::Context& ctx, const remotepath::RPath& p);
  std::pair<ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx);
  using SelectiveFunc = std::function<Error(const std::string& name, bool folder, int64_t bytes)>;
  std::pair<int64_t, Error> GetRemoteSyncSelectiveMetadata(bool withBytes, const SelectiveFunc& fn);
  Result<PathItem> SimpleListFolderStream(remotepath::Module m, const std::string& path);

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<PhotosClient> photos_;
  std::chrono::milliseconds jobPoll_{5000};
};

}  // namespace qorsa::qftp
