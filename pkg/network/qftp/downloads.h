// The download area of the cloud client: the walk that lists what to download, the ranged GET of
// a content address and the lookup of content addresses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/qorsa/openapi/ref.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {

class FilesClient;
class PhotosClient;

// A GET of the request's ContentURI through t, ranged from StartPosition when that is not 0;
// 200 and 206 open the body, any other status is the service's download error.
Result<DownloadBody> DownloadUrl(Transport& t, const DownloadRequest& d);

class DownloadsClient final : public RemoteIO {
 public:
  DownloadsClient(std::shared_ptr<Connection> c, std::shared_ptr<FilesClient> files,
                  std::shared_ptr<PhotosClient> photos)
      : c_(std::move(c)), files_(std::move(files)), photos_(std::move(photos)) {}

  using ProgressFunc = std::function<bool(const measure::Count&)>;
  using BatchFunc = std::function<void(const std::vector<Downloadable>&)>;
  // Walks the folder tree with up to six listings at once; callbacks run on the caller's task.
  Error ListDownloadableForPathFunc(const remotepath::RPath& p, const ProgressFunc& progress, const BatchFunc& batch,
                                    SelectionFilter& filter);
  Result<DownloadList> ListDownloadableForPath(const remotepath::RPath& p, const ProgressFunc& progress);
  Result<DownloadBody> DownloadFile(const DownloadRequest& req) override;

  // --- content addresses --------------------------------------------------------------------
  Result<std::string> Locate(const net::qorsa::openapi::ContentRef& ref) override;
  Result<std::string> LocateEncodedContentRef(const std::string& encoded) override;

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<FilesClient> files_;
  std::shared_ptr<PhotosClient> photos_;
};

}  // namespace qorsa::qftp
