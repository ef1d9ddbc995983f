// The file service's state as the REST routes and the gRPC services see it. Every member is
// guarded by mu; the helpers expect it held.
//
// Each account's tree keeps indexes beside it (case-folded paths, the content checksums it
// holds, the bytes it uses), so that no request scans the tree. Entries change only through
// Set, Remove, Erase and Relocate, which keep the indexes; fields that no index covers (times
// of deletion, share ids, names) may be changed in place. Bodies live in the data folder
// (bodies.h): an entry in the tree has an empty Content. Scans of a tree go through Below or Every.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/fakecloud/bodies.h"
#include "tools/fakecloud/files.h"

namespace qorsa::fakecloud {

struct RestRequest;

using Tree = std::map<std::string, Entry>;

struct Job {
  JobScript Script;
  int Polls = 0;
  std::function<void()> Apply;  // the operation, done when the job succeeds
};

// Content that an account holds, in a current file or in an older revision.
struct Held {
  int64_t Refs = 0;
  int64_t Size = 0;
};

struct UserFiles {
  Tree tree;
  std::unordered_multimap<std::string, std::string> folded;  // Lower(path) -> path
  std::unordered_map<std::string, Held> held;                // md5 -> holders
  std::set<std::string> shares;  // paths of the folders shared between users, trashed ones too
  int64_t usage = 0;  // bytes of the current content of every file, the trash included
};

// One change to announce on the push websocket. Paths in the fake's form ("/sync/a").
struct Change {
  std::string Type, From, To, Md5, Xid, ActorDevice;
  int64_t Size = 0, ModifiedMs = 0;
};

// Who made a change: for the push event's actor fields and request identifier.
struct Actor {
  std::string Xid, Device;
};

struct Files::State {
  mutable std::mutex mu;
  std::map<std::string, UserFiles> users;
  std::unique_ptr<Bodies> bodies;
  // Announces a change of the user's tree; empty until the push server runs.
  std::function<void(const std::string& user, const Change&)> publish;
  uint32_t pageSize = 100;
  std::deque<JobScript> jobScripts;
  std::map<std::string, Job> jobs;
  std::set<std::string> locked, full, quotaLocked;
  bool holdProcessing = false;
  int wholeBody = 0;
  int64_t skewFiles = 0, skewFolders = 0;
  int64_t failListingAfter = -1;  // items before the next listing fails; -1: none
  int failListingCode = 0;
  std::string failListingMessage;
  std::set<std::string> readLocked;
  bool storeNFD = false;
  std::map<std::string, Upload> uploads;                // by id
  std::map<std::string, std::string> uploadIds;         // UploadKey -> id
  std::map<std::string, PublicShare> publicShares;
  std::map<std::string, std::vector<FolderShare>> folderShares;
  std::map<std::string, std::vector<std::string>> missing;
  std::map<std::string, std::pair<std::string, int>> deviceCheck;
  std::map<std::string, std::vector<std::string>> reports;
  std::map<std::string, std::vector<DeviceCheckResult>> deviceCheckResults;
  std::map<std::string, std::vector<MissingChecksumsReport>> missingReports;
  std::map<std::string, AutoSetup> autoSetups;
  // Registered websocket tokens: "token\nusername\nnonce".
  std::set<std::string> wsTokens;
  std::map<std::string, std::map<std::string, std::string>> sessions;  // user -> session id -> device name
  std::map<std::string, uint64_t> generation;                         // sync-area changes per user
  uint64_t nextId = 1;
  bool sinkUploads = false;
  int sinkPort = 0;  // the bare upload host of SinkUploads; 0: none
  int retryAfterN = 0;
  int64_t retryAfterMs = 0;
  int64_t uploadReadRate = 0;
  std::string uploadHost;
  std::map<std::string, std::vector<Reuploaded>> reuploads;

  UserFiles& Of(const std::string& user);
  // Read access to the tree; changes go through the operations below.
  const Tree& TreeOf(const std::string& user) { return Of(user).tree; }
  // The stored entry for path: exact, else one whose path differs only in case.
  Entry* Resolve(const std::string& user, const std::string& path);
  // Direct children sorted by name; deleted ones only when asked.
  std::vector<const Entry*> Children(const std::string& user, const std::string& folder, bool deleted);
  void EnsureParents(const std::string& user, const std::string& path);
  // Puts the entry at its path, replacing what stood there.
  Entry& Set(const std::string& user, Entry e);
  // Removes one entry (not what lies below it).
  void Remove(const std::string& user, const std::string& path);
  // Removes the entry and everything below it.
  void Erase(const std::string& user, const std::string& path);
  // Moves (or copies) the entry and everything below it to a new path.
  void Relocate(const std::string& user, const std::string& from, const std::string& to, bool keep);
  // Calls f on the entry at path and on every entry below it, in path order; f may change the
  // fields that no index covers.
  template <class F>
  void Below(const std::string& user, const std::string& path, F f) {
    Tree& t = Of(user).tree;
    const std::string prefix = path + "/";
    if (auto it = t.find(path); it != t.end()) {
      ++visited;
      f(it->second);
    }
    for (auto it = t.lower_bound(prefix); it != t.end() && it->first.starts_with(prefix); ++it) {
      ++visited;
      f(it->second);
    }
  }
  // Calls f on every entry of the account, in path order.
  template <class F>
  void Every(const std::string& user, F f) {
    for (auto& [p, e] : Of(user).tree) {
      ++visited;
      f(e);
    }
  }
  // Entries that Below and Every stepped over (scans of a tree go through them), so that a test
  // can tell an operation whose cost follows the size of the account from one that costs what
  // it touches.
  uint64_t visited = 0;
  // Rebuilds the indexes after the tree was changed behind them.
  void Reindex(const std::string& user);
  std::string NewId(const std::string& prefix);
  void Touch(const std::string& user) { generation[user]++; }
  // A name beside path that is free: "a (1).txt", "a (2).txt", ...
  std::string FreeName(const std::string& user, const std::string& path);
  // Content of the account with this checksum, in any file or revision; null when none.
  const Held* HeldContent(const std::string& user, const std::string& md5);
  // The bytes the account uses: what its record was seeded with and what the fake holds.
  int64_t Usage(const std::string& user, int64_t seeded) { return seeded + Of(user).usage; }
  void Announce(const std::string& user, const Change& c) {
    if (publish) publish(user, c);
  }
  // Announces a change of one item: type file, dir or mountPoint by what the item is; to is
  // the destination of a move or copy.
  void AnnounceItem(const std::string& user, const char* file, const char* dir, const char* mountPoint,
                    const Entry& e, const Actor& who, const std::string& to = "");

 private:
  void Index(UserFiles& u, const Entry& e);
  void Unindex(UserFiles& u, const Entry& e);
};

// The entry's path and answered name in their decomposed form (listing.cpp).
void StoreDecomposed(Entry& e);
// What a streamed listing may do before its items go out: a refusal, or how many items go out
// before it fails (-1: all); a scripted failure is used up.
struct ListingPlan {
  bool refused = false;
  int64_t failAfter = -1;
  int code = 0;
  std::string message;
};
ListingPlan TakeListingPlan(Files::State& s, const std::string& user);

// Who made a REST request: its request identifier and the device name it names.
Actor ActorOf(const RestRequest& r);
// The key of an upload in uploadIds.
std::string UploadKey(const std::string& user, const std::string& path, const std::string& md5);
// "/Sync/a/" -> "/sync/a": module word lower case, no trailing "/".
std::string NormalPath(std::string path);
std::string ParentOf(const std::string& path);
std::string BaseOf(const std::string& path);
// The name a listing gives the entry: its own, else a device's backup area ("/backup/<id>") is
// named by the device, and anything else by the last component of its path.
std::string ListedName(FakeCloud& c, const std::string& user, const Entry& e);
std::string Lower(std::string s);
int64_t NowMs();
// Item kind names and numbers of the schema.
std::string KindName(const Entry& e);
int KindNumber(const Entry& e);
// The module words under which items can be made ("sync", "backup", ...), and whether a path
// names one of them and only sound components below it: no empty, "." or ".." component and
// no NUL byte. A path that fails this is refused before the tree is touched.
bool SoundPath(const std::string& path);
// The quota that an account's customer record gives (0 on the record: the fake's default
// account size; -1: no limit).
int64_t QuotaOf(int64_t recorded);

// A move the service refuses for whose folders it touches (refusals.cpp): the move error's
// number and the status text.
struct MoveRefusal {
  int Error = 0;
  std::string Text;
};
// The legacy error body of a change refused while the account is quota-locked, or none.
std::optional<std::string> QuotaLockBody(Files::State& s, const std::string& user, const std::string& xid);
// A folder shared between users (the schema's collaboration kind).
bool IsCollaborationFolder(const Entry& e);
// The account that a write at the user's path counts against: the owner of the shared folder it
// lies in, else the user.
std::string OwnerOf(Files::State& s, const std::string& user, const std::string& path);
std::optional<MoveRefusal> RefuseMove(Files::State& s, const std::string& user, const std::string& from,
                                      const std::string& to);

}  // namespace qorsa::fakecloud
