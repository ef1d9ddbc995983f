// The local API's calls on the remote trash, the backup database's dump and the recent files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/localapi/guard.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/network/qftp/pathitem.h"

namespace qorsa::qftp {
class FilesClient;
}

namespace qorsa::trashcalls {

// What the trash calls ask of the cloud's file area.
class RemoteTrash {
 public:
  virtual ~RemoteTrash() = default;
  // The trash's top level, every page.
  virtual Result<std::vector<qftp::PathItem>> TrashTop() = 0;
  virtual Error PermanentlyDelete(const remotepath::RPath& p) = 0;
  virtual Error Restore(const remotepath::RPath& p) = 0;
  virtual Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles() = 0;
};

// The trash over the cloud client's file area.
std::shared_ptr<RemoteTrash> NewRemoteTrash(std::shared_ptr<qftp::FilesClient> files);

// The backup database's dump.
class RecordDump {
 public:
  virtual ~RecordDump() = default;
  // One compact JSON text per folder record of the backup database.
  virtual Error Dump(const std::function<Error(std::string_view)>& fn) = 0;
};

class TrashCalls final : public localapi::TrashApi {
 public:
  // guard: the API-side guard of the dump.
  TrashCalls(std::shared_ptr<loop::Feed<bool>> loggedIn, localapi::Guard& guard, remote::PublicPaths& paths,
             std::shared_ptr<RemoteTrash> cloud, std::shared_ptr<RecordDump> database);

  Error PurgeTrash(const concurrent::Context& ctx, const api::PurgeTrashRequest& r,
                   const localapi::Sender<api::PurgeTrashResponse>& send) override;
  Result<api::RestoreTrashResponse> RestoreTrash(const api::RestoreTrashRequest& r) override;
  Error Dump(const concurrent::Context& ctx, const api::DumpRequest& r,
             const localapi::Sender<api::DumpResponse>& send) override;
  Result<api::RecentFilesResponse> RecentFiles(const api::RecentFilesRequest& r) override;

 private:
  std::shared_ptr<loop::Feed<bool>> loggedIn_;
  localapi::Guard& guard_;
  remote::PublicPaths& paths_;
  std::shared_ptr<RemoteTrash> cloud_;
  std::shared_ptr<RecordDump> database_;
};

}  // namespace qorsa::trashcalls
