/*
 * Each path call cleans its path to one spelling, takes the tree's lock, exclusive for a change
 * and shared for a question, and has one lookup turn the path into parent, node and last name,
 * from which it then adds, moves, drops or describes a node. Opening yields a file bound to the
 * content the node has at that moment, wrapped when it may go in just one direction; from then on
 * reads and writes take the content's lock alone and never the tree's. Where both locks are
 * needed, the tree's comes first and the content's second, and new code must keep that order or
 * risk a deadlock. An open file holds its node, its content and the file system by shared
 * pointers, so it goes on working after a remove or after the caller lets go of the file system.
 */
#include "vfs/memfs/memfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

namespace qorsa::memfs {
namespace {

using fsenv::EntryInfo;
using fsenv::FileInfo;
using localpath::LPath;

constexpr std::size_t kChunk = 512;
constexpr dev_t kDevice = 0x4d46;

// The text is what the message shows, while the number stays inside the error for callers that
// test with errors::Is.
Error withErrno(std::string text, int code) { return errors::WithInner(std::move(text), errors::Errno(code)); }
Error plain(const char* text) { return withErrno(text, EINVAL); }

// A file's bytes, their storage's capacity kept as the content grows, and the lock that every
// open file of this content shares.
struct Content {
  std::vector<char> bytes;
  std::shared_mutex mu;
  Content() { bytes.reserve(kChunk); }
};

// Lengthens the content to n bytes, the new ones zero.
Error grow(Content& c, std::size_t n) {
  // The caller holds the content's lock exclusively, since both the bytes and their storage may be
  // replaced here.
  std::vector<char>& b = c.bytes;
  if (n <= b.size()) return {};
  const std::size_t max = b.max_size();
  // Leaves room for the n + kChunk below, which therefore cannot overflow.
  if (n > max - kChunk) return withErrno("Volume too large", EFBIG);
  const std::size_t cap = b.capacity();
  if (cap < n) {
    // Doubling keeps a run of small writes from copying the content each time. From capacity 512,
    // n = 600 reserves 1536; n = 5000 is more than 1536, so it reserves 5000 + 512 = 5512.
    const std::size_t twice = cap > (max - kChunk) / 2 ? max : 2 * cap + kChunk;
    try {
      // The larger storage is filled apart and swapped in last, so when memory runs out the old
      // bytes are still whole and the caller gets an error, not an exception.
      std::vector<char> more;
      more.reserve(twice < n ? n + kChunk : twice);
      more.assign(b.begin(), b.end());
      b.swap(more);
    } catch (const std::bad_alloc&) {
      return withErrno("Volume too large", EFBIG);
    } catch (const std::length_error&) {
      return withErrno("Volume too large", EFBIG);
    }
  }
  // Within the capacity by now, so nothing is allocated. The added bytes are set to zero even
  // where a shortening left older data in the storage.
  b.resize(n);
  return {};
}

// One file or folder of the tree, guarded by the tree's lock, the buf pointer included; the bytes
// behind buf have their own lock. A folder owns its children and a child points back weakly, as a
// strong pointer back would form a ring that is never freed.
struct Node {
  std::string name;
  bool dir = false;
  mode_t mode = 0;  // the bits given at creation, without the type
  std::weak_ptr<Node> parent;
  timespec modTime{};
  ino_t ino = 0;
  std::map<std::string, std::shared_ptr<Node>> childs;  // in byte order of the names
  std::shared_ptr<Content> buf;                         // a file's, from its first open
};

// Builds the path by climbing to the node without a parent, which counts as the root. The caller
// holds the tree's lock, as a rename changes names and parents.
std::string AbsPath(const Node& n) {
  auto parent = n.parent.lock();
  if (!parent) return "/";
  std::string p = AbsPath(*parent);
  if (!p.ends_with('/')) p += '/';
  return p + n.name;
}

std::string Clean(const LPath& name) {
  // Normalizing works on the text alone: "/d/../d/./f" becomes "/d/f". It leaves the slash of
  // "/d/" in place, which the loop then takes off, though not from "/" itself.
  std::string p = std::filesystem::path(name.String()).lexically_normal().generic_string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

class MemFS;

// The open file with both directions allowed. Reads share the content's lock, writes and
// truncations hold it alone.
class MemFile final : public vfs::File {
 public:
  MemFile(std::shared_ptr<MemFS> fs, std::shared_ptr<Node> node, std::shared_ptr<Content> content, std::string name)
      : fs_(std::move(fs)), node_(std::move(node)), c_(std::move(content)), name_(std::move(name)) {}

  // Called once while the file is being opened with O_APPEND. Later writes go to the file's
  // position, so a seek back makes them overwrite.
  void ToEnd() {
    std::shared_lock lock(c_->mu);
    pos_ = std::int64_t(c_->bytes.size());
  }

  Error Close() override { return {}; }
  const std::string& Name() const override { return name_; }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    std::shared_lock lock(c_->mu);
    const auto& b = c_->bytes;
    // The position can lie past the end after a truncation, through this file or another. Without
    // this test the subtraction below would wrap to a huge length.
    if (pos_ >= std::int64_t(b.size())) return 0;
    const std::size_t n = std::min(buf.size(), b.size() - std::size_t(pos_));
    std::memcpy(buf.data(), b.data() + pos_, n);
    pos_ += std::int64_t(n);
    return n;
  }

  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (buf.empty()) return 0;
    if (offset < 0) return errors::Fail(errors::PathError("readat", name_, EINVAL));
    std::shared_lock lock(c_->mu);
    const auto& b = c_->bytes;
    if (offset >= std::int64_t(b.size())) return 0;
    const std::size_t n = std::min(buf.size(), b.size() - std::size_t(offset));
    std::memcpy(buf.data(), b.data() + offset, n);
    return n;
  }

  // Accepts positions from 0 up to the present length, the end included, and keeps the old
  // position on failure. With 6 bytes and the position at 5, -2 from SEEK_CUR gives 3, while 7
  // from SEEK_SET is too far.
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::shared_lock lock(c_->mu);
    const auto size = std::int64_t(c_->bytes.size());
    std::int64_t base = 0;
    switch (whence) {
      case SEEK_SET: break;
      case SEEK_CUR: base = pos_; break;
      case SEEK_END: base = size; break;
      default: return errors::Fail(plain("Seek: invalid whence"));
    }
    std::int64_t to = 0;
    if (__builtin_add_overflow(base, offset, &to)) return errors::Fail(plain(offset < 0 ? "Seek: negative position" : "Seek: too far"));
    if (to < 0) return errors::Fail(plain("Seek: negative position"));
    if (to > size) return errors::Fail(plain("Seek: too far"));
    pos_ = to;
    return to;
  }

  Result<FileInfo> Stat() override;
  Error Sync() override { return {}; }

  // Moves no file's position. With the position at 8 and the content cut to 1 byte, writing "!"
  // gives 9 bytes: the first, seven zeros and the "!".
  Error Truncate(std::int64_t size) override {
    if (size < 0) return plain("Truncate: size must be non-negative");
    std::unique_lock lock(c_->mu);
    auto& b = c_->bytes;
    if (std::uint64_t(size) <= b.size()) {
      b.resize(std::size_t(size));  // the storage stays
      return {};
    }
    if (std::uint64_t(size) > b.max_size()) return withErrno("Volume too large", EFBIG);
    return grow(*c_, std::size_t(size));
  }

  Result<std::size_t> Write(std::string_view data) override {
    if (data.empty()) return 0;  // lengthens nothing, as write(2)
    std::unique_lock lock(c_->mu);
    auto& b = c_->bytes;
    std::int64_t end = 0;
    if (__builtin_add_overflow(pos_, std::int64_t(data.size()), &end)) return errors::Fail(withErrno("Volume too large", EFBIG));
    if (std::uint64_t(end) > b.size()) {
      if (std::uint64_t(end) > b.max_size()) return errors::Fail(withErrno("Volume too large", EFBIG));
      // Growing comes before the copy and the move of the position, so a failed write changes
      // neither content nor position. A gap between the old end and the position is filled with
      // zeros here.
      if (Error err = grow(*c_, std::size_t(end))) return errors::Fail(err);
    }
    std::memcpy(b.data() + pos_, data.data(), data.size());
    pos_ = end;
    return data.size();
  }

 private:
  std::shared_ptr<MemFS> fs_;
  std::shared_ptr<Node> node_;
  // Held apart from the node's buf, because a truncating open gives the node another content while
  // this file stays with its own.
  std::shared_ptr<Content> c_;
  std::string name_;
  std::int64_t pos_ = 0;  // this open file's own
};

// An open file that refuses one direction.
class oneWay final : public vfs::File {
 public:
  oneWay(std::unique_ptr<MemFile> f, bool reads) : f_(std::move(f)), reads_(reads) {}
  Error Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }
  Result<std::size_t> Read(std::span<char> buf) override {
    if (!reads_) return errors::Fail(writeOnly());
    return f_->Read(buf);
  }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (!reads_) return errors::Fail(writeOnly());
    return f_->ReadAt(buf, offset);
  }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  Result<FileInfo> Stat() override { return f_->Stat(); }
  Error Sync() override { return f_->Sync(); }
  Error Truncate(std::int64_t size) override {
    if (reads_) return readOnly();
    return f_->Truncate(size);
  }
  Result<std::size_t> Write(std::string_view data) override {
    if (reads_) return errors::Fail(readOnly());
    return f_->Write(data);
  }

 private:
  static Error readOnly() { return withErrno("File is read-only", EBADF); }
  static Error writeOnly() { return withErrno("File is write-only", EBADF); }
  std::unique_ptr<MemFile> f_;
  // True refuses Write and Truncate, false refuses Read and ReadAt; the other calls pass through
  // either way.
  bool reads_;
};

// The tree and its operations. It must be owned by a shared_ptr, as Create makes it, because
// OpenFile hands shared_from_this to each file.
class MemFS final : public vfs::Filesystem, public std::enable_shared_from_this<MemFS> {
 public:
  explicit MemFS(Options o) : o_(o), root_(std::make_shared<Node>()) {
    root_->name = "/";
    root_->dir = true;
    root_->ino = ++inodes_;
    wd_ = root_;
  }

  // The access time is dropped, since nodes keep one time only, which info reports as both mtime
  // and ctime.
  Error Chtimes(const LPath& name, timespec, timespec mtime) override {
    std::unique_lock lock(mu_);
    auto f = lookup(Clean(name));
    if (!f) return f.error();
    if (!f->node) return errors::Errno(ENOENT);
    f->node->modTime = mtime;
    return {};
  }

  Result<FileInfo> Lstat(const LPath& name) override { return Stat(name); }

  Error Mkdir(const LPath& name, mode_t perm) override {
    const std::string p = Clean(name);
    std::unique_lock lock(mu_);
    auto f = lookup(p);
    if (!f) return errors::PathError("mkdir", p, f.error());
    // This also catches the root, the one node found without a parent, so join below has a parent
    // to add to.
    if (f->node) return withErrno(fmt::format("Directory {:?} already exists", p), EEXIST);
    join(*f, true, perm);
    return {};
  }

  Result<std::unique_ptr<vfs::File>> OpenFile(const LPath& name, int flags, mode_t perm) override {
    const std::string p = Clean(name);
    std::unique_lock lock(mu_);
    auto f = lookup(p);
    if (!f) return errors::Fail(errors::PathError("open", p, f.error()));
    std::shared_ptr<Node> node = f->node;
    // Tested before the folder case, so an exclusive create on a folder's path reports EEXIST and
    // not EISDIR.
    if (node && (flags & O_CREAT) && (flags & O_EXCL)) return errors::Fail(errors::PathError("open", p, EEXIST));
    if (node && node->dir) return errors::Fail(errors::PathError("open", p, withErrno("Is directory", EISDIR)));
    if (!node) {
      if (!(flags & O_CREAT)) return errors::Fail(errors::PathError("open", p, ENOENT));
      node = join(*f, false, perm);
    }
    // Files opened before keep the content they have.
    if (!node->buf || (flags & O_TRUNC)) node->buf = std::make_shared<Content>();
    // The name is fixed here; a later rename of the file or of a folder above it does not change
    // what Name returns.
    auto file = std::make_unique<MemFile>(shared_from_this(), node, node->buf, AbsPath(*node));
    if (flags & O_APPEND) file->ToEnd();
    switch (flags & O_ACCMODE) {
      case O_RDWR: return std::unique_ptr<vfs::File>(std::move(file));
      case O_WRONLY: return std::unique_ptr<vfs::File>(std::make_unique<oneWay>(std::move(file), false));
      default: return std::unique_ptr<vfs::File>(std::make_unique<oneWay>(std::move(file), true));
    }
  }

  Result<std::vector<EntryInfo>> ReadDir(const LPath& name) override {
    const std::string p = Clean(name);
    std::shared_lock lock(mu_);
    auto f = lookup(p);
    if (!f) return errors::Fail(errors::PathError("readdir", p, f.error()));
    // What is missing is not a folder either; its number says which.
    if (!f->node || !f->node->dir) {
      return errors::Fail(errors::PathError("readdir", p, withErrno("Is not a directory", f->node ? ENOTDIR : ENOENT)));
    }
    std::vector<EntryInfo> out;
    out.reserve(f->node->childs.size());
    for (const auto& [n, child] : f->node->childs) out.push_back({n, info(*child)});
    return out;
  }

  Error Remove(const LPath& name) override { return remove(Clean(name), false); }
  Error RemoveAll(const LPath& name) override { return remove(Clean(name), true); }

  Error Rename(const LPath& oldName, const LPath& newName) override {
    const std::string from = Clean(oldName), to = Clean(newName);
    std::unique_lock lock(mu_);
    auto src = lookup(from);
    if (!src) return errors::PathError("rename", from, src.error());
    if (!src->node) return errors::PathError("rename", from, ENOENT);
    if (!src->parent) return errors::PathError("rename", from, EBUSY);  // the root
    auto dst = lookup(to);
    if (!dst) return errors::PathError("rename", to, dst.error());
    if (dst->node) return errors::PathError("rename", to, EEXIST);
    if (!dst->parent) return errors::PathError("rename", to, EINVAL);
    // A folder cannot go into its own subtree.
    for (auto at = dst->parent; at; at = at->parent.lock()) {
      // Moving "/a" to "/a/b" stops in the first round, as the new parent is "/a" itself. Let
      // through, the folder would become its own descendant, cut off from the root and never
      // freed.
      if (at == src->node) return errors::PathError("rename", to, EINVAL);
    }
    std::shared_ptr<Node> node = src->node;
    // Erased under the old name, which is the map's key, so this must come before the name
    // changes. The local pointer keeps the node alive while no folder holds it.
    src->parent->childs.erase(node->name);
    node->name = dst->last;
    node->parent = dst->parent;
    node->modTime = now();
    dst->parent->childs[node->name] = node;
    return {};
  }

  Result<FileInfo> Stat(const LPath& name) override {
    const std::string p = Clean(name);
    std::shared_lock lock(mu_);
    auto f = lookup(p);
    if (!f) return errors::Fail(errors::PathError("stat", p, f.error()));
    if (!f->node) return errors::Fail(errors::PathError("stat", p, ENOENT));
    return info(*f->node);
  }

  // Memory has no volume to fill: every figure is the largest.
  Result<fsenv::SpaceInfo> StatFs(const LPath& name) override {
    const std::string p = Clean(name);
    std::shared_lock lock(mu_);
    auto f = lookup(p);
    if (!f) return errors::Fail(errors::PathError("statfs", p, f.error()));
    if (!f->node) return errors::Fail(errors::PathError("statfs", p, ENOENT));
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return fsenv::SpaceInfo{.total = kMax, .free = kMax, .available = kMax};
  }

  // For an open file's Stat, which comes without the tree's lock. Code that already holds it calls
  // info directly, because a shared_mutex must not be locked twice by one thread.
  Result<FileInfo> StatOf(const Node& n) {
    std::shared_lock lock(mu_);
    return info(n);
  }

 private:
  struct Found {
    std::shared_ptr<Node> parent;  // none for the root
    std::shared_ptr<Node> node;    // none when the parent does not hold the last component
    std::string last;
  };

  // The caller holds the tree's lock.
  Result<Found> lookup(const std::string& clean) {
    const std::vector<std::string> parts = vfs::SplitPath(clean, '/');
    if (parts.size() == 1 && parts[0].empty()) return Found{nullptr, root_, "/"};
    if (parts.size() == 1 && parts[0] == ".") return Found{wd_->parent.lock(), wd_, wd_->name};
    std::shared_ptr<Node> at = parts[0].empty() ? root_ : wd_;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      auto it = at->childs.find(parts[i]);
      if (it == at->childs.end() || !it->second->dir) return errors::Fail(errors::Errno(ENOENT));
      at = it->second;
    }
    auto it = at->childs.find(parts.back());
    return Found{at, it == at->childs.end() ? nullptr : it->second, parts.back()};
  }

  // Adds a new node under the parent found. The caller holds the tree's lock exclusively, and
  // lookup must have found a parent but no node; an existing entry of that name would be replaced.
  std::shared_ptr<Node> join(const Found& f, bool dir, mode_t perm) {
    auto n = std::make_shared<Node>();
    n->name = f.last;
    n->dir = dir;
    n->mode = perm;
    n->parent = f.parent;
    n->modTime = now();
    n->ino = ++inodes_;
    f.parent->childs[n->name] = n;
    return n;
  }

  // The flag only turns a missing path into success; either way a folder goes with its whole
  // subtree. Nodes and contents that open files still hold live on until those files are
  // destroyed.
  Error remove(const std::string& p, bool all) {
    std::unique_lock lock(mu_);
    auto f = lookup(p);
    if (!f) return all ? Error() : errors::PathError("remove", p, f.error());
    if (!f->node) return all ? Error() : errors::PathError("remove", p, ENOENT);
    if (!f->parent) return errors::PathError("remove", p, EBUSY);  // the root
    f->parent->childs.erase(f->node->name);
    return {};
  }

  // The caller holds the tree's lock.
  FileInfo info(const Node& n) {
    FileInfo fi;
    fi.mode = (n.dir ? S_IFDIR : S_IFREG) | n.mode;
    if (!n.dir && n.buf) {
      // Taken while the tree's lock is held, so the size is read between writes, not during one.
      std::shared_lock lock(n.buf->mu);
      fi.size = std::int64_t(n.buf->bytes.size());
    }
    fi.mtime = n.modTime;
    fi.ctime = n.modTime;
    fi.dev = kDevice;
    fi.ino = n.ino;
    return fi;
  }

  timespec now() {
    if (o_.clock) return fsenv::ToTimespec(o_.clock->Now());
    // The count is in microseconds: tick 1 gives 0 s and 1000 ns, tick 1'500'000 gives 1 s and
    // 500'000'000 ns.
    const std::int64_t us = ++ticks_;
    return timespec{.tv_sec = time_t(us / 1'000'000), .tv_nsec = long(us % 1'000'000) * 1000};
  }

  // Holds the clock as a plain pointer, so a clock passed in must outlive the file system and the
  // files open on it.
  Options o_;
  std::shared_mutex mu_;
  std::shared_ptr<Node> root_, wd_;
  std::atomic<std::int64_t> ticks_{0};
  // The last number given out. It only rises, so a removed node's number is not used again; join
  // changes it under the exclusive lock.
  ino_t inodes_ = 0;
};

// Defined down here because it needs the whole of MemFS, which is only declared above MemFile.
Result<FileInfo> MemFile::Stat() { return fs_->StatOf(*node_); }

}  // namespace

std::shared_ptr<vfs::Filesystem> Create(Options options) { return std::make_shared<MemFS>(options); }

}  // namespace qorsa::memfs
