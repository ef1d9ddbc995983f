/*
 * Carries file operations over to an fsenv::Env and lays a refusing view over a Filesystem.
 * OsFS::OpenFile sorts open(2) flags into a readFile or a writeFile, which share the seek
 * arithmetic of seekFrom but keep their positions differently. ReadOnly wraps a filesystem in
 * RoFS, whose OpenFile in turn wraps the opened file in a roFile, so changes are refused at the
 * open and again on the file. SplitPath stands apart and works on text alone.
 */
#include "vfs/vfs.h"

#include <cerrno>

#include "pkg/strings/strings.h"

namespace qorsa::vfs {
namespace {

Error badDescriptor(const std::string& op, const std::string& name) { return errors::PathError(op, name, EBADF); }

Error invalid(const std::string& op, const std::string& name) { return errors::PathError(op, name, EINVAL); }

// The new position of a seek from the given one in a file of the given size, as lseek(2) finds it.
Result<std::int64_t> seekFrom(const std::string& name, std::int64_t pos, std::int64_t size, std::int64_t offset,
                              int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: base = pos; break;
    case SEEK_END: base = size; break;
    default: return errors::Fail(invalid("seek", name));
  }
  std::int64_t to = 0;
  // The sum is checked for overflow before its sign is looked at. From position 4 an offset of -5
  // gives -1 and fails with EINVAL. A target beyond the size is accepted, as lseek(2) does: size 6
  // and offset 2 from SEEK_END give 8.
  if (__builtin_add_overflow(base, offset, &to) || to < 0) return errors::Fail(invalid("seek", name));
  return to;
}

// Reads on from the Env's position until a seek, and at a position of its own from then on.
class readFile final : public File {
 public:
  readFile(std::string name, std::unique_ptr<fsenv::ReadableFile> f) : name_(std::move(name)), f_(std::move(f)) {}
  Error Close() override { return f_->Close(); }
  const std::string& Name() const override { return name_; }
  Result<std::size_t> Read(std::span<char> buf) override {
    // Until the first successful Seek the Env keeps the position and pos_ merely counts along, so
    // that a later SEEK_CUR starts from the right place. Afterwards pos_ is what decides where to
    // read. A failed read leaves pos_ alone.
    auto n = seeked_ ? f_->ReadAt(buf, pos_) : f_->Read(buf);
    if (n) pos_ += std::int64_t(*n);
    return n;
  }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    // Refused here, before the Env is asked. ReadAt touches neither pos_ nor seeked_, so it can be
    // mixed with Read and Seek.
    if (offset < 0) return errors::Fail(errors::PathError("readat", name_, EINVAL));
    return f_->ReadAt(buf, offset);
  }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t size = 0;
    // Only SEEK_END needs the size, and it is asked for anew each time, so the other two cost no
    // Stat and cannot fail on one.
    if (whence == SEEK_END) {
      auto st = f_->Stat();
      if (!st) return errors::Fail(st.error());
      size = st->size;
    }
    auto to = seekFrom(name_, pos_, size, offset, whence);
    // Both fields change together and only on success: a refused seek leaves the file reading
    // where it was.
    if (to) {
      pos_ = *to;
      seeked_ = true;
    }
    return to;
  }
  Result<FileInfo> Stat() override { return f_->Stat(); }
  Error Sync() override { return badDescriptor("sync", name_); }
  // As ftruncate(2) on a descriptor not open for writing.
  Error Truncate(std::int64_t) override { return invalid("truncate", name_); }
  Result<std::size_t> Write(std::string_view) override { return errors::Fail(badDescriptor("write", name_)); }

 private:
  std::string name_;
  std::unique_ptr<fsenv::ReadableFile> f_;
  std::int64_t pos_ = 0;
  bool seeked_ = false;
};

// Writes through the Env by appending and keeps count of the end itself. It holds a reference to
// the Env, not to the OsFS that opened it, so the Env must outlive the file.
class writeFile final : public File {
 public:
  // end: where the first write goes, the length of an appended file's content.
  writeFile(std::string name, std::unique_ptr<fsenv::WritableFile> f, fsenv::Env& env, std::int64_t end)
      : name_(std::move(name)), f_(std::move(f)), env_(env), end_(end) {}
  Error Close() override { return f_->Close(); }
  const std::string& Name() const override { return name_; }
  Result<std::size_t> Read(std::span<char>) override { return errors::Fail(badDescriptor("read", name_)); }
  Result<std::size_t> ReadAt(std::span<char>, std::int64_t) override {
    return errors::Fail(badDescriptor("read", name_));
  }
  // A writable file has no status of its own in the Env; the name's serves while it is open.
  Result<FileInfo> Stat() override { return env_.Stat(localpath::NewFromAbsolute(name_)); }
  // The position is always the end of what is written.
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Position and size are both end_, so a seek passes only if it works out to end_. With end_ at
    // 6, offset 0 from SEEK_CUR or SEEK_END and offset 6 from SEEK_SET all answer 6, while offset
    // 0 from SEEK_SET gives EINVAL.
    auto to = seekFrom(name_, end_, end_, offset, whence);
    if (to && *to != end_) return errors::Fail(invalid("seek", name_));
    return to;
  }
  Error Sync() override { return f_->Sync(); }
  Error Truncate(std::int64_t) override { return invalid("truncate", name_); }
  Result<std::size_t> Write(std::string_view data) override {
    if (Error err = f_->Append(data)) return errors::Fail(err);
    // Counted only once Append has succeeded, and then for the whole of data: this Write reports
    // all of it or an error, never a part.
    end_ += std::int64_t(data.size());
    return data.size();
  }

 private:
  std::string name_;
  std::unique_ptr<fsenv::WritableFile> f_;
  fsenv::Env& env_;
  std::int64_t end_;
};

// Any of these bits takes an open off the reading path. O_CREAT and O_TRUNC belong here because
// they can change the disk even without a write.
constexpr int kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

}  // namespace

Result<std::unique_ptr<File>> Open(Filesystem& fs, const LPath& name) { return fs.OpenFile(name, O_RDONLY, 0); }

Result<std::unique_ptr<File>> Create(Filesystem& fs, const LPath& name) {
  return fs.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

Error OsFS::Chtimes(const LPath& name, timespec atime, timespec mtime) { return env_.SetTimes(name, atime, mtime); }
Result<FileInfo> OsFS::Lstat(const LPath& name) { return env_.Lstat(name); }
Error OsFS::Mkdir(const LPath& name, mode_t perm) { return env_.MakeDir(name, perm); }

Result<std::unique_ptr<File>> OsFS::OpenFile(const LPath& name, int flags, mode_t perm) {
  if ((flags & O_ACCMODE) == O_RDWR) return errors::Fail(errors::PathError("open", name.String(), EINVAL));
  if ((flags & kWriteFlags) == 0) {
    auto f = env_.Open(name);
    if (!f) return errors::Fail(f.error());
    return std::unique_ptr<File>(std::make_unique<readFile>(name.String(), std::move(*f)));
  }
  // The Env writes a new content or appends; overwriting in place it cannot do. A file made
  // exclusively is new, so either serves.
  const bool fresh = (flags & O_CREAT) && (flags & O_EXCL);
  // Plain O_WRONLY, or O_WRONLY with O_CREAT alone, stops here, since an existing file would have
  // to be overwritten in place.
  if (!fresh && (flags & (O_TRUNC | O_APPEND)) == 0) {
    return errors::Fail(errors::PathError("open", name.String(), EINVAL));
  }
  if ((flags & O_CREAT) == 0) {
    // The Env creates whatever it opens for writing; without O_CREAT the file must be there.
    auto st = env_.Stat(name);
    if (!st) return errors::Fail(st.error());
  }
  // O_TRUNC wins over O_APPEND: the content starts empty, so there is no old length to find and
  // end stays 0.
  const bool append = (flags & O_APPEND) != 0 && (flags & O_TRUNC) == 0;
  auto f = env_.Create(name, fsenv::CreateOptions{.perm = perm,
                                                  .exclusive = (flags & O_CREAT) && (flags & O_EXCL),
                                                  .append = append});
  if (!f) return errors::Fail(f.error());
  std::int64_t end = 0;
  if (append) {
    // Asked after the open, when the file is sure to have been there even if O_CREAT has just made
    // it. The length becomes the starting position: appending to "abcdef" starts at 6. If Stat
    // fails, the new handle is closed first and Stat's error is the one returned.
    auto st = env_.Stat(name);
    if (!st) {
      (void)(*f)->Close();
      return errors::Fail(st.error());
    }
    end = st->size;
  }
  return std::unique_ptr<File>(std::make_unique<writeFile>(name.String(), std::move(*f), env_, end));
}

Result<std::vector<EntryInfo>> OsFS::ReadDir(const LPath& name) { return fsenv::ListInfo(env_, name); }
Error OsFS::Remove(const LPath& name) { return env_.Remove(name); }
Error OsFS::RemoveAll(const LPath& name) { return fsenv::RemoveAll(env_, name); }
Error OsFS::Rename(const LPath& oldName, const LPath& newName) { return env_.RenameNoReplace(oldName, newName); }
Result<FileInfo> OsFS::Stat(const LPath& name) { return env_.Stat(name); }
Result<fsenv::SpaceInfo> OsFS::StatFs(const LPath& name) { return env_.StatFs(name); }

const Error& ErrReadOnly() {
  // One sentinel for the whole program, made on first use. Refusals wrap this same object, which
  // is how errors::Is recognises them.
  static const Error e = errors::NewSentinel("Filesystem is read-only");
  return e;
}

namespace {

// Owns the inner file and passes reads, seeks and Close to it. The inner file must not be null,
// since even the refusals ask it for its name.
class roFile final : public File {
 public:
  explicit roFile(std::unique_ptr<File> f) : f_(std::move(f)) {}
  Error Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }
  Result<std::size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override { return f_->ReadAt(buf, offset); }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  Result<FileInfo> Stat() override { return f_->Stat(); }
  Error Sync() override { return errors::PathError("sync", f_->Name(), ErrReadOnly()); }
  Error Truncate(std::int64_t) override { return errors::PathError("truncate", f_->Name(), ErrReadOnly()); }
  Result<std::size_t> Write(std::string_view) override {
    return errors::Fail(errors::PathError("write", f_->Name(), ErrReadOnly()));
  }

 private:
  std::unique_ptr<File> f_;
};

// Shares ownership of the inner filesystem, so the view stays usable after the caller drops its
// own pointer.
class RoFS final : public Filesystem {
 public:
  explicit RoFS(std::shared_ptr<Filesystem> fs) : fs_(std::move(fs)) {}
  Error Chtimes(const LPath& name, timespec atime, timespec mtime) override { return fs_->Chtimes(name, atime, mtime); }
  Result<FileInfo> Lstat(const LPath& name) override { return fs_->Lstat(name); }
  Error Mkdir(const LPath& name, mode_t) override { return refuse("mkdir", name); }
  Result<std::unique_ptr<File>> OpenFile(const LPath& name, int flags, mode_t perm) override {
    // The access mode alone is not enough: O_RDONLY with O_CREAT or O_TRUNC could still make or
    // empty a file. The refusal comes before the inner filesystem is called, so nothing has
    // happened by then.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & kWriteFlags) != 0) return errors::Fail(refuse("open", name));
    auto f = fs_->OpenFile(name, flags, perm);
    if (!f) return f;
    return ReadOnlyFile(std::move(*f));
  }
  char PathSeparator() const override { return fs_->PathSeparator(); }
  Result<std::vector<EntryInfo>> ReadDir(const LPath& name) override { return fs_->ReadDir(name); }
  Error Remove(const LPath& name) override { return refuse("remove", name); }
  Error RemoveAll(const LPath& name) override { return refuse("remove", name); }
  Error Rename(const LPath& oldName, const LPath&) override { return refuse("rename", oldName); }
  Result<FileInfo> Stat(const LPath& name) override { return fs_->Stat(name); }
  Result<fsenv::SpaceInfo> StatFs(const LPath& name) override { return fs_->StatFs(name); }

 private:
  static Error refuse(const char* op, const LPath& name) { return errors::PathError(op, name.String(), ErrReadOnly()); }
  std::shared_ptr<Filesystem> fs_;
};

}  // namespace

std::unique_ptr<Filesystem> ReadOnly(std::shared_ptr<Filesystem> fs) { return std::make_unique<RoFS>(std::move(fs)); }
std::unique_ptr<File> ReadOnlyFile(std::unique_ptr<File> f) { return std::make_unique<roFile>(std::move(f)); }

std::vector<std::string> SplitPath(std::string_view path, char sep) {
  path = strings::TrimSpace(path);
  // Only one separator goes: "/" becomes empty and gives one empty component, while "a//" becomes
  // "a/" and ends up as ".", "a" and "".
  if (!path.empty() && path.back() == sep) path.remove_suffix(1);
  if (path.empty()) return {""};
  if (path == ".") return {"."};
  std::string p(path);
  // Whatever starts with neither the separator nor "." followed by it gets that prefix. So ".."
  // becomes "./.." and ".x" becomes "./.x"; a leading dot by itself does not count.
  if (p.front() != sep && !(p.size() >= 2 && p[0] == '.' && p[1] == sep)) p = std::string(".") + sep + p;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t i = p.find(sep, start);
    // The piece is stored before the loop ends, so the last component is kept. For "/a" the first
    // separator is at 0, giving "", and the rest from 1 on gives "a".
    out.push_back(p.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return out;
}

}  // namespace qorsa::vfs
