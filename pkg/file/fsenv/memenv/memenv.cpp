#include "pkg/file/fsenv/memenv/memenv.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace qorsa::memenv {

struct MemEnv::Node {
  bool dir = false;
  mode_t perm = 0;
  ino_t ino = 0;
  timespec atime{}, mtime{}, ctime{};
  bool linked = true;  // reachable from the root; only then does its content count as used
  std::string data;    // files
  std::map<std::string, std::shared_ptr<Node>> children;  // folders
  std::shared_ptr<kv::MemoryFile> store;                  // files opened as a key/value store
  std::shared_ptr<sqlite::MemoryFile> sql;                // files opened as a SQLite store
};

using NodeP = std::shared_ptr<MemEnv::Node>;

// Shared by the environment, its open files and its listings. Neither its methods nor the helpers
// below take the lock: the caller must hold mu already, and as it is not recursive they must not
// lock it again.
struct MemEnv::State {
  explicit State(Options o) : options(o) {}

  Options options;
  mutable std::mutex mu;
  NodeP root;
  ino_t nextIno = 2;
  // The sum of data.size() over the linked nodes. A change to the length of data has to go through
  // Resize, or this count drifts.
  std::int64_t used = 0;
  std::int64_t ticks = 0;

  timespec Now() {
    // The clock is not owned. Writers still open read it too, so it must outlive them as well as
    // the MemEnv.
    if (options.clock) return fsenv::ToTimespec(options.clock->Now());
    // 2001-09-09, plus a microsecond for every change.
    ++ticks;
    // Splits the count of microseconds: tick 1 adds 1'000 ns, tick 1'000'000 adds one full second
    // and 0 ns.
    return timespec{1'000'000'000 + ticks / 1'000'000, static_cast<long>(ticks % 1'000'000) * 1000};
  }

  NodeP NewNode(bool dir, mode_t perm) {
    auto n = std::make_shared<Node>();
    n->dir = dir;
    // With the default umask, 0777 becomes 0777 & ~022 = 0755.
    n->perm = perm & 07777 & ~options.umask;
    n->ino = nextIno++;
    n->atime = n->mtime = n->ctime = Now();
    return n;
  }

  fsenv::FileInfo InfoOf(const Node& n) const {
    fsenv::FileInfo fi;
    fi.mode = (n.dir ? S_IFDIR : S_IFREG) | n.perm;
    fi.size = n.dir ? 0 : static_cast<std::int64_t>(n.data.size());
    fi.mtime = n.mtime;
    fi.ctime = n.ctime;
    fi.dev = options.dev;
    fi.ino = n.ino;
    return fi;
  }

  // Takes away a subtree's content from what is used, once it is no longer reachable.
  void Unlink(Node& n) {
    if (!n.linked) return;
    // The data itself stays for handles still open. From here on Resize lets the node grow without
    // counting it, and a second Unlink changes nothing.
    n.linked = false;
    used -= static_cast<std::int64_t>(n.data.size());
    for (auto& [name, child] : n.children) Unlink(*child);
  }

  // Sets a file's size, within the capacity while it is reachable.
  bool Resize(Node& n, std::size_t size) {
    const auto delta = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(n.data.size());
    if (n.linked) {
      // Only growth can be refused, so Create may ignore the result when it truncates. With a
      // capacity of 10 and 8 used, growing an empty file to 3 bytes gives 8 + 3 = 11 and fails
      // with nothing changed, while 2 bytes just fit.
      if (delta > 0 && used + delta > options.capacity) return false;
      used += delta;
    }
    n.data.resize(size);
    return true;
  }
};

namespace {

using State = MemEnv::State;

// The path's components, "." dropped and ".." taken back, as the real one would for a path
// without links.
std::vector<std::string> Split(const LPath& path) {
  std::vector<std::string> out;
  const std::string& s = path.String();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part == "..") {
      // At the root ".." stays at the root. "/a/./b/../c/" gives a and c, as the empty parts
      // around slashes are dropped too.
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(std::move(part));
    }
    i = j + 1;
  }
  return out;
}

// As the root always has a node, a null node implies a parent that is set. Callers rely on this
// when they add a child without checking parent.
struct Where {
  NodeP parent;       // null for the root
  std::string name;   // empty for the root
  NodeP node;         // null when nothing is there
};

// Walks every folder of the path: each must exist (ENOENT) and be a folder (ENOTDIR).
Result<Where> Locate(State& s, const LPath& path, std::string_view op) {
  auto parts = Split(path);
  Where w;
  w.node = s.root;
  // Each turn checks the node reached so far before stepping down, so a missing last component is
  // no error but a null node. With an empty root, "/b" ends with node null and the root as parent,
  // while "/a/b" fails with ENOENT on the second turn.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!w.node) return errors::Fail(errors::PathError(std::string(op), path.String(), ENOENT));
    if (!w.node->dir) return errors::Fail(errors::PathError(std::string(op), path.String(), ENOTDIR));
    w.parent = w.node;
    w.name = parts[i];
    auto it = w.parent->children.find(w.name);
    w.node = it == w.parent->children.end() ? nullptr : it->second;
  }
  return w;
}

Result<NodeP> Find(State& s, const LPath& path, std::string_view op) {
  auto w = Locate(s, path, op);
  if (!w) return errors::Fail(w.error());
  if (!w->node) return errors::Fail(errors::PathError(std::string(op), path.String(), ENOENT));
  return w->node;
}

Error Bad(std::string_view op, const std::string& name) { return errors::PathError(std::string(op), name, EBADF); }

class MemReadable final : public fsenv::ReadableFile {
 public:
  MemReadable(std::shared_ptr<State> s, NodeP n, std::string name)
      : s_(std::move(s)), n_(std::move(n)), name_(std::move(name)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard g(s_->mu);
    auto n = ReadLocked(buf, pos_);
    if (n) pos_ += static_cast<std::int64_t>(*n);
    return n;
  }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    std::lock_guard g(s_->mu);
    if (offset < 0) return errors::Fail(errors::PathError("read", name_, EINVAL));
    return ReadLocked(buf, offset);
  }
  Result<fsenv::FileInfo> Stat() override {
    std::lock_guard g(s_->mu);
    if (closed_) return errors::Fail(Bad("stat", name_));
    return s_->InfoOf(*n_);
  }
  Error Close() override {
    std::lock_guard g(s_->mu);
    if (closed_) return Bad("close", name_);
    closed_ = true;
    return {};
  }

 private:
  Result<std::size_t> ReadLocked(std::span<char> buf, std::int64_t at) {
    if (closed_) return errors::Fail(Bad("read", name_));
    // Open accepts folders, for which Stat works; the refusal comes at the first read.
    if (n_->dir) return errors::Fail(errors::PathError("read", name_, EISDIR));
    const auto size = static_cast<std::int64_t>(n_->data.size());
    // At or past the end nothing is read, which also keeps size - at positive below. With size 5,
    // at 3 and room for 10, k is min(10, 2) = 2.
    if (at >= size) return std::size_t{0};
    std::size_t k = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(size - at));
    std::memcpy(buf.data(), n_->data.data() + at, k);
    return k;
  }

  std::shared_ptr<State> s_;
  NodeP n_;
  std::string name_;
  std::int64_t pos_ = 0;
  bool closed_ = false;
};

class MemWritable final : public fsenv::WritableFile {
 public:
  MemWritable(std::shared_ptr<State> s, NodeP n, std::string name, bool append)
      : s_(std::move(s)), n_(std::move(n)), name_(std::move(name)), append_(append) {}

  Error Append(std::string_view data) override {
    std::lock_guard g(s_->mu);
    if (closed_) return Bad("write", name_);
    // The end is looked up under the lock at every write, so several appenders to one file do not
    // overwrite each other.
    std::size_t at = append_ ? n_->data.size() : pos_;
    // The position can lie past the end when another Create has emptied the file: with pos_ at 8,
    // writing 3 bytes resizes it to 11 and the first 8 are zero bytes. On ENOSPC nothing is
    // written and pos_ stays.
    if (at + data.size() > n_->data.size() && !s_->Resize(*n_, at + data.size())) {
      return errors::PathError("write", name_, ENOSPC);
    }
    // The range lies within data by now, so equal lengths are swapped and the size that used
    // counts does not change.
    n_->data.replace(at, data.size(), data);
    pos_ = at + data.size();
    n_->mtime = n_->ctime = s_->Now();
    return {};
  }
  Error Sync() override {
    std::lock_guard g(s_->mu);
    return closed_ ? Bad("sync", name_) : Error();
  }
  Error Close() override {
    std::lock_guard g(s_->mu);
    if (closed_) return Bad("close", name_);
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<State> s_;
  NodeP n_;
  std::string name_;
  bool append_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// Names and types are fixed when the folder is listed, but Info looks in the folder as it is now,
// so a listed name may be gone or stand for a newer entry. The index is not checked and must be
// below Size().
class MemListing final : public fsenv::Listing {
 public:
  MemListing(std::shared_ptr<State> s, NodeP dir, std::string path, std::vector<std::string> names,
             std::vector<mode_t> types)
      : s_(std::move(s)), dir_(std::move(dir)), path_(std::move(path)), names_(std::move(names)),
        types_(std::move(types)) {}
  std::size_t Size() const override { return names_.size(); }
  const std::string& Name(std::size_t i) const override { return names_[i]; }
  mode_t Type(std::size_t i) const override { return types_[i]; }
  Result<fsenv::FileInfo> Info(std::size_t i) override {
    std::lock_guard g(s_->mu);
    // Relative to the folder as it was opened, wherever it is now.
    auto it = dir_->children.find(names_[i]);
    if (it == dir_->children.end()) {
      std::string p = path_ == "/" ? "/" + names_[i] : path_ + "/" + names_[i];
      return errors::Fail(errors::PathError("lstat", p, ENOENT));
    }
    return s_->InfoOf(*it->second);
  }

 private:
  std::shared_ptr<State> s_;
  NodeP dir_;
  std::string path_;
  std::vector<std::string> names_;
  std::vector<mode_t> types_;
};

// True only for a path strictly below outer. Whole components are compared, so "/ab/c" is not
// within "/a".
bool Within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

// Every check comes before the first change, so a failed rename leaves the tree as it was.
Error DoRename(State& s, const LPath& from, const LPath& to, bool replace) {
  auto fail = [&](int code) { return errors::LinkError("rename", from.String(), to.String(), code); };
  auto a = Locate(s, from, "rename");
  if (!a) return fail(errors::ErrnoOf(a.error()));
  auto b = Locate(s, to, "rename");
  if (!b) return fail(errors::ErrnoOf(b.error()));
  if (!a->node) return fail(ENOENT);
  if (!a->parent || !b->parent) return fail(EBUSY);  // the root
  // Without hard links, one node means one place, perhaps written in two ways such as "/f" and
  // "/./f". Going on would Unlink the file and so drop its bytes from used while it is still
  // there.
  if (a->node == b->node) return replace ? Error() : fail(EEXIST);
  // Moving "/a" to "/a/b" would cut the folder off from the root and make it hold itself through
  // shared pointers, so that it is never freed.
  if (a->node->dir && Within(Split(to), Split(from))) return fail(EINVAL);
  if (b->node) {
    if (!replace) return fail(EEXIST);
    if (a->node->dir && !b->node->dir) return fail(ENOTDIR);
    if (!a->node->dir && b->node->dir) return fail(EISDIR);
    // This also stops a folder from replacing one that contains it, such as "/a/b" moved onto
    // "/a".
    if (b->node->dir && !b->node->children.empty()) return fail(ENOTEMPTY);
    s.Unlink(*b->node);
  }
  NodeP n = a->node;
  a->parent->children.erase(a->name);
  b->parent->children[b->name] = n;
  // Read once, so that the three entries agree and the counter moves by one step.
  const timespec now = s.Now();
  n->ctime = now;
  a->parent->mtime = a->parent->ctime = now;
  b->parent->mtime = b->parent->ctime = now;
  return {};
}

}  // namespace

// The root is built by hand because NewNode would apply the umask and draw its number from
// nextIno, which starts after the root's 1.
MemEnv::MemEnv(Options options) : s_(std::make_shared<State>(options)) {
  s_->root = std::make_shared<Node>();
  s_->root->dir = true;
  s_->root->perm = 0755;
  s_->root->ino = 1;
  s_->root->atime = s_->root->mtime = s_->root->ctime = s_->Now();
}

MemEnv::~MemEnv() = default;

std::int64_t MemEnv::Used() const {
  std::lock_guard g(s_->mu);
  return s_->used;
}

Result<std::unique_ptr<fsenv::ReadableFile>> MemEnv::Open(const LPath& path, bool) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "open");
  if (!n) return errors::Fail(n.error());
  return std::unique_ptr<fsenv::ReadableFile>(new MemReadable(s_, *n, path.String()));
}

Result<std::unique_ptr<fsenv::WritableFile>> MemEnv::Create(const LPath& path, const fsenv::CreateOptions& o) {
  std::lock_guard g(s_->mu);
  auto w = Locate(*s_, path, "open");
  if (!w) return errors::Fail(w.error());
  NodeP n = w->node;
  if (n) {
    if (o.exclusive) return errors::Fail(errors::PathError("open", path.String(), EEXIST));
    if (n->dir) return errors::Fail(errors::PathError("open", path.String(), EISDIR));
    // A file that is already empty keeps its times, and the permissions in o matter only for a new
    // file.
    if (!o.append && !n->data.empty()) {
      s_->Resize(*n, 0);
      n->mtime = n->ctime = s_->Now();
    }
  } else {
    n = s_->NewNode(false, o.perm);
    w->parent->children[w->name] = n;
    w->parent->mtime = w->parent->ctime = n->mtime;
  }
  return std::unique_ptr<fsenv::WritableFile>(new MemWritable(s_, n, path.String(), o.append));
}

namespace {

// The file a store is opened on, made with mode when missing unless the store is only to be read.
Result<NodeP> StoreFile(State& s, const LPath& path, mode_t mode, bool readOnly) {
  auto w = Locate(s, path, "open");
  if (!w) return errors::Fail(w.error());
  NodeP n = w->node;
  if (n && n->dir) return errors::Fail(errors::PathError("open", path.String(), EISDIR));
  if (!n) {
    if (readOnly) return errors::Fail(errors::PathError("open", path.String(), ENOENT));
    n = s.NewNode(false, mode);
    w->parent->children[w->name] = n;
    w->parent->mtime = w->parent->ctime = n->mtime;
  }
  return n;
}

}  // namespace

Result<std::unique_ptr<kv::DB>> MemEnv::OpenStore(const LPath& path, const kv::Options& options) {
  std::shared_ptr<kv::MemoryFile> file;
  {
    std::lock_guard g(s_->mu);
    auto n = StoreFile(*s_, path, options.mode, options.read_only);
    if (!n) return errors::Fail(n.error());
    if (!(*n)->store) (*n)->store = kv::NewMemoryFile();
    file = (*n)->store;
  }
  return kv::DB::OpenMemory(std::move(file), path.String(), options);
}

Result<std::unique_ptr<sqlite::DB>> MemEnv::OpenSqlStore(const LPath& path, const sqlite::Options& options) {
  std::shared_ptr<sqlite::MemoryFile> file;
  {
    std::lock_guard g(s_->mu);
    auto n = StoreFile(*s_, path, options.mode, false);
    if (!n) return errors::Fail(n.error());
    if (!(*n)->sql) (*n)->sql = sqlite::NewMemoryFile();
    file = (*n)->sql;
  }
  return sqlite::DB::OpenMemory(std::move(file), path.String(), options);
}

Error MemEnv::Rename(const LPath& from, const LPath& to) {
  std::lock_guard g(s_->mu);
  return DoRename(*s_, from, to, true);
}

Error MemEnv::RenameNoReplace(const LPath& from, const LPath& to) {
  std::lock_guard g(s_->mu);
  return DoRename(*s_, from, to, false);
}

Error MemEnv::Remove(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto w = Locate(*s_, path, "remove");
  if (!w) return w.error();
  if (!w->node) return errors::PathError("remove", path.String(), ENOENT);
  if (!w->parent) return errors::PathError("remove", path.String(), EBUSY);
  if (w->node->dir && !w->node->children.empty()) return errors::PathError("remove", path.String(), ENOTEMPTY);
  s_->Unlink(*w->node);
  w->parent->children.erase(w->name);
  w->parent->mtime = w->parent->ctime = s_->Now();
  return {};
}

// Makes one level only: a missing parent fails with ENOENT in Locate, and "/" gives EEXIST.
Error MemEnv::MakeDir(const LPath& path, mode_t perm) {
  std::lock_guard g(s_->mu);
  auto w = Locate(*s_, path, "mkdir");
  if (!w) return w.error();
  if (w->node) return errors::PathError("mkdir", path.String(), EEXIST);
  NodeP n = s_->NewNode(true, perm);
  w->parent->children[w->name] = n;
  w->parent->mtime = w->parent->ctime = n->mtime;
  return {};
}

Error MemEnv::SyncDir(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "open");
  if (!n) return n.error();
  if (!(*n)->dir) return errors::PathError("open", path.String(), ENOTDIR);
  return {};
}

Result<std::vector<fsenv::DirEntry>> MemEnv::ReadDir(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "open");
  if (!n) return errors::Fail(n.error());
  if (!(*n)->dir) return errors::Fail(errors::PathError("open", path.String(), ENOTDIR));
  std::vector<fsenv::DirEntry> out;
  out.reserve((*n)->children.size());
  for (const auto& [name, child] : (*n)->children) {
    out.push_back(fsenv::DirEntry{name, child->dir, static_cast<mode_t>(child->dir ? S_IFDIR : S_IFREG)});
  }
  return out;
}

Result<std::unique_ptr<fsenv::Listing>> MemEnv::List(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "open");
  if (!n) return errors::Fail(n.error());
  if (!(*n)->dir) return errors::Fail(errors::PathError("open", path.String(), ENOTDIR));
  std::vector<std::string> names;
  std::vector<mode_t> types;
  for (const auto& [name, child] : (*n)->children) {
    names.push_back(name);
    types.push_back(child->dir ? S_IFDIR : S_IFREG);
  }
  std::string p = path.String();
  // Info puts a slash between this path and the name, so one at the end would be doubled. "/"
  // itself stays, as Info has a case for it.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return std::unique_ptr<fsenv::Listing>(new MemListing(s_, *n, std::move(p), std::move(names), std::move(types)));
}

Result<fsenv::FileInfo> MemEnv::Stat(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "stat");
  if (!n) return errors::Fail(n.error());
  return s_->InfoOf(**n);
}

Result<fsenv::FileInfo> MemEnv::Lstat(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "lstat");
  if (!n) return errors::Fail(n.error());
  return s_->InfoOf(**n);
}

// The umask is not applied here, only when an entry is created.
Error MemEnv::Chmod(const LPath& path, mode_t perm) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "chmod");
  if (!n) return n.error();
  (*n)->perm = perm & 07777;
  (*n)->ctime = s_->Now();
  return {};
}

Error MemEnv::SetTimes(const LPath& path, timespec atime, timespec mtime) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "chtimes");
  if (!n) return n.error();
  (*n)->atime = atime;
  (*n)->mtime = mtime;
  (*n)->ctime = s_->Now();
  return {};
}

Result<fsenv::SpaceInfo> MemEnv::StatFs(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "statfs");
  if (!n) return errors::Fail(n.error());
  fsenv::SpaceInfo out;
  out.total = s_->options.capacity;
  // Removed files that are still open take nothing from the free space, since used covers
  // reachable content only.
  out.free = out.available = s_->options.capacity - s_->used;
  out.fsid = std::to_string(s_->options.dev) + ".0";
  return out;
}

Result<fsenv::MountInfo> MemEnv::Mount(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "stat");
  if (!n) return errors::Fail(n.error());
  return fsenv::MountInfo{1, s_->options.dev, "/", "/", "memenv", "memenv"};
}

Result<LPath> MemEnv::RealPath(const LPath& path) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "realpath");
  if (!n) return errors::Fail(n.error());
  return path;
}

Error MemEnv::Access(const LPath& path, int) {
  std::lock_guard g(s_->mu);
  auto n = Find(*s_, path, "access");
  if (!n) return n.error();
  return {};
}

}  // namespace qorsa::memenv
