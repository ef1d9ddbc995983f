// The remote listings of the local API: whole folders with a short-lived cache, the account's top
// level, pages with a cursor, the device list, and the last known devices when the service is down.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/remote/translator.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/port.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::cache {
class Cache;
}
namespace qorsa::qftp {
class DevicesClient;
class FilesClient;
}

namespace qorsa::remote {

// What the listings ask of the cloud service client.
class RemoteFiles {
 public:
  virtual ~RemoteFiles() = default;
  // The folder with every child; fails for a file with "%s is not a folder".
  virtual Result<qftp::PathItem> FolderListing(const remotepath::RPath& p, bool includeDeleted) = 0;
  virtual Result<bool> PathIsFile(const remotepath::RPath& p) = 0;
  virtual Result<qftp::GetPathResponse> PagedFolderListing(const remotepath::RPath& p, const std::string& cursor,
                                                           int64_t limit) = 0;
  struct Page {
    net::qorsa::openapi::file::v2::PathItem Item;
    std::string Cursor;
  };
  virtual Result<Page> GetPathPaged(const concurrent::Context& ctx, const remotepath::RPath& p,
                                    const std::string& cursor, uint32_t limit,
                                    net::qorsa::openapi::file::v2::GetPathRequest::Sort sort) = 0;
  virtual Result<std::vector<qftp::Device>> ListDevices() = 0;
  virtual Result<std::string> ToEncodedContentRef(const remotepath::RPath& p) = 0;
  virtual Result<net::qorsa::openapi::file::v2::ListRevisionsResponse> ListRevisions(const remotepath::RPath& p) = 0;
};

// Over both clients, which must be given.
std::shared_ptr<RemoteFiles> NewCloudFiles(std::shared_ptr<qftp::FilesClient> files,
                                           std::shared_ptr<qftp::DevicesClient> devices);
// Every call answers "cloud service client not available": the files of a daemon without a cloud
// client, chosen by name where it is built.
std::shared_ptr<RemoteFiles> NewUnavailableFiles();

// Texts kept across restarts under a key; the daemon's cache database.
class Store {
 public:
  virtual ~Store() = default;
  virtual Error Save(const std::string& key, const std::string& value) = 0;
  virtual Result<std::string> Load(const std::string& key) = 0;
};
std::shared_ptr<Store> NewCacheStore(std::shared_ptr<cache::Cache> c);

// The stored forms of "ls.devices" and "devices".
std::string EncodeListing(const std::vector<qftp::PathItem>& items);
Result<std::vector<qftp::PathItem>> DecodeListing(std::string_view text);
std::string EncodeDevices(const std::vector<qftp::Device>& devices);
Result<std::vector<qftp::Device>> DecodeDevices(std::string_view text);

// Whether a folder missing at the service is one that a backup knows (a root, or a folder inside
// one), which lists as empty.
class BackupFolders {
 public:
  virtual ~BackupFolders() = default;
  virtual bool KnowsRemoteFolder(const remotepath::RPath& p) = 0;
};

// The account's devices from the service, stored in cache as they come; the stored list when
// the service cannot be asked.
Result<std::vector<qftp::Device>> ListDevices(RemoteFiles& files, Store* cache);
// A translator that refreshes its device list through ListDevices over files, which must be given.
std::shared_ptr<PathTranslator> NewPathTranslator(std::shared_ptr<RemoteFiles> files, std::shared_ptr<Store> cache);

// In the chain of a listing's error when the path names no folder: it is missing, a file, or no
// path the translator knows. Completion treats such a path as one without candidates.
const Error& ErrNotAFolder();

inline constexpr std::chrono::nanoseconds kListingFresh = std::chrono::seconds(5);

// The whole folder of a public path text.
class Listing {
 public:
  virtual ~Listing() = default;
  // forceRefresh: asked of the service even when a fresh listing is cached.
  virtual Result<std::vector<qftp::PathItem>> List(const std::string& text, bool forceRefresh,
                                                   bool includeDeleted) = 0;
};

class Lister final : public Listing {
 public:
  // cache: none, nothing is stored or read back; authError: the stored authentication error, none
  // when there is none; translator: the device names of the paths, shared with the services built
  // before the lister.
  Lister(std::shared_ptr<RemoteFiles> files, std::shared_ptr<Store> cache, concurrent::Clock& clock,
         std::shared_ptr<loop::Feed<bool>> loggedIn, std::shared_ptr<loop::Feed<Error>> authError,
         std::shared_ptr<BackupFolders> backups, std::shared_ptr<PathTranslator> translator);

  PathTranslator& translator() { return *translator_; }

  Result<std::vector<qftp::PathItem>> List(const std::string& text, bool forceRefresh, bool includeDeleted) override;
  Result<api::ListRemotePagedResponse> ListRemotePaged(const concurrent::Context& ctx,
                                                       const api::ListRemotePagedRequest& r);
  struct PageResult {
    std::vector<qftp::PathItem> Items;
    std::string Cursor;
  };
  Result<PageResult> PagedList(const remotepath::RPath& p, const std::string& cursor, int64_t limit);
  Result<std::vector<qftp::Device>> ListRemoteDevices();
  Result<std::string> GetRemoteContentRef(const remotepath::RPath& p);
  RemoteFiles& files() { return *files_; }

 private:
  Result<std::vector<qftp::PathItem>> list(const remotepath::RPath& p, bool includeDeleted);

  struct Node {
    concurrent::Time age;
    std::vector<qftp::PathItem> items;
  };
  std::shared_ptr<RemoteFiles> files_;
  std::shared_ptr<Store> store_;
  concurrent::Clock& clock_;
  std::shared_ptr<loop::Feed<bool>> loggedIn_;
  std::shared_ptr<loop::Feed<Error>> authError_;
  std::shared_ptr<BackupFolders> backups_;
  std::shared_ptr<PathTranslator> translator_;
  std::mutex mu_;
  std::map<std::string, Node> cache_;
};

// The five module folders of the account's top level.
std::vector<qftp::PathItem> TopLevel();

}  // namespace qorsa::remote
