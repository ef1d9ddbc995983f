// The sharing area of the cloud client: public links of files, folders and photo albums,
// collaborative folders and their invitations, and public share lookups.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/qorsa/openapi/sharing/v2/sharing.v2.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {

class FilesClient;
class PhotosClient;

// Answer bodies read by the client, exposed for the fuzz targets.
Result<ShareInfo> DecodeShareInfo(std::string_view body, const remotepath::RPath& p);
Result<InviteInfo> DecodeInviteInfo(std::string_view body);

class SharingClient {
 public:
  SharingClient(std::shared_ptr<Connection> c, std::shared_ptr<FilesClient> files,
                std::shared_ptr<PhotosClient> photos)
      : c_(std::move(c)), files_(std::move(files)), photos_(std::move(photos)) {}

  Result<std::string> ShareEnable(const remotepath::RPath& p, bool isFolder, const std::string& password);
  Error ShareDisable(const remotepath::RPath& p);
  Result<ShareInfo> GetShareInfo(const remotepath::RPath& p);
  Result<std::vector<CollaborativeFolder>> ListCollaborativeFolders();
  Result<InviteInfo> ShareFolderWith(const remotepath::RPath& p, const std::string& email);
  Error ShareAcceptInvite(const std::string& key);
  Error ListShares();
  Error LeaveShare(const remotepath::RPath& p);
  Result<net::qorsa::openapi::sharing::v2::LookupShareResponse> LookupShare(const std::string& shareID,
                                                                            const std::string& password);

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<FilesClient> files_;
  std::shared_ptr<PhotosClient> photos_;
};

}  // namespace qorsa::qftp
