#include "pkg/file/fsenv/faultenv/faultenv.h"

#include <cerrno>
#include <set>
#include <utility>

namespace qorsa::faultenv {

// What a name refers to, apart from the name itself. Slots and open writers share it, so a writer
// keeps updating the right file after a rename, and a removed file lives on while a durable name
// still holds it.
struct FaultEnv::Node {
  enum Kind { kFile, kDir, kOther } kind;
  std::string live, durable;  // files only
  mode_t perm = 0600;
};

namespace {

// ENOTDIR counts too: when a parent in the path is a plain file, nothing can exist below it.
bool Absent(const Error& err) {
  int code = errors::ErrnoOf(err);
  return code == ENOENT || code == ENOTDIR;
}

// The error a handle opened before a crash gives afterwards.
Error Stale(std::string_view op, const LPath& path) { return errors::PathError(std::string(op), path.String(), EIO); }

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Stat: return "stat";
    case Op::Close: return "close";
    case Op::Create: return "create";
    case Op::Append: return "write";
    case Op::Sync: return "fsync";
    case Op::StartWriteback: return "sync_file_range";
    case Op::WaitWriteback: return "sync_file_range wait";
    case Op::Rename: return "rename";
    case Op::Remove: return "remove";
    case Op::MakeDir: return "mkdir";
    case Op::SyncDir: return "fsyncdir";
    case Op::ReadDir: return "readdir";
    case Op::Lstat: return "lstat";
    case Op::Chmod: return "chmod";
    case Op::SetTimes: return "chtimes";
    case Op::RenameNoReplace: return "rename noreplace";
    case Op::List: return "list";
    case Op::StatFs: return "statfs";
    case Op::Mount: return "mount";
    case Op::RealPath: return "realpath";
    case Op::Access: return "access";
    case Op::StoreCommit: return "store commit";
  }
  return "?";
}

// Tells which operations leave the tracked state alone. The two writeback calls are among them
// because only Sync makes bytes durable here. Whatever is not listed, Close included, counts as a
// change.
bool IsReadOnly(Op op) {
  switch (op) {
    case Op::Open:
    case Op::Read:
    case Op::Stat:
    case Op::ReadDir:
    case Op::Lstat:
    case Op::StartWriteback:
    case Op::WaitWriteback:
    case Op::List:
    case Op::StatFs:
    case Op::Mount:
    case Op::RealPath:
    case Op::Access:
      return true;
    default:
      return false;
  }
}

class FaultReadable final : public fsenv::ReadableFile {
 public:
  // Reads generation_ without locking, so it must be built with the lock held, as Open does.
  FaultReadable(FaultEnv& env, std::unique_ptr<fsenv::ReadableFile> base, LPath path)
      : env_(env), base_(std::move(base)), path_(std::move(path)), generation_(env.generation_) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Read)) return errors::Fail(e);
    return base_->Read(buf);
  }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Read)) return errors::Fail(e);
    return base_->ReadAt(buf, offset);
  }
  Result<fsenv::FileInfo> Stat() override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Stat)) return errors::Fail(e);
    return base_->Stat();
  }
  Error Close() override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Close)) return e;
    return base_->Close();
  }

 private:
  // Called with the lock held, which the base call keeps too: a crash never lands inside a call.
  Error Check(Op op) {
    if (Error e = env_.Admit(op, path_)) return e;
    if (generation_ != env_.generation_) return Stale(OpName(op), path_);
    return {};
  }

  FaultEnv& env_;
  std::unique_ptr<fsenv::ReadableFile> base_;
  LPath path_;
  std::uint64_t generation_;
};

class FaultWritable final : public fsenv::WritableFile {
 public:
  FaultWritable(FaultEnv& env, std::unique_ptr<fsenv::WritableFile> base, std::shared_ptr<FaultEnv::Node> node,
                LPath path, bool append)
      : env_(env), base_(std::move(base)), node_(std::move(node)), path_(std::move(path)), append_(append),
        generation_(env.generation_) {}

  Error Append(std::string_view data) override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Append)) return e;
    // The base is written first, so a refused write leaves the tracked bytes as they were.
    if (Error e = base_->Append(data)) return e;
    std::string& live = node_->live;
    if (append_) {
      live.append(data);
    } else {
      // Another Create may have emptied the file since this handle last wrote. With pos_ at 4 and
      // live empty, writing "ab" grows live to 6 bytes, the first four of them zero, as a write
      // past the end of a real file leaves a hole.
      if (live.size() < pos_ + data.size()) live.resize(pos_ + data.size());
      live.replace(pos_, data.size(), data);
      pos_ += data.size();
    }
    return {};
  }

  Error Sync() override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Sync)) return e;
    if (Error e = base_->Sync()) return e;
    // Makes only the bytes durable. A new file's name still needs SyncDir on its folder, or the
    // file is gone after a crash.
    node_->durable = node_->live;
    return {};
  }

  Error Close() override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::Close)) return e;
    return base_->Close();
  }

  Error StartWriteback(std::int64_t offset, std::int64_t length) override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::StartWriteback)) return e;
    return base_->StartWriteback(offset, length);
  }

  Error WaitWriteback(std::int64_t offset, std::int64_t length) override {
    std::lock_guard g(env_.mu_);
    if (Error e = Check(Op::WaitWriteback)) return e;
    return base_->WaitWriteback(offset, length);
  }

 private:
  Error Check(Op op) {
    if (Error e = env_.Admit(op, path_)) return e;
    if (generation_ != env_.generation_) return Stale(OpName(op), path_);
    return {};
  }

  FaultEnv& env_;
  std::unique_ptr<fsenv::WritableFile> base_;
  std::shared_ptr<FaultEnv::Node> node_;
  LPath path_;
  bool append_;
  std::size_t pos_ = 0;
  std::uint64_t generation_;
};

// Size, Name and Type are passed straight through, without lock, log or faults. Info counts as an
// Lstat of the entry's full path, so a rule for that path also catches lookups made through a
// listing.
class FaultListing final : public fsenv::Listing {
 public:
  FaultListing(FaultEnv& env, std::unique_ptr<fsenv::Listing> base, LPath dir)
      : env_(env), base_(std::move(base)), dir_(std::move(dir)), generation_(env.generation_) {}
  std::size_t Size() const override { return base_->Size(); }
  const std::string& Name(std::size_t i) const override { return base_->Name(i); }
  mode_t Type(std::size_t i) const override { return base_->Type(i); }
  Result<fsenv::FileInfo> Info(std::size_t i) override {
    std::lock_guard g(env_.mu_);
    LPath path = dir_.Join(base_->Name(i));
    if (Error e = env_.Admit(Op::Lstat, path)) return errors::Fail(e);
    if (generation_ != env_.generation_) return errors::Fail(Stale("lstat", path));
    return base_->Info(i);
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<fsenv::Listing> base_;
  LPath dir_;
  std::uint64_t generation_;
};

FaultEnv::FaultEnv(fsenv::Env& base) : base_(base) {}
FaultEnv::~FaultEnv() = default;

void FaultEnv::Inject(Fault fault) {
  std::lock_guard g(mu_);
  rules_.push_back(Rule{std::move(fault)});
}

// Counts from the calls already logged: with 5 logged and n = 2, calls 6 and 7 still work and call
// 8 fails with EIO, as do those after it until Crash lifts the limit.
void FaultEnv::HaltAfter(std::size_t n) {
  std::lock_guard g(mu_);
  halt_after_ = calls_.size() + n;
}

std::vector<Call> FaultEnv::Calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

// Logs the call and decides whether it may go ahead; the caller holds the lock. Refused calls are
// logged too, so they also use up the count of HaltAfter.
Error FaultEnv::Admit(Op op, const LPath& path, const LPath* to) {
  calls_.push_back(Call{op, path.String(), to ? to->String() : std::string()});
  if (halt_after_ && calls_.size() > *halt_after_) return errors::PathError(std::string(OpName(op)), path.String(), EIO);
  // Rules are tried in the order they were added, and the first that fires ends the search, so
  // later rules do not count that call. A rule without an operation or a path test matches on that
  // point whatever the call is.
  for (Rule& r : rules_) {
    if (r.fault.op && *r.fault.op != op) continue;
    // For a rename, a match on either the source or the target is enough.
    if (r.fault.where && !r.fault.where(path) && !(to && r.fault.where(*to))) continue;
    ++r.seen;
    // With nth = 3 only the third matching call fails and the fourth works again; with 0 each
    // matching call fails.
    if (r.fault.nth == 0 || r.seen == r.fault.nth) {
      return errors::PathError(std::string(OpName(op)), path.String(), r.fault.err);
    }
  }
  return {};
}

// Gives the slot of a path, taking its state from disk the first time. Callers must do this before
// they change the disk, since what is found counts as the durable state. It reads through the
// base, so it is neither logged nor subject to faults.
Result<FaultEnv::Slot*> FaultEnv::Touch(const LPath& path) {
  auto it = slots_.find(path.String());
  if (it != slots_.end()) return &it->second;
  Slot slot{path, nullptr, nullptr};
  auto st = base_.Lstat(path);
  if (!st) {
    // An absent path gets a slot with no node, which is how Crash knows to remove a file created
    // there later. Other errors leave no slot behind.
    if (!Absent(st.error())) return errors::Fail(st.error());
  } else if (st->IsDir()) {
    slot.live = std::make_shared<Node>(Node{Node::kDir, {}, {}, st->mode & 07777});
  } else if (st->IsRegular()) {
    auto bytes = fsenv::ReadFile(base_, path);
    if (!bytes) return errors::Fail(bytes.error());
    slot.live = std::make_shared<Node>(Node{Node::kFile, *bytes, *bytes, st->mode & 07777});
  } else {
    slot.live = std::make_shared<Node>(Node{Node::kOther});
  }
  // Both names share one node, so a first change has to replace live, or the node's live bytes, to
  // make a difference.
  slot.durable = slot.live;
  return &slots_.emplace(path.String(), std::move(slot)).first->second;
}

Result<std::unique_ptr<fsenv::ReadableFile>> FaultEnv::Open(const LPath& path, bool noFollow) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Open, path)) return errors::Fail(e);
  auto f = base_.Open(path, noFollow);
  if (!f) return errors::Fail(f.error());
  return std::make_unique<FaultReadable>(*this, std::move(*f), path);
}

Result<std::unique_ptr<fsenv::WritableFile>> FaultEnv::Create(const LPath& path, const fsenv::CreateOptions& options) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Create, path)) return errors::Fail(e);
  auto slot = Touch(path);
  if (!slot) return errors::Fail(slot.error());
  std::shared_ptr<Node>& node = (*slot)->live;
  if (node && node->kind == Node::kOther && !options.noFollow) {
    return errors::Fail(errors::PathError("open", path.String(), ENOTSUP));  // what a link points at is not tracked
  }
  auto f = base_.Create(path, options);
  if (!f) return errors::Fail(f.error());
  // A new file starts with no durable bytes. If its name survives a crash but Sync never ran, it
  // comes back empty.
  if (!node || node->kind != Node::kFile) {
    node = std::make_shared<Node>(Node{Node::kFile, {}, {}, options.perm});
  } else if (!options.append) {
    // Truncation empties only the live bytes, so a crash before the next Sync brings the old
    // content back. The node also keeps its permission bits, since options.perm applies to new
    // files.
    node->live.clear();
  }
  return std::make_unique<FaultWritable>(*this, std::move(*f), node, path, options.append);
}

Error FaultEnv::Rename(const LPath& from, const LPath& to) {
  std::lock_guard g(mu_);
  return RenameLocked(Op::Rename, from, to);
}

Error FaultEnv::RenameNoReplace(const LPath& from, const LPath& to) {
  std::lock_guard g(mu_);
  return RenameLocked(Op::RenameNoReplace, from, to);
}

// Does both kinds of rename, with the lock held by the caller. Only live moves. After a synced "t"
// is renamed onto "a", a crash before SyncDir gives "a" its old content back, and "t" returns only
// if its own name was durable.
Error FaultEnv::RenameLocked(Op op, const LPath& from, const LPath& to) {
  if (Error e = Admit(op, from, &to)) return e;
  auto call = [&] { return op == Op::Rename ? base_.Rename(from, to) : base_.RenameNoReplace(from, to); };
  // Renaming a path to itself must skip the bookkeeping, which would clear the slot it had just
  // filled.
  if (from.String() == to.String()) return call();
  auto a = Touch(from);
  if (!a) return a.error();
  auto b = Touch(to);
  if (!b) return b.error();
  // Folders are refused, because the slots of the entries inside would keep their old paths.
  if ((*a)->live && (*a)->live->kind == Node::kDir) return errors::LinkError("rename", from.String(), to.String(), ENOTSUP);
  if (Error e = call()) return e;
  (*b)->live = std::move((*a)->live);
  (*a)->live = nullptr;
  return {};
}

Error FaultEnv::Remove(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Remove, path)) return e;
  auto slot = Touch(path);
  if (!slot) return slot.error();
  // Only live is cleared afterwards, so the file returns at a crash unless SyncDir on its folder
  // came first.
  if (Error e = base_.Remove(path)) return e;
  (*slot)->live = nullptr;
  return {};
}

Error FaultEnv::MakeDir(const LPath& path, mode_t perm) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::MakeDir, path)) return e;
  auto slot = Touch(path);
  if (!slot) return slot.error();
  if (Error e = base_.MakeDir(path, perm)) return e;
  (*slot)->live = std::make_shared<Node>(Node{Node::kDir, {}, {}, perm});
  return {};
}

Error FaultEnv::SyncDir(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::SyncDir, path)) return e;
  if (Error e = base_.SyncDir(path)) return e;
  // Covers direct entries only, not deeper ones. A removed entry has no live node, so its absence
  // becomes durable as well. Bytes that were not synced stay so, as they belong to the node.
  for (auto& [key, slot] : slots_) {
    if (auto dir = slot.path.Dir(); dir && dir->String() == path.String()) slot.durable = slot.live;
  }
  return {};
}

// This and the other queries need no slot: the base already holds the live state, and slots serve
// only to undo changes.
Result<std::vector<fsenv::DirEntry>> FaultEnv::ReadDir(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::ReadDir, path)) return errors::Fail(e);
  return base_.ReadDir(path);
}

Result<std::unique_ptr<fsenv::Listing>> FaultEnv::List(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::List, path)) return errors::Fail(e);
  auto l = base_.List(path);
  if (!l) return errors::Fail(l.error());
  return std::unique_ptr<fsenv::Listing>(new FaultListing(*this, std::move(*l), path));
}

Result<fsenv::SpaceInfo> FaultEnv::StatFs(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::StatFs, path)) return errors::Fail(e);
  return base_.StatFs(path);
}

Result<fsenv::MountInfo> FaultEnv::Mount(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Mount, path)) return errors::Fail(e);
  return base_.Mount(path);
}

Result<LPath> FaultEnv::RealPath(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::RealPath, path)) return errors::Fail(e);
  return base_.RealPath(path);
}

Error FaultEnv::Access(const LPath& path, int mode) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Access, path)) return e;
  return base_.Access(path, mode);
}

// Hooked into a store as its commit check. It refers to the environment, which must therefore
// outlive the store.
class FaultEnv::StoreCommits final : public kv::CommitCheck {
 public:
  StoreCommits(FaultEnv& env, LPath path, std::shared_ptr<kv::CommitCheck> next)
      : env_(env), path_(std::move(path)), next_(std::move(next)) {}
  Error BeforeCommit() override {
    if (Error e = env_.AdmitCommit(path_)) return e;
    // The caller's own check, if there is one, runs after the fault rules and outside the lock.
    return next_ ? next_->BeforeCommit() : Error();
  }

 private:
  FaultEnv& env_;
  const LPath path_;
  const std::shared_ptr<kv::CommitCheck> next_;
};

// Counts like Admit, but commits are not logged and HaltAfter does not stop them.
Error FaultEnv::AdmitCommit(const LPath& path) {
  std::lock_guard lock(mu_);
  for (Rule& r : rules_) {
    // A rule must name StoreCommit to match here; one without an operation does not.
    if (r.fault.op != Op::StoreCommit) continue;
    if (r.fault.where && !r.fault.where(path)) continue;
    ++r.seen;
    if (r.fault.nth == 0 || r.seen == r.fault.nth) {
      return errors::PathError(std::string(OpName(Op::StoreCommit)), path.String(), r.fault.err);
    }
  }
  return {};
}

// Does not take the lock, since a commit made during the open would wait for it in AdmitCommit.
// The options are copied because the caller's must stay unchanged.
Result<std::unique_ptr<kv::DB>> FaultEnv::OpenStore(const LPath& path, const kv::Options& options) {
  kv::Options checked = options;
  checked.commit_check = std::make_shared<StoreCommits>(*this, path, options.commit_check);
  return base_.OpenStore(path, checked);
}

Result<std::unique_ptr<sqlite::DB>> FaultEnv::OpenSqlStore(const LPath& path, const sqlite::Options& options) {
  sqlite::Options checked = options;
  checked.commit_check = std::make_shared<StoreCommits>(*this, path, options.commit_check);
  return base_.OpenSqlStore(path, checked);
}

Result<fsenv::FileInfo> FaultEnv::Stat(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Stat, path)) return errors::Fail(e);
  return base_.Stat(path);
}

Result<fsenv::FileInfo> FaultEnv::Lstat(const LPath& path) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Lstat, path)) return errors::Fail(e);
  return base_.Lstat(path);
}

Error FaultEnv::Chmod(const LPath& path, mode_t perm) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::Chmod, path)) return e;
  if (Error e = base_.Chmod(path, perm)) return e;
  // Kept so that a file put back at a crash gets the bits it had.
  if (auto it = slots_.find(path.String()); it != slots_.end() && it->second.live) it->second.live->perm = perm;
  return {};
}

// Times are not tracked, so a file that Crash writes again does not get these back.
Error FaultEnv::SetTimes(const LPath& path, timespec atime, timespec mtime) {
  std::lock_guard g(mu_);
  if (Error e = Admit(Op::SetTimes, path)) return e;
  return base_.SetTimes(path, atime, mtime);
}

// Holds the lock throughout, so no other locked call is half done when the state changes.
Error FaultEnv::Crash(Entries entries) {
  std::lock_guard g(mu_);
  if (entries == Entries::kKeep) {
    // Acts as if each folder had been synced. Bytes are not included: a file written but never
    // synced keeps its name and loses the new content.
    for (auto& [key, slot] : slots_) slot.durable = slot.live;
  }
  auto unchanged = [](const Slot& s) {
    return s.live == s.durable && (!s.live || s.live->kind != Node::kFile || s.live->live == s.live->durable);
  };
  // What is on disk now is the live state: take away what differs, children first, then put
  // back the durable state, parents first.
  std::set<std::string> changed;
  // A folder's path is a prefix of the paths inside it and sorts before them, so walking the slots
  // backwards meets the children first.
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if (unchanged(it->second)) continue;
    changed.insert(it->first);
    if (Error e = fsenv::RemoveAll(base_, it->second.path)) return e;
  }
  Error err;
  for (auto& [key, slot] : slots_) {
    // Without a durable node the name stays gone.
    if (!changed.contains(key) || !slot.durable) continue;
    // A name is durable only in a folder that is.
    if (auto dir = slot.path.Dir()) {
      auto st = base_.Stat(*dir);
      // After MakeDir of "d", Create of "d/f" and SyncDir of "d", the name "f" is durable but "d"
      // is not, so "d/f" is skipped along with its folder.
      if (!st || !st->IsDir()) continue;
    }
    const Node& n = *slot.durable;
    if (n.kind == Node::kDir) {
      err = base_.MakeDir(slot.path, n.perm);
    } else if (n.kind == Node::kFile) {
      err = fsenv::WriteFile(base_, slot.path, n.durable, n.perm);
      // The umask can clear bits when a file is created, so they are set again explicitly.
      if (!err) err = base_.Chmod(slot.path, n.perm);
    } else {
      // Neither a link's target nor the content of a special file was recorded, so it cannot be
      // rebuilt.
      err = errors::PathError("restore", slot.path.String(), ENOTSUP);
    }
    if (err) break;
  }
  // The next Touch reads the disk again and takes what it finds as durable. Rules and the halt go
  // too, so work after the crash starts without faults, while the call log is kept.
  slots_.clear();
  rules_.clear();
  halt_after_.reset();
  // Handles opened earlier carry the old number and fail from here on.
  ++generation_;
  return err;
}

}  // namespace qorsa::faultenv
