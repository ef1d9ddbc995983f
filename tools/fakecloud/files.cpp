// The file service's state and its REST routes: the newer API's path lookup, restore and
// permanent deletion and shares; the legacy sessions, change cursor and auto-installation; the
// file-system API's mount points and list stream; upload and download addresses.
#include "tools/fakecloud/files.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files_state.h"
#include "tools/fakecloud/servers.h"
#include "tools/fakecloud/text.h"

namespace qorsa::fakecloud {

namespace fv2 = net::qorsa::openapi::file::v2;
using json = nlohmann::json;

namespace {

// Keeps each user's file tree in memory, with the file bodies apart in a data folder under their
// checksums, and answers the REST calls that read or change them. Set and Remove keep the indexes,
// usage and body references in step with the tree; an edit made round them needs Reindex. A
// typical handler finds the account by its bearer token, takes the one lock of the file state,
// resolves the path, acts, and announces a change, which Publish turns into a push event.
// Downloads find a body by checksum among those the user's entries mention.
constexpr int64_t kDefaultTime = 1704067200000;  // 2024-01-01T00:00:00Z

// The roots that every new tree starts with. SoundPath accepts fewer words: nothing can be created
// by path below "resources" or "trash".
const char* kModules[] = {"sync", "backup", "archive", "resources", "trash", "shared", "photos"};

// What an account may hold when its customer record names no quota: 100 GiB.
constexpr int64_t kDefaultQuota = 107374182400;

bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string Capitalised(const std::string& path) {
  // "/sync/a" -> "/Sync/a": the service's own spelling of module words.
  std::string out = path;
  // Changes only the letter after the slash and leaves a bare "/" alone. The cast matters because
  // toupper is undefined for a negative char, which a byte of UTF-8 text can be.
  if (out.size() > 1) out[1] = char(std::toupper(static_cast<unsigned char>(out[1])));
  return out;
}

}  // namespace

// Works byte by byte, so in the default C locale only ASCII letters fold: two names that differ in
// the case of an accented letter remain different.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the form that the tree uses for its keys: a leading slash, no trailing ones and the module
// word in lower case, while everything below the module keeps its case. "Sync/Docs/" becomes
// "/sync/Docs", and an empty path becomes "/".
std::string NormalPath(std::string path) {
  if (path.empty() || path[0] != '/') path = "/" + path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t end = path.find('/', 1);
  std::string word = Lower(path.substr(1, end == std::string::npos ? std::string::npos : end - 1));
  return "/" + word + (end == std::string::npos ? "" : path.substr(end));
}

// "/sync/a" gives "/sync", "/sync" gives "/", and "/" gives itself, so a loop that climbs has to
// stop at length 1, as EnsureParents does. Text without a slash gives an empty string.
std::string ParentOf(const std::string& path) {
  size_t k = path.rfind('/');
  return k == 0 || k == std::string::npos ? path.substr(0, k == 0 ? 1 : 0) : path.substr(0, k);
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An entry's own name wins. A folder directly below "/backup" is stored under a device id and
// shown by the device's display name, or by the id when the device is unknown. DeviceName takes
// the account state's lock while handlers hold the file lock, so the order is file lock first,
// account lock second.
std::string ListedName(FakeCloud& c, const std::string& user, const Entry& e) {
  if (!e.Name.empty()) return e.Name;
  const std::string base = BaseOf(e.Path);
  if (e.Folder && ParentOf(e.Path) == "/backup") return c.state().DeviceName(user, base).value_or(base);
  return base;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A recorded kind wins, 0 meaning none. Otherwise the path decides: one slash, as in "/sync",
// makes a module root, and anything deeper is a plain folder or file.
int KindNumber(const Entry& e) {
  if (e.Kind) return e.Kind;
  if (std::count(e.Path.begin(), e.Path.end(), '/') == 1) return fv2::MODULE;
  return e.Folder ? fv2::REGULAR_FOLDER : fv2::OTHER;
}

std::string KindName(const Entry& e) { return fv2::ItemKind_Name(fv2::ItemKind(KindNumber(e))); }

// The same content sent by the same user to the same path gives the same key again; other content
// for that path gives another one.
std::string UploadKey(const std::string& user, const std::string& path, const std::string& md5) {
  return user + '\n' + path + '\n' + md5;
}

// Expects the form that NormalPath gives, since the module word is compared in lower case.
// "/sync/a/b" passes; "/sync", "/trash/x", "/sync/a//b" and "/sync/../x" do not.
bool SoundPath(const std::string& path) {
  static const char* const kWritable[] = {"sync", "backup", "archive", "shared", "photos"};
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  size_t end = path.find('/', 1);
  if (end == std::string::npos) return false;  // a module root is never made
  std::string word = path.substr(1, end - 1);
  if (std::find(std::begin(kWritable), std::end(kWritable), word) == std::end(kWritable)) return false;
  // Each turn starts on a slash and checks the part after it. A trailing slash leaves an empty
  // last part and so fails too.
  for (size_t at = end; at != std::string::npos;) {
    size_t next = path.find('/', at + 1);
    std::string part = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (part.empty() || part == "." || part == "..") return false;
    at = next;
  }
  return true;
}

// An unset protobuf number reads as 0, so a recorded quota of 0 cannot be told from none and gets
// the default.
int64_t QuotaOf(int64_t recorded) { return recorded == 0 ? kDefaultQuota : recorded; }

// The first use of a user name makes the tree with its module roots, so "/sync" resolves before
// anything has been added. The roots carry a fixed time, which keeps answers the same from run to
// run.
UserFiles& Files::State::Of(const std::string& user) {
  auto [it, made] = users.try_emplace(user);
  if (made) {
    for (const char* m : kModules) {
      Entry root;
      root.Path = std::string("/") + m;
      root.Folder = true;
      root.CreatedMs = root.ModifiedMs = kDefaultTime;
      Index(it->second, root);
      it->second.tree[root.Path] = root;
    }
  }
  return it->second;
}

// Enters one entry into the indexes: the folded path for lookups without regard to case, the
// shared folders, the usage, and the bodies it refers to. Usage counts the current content alone,
// trashed files included, while the references also cover the revisions. A file with checksum A
// and revisions A and B adds 2 references to A and 1 to B, so B can still be downloaded.
void Files::State::Index(UserFiles& u, const Entry& e) {
  u.folded.emplace(Lower(e.Path), e.Path);
  if (IsCollaborationFolder(e)) u.shares.insert(e.Path);
  if (e.Folder) return;
  u.usage += e.Size;
  auto hold = [&](const std::string& md5, int64_t size) {
    if (md5.empty()) return;
    Held& h = u.held[md5];
    // The first mention of a checksum sets the size that downloads will use; later mentions only
    // raise the count.
    if (h.Refs++ == 0) h.Size = size;
  };
  hold(e.Md5, e.Size);
  for (const Revision& r : e.Revisions) hold(r.Md5, r.Size);
}

// The mirror of Index. It has to see the entry exactly as it was indexed: if the checksum, size or
// revisions were changed first, usage and reference counts would drift.
void Files::State::Unindex(UserFiles& u, const Entry& e) {
  auto [from, to] = u.folded.equal_range(Lower(e.Path));
  for (auto it = from; it != to; ++it) {
    // "/sync/A" and "/sync/a" share one folded key, so the stored path is compared to drop the
    // right one. The loop ends at once because erasing invalidates the iterator.
    if (it->second == e.Path) {
      u.folded.erase(it);
      break;
    }
  }
  u.shares.erase(e.Path);
  if (e.Folder) return;
  u.usage -= e.Size;
  auto release = [&](const std::string& md5) {
    if (md5.empty()) return;
    auto it = u.held.find(md5);
    // With the last reference gone, HeldContent no longer finds the checksum and the user can no
    // longer download that body.
    if (it != u.held.end() && --it->second.Refs <= 0) u.held.erase(it);
  };
  release(e.Md5);
  for (const Revision& r : e.Revisions) release(r.Md5);
}

// Inserts the entry or replaces the one at its path, and returns the stored one. Contents are
// wiped here because the tree holds none, so a caller must have put them into the data folder
// before. It neither makes parents nor calls Touch; callers do that.
Entry& Files::State::Set(const std::string& user, Entry e) {
  UserFiles& u = Of(user);
  // Has to come before the path serves as the key and is folded for the index.
  if (storeNFD) StoreDecomposed(e);
  e.Content.clear();
  for (Revision& r : e.Revisions) r.Content.clear();
  auto it = u.tree.find(e.Path);
  if (it != u.tree.end()) {
    // The old entry leaves the indexes before it is overwritten, because Unindex reads its old
    // size, checksum and revisions.
    Unindex(u, it->second);
    it->second = std::move(e);
  } else {
    // std::move is only a cast at this point: the pair builds its key from e.Path first and takes
    // over e afterwards.
    it = u.tree.emplace(e.Path, std::move(e)).first;
  }
  Index(u, it->second);
  return it->second;
}

// Drops a single entry and not what lies below it; Erase does that. A path that is not in the tree
// is ignored.
void Files::State::Remove(const std::string& user, const std::string& path) {
  UserFiles& u = Of(user);
  auto it = u.tree.find(path);
  if (it == u.tree.end()) return;
  Unindex(u, it->second);
  u.tree.erase(it);
}

// For edits made past Set, as WithTree allows: everything derived is thrown away and counted again
// from the tree. The map key decides where an entry lies, so a Path that disagrees with it is
// overwritten.
void Files::State::Reindex(const std::string& user) {
  UserFiles& u = Of(user);
  u.folded.clear();
  u.held.clear();
  u.shares.clear();
  u.usage = 0;
  for (auto& [p, e] : u.tree) {
    e.Path = p;
    Index(u, e);
  }
}

// Looks for the exact path first, so where "/sync/A" and "/sync/a" both exist, each finds itself;
// only then does case stop mattering. The result may be a trashed entry, so callers check
// DeletedMs. It points into the tree: use it under the lock, and not after the entry has been
// removed.
Entry* Files::State::Resolve(const std::string& user, const std::string& raw) {
  UserFiles& u = Of(user);
  std::string path = NormalPath(raw);
  if (auto it = u.tree.find(path); it != u.tree.end()) return &it->second;
  auto [from, to] = u.folded.equal_range(Lower(path));
  if (from == to) return nullptr;
  auto it = u.tree.find(from->second);
  return it == u.tree.end() ? nullptr : &it->second;
}

// Lists one level, with special rules for the trash and shared roots. The folder has to be in its
// stored spelling, because it is compared and used as a key prefix. The flag "deleted" adds
// trashed children, but has no effect on "/trash". The pointers lead into the tree and hold only
// while the lock is kept and the entries exist.
std::vector<const Entry*> Files::State::Children(const std::string& user, const std::string& folder, bool deleted) {
  const Tree& t = TreeOf(user);
  std::vector<const Entry*> out;
  if (folder == "/trash") {
    Every(user, [&](const Entry& e) {
      if (e.DeletedMs == 0) return;
      // Only the top of a deleted subtree is listed. If "/sync/d" was trashed along with
      // "/sync/d/x", d alone appears; if x was trashed and d is live, x appears.
      auto parent = t.find(ParentOf(e.Path));
      if (parent == t.end() || parent->second.DeletedMs == 0) out.push_back(&e);
    });
  } else if (folder == "/shared") {
    // The shared module's root lists every item shared by link, wherever it lies, and every
    // folder shared between users that the sync area holds, beside what lies below it.
    Every(user, [&](const Entry& e) {
      bool linked = !e.PublicShareId.empty() && e.DeletedMs == 0;
      bool mounted = e.Path.starts_with("/sync/") && IsCollaborationFolder(e) && e.DeletedMs == 0;
      bool below = ParentOf(e.Path) == "/shared" && (e.DeletedMs == 0 || deleted);
      if (linked || mounted || below) out.push_back(&e);
    });
  } else {
    std::string prefix = folder + "/";
    // Visits direct children without walking their subtrees. Below "/sync/", the key "/sync/a/x"
    // has a further slash, so the search jumps to the first key not less than "/sync/a0", past
    // everything under "/sync/a/". The loop header has no increment, because after a jump the
    // iterator already stands on a key not yet looked at.
    for (auto it = t.lower_bound(prefix); it != t.end() && HasPrefix(it->first, prefix);) {
      ++visited;
      if (size_t slash = it->first.find('/', prefix.size()); slash != std::string::npos) {
        // Past what lies below this child: '0' is the byte after '/'.
        it = t.lower_bound(it->first.substr(0, slash) + '0');
        continue;
      }
      if (it->second.DeletedMs == 0 || deleted) out.push_back(&it->second);
      ++it;
    }
  }
  // Entries of the trash and shared roots come from many folders, so the order is by base name.
  // Page cursors are positions in this list, and the stable sort keeps equal names in the same
  // order from one call to the next.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry* a, const Entry* b) { return BaseOf(a->Path) < BaseOf(b->Path); });
  return out;
}

void Files::State::EnsureParents(const std::string& user, const std::string& path) {
  const Tree& t = TreeOf(user);
  // A trashed item on the way is no folder: the new item's parents are made live in its place,
  // or a listing would hold a file below a missing folder.
  auto live = [&](const std::string& p) {
    auto it = t.find(p);
    return it != t.end() && it->second.DeletedMs == 0;
  };
  // Climbs until it meets a live ancestor and takes what is above that as live. For
  // "/sync/a/b/c.txt" with only "/sync" present, it makes "/sync/a/b", then "/sync/a". The size
  // test ends the climb at "/".
  for (std::string p = ParentOf(path); p.size() > 1 && !live(p); p = ParentOf(p)) {
    Entry f;
    f.Path = p;
    f.Folder = true;
    f.CreatedMs = f.ModifiedMs = kDefaultTime;
    Set(user, f);
  }
}

void Files::State::Erase(const std::string& user, const std::string& path) {
  std::vector<std::string> doomed;
  // The paths are gathered first, since removing entries while Below walks the tree would pull it
  // away from under the walk.
  Below(user, path, [&](const Entry& e) { doomed.push_back(e.Path); });
  for (const auto& p : doomed) Remove(user, p);
  Touch(user);
}

// Moves a subtree, or copies it when "keep" is set. The entries are copied out before anything is
// erased, because afterwards there would be nothing left to read. "from" must be in its stored
// spelling, as its length is cut off each path.
void Files::State::Relocate(const std::string& user, const std::string& from, const std::string& to, bool keep) {
  std::vector<Entry> moved;
  Below(user, from, [&](const Entry& e) { moved.push_back(e); });
  if (!keep) Erase(user, from);
  for (Entry e : moved) {
    // With from "/sync/a" and to "/sync/b", "/sync/a/x" becomes "/sync/b" plus "/x".
    e.Path = to + e.Path.substr(from.size());
    // A public link does not follow the item: the entry at the new place starts unshared, and
    // after a move the old link finds nothing.
    e.PublicShareId.clear();
    Set(user, std::move(e));
  }
  EnsureParents(user, to);
  Touch(user);
}

// One counter serves every prefix, so ids differ even without their prefix, and the numbers under
// one prefix can have gaps.
std::string Files::State::NewId(const std::string& prefix) { return prefix + std::to_string(nextId++); }

// Numbers the name before its extension: "/sync/a.txt" gives "/sync/a (1).txt", then "(2)" and so
// on. The dot > 0 test keeps ".profile" whole, giving ".profile (1)". Resolve makes the check, so
// a name that differs only in case, or lies in the trash, counts as taken.
std::string Files::State::FreeName(const std::string& user, const std::string& path) {
  std::string dir = ParentOf(path), base = BaseOf(path), ext;
  if (size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) {
    ext = base.substr(dot);
    base = base.substr(0, dot);
  }
  for (int i = 1;; ++i) {
    std::string p = dir + "/" + base + " (" + std::to_string(i) + ")" + ext;
    if (!Resolve(user, p)) return p;
  }
}

// The data folder is common to all users, and this lookup limits a user to bodies that one of
// their own entries or revisions mentions. Null means there is no such mention.
const Held* Files::State::HeldContent(const std::string& user, const std::string& md5) {
  UserFiles& u = Of(user);
  auto it = u.held.find(md5);
  return it == u.held.end() ? nullptr : &it->second;
}

// Three slashes mean "/backup/<device>/<name>": "/backup/dev" is the device itself and
// "/backup/dev/docs/x" lies inside a mount point. A file can sit at the same depth, so callers
// test for a folder as well.
bool IsMountPoint(const std::string& path) {
  return path.starts_with("/backup/") && std::count(path.begin(), path.end(), '/') == 3;
}

// Builds the change from the entry and picks one of three type words. The entry is read here, so
// after an erase the caller has to pass a copy taken before it. "to" stays empty unless the item
// went somewhere.
void Files::State::AnnounceItem(const std::string& user, const char* file, const char* dir, const char* mountPoint,
                                const Entry& e, const Actor& who, const std::string& to) {
  Change c;
  c.Type = !e.Folder ? file : IsMountPoint(e.Path) ? mountPoint : dir;
  c.From = e.Path;
  c.To = to;
  if (!e.Folder) {
    c.Md5 = e.Md5;
    c.Size = e.Size;
  }
  c.ModifiedMs = e.ModifiedMs;
  c.Xid = who.Xid;
  c.ActorDevice = who.Device;
  Announce(user, c);
}

// The device name travels in Base64 because header values are not a place for arbitrary text. A
// value that does not decode leaves the device empty and does not fail the request.
Actor ActorOf(const RestRequest& r) {
  Actor a{r.Header("x-id"), ""};
  if (auto name = base64::Decode(r.Header("x-qfs-devicename-base64"))) a.Device = *name;
  return a;
}

// --- Files ---------------------------------------------------------------------------------

Files::Files(FakeCloud* cloud, const std::string& dir, bool keep) : cloud_(cloud), s_(std::make_unique<State>()) {
  auto b = Bodies::Open(dir, keep);
  if (b) {
    s_->bodies = std::move(*b);
  } else {
    // A data folder that cannot be opened leaves "bodies" null and the error kept here, which is
    // why the code below tests "bodies" before each use.
    openError_ = b.error();
  }
  // The hook lets the state announce changes without knowing the cloud. It captures this object,
  // so the object must stay where it is for as long as the state can call it.
  s_->publish = [this](const std::string& user, const Change& c) { Publish(user, c); };
}
Files::~Files() = default;

namespace {

// One value of a query text ("a=1&b=2"), as written; "" when it is not there.
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    // The "=" belongs to the match, so "pass=x" does not answer for "password". Percent escapes in
    // the value are not decoded.
    if (pair.starts_with(key + "=")) return std::string(pair.substr(key.size() + 1));
    at = end + 1;
  }
  return "";
}

// A path of the tree as push events write it: "/sync/a" is "/alice/Qorsa/Sync/a", and a path
// below a device's backup "/backup/<device id>/x" is "/alice/<device name>/x".
std::string EventPath(FakeCloud* c, const std::string& user, const std::string& path) {
  if (path.size() < 2) return "";
  size_t end = path.find('/', 1);
  if (path.substr(1, end == std::string::npos ? std::string::npos : end - 1) != "backup") {
    return "/" + user + "/Qorsa" + Capitalised(path);
  }
  // "/backup" has no device part, so the event names just the user's root.
  if (end == std::string::npos || end + 1 >= path.size()) return "/" + user;
  size_t below = path.find('/', end + 1);
  std::string id = path.substr(end + 1, below == std::string::npos ? std::string::npos : below - end - 1);
  return "/" + user + "/" + c->state().DeviceName(user, id).value_or(id) +
         (below == std::string::npos ? "" : path.substr(below));
}

}  // namespace

// Called through the state's publish hook. Only the two paths need rewriting, and To stays empty
// for changes without a destination. The event's identifier and time are not set here, as the push
// server gives them.
void Files::Publish(const std::string& user, const Change& c) {
  PushEvent ev;
  ev.Type = c.Type;
  ev.Actor = user;
  ev.From = EventPath(cloud_, user, c.From);
  if (!c.To.empty()) ev.To = EventPath(cloud_, user, c.To);
  ev.Md5 = c.Md5;
  ev.Size = c.Size;
  ev.ModifiedMs = c.ModifiedMs;
  ev.Xid = c.Xid;
  ev.ActorDevice = c.ActorDevice;
  cloud_->Publish(user, ev);
}

namespace {

// The content of a file entry, and of its revisions, from the data folder.
void LoadBodies(const Bodies& b, Entry& e) {
  if (e.Folder) return;
  // A body that cannot be read leaves Content as it is and reports nothing.
  if (auto c = b.Read(e.Md5)) e.Content = std::move(*c);
  for (Revision& r : e.Revisions) {
    if (auto c = b.Read(r.Md5)) r.Content = std::move(*c);
  }
}

// Content that a caller put into an entry goes to the data folder under the entry's checksum
// (the content's own one when the entry has none). A checksum without content is left as it
// is: the fake then holds no body for it.
void StoreBody(Bodies& b, std::string& md5, const std::string& content) {
  if (content.empty() && md5.empty()) return;
  std::string sum = md5::Checksum(content);
  // A checksum with no content means one of two things: a truly empty file, when it is the
  // checksum of empty text, which is stored, or a mere mention of a body, which is left alone.
  if (content.empty() && md5 != sum) return;
  if (md5.empty()) md5 = sum;
  // When the given checksum does not fit the content, the content is stored under the given one
  // all the same, and written every time, because what lies there may differ. When they fit and
  // the body is present, there is nothing to write.
  if (sum != md5 || !b.Has(md5)) (void)b.Store(md5, content);
}

void StoreBodies(Bodies& b, Entry& e) {
  if (e.Folder) return;
  StoreBody(b, e.Md5, e.Content);
  for (Revision& r : e.Revisions) StoreBody(b, r.Md5, r.Content);
}

}  // namespace

void Files::AddFolder(const std::string& user, const std::string& raw) {
  std::lock_guard lock(s_->mu);
  std::string path = NormalPath(raw);
  s_->EnsureParents(user, path);
  // An entry already at the path stays as it is, and Touch is not called.
  if (s_->TreeOf(user).count(path)) return;
  Entry f;
  f.Path = path;
  f.Folder = true;
  f.CreatedMs = f.ModifiedMs = kDefaultTime;
  s_->Set(user, f);
  s_->Touch(user);
}

void Files::AddFile(const std::string& user, const std::string& raw, const std::string& content, int64_t modifiedMs) {
  std::lock_guard lock(s_->mu);
  std::string path = NormalPath(raw);
  s_->EnsureParents(user, path);
  Entry e;
  // A file written over a trashed one is a new live file with a history of its own.
  if (auto it = s_->TreeOf(user).find(path); it != s_->TreeOf(user).end() && !it->second.DeletedMs) e = it->second;
  e.Path = path;
  e.Folder = false;
  e.Size = int64_t(content.size());
  e.Md5 = md5::Checksum(content);
  // A live file that is written again keeps its creation time, revisions and other fields; the
  // size, checksum and modification time are new and one more revision is added. A modifiedMs of 0
  // means none was given, and the fixed default time steps in.
  e.CreatedMs = e.CreatedMs ? e.CreatedMs : (modifiedMs ? modifiedMs : kDefaultTime);
  e.ModifiedMs = modifiedMs ? modifiedMs : kDefaultTime;
  e.Revisions.push_back(Revision{s_->NewId("rev-"), e.Md5, "", e.Size, e.CreatedMs, e.ModifiedMs});
  if (s_->bodies) (void)s_->bodies->Store(e.Md5, content);
  s_->Set(user, std::move(e));
  s_->Touch(user);
}

// Answers a copy with the contents filled in from the data folder, which the caller may keep after
// the lock is gone. Trashed entries are found too; check DeletedMs.
std::optional<Entry> Files::Get(const std::string& user, const std::string& path) const {
  std::lock_guard lock(s_->mu);
  Entry* e = s_->Resolve(user, path);
  if (!e) return std::nullopt;
  Entry copy = *e;
  if (s_->bodies) LoadBodies(*s_->bodies, copy);
  return copy;
}

void Files::Put(const std::string& user, Entry e) {
  std::lock_guard lock(s_->mu);
  e.Path = NormalPath(e.Path);
  // Must come before Set, which wipes the contents.
  if (s_->bodies) StoreBodies(*s_->bodies, e);
  s_->EnsureParents(user, e.Path);
  s_->Set(user, std::move(e));
  s_->Touch(user);
}

// Fills in every body, lets f edit the tree freely, then puts the bodies away and rebuilds the
// indexes, since f goes past Set. When f changes an entry's Content it should clear Md5, which is
// then computed anew; an Md5 left alone makes the new content go under the old checksum. f runs
// with the file lock held.
void Files::WithTree(const std::string& user, const std::function<void(std::map<std::string, Entry>&)>& f) {
  std::lock_guard lock(s_->mu);
  Tree& t = s_->Of(user).tree;
  if (s_->bodies) {
    for (auto& [p, e] : t) LoadBodies(*s_->bodies, e);
  }
  f(t);
  for (auto& [p, e] : t) {
    if (s_->bodies) StoreBodies(*s_->bodies, e);
    e.Content.clear();
    for (Revision& r : e.Revisions) r.Content.clear();
  }
  s_->Reindex(user);
  s_->Touch(user);
}

size_t Files::Count(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  return s_->TreeOf(user).size();
}

int64_t Files::Quota(const std::string& user) const {
  int64_t recorded = 0;
  // Update serves as a read here: it runs the function on the account in place, without copying
  // it. An unknown user leaves 0 and so gets the default quota.
  cloud_->state().Update(user, [&](const Account& a) { recorded = a.Customer.quota_bytes(); });
  return QuotaOf(recorded);
}

int64_t Files::Usage(const std::string& user) const {
  int64_t seeded = 0;
  // The account is read before the file lock is taken. Asking for the file lock inside this
  // callback would reverse the order that ListedName relies on, and two threads could then wait
  // for each other.
  cloud_->state().Update(user, [&](const Account& a) { seeded = a.Customer.usage_bytes(); });
  std::lock_guard lock(s_->mu);
  return s_->Usage(user, seeded);
}

void Files::SetDefaultPageSize(uint32_t n) {
  std::lock_guard lock(s_->mu);
  s_->pageSize = n;
}

uint32_t Files::DefaultPageSize() const {
  std::lock_guard lock(s_->mu);
  return s_->pageSize;
}

void Files::ScriptJobs(std::vector<JobScript> jobs) {
  std::lock_guard lock(s_->mu);
  // Replaces whatever scripts are still waiting; it does not add to them.
  s_->jobScripts.assign(jobs.begin(), jobs.end());
}

void Files::SetWriteLocked(const std::string& user, bool on) {
  std::lock_guard lock(s_->mu);
  if (on) s_->locked.insert(user);
  else s_->locked.erase(user);
}

void Files::SetFull(const std::string& user, bool on) {
  std::lock_guard lock(s_->mu);
  if (on) s_->full.insert(user);
  else s_->full.erase(user);
}

void Files::HoldProcessing(bool on) {
  std::lock_guard lock(s_->mu);
  s_->holdProcessing = on;
}

void Files::SkewStreamStats(int64_t files, int64_t folders) {
  std::lock_guard lock(s_->mu);
  s_->skewFiles = files;
  s_->skewFolders = folders;
}

// The next n downloads that ask for a range get status 200 and the whole body, as from a server
// that ignores Range. Downloads without a Range header do not use up the count.
void Files::AnswerWholeBodyNext(int n) {
  std::lock_guard lock(s_->mu);
  s_->wholeBody = n;
}

// Searches the uploads of all users and answers the first with this path and checksum. The bytes
// received so far come from the data folder; if they cannot be read, Received is empty.
std::optional<Upload> Files::UploadFor(const std::string& path, const std::string& md5) const {
  std::lock_guard lock(s_->mu);
  std::string p = NormalPath(path);
  for (const auto& [id, u] : s_->uploads) {
    if (u.Path != p || u.Md5 != md5) continue;
    Upload copy = u;
    if (s_->bodies) copy.Received = s_->bodies->ReadUpload(id).value_or("");
    return copy;
  }
  return std::nullopt;
}

// Records the share only. The link "/s/<id>" works once the entry at Path also carries this id in
// PublicShareId. A share with the same id is replaced, and a missing token is made up.
void Files::AddPublicShare(PublicShare s) {
  std::lock_guard lock(s_->mu);
  s.Path = NormalPath(s.Path);
  if (s.Token.empty()) s.Token = s_->NewId("share-token-");
  s_->publicShares[s.Id] = s;
}

std::optional<PublicShare> Files::PublicShareById(const std::string& id) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->publicShares.find(id);
  if (it == s_->publicShares.end()) return std::nullopt;
  return it->second;
}

// Appends without merging. When several records name one path, share_info joins their members and
// shows the owner of the last.
void Files::AddFolderShare(const std::string& user, FolderShare s) {
  std::lock_guard lock(s_->mu);
  s.Path = NormalPath(s.Path);
  s_->folderShares[user].push_back(std::move(s));
}

std::vector<FolderShare> Files::FolderShares(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->folderShares.find(user);
  return it == s_->folderShares.end() ? std::vector<FolderShare>{} : it->second;
}

void Files::SetMissingChecksums(const std::string& user, std::vector<std::string> md5s) {
  std::lock_guard lock(s_->mu);
  s_->missing[user] = std::move(md5s);
}

void Files::SetDeviceCheck(const std::string& user, std::string id, int type) {
  std::lock_guard lock(s_->mu);
  s_->deviceCheck[user] = {std::move(id), type};
}

std::vector<std::string> Files::Reports(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->reports.find(user);
  return it == s_->reports.end() ? std::vector<std::string>{} : it->second;
}

void Files::AddAutoSetup(const std::string& code, AutoSetup a) {
  std::lock_guard lock(s_->mu);
  s_->autoSetups[code] = std::move(a);
}

// --- REST ----------------------------------------------------------------------------------

namespace {

// Returns void, so that a handler can answer and leave in one return statement.
void JsonError(RestResponse& w, int status, const std::string& message, const RestRequest& r) {
  w.Status = status;
  w.Body = RestErrorBody(message, r.Header("x-id"));
}

// Sizes and times are written as strings, as the protobuf JSON mapping does for 64-bit integers,
// which a JSON number may not carry exactly. The name falls back to the last path part; get_path
// replaces it with the listed name, which knows devices.
json ItemJson(const Entry& e, const std::string& restBase) {
  json j = {{"path", Capitalised(e.Path)},
            {"name", e.Name.empty() ? BaseOf(e.Path) : e.Name},
            {"kind", KindName(e)},
            {"type", e.Folder ? "FOLDER" : "FILE"},
            {"size", std::to_string(e.Size)},
            {"checksum", e.Md5},
            {"created_at_millis", std::to_string(e.CreatedMs)},
            {"modified_at_millis", std::to_string(e.ModifiedMs)},
            {"deleted_at_millis", std::to_string(e.DeletedMs)},
            {"mime", e.Mime},
            {"public_link_id", e.PublicShareId},
            {"owner", e.Owner}};
  // The link names the content and not the path, so it goes on giving the same bytes after the
  // file changes, as long as an entry or revision of the user holds them.
  if (!e.Folder) j["download_link"] = restBase + "/dl/" + e.Md5;
  j["action"] = e.Folder ? json::array({"ADD_CHILD", "MOVE", "DELETE", "PUBLIC_SHARE"})
                         : json::array({"COPY", "MOVE", "DELETE", "PUBLIC_SHARE"});
  return j;
}

// The request body as an object with string fields; false (and a 400 answer) otherwise.
bool ReadBody(const RestRequest& r, RestResponse& w, json* out) {
  *out = json::parse(r.Body, nullptr, false);
  // With exceptions turned off, malformed text parses to a discarded value, which is no object
  // either, so both kinds of bad body end here.
  if (!out->is_object()) {
    JsonError(w, 400, "body is not a JSON object", r);
    return false;
  }
  return true;
}

// An exact key wins over one that differs in case. The pointer leads into j and is good only as
// long as j is.
const json* MemberNoCase(const json& j, std::string_view key) {
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (Lower(it.key()) == Lower(std::string(key))) return &*it;
  }
  return nullptr;
}

// A value of another type reads like a missing one, so a path sent as a number becomes "".
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts: the string "true" and the number 1 both read as false.
bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string Escape(const std::string& s) { return MarkupEscape(s); }

std::string Rfc3339(int64_t ms) { return UtcText(ms, "%Y-%m-%dT%H:%M:%SZ"); }

// Parses "bytes=a-" or "bytes=a-b"; false for anything else.
bool ParseRange(const std::string& h, int64_t* from, int64_t* to) {
  // "bytes=5-" gives from 5 and to -1, which means up to the end. "bytes=-5", the last five bytes,
  // is refused because the dash comes first, and "bytes=9-5" fails the final comparison.
  if (!HasPrefix(h, "bytes=")) return false;
  std::string bytes = h.substr(6);
  size_t dash = bytes.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  try {
    size_t used = 0;
    *from = std::stoll(bytes.substr(0, dash), &used);
    if (used != dash) return false;
    *to = -1;
    if (dash + 1 < bytes.size()) {
      *to = std::stoll(bytes.substr(dash + 1), &used);
      // stoll stops at the first character that is no digit, so the count it used must cover the
      // text: in "bytes=0-1,4-5" it reads 1 of 5 characters, and the list is refused.
      if (used != bytes.size() - dash - 1) return false;
    }
  } catch (...) {
    return false;
  }
  return *from >= 0 && (*to < 0 || *to >= *from);
}

}  // namespace

void Files::RegisterRoutes() {
  FakeCloud* c = cloud_;
  State* s = s_.get();
  // Gives a copy of the account, so a handler can use it without the account state's lock.
  auto caller = [c](const RestRequest& r) { return c->state().ForToken(r.BearerToken()); };
  // Read once and copied into the handlers, so the REST port has to be known before the routes are
  // registered. The handlers also hold plain pointers to the cloud and the file state, which must
  // outlive them.
  std::string base = c->RestBase();

  c->Route("POST", "/files/v2/get_path", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    json req;
    if (!ReadBody(r, w, &req)) return;
    // The service reads the limit from a string only.
    auto lim = req.find("limit");
    if (lim == req.end() || !lim->is_string()) return JsonError(w, 400, "limit must be a string", r);
    uint64_t limit = 0;
    try {
      limit = std::stoull(lim->get<std::string>());
    } catch (...) {
      return JsonError(w, 400, "limit is not a number", r);
    }
    std::lock_guard lock(s->mu);
    Entry* e = s->Resolve(who->Username, Text(req, "path"));
    bool deleted = Flag(req, "include_deleted");
    if (!e || (e->DeletedMs != 0 && !deleted)) return JsonError(w, 404, "path not found", r);
    json item = ItemJson(*e, base);
    item["name"] = ListedName(*c, who->Username, *e);
    std::string next;
    // The shared area's root answers with its children even unasked: clients read the
    // account's shares from that one answer.
    if ((Flag(req, "include_children") || e->Path == "/shared") && e->Folder) {
      auto kids = s->Children(who->Username, e->Path, deleted);
      size_t from = 0;
      if (std::string cur = Text(req, "cursor"); !cur.empty()) {
        try {
          // A cursor is "c:" and a position in the sorted list. Without a colon, npos + 1 is 0 and
          // the whole text is read as the number.
          from = std::stoull(cur.substr(cur.find(':') + 1));
        } catch (...) {
          return JsonError(w, 400, "invalid cursor", r);
        }
      }
      // A limit of "0" asks for the default page size.
      size_t n = limit ? limit : s->pageSize;
      json arr = json::array();
      for (size_t i = from; i < kids.size() && i < from + n; ++i) {
        arr.push_back(ItemJson(*kids[i], base));
        arr.back()["name"] = ListedName(*c, who->Username, *kids[i]);
      }
      item["children"] = arr;
      // Five children with limit 2 give the cursors "c:2" and "c:4", then an empty one, since 4 +
      // 2 is past the end. The position is no snapshot: items added or removed between two calls
      // shift the later pages.
      if (from + n < kids.size()) next = "c:" + std::to_string(from + n);
    }
    w.Body = json{{"path_item", item}, {"cursor", next}}.dump();
  });

  // Builds the handler for either operation; everything up to finding the entry is common to both,
  // and "op" chooses the rest.
  auto simple = [=](const std::string& op) {
    return [=](const RestRequest& r, RestResponse& w) {
      auto who = caller(r);
      if (!who) return JsonError(w, 401, "invalid or missing token", r);
      json req;
      if (!ReadBody(r, w, &req)) return;
      std::lock_guard lock(s->mu);
      Entry* e = s->Resolve(who->Username, Text(req, "path"));
      if (!e) return JsonError(w, 404, "path not found", r);
      // A copy, because erasing the item below destroys the entry that e points to.
      std::string path = e->Path;
      if (op == "restore") {
        if (e->DeletedMs == 0) return JsonError(w, 400, "item is not deleted", r);
        // What was in the folder when it was deleted comes back with it; what had been deleted
        // from it before stays in the trash, as it was.
        const int64_t when = e->DeletedMs;
        // If d was deleted at time 200 with x inside, and y had been deleted from it at 100,
        // restoring d brings back d and x but not y. The time is held apart from e, so changing
        // entries during the walk cannot alter what is compared.
        s->Below(who->Username, path, [&](Entry& in) {
          if (in.DeletedMs == when) in.DeletedMs = 0;
        });
        s->Touch(who->Username);
        s->AnnounceItem(who->Username, "RESTORE", "RESTORE_DIR", "RESTORE_MP", *e, ActorOf(r));
      } else {
        // The event needs the kind, checksum and size, which are gone from the tree after Erase.
        Entry gone = *e;
        s->Erase(who->Username, path);
        s->AnnounceItem(who->Username, "HARD_DELETE_FILE", "HARD_DELETE_DIR", "HARD_DELETE_MP", gone, ActorOf(r));
      }
      w.Body = "{}";
    };
  };
  c->Route("POST", "/files/v2/restore", simple("restore"));
  c->Route("POST", "/files/v2/permanently_delete", simple("permanently_delete"));

  c->Route("POST", "/shares/v2/public_disable", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    json req;
    if (!ReadBody(r, w, &req)) return;
    std::lock_guard lock(s->mu);
    Entry* e = s->Resolve(who->Username, Text(req, "path"));
    if (!e) return JsonError(w, 404, "path not found", r);
    // The share record and the id in the entry go together. An item that was not shared still gets
    // an event and a 200 answer.
    if (!e->PublicShareId.empty()) s->publicShares.erase(e->PublicShareId);
    e->PublicShareId.clear();
    s->AnnounceItem(who->Username, "UNSHARE_FILE", "UNSHARE_FOLDER", "UNSHARE_FOLDER", *e, ActorOf(r));
    w.Body = "{}";
  });

  // Where a public link leads: a live share answers with the shared file's bytes, or a folder's
  // names one a line; a share that was disabled, has expired or lost its item is not found.
  c->Route("GET", "/s/*", [=](const RestRequest& r, RestResponse& w) {
    const std::string id = r.Path.substr(std::string_view("/s/").size());
    std::lock_guard lock(s->mu);
    auto sh = s->publicShares.find(id);
    // An expiry of 0 means that the share does not expire.
    if (sh == s->publicShares.end() || (sh->second.ExpiresMs != 0 && sh->second.ExpiresMs <= NowMs())) {
      return JsonError(w, 404, "share not found", r);
    }
    if (!sh->second.Password.empty() && QueryValue(r.Query, "password") != sh->second.Password) {
      return JsonError(w, 401, "this share asks for its password", r);
    }
    Entry* e = s->Resolve(sh->second.Owner, sh->second.Path);
    // The entry has to name this very share, so a link stops working when its item was moved, or
    // shared again under another id, even though the record is still there.
    if (!e || e->DeletedMs != 0 || e->PublicShareId != id) return JsonError(w, 404, "share not found", r);
    if (e->Folder) {
      w.ContentType = "text/plain";
      for (const Entry* k : s->Children(sh->second.Owner, e->Path, false)) w.Body += BaseOf(k->Path) + "\n";
      return;
    }
    if (!s->bodies || !s->bodies->Has(e->Md5)) return JsonError(w, 404, "share not found", r);
    w.ContentType = "application/octet-stream";
    // The handler only names the file and its length; the bytes are read while the answer is being
    // sent.
    w.BodyFile = s->bodies->ContentPath(e->Md5);
    w.BodyLength = e->Size;
  });

  auto person = [](const ShareMember& m) { return json{{"username", m.Username}, {"email", m.Email}, {"name", m.Name}}; };
  c->Route("POST", "/shares/v2/share_info", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    json req;
    if (!ReadBody(r, w, &req)) return;
    std::lock_guard lock(s->mu);
    Entry* e = s->Resolve(who->Username, Text(req, "path"));
    if (!e) return JsonError(w, 404, "path not found", r);
    json info = {{"share_owner", person(ShareMember{who->Username, who->Customer.email(), who->Customer.full_name()})},
                 {"members", json::array()},
                 {"public_uri", e->PublicShareId.empty() ? "" : c->Endpoints().WebShare + e->PublicShareId}};
    // The caller counts as owner until a folder share with the same path names another one.
    for (const auto& fs : s->folderShares[who->Username]) {
      if (fs.Path != e->Path) continue;
      info["share_owner"] = person(fs.Owner);
      for (const auto& m : fs.Members) info["members"].push_back(person(m));
    }
    w.Body = json{{"share_info", info}}.dump();
  });

  c->Route("POST", "/shares/v2/invite_share_member", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    json req;
    if (!ReadBody(r, w, &req)) return;
    std::lock_guard lock(s->mu);
    Entry* e = s->Resolve(who->Username, Text(req, "path"));
    if (!e || !e->Folder) return JsonError(w, 404, "folder not found", r);
    std::string email = Text(req, "email");
    if (email.find('@') == std::string::npos) return JsonError(w, 400, "invalid e-mail address", r);
    auto& shares = s->folderShares[who->Username];
    auto it = std::find_if(shares.begin(), shares.end(), [&](const FolderShare& f) { return f.Path == e->Path; });
    if (it == shares.end()) {
      shares.push_back(FolderShare{e->Path, ShareMember{who->Username, who->Customer.email(), ""}, {}, ""});
      // push_back may move the vector's storage, so the iterator is taken afresh.
      it = shares.end() - 1;
    }
    it->Members.push_back(ShareMember{"", email, ""});
    // Each invitation replaces the key, so the record holds only the newest; the members pile up,
    // and an address invited twice is listed twice.
    it->InviteKey = s->NewId("invite-");
    w.Body = json{{"invite_key", it->InviteKey}}.dump();
  });

  // Legacy sessions: one per bearer token, named by the client.
  auto sessionId = [](const std::string& token) { return md5::Checksum(token).substr(0, 12); };
  c->Route("POST", "/usersessions/v1/sessions", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    json req;
    if (!ReadBody(r, w, &req)) return;
    auto name = req.find("device_name");
    if (name == req.end() || !name->is_string()) return JsonError(w, 400, "device_name missing", r);
    std::lock_guard lock(s->mu);
    // The key is the first 12 characters of the token's checksum, so posting again with the same
    // token renames its session and adds none, and the listing does not show the token itself.
    s->sessions[who->Username][sessionId(r.BearerToken())] = name->get<std::string>();
    w.Body = "{}";
  });
  c->Route("GET", "/usersessions/v1/sessions", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    std::lock_guard lock(s->mu);
    json list = json::array();
    for (const auto& [id, name] : s->sessions[who->Username]) list.push_back({{"sessionId", id}, {"deviceName", name}});
    w.Body = json{{"offlineSessions", list}}.dump();
  });

  c->Route("POST", "/files/v1/path/cursor", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    json req;
    if (!ReadBody(r, w, &req)) return;
    // Keys are matched without regard to case, as the service's decoder does.
    const json* prev = MemberNoCase(req, "Prev");
    const json* path = MemberNoCase(req, "Path");
    // The key names may vary in case, but the value must be exactly "/Sync".
    if (!prev || !prev->is_string() || !path || !path->is_string() || *path != "/Sync") {
      return JsonError(w, 400, "want Prev and Path /Sync", r);
    }
    std::lock_guard lock(s->mu);
    std::string now = "g" + std::to_string(s->generation[who->Username]);
    // The cursor is the user's generation, such as "g7". A client that sends "g7" back sees
    // Changed false until the generation moves on; an empty Prev always differs.
    w.Body = json{{"Cursor", now}, {"Changed", prev->get<std::string>() != now}}.dump();
  });

  // Asks for no bearer token: the code in the path alone picks the stored JSON, which is sent
  // unaltered.
  c->Route("GET", "/opin/public/auto_installation/*", [=](const RestRequest& r, RestResponse& w) {
    std::string code = r.Path.substr(std::string("/opin/public/auto_installation/").size());
    std::lock_guard lock(s->mu);
    auto it = s->autoSetups.find(code);
    if (it == s->autoSetups.end()) return JsonError(w, 400, "invalid installation code", r);
    w.Body = it->second.Json;
  });

  // Websocket tokens: registered by the token server, then checked there or verified by the
  // websocket service; only the account that the token record names may use them.
  auto wsToken = [=](const RestRequest& r, RestResponse& w, std::string* key) {
    auto who = caller(r);
    if (!who) {
      JsonError(w, 401, "invalid or missing token", r);
      return false;
    }
    json req;
    if (!ReadBody(r, w, &req)) return false;
    // Every field is checked for being a string first, because get<std::string>() below throws on
    // any other type.
    for (const char* k : {"token", "username", "nonce"}) {
      auto it = req.find(k);
      if (it == req.end() || !it->is_string()) {
        JsonError(w, 400, std::string(k) + " missing", r);
        return false;
      }
    }
    if (req["username"].get<std::string>() != who->Username) {
      JsonError(w, 403, "token record of another user", r);
      return false;
    }
    *key = req["token"].get<std::string>() + "\n" + req["username"].get<std::string>() + "\n" +
           req["nonce"].get<std::string>();
    return true;
  };
  c->Route("POST", "/internal/v1/register", [=](const RestRequest& r, RestResponse& w) {
    std::string key;
    if (!wsToken(r, w, &key)) return;
    std::lock_guard lock(s->mu);
    s->wsTokens.insert(key);
    w.Body = "{}";
  });
  for (const char* path : {"/internal/v1/check", "/service/v1/verify"}) {
    c->Route("POST", path, [=](const RestRequest& r, RestResponse& w) {
      std::string key;
      if (!wsToken(r, w, &key)) return;
      std::lock_guard lock(s->mu);
      // The key joins token, user name and nonce, so a check with a different nonce is as unknown
      // as one with a different token.
      if (!s->wsTokens.contains(key)) return JsonError(w, 404, "unknown websocket token", r);
      w.Body = "{}";
    });
  }

  // The file-system API: the list stream of the sync area and mount points, in XML.
  c->Route("GET", "/qfs/*", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) {
      w.Status = 401;
      w.ContentType = "application/xml";
      w.Body = "<error><code>401</code><reason>Authentication failed</reason></error>";
      return;
    }
    std::lock_guard lock(s->mu);
    w.ContentType = "application/xml";
    if (r.Path == "/qfs/" + who->Username + "/Qorsa/Sync" && r.Query == "mode=liststream") {
      std::string out = "<?xml version=\"1.0\"?>\n<liststream>\n";
      int64_t folders = 0, files = 0;
      // The statistics come first in the answer but are known only after the walk, so the items
      // are collected apart.
      std::string body;
      const Tree& t = s->TreeOf(who->Username);
      // The map is sorted and a folder's path is a prefix of its children's, so each folder
      // appears before its contents.
      for (auto it = t.find("/sync"); it != t.end() && (it->first == "/sync" || HasPrefix(it->first, "/sync/")); ++it) {
        const Entry& e = it->second;
        if (e.DeletedMs) continue;
        std::string shown = "/Sync" + e.Path.substr(5);
        if (e.Folder) {
          ++folders;
          body += "<folder><path>" + Escape(shown) + "</path><filename>" + Escape(BaseOf(shown)) + "</filename></folder>\n";
        } else {
          ++files;
          // A file gives its folder as the path and its name apart: "/sync/d/x" is shown as
          // "/Sync/d" and "x". A folder above gives its own full path.
          body += "<file><path>" + Escape(ParentOf(shown)) + "</path><filename>" + Escape(BaseOf(shown)) +
                  "</filename><md5>" + e.Md5 + "</md5><size>" + std::to_string(e.Size) + "</size><modified>" +
                  Rfc3339(e.ModifiedMs) + "</modified></file>\n";
        }
      }
      out += "<stats><folders>" + std::to_string(folders) + "</folders><files>" + std::to_string(files) +
             "</files></stats>\n" + body + "</liststream>\n";
      w.Body = out;
      return;
    }
    std::string rest = r.Path.substr(4);  // below the file-system base
    // "/qfs/Docs" leaves "/Docs", which is looked up as "/sync/Docs".
    Entry* e = s->Resolve(who->Username, "/sync" + rest);
    if (!e || !e->Folder) {
      w.Status = 404;
      w.Body = "<error><code>404</code><reason>No such mount point</reason><x-id>" + r.Header("x-id") + "</x-id></error>";
      return;
    }
    std::string out = "<mountpoint host=\"fake\" time=\"" + Rfc3339(e->ModifiedMs) + "\"><abspath>" + Escape(rest) +
                      "</abspath><name>" + Escape(BaseOf(e->Path)) + "</name><path>" + Escape(rest) + "</path><folders>";
    // Children mixes folders and files by name, while the answer lists all folders before the
    // files, so the files wait here.
    std::string files;
    for (const Entry* k : s->Children(who->Username, e->Path, false)) {
      if (k->Folder) {
        out += "<folder name=\"" + Escape(BaseOf(k->Path)) + "\"><path>" + Escape(k->Path.substr(5)) + "</path></folder>";
      } else {
        files += "<file name=\"" + Escape(BaseOf(k->Path)) + "\" uuid=\"" + k->Md5.substr(0, 8) + "\"><path>" +
                 Escape(k->Path.substr(5)) + "</path><currentRevision><number>" + std::to_string(k->Revisions.size()) +
                 "</number><size>" + std::to_string(k->Size) + "</size><md5>" + k->Md5 + "</md5><state>COMPLETED</state>" +
                 "<modified>" + Rfc3339(k->ModifiedMs) + "</modified></currentRevision></file>";
      }
    }
    out += "</folders><files>" + files + "</files></mountpoint>";
    w.Body = out;
  });

  c->Route("POST", "/qfs/*", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonError(w, 401, "invalid or missing token", r);
    // "/qfs/<user>/<device>/<mount point>", each segment escaped.
    std::string rest = r.Path.substr(5);
    // In "alice/dev1/Docs" a is 5 and b is 10; with fewer parts b is npos and the path is refused.
    // Without the test on a, npos + 1 would wrap to 0 and search from the start again.
    size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos || rest.substr(0, a) != who->Username) return JsonError(w, 400, "bad mount point", r);
    std::string path = NormalPath("/backup/" + rest.substr(a + 1));
    if (!SoundPath(path)) return JsonError(w, 400, "bad mount point", r);
    std::lock_guard lock(s->mu);
    s->EnsureParents(who->Username, path);
    Entry* had = s->Resolve(who->Username, path);
    // A mount point that already exists answers 201 as a new one does, but sends no event, so a
    // client can repeat the request.
    if (had && had->Folder && had->DeletedMs == 0) {
      w.Status = 201;
      return;
    }
    Entry e;
    // A trashed folder that differs only in case lends its stored spelling, so Set replaces it and
    // the tree does not get two folders with the same folded name.
    e.Path = had ? had->Path : path;
    e.Folder = true;
    e.CreatedMs = e.ModifiedMs = NowMs();
    s->AnnounceItem(who->Username, "CREATE_DIR", "CREATE_DIR", "CREATE_MP", s->Set(who->Username, std::move(e)), ActorOf(r));
    s->Touch(who->Username);
    w.Status = 201;
  });

  RegisterUploadRoutes();

  // Downloads by content checksum; Range answers 206.
  c->Route("GET", "/dl/*", [=](const RestRequest& r, RestResponse& w) {
    // Downloads report errors in a JSON form of their own, with the status repeated as "code", and
    // not through JsonError.
    auto dlError = [&](int status, const std::string& message) {
      w.Status = status;
      w.Body = json{{"code", status}, {"message", message}, {"error_id", "E" + std::to_string(status)},
                    {"x-id", r.Header("x-id")}}
                   .dump();
    };
    auto who = caller(r);
    if (!who) return dlError(401, "No token present!");
    std::lock_guard lock(s->mu);
    if (s->locked.count(who->Username)) return dlError(481, "account is locked");
    std::string md5 = r.Path.substr(4);
    const Held* held = s->HeldContent(who->Username, md5);
    if (!held || !s->bodies || !s->bodies->Has(md5)) return dlError(404, "no such file");
    const int64_t size = held->Size;
    w.ContentType = "application/octet-stream";
    w.BodyFile = s->bodies->ContentPath(md5);
    std::string range = r.Header("range");
    if (range.empty() || s->wholeBody > 0) {
      // Counts down only when a range was asked for and is being ignored.
      if (!range.empty()) s->wholeBody--;
      w.BodyLength = size;
      return;
    }
    int64_t from = 0, to = -1;
    if (!ParseRange(range, &from, &to)) {
      w.BodyFile.clear();
      return dlError(400, "invalid range");
    }
    if (from >= size) {
      // BodyFile was set above; it is cleared so that an error does not send the content. An empty
      // file ends here for any valid range, as 0 >= 0.
      w.BodyFile.clear();
      w.Status = 416;
      return;
    }
    // The end is inclusive and is cut to the last byte. For a file of 1000 bytes, "bytes=900-"
    // gives to 999, the header "bytes 900-999/1000" and a length of 100; "bytes=900-4999" gives
    // the same.
    if (to < 0 || to >= size) to = size - 1;
    w.Status = 206;
    w.Headers["Content-Range"] = "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size);
    w.BodyFrom = from;
    w.BodyLength = to - from + 1;
  });
}

}  // namespace qorsa::fakecloud
