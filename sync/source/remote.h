// The remote side of a sync root: the cloud calls it needs, the streamed listing of the whole
// sync area turned into folder records, and the cursor cache that keeps the last listed tree.
//
// Every remote name enters the tree in NFC, with the service's own spelling kept beside it for
// the remote calls, so a name the service stores decomposed matches the local and stored ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/network/qftp/liststream.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "sync/model/tree.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/source/source.h"

namespace qorsa::qftp {
class FilesClient;
class PushClient;
}

namespace qorsa::source {

// What the remote side asks of the cloud client.
class RemoteAPI {
 public:
  struct CursorAnswer {
    std::string Cursor;
    bool Changed = false;
  };
  virtual ~RemoteAPI() = default;
  virtual Result<CursorAnswer> Cursor(const std::string& prev) = 0;
  virtual Result<qftp::PathItem> SimpleFolderListing(const remotepath::RPath& p) = 0;
  // The partial listing comes with the error.
  virtual std::pair<qftp::ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx) = 0;
  // What settles a name that the service holds in two Unicode spellings: the redundant one goes
  // to the trash, the other one to a free name (a move never replaces what is there).
  virtual Error Trash(const concurrent::Context& ctx, const remotepath::RPath& p) = 0;
  virtual Error Move(const remotepath::RPath& from, const remotepath::RPath& to) = 0;
};

std::shared_ptr<RemoteAPI> NewRemoteAPI(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::PushClient> push);

// Where the last full remote tree is kept.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::string Cursor() = 0;
  virtual Result<TreeResult> Get(const relativepath::Path& root) = 0;
  // Stores the tree's dump text (written in pieces), its count and the cursor; gives the file
  // that holds the text.
  virtual Result<localpath::LPath> Set(const std::string& cursor, const model::Tree& tree,
                                       const measure::Count& count) = 0;
};

// The files of the cache folder "cursor". The names are fixed: the service's cursor text is
// never a path.
inline constexpr std::string_view kCacheFolder = "cursor";
inline constexpr std::string_view kCursorFile = "cursor";
inline constexpr std::string_view kCountFile = "count";
inline constexpr std::string_view kTreeFile = "tree";
// A stored cursor longer than this reads as none.
inline constexpr size_t kMaxCursorBytes = 64 * 1024;

// The content of the file "cursor": the cursor's bytes with no line end. Content that cannot be
// a cursor (not UTF-8, a control character, too long) is an error; empty content is no cursor.
Result<std::string> ParseCursorFile(std::string_view bytes);

// The cache folder under the sync data folder; made (0700) with missing parents. The error is
// set when the folder cannot be made; the cache is usable either way.
struct CursorCacheResult {
  std::shared_ptr<Cache> cache;
  Error err;
};
CursorCacheResult NewCursorCache(fsenv::Env& env, const localpath::LPath& dataFolder);

// A listed remote file's record, before the folder gives it its name.
model::FileRef NewRemoteFile(int64_t size, model::Time mod, model::Time cre, std::string_view checksum);

// The listing turned into records, through the filter (remote flag set). The count covers the
// whole listing, excluded parts included; the tree's statistics only what was kept. Each
// folder of the listing is dropped once its record is made, so that the listing and the tree
// are not held whole at once.
TreeResult ParseRemoteToTree(qftp::ListStreamResult listing, pathfilter::Filter& filter);

// A folder's files as the service spells them, and the names of its subfolders.
struct ListedName {
  std::string name, checksum;
  int64_t size = 0;
};
// What became of the files of one folder whose names have one NFC form: each spelling after
// the kept one (the NFC spelling, else the first) goes to the trash when its content is the
// kept one's, and otherwise moves to the NFC name with " (Unicode conflict)" (" 2", " 3", ...)
// before its extension, free among the folder's names. A failed call leaves that spelling as it
// is, and the folder holds a name error for it.
struct SettledTwins {
  std::vector<std::string> trashed;
  std::vector<std::pair<std::string, std::string>> moved;  // from, to
};
SettledTwins SettleNameTwins(RemoteAPI& api, const concurrent::Context& ctx, const remotepath::RPath& folder,
                             const relativepath::Path& path, const std::vector<ListedName>& files,
                             const std::vector<std::string>& subfolders, pathfilter::Filter& filter);
// The same for every folder of a listing, whose tables follow: a trashed file leaves them, a
// moved one is listed under its new name.
void SettleNameTwins(RemoteAPI& api, const concurrent::Context& ctx, const remotepath::RPath& root,
                     qftp::ListStreamResult& listing, pathfilter::Filter& filter);

// One full listing of the sync area. A listing that fails, or ends without the area's root
// folder, gives no tree: a partial tree would read as deletions.
class RemoteScanner {
 public:
  RemoteScanner(std::shared_ptr<RemoteAPI> api, std::shared_ptr<pathfilter::Filter> filter)
      : api_(std::move(api)), filter_(std::move(filter)) {}
  Result<TreeResult> GetRemoteTree(const concurrent::Context& ctx);

 private:
  std::shared_ptr<RemoteAPI> api_;
  std::shared_ptr<pathfilter::Filter> filter_;
};

// "Authentication failed" anywhere in the chain: the listing is tried again after a wait.
bool IsAuthenticationFailed(const Error& err);

}  // namespace qorsa::source
