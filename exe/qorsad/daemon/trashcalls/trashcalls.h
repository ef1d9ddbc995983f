// The local API's calls on the remote trash, the backup database's dump and the recent files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/network/qftp/pathitem.h"

namespace qorsa::trashcalls {

struct TrashDeps {
  std::function<bool()> LoggedIn;
  // The API-side guard of the dump.
  std::function<Error()> Guard;
  std::function<Result<remotepath::RPath>(std::string_view)> NewRemotePath;
  std::function<Result<std::string>(const remotepath::RPath&)> NewPublicPath;
  // The trash's top level, every page.
  std::function<Result<std::vector<qftp::PathItem>>()> TrashTop;
  std::function<Error(const remotepath::RPath&)> PermanentlyDelete;
  std::function<Error(const remotepath::RPath&)> Restore;
  // One compact JSON text per folder record of the backup database.
  std::function<Error(const std::function<Error(std::string_view)>&)> DumpDatabase;
  std::function<Result<std::vector<net::qorsa::openapi::file::v2::PathItem>>()> Recent;
};

class TrashCalls final : public localapi::TrashApi {
 public:
  explicit TrashCalls(TrashDeps d);

  Error PurgeTrash(const concurrent::Context& ctx, const api::PurgeTrashRequest& r,
                   const localapi::Sender<api::PurgeTrashResponse>& send) override;
  Result<api::RestoreTrashResponse> RestoreTrash(const api::RestoreTrashRequest& r) override;
  Error Dump(const concurrent::Context& ctx, const api::DumpRequest& r,
             const localapi::Sender<api::DumpResponse>& send) override;
  Result<api::RecentFilesResponse> RecentFiles(const api::RecentFilesRequest& r) override;

 private:
  TrashDeps d_;
};

}  // namespace qorsa::trashcalls
