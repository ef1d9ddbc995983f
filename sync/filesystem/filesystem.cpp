/*
 * Wraps a vfs Filesystem so that sync's file work is traced, optionally counted and the same on
 * each kind of storage. NewFilesystem picks the backing store once and hands it to fileSystem,
 * whose methods mostly trace and then delegate. Open, Create and OpenFile share one private helper
 * that wraps the raw file in wrappedFile, which traces under the path it was opened with.
 * Checksums go through that same Open, so their reads are traced too, and through the I/O
 * statistics when a collector was given. Open files borrow the file system and tracer by
 * reference, so the fileSystem has to outlive them.
 */
#include "sync/filesystem/filesystem.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "pkg/crypto/md5/md5.h"
#include "pkg/path/files/files.h"
#include "pkg/report/iostats/iostats.h"
#include "vfs/memfs/memfs.h"

namespace qorsa::filesystem {
namespace {

// Read size for checksums and also for copies. Progress is reported once per read, so a smaller
// block means more callbacks.
constexpr std::size_t kChecksumBlock = 32 * 1024;

std::string errText(const Error& err) { return err ? err.Message() : "<nil>"; }

class wrappedFile final : public FileLike {
 public:
  wrappedFile(LPath path, std::unique_ptr<vfs::File> f, vfs::Filesystem& fs, trace::Tracer& tracer)
      : path_(std::move(path)), f_(std::move(f)), fs_(fs), tracer_(tracer) {}
  Error Close() override {
    tracer_.Printf("f.Close {}", path_.String());
    return f_->Close();
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    tracer_.Printf("f.Read {}", path_.String());
    return f_->Read(buf);
  }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    tracer_.Printf("f.ReadAt {} ({})", path_.String(), offset);
    return f_->ReadAt(buf, offset);
  }
  Result<FileInfo> Stat() override {
    tracer_.Printf("f.Stat {}", path_.String());
    // Asks the file system by name instead of asking the handle, so the answer is for whatever
    // holds that name now.
    return fs_.Stat(localpath::NewFromAbsolute(f_->Name()));
  }
  Result<std::size_t> Write(std::string_view data) override {
    tracer_.Printf("f.Write {}", path_.String());
    return f_->Write(data);
  }

 private:
  LPath path_;
  std::unique_ptr<vfs::File> f_;
  vfs::Filesystem& fs_;
  trace::Tracer& tracer_;
};

// The checksum's reads as the I/O statistics count them.
class statsReader final : public iostats::ReadCloser {
 public:
  explicit statsReader(FileLike& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  Error Close() override { return f_.Close(); }

 private:
  // Borrowed, not owned: the file must live until the checksum is done with this reader.
  FileLike& f_;
};

class fileSystem final : public FileSystem {
 public:
  fileSystem(std::shared_ptr<vfs::Filesystem> fs, FileSystemType kind, std::shared_ptr<trace::Tracer> tracer,
             iostats::IOStats* stats)
      : fs_(std::move(fs)), kind_(kind), tracer_(std::move(tracer)), stats_(stats) {}

  Result<Checksum> ChecksumFilepath(const LPath& path) override { return checksum(path, nullptr); }
  Result<Checksum> ChecksumFilepathWithReporter(const LPath& path, const ProgressFunc& progress) override {
    return checksum(path, &progress);
  }

  Error Chtimes(const LPath& path, timespec atime, timespec mtime) override {
    trace("os.Chtimes {}", path.String());
    return fs_->Chtimes(path, atime, mtime);
  }

  // Copies in blocks, then sets the times. The first read or write error ends the loop, but both
  // files are still closed before it is returned.
  Error CopyWithAttributes(const LPath& from, const LPath& to) override {
    trace("os.CopyWithAttributes {} => {}", from.String(), to.String());
    auto src = vfs::Open(*fs_, from);
    if (!src) return src.error();
    auto st = (*src)->Stat();
    if (!st) {
      (void)(*src)->Close();
      return st.error();
    }
    // The mask drops the file type bits and keeps the permission bits: a regular file's mode
    // 0100640 is passed on as 0640.
    auto dst = fs_->OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, st->mode & 07777);
    if (!dst) {
      (void)(*src)->Close();
      return dst.error();
    }
    std::string buf(kChecksumBlock, '\0');
    Error copyErr;
    for (;;) {
      auto n = (*src)->Read(buf);
      if (!n) {
        copyErr = n.error();
        break;
      }
      if (*n == 0) break;
      if (auto w = (*dst)->Write(std::string_view(buf.data(), *n)); !w) {
        copyErr = w.error();
        break;
      }
    }
    // Closed before the times are set, since late writes could move the modification time again.
    // Its error is kept because a close can report data that was not stored, while the source was
    // only read.
    Error closeErr = (*dst)->Close();
    (void)(*src)->Close();
    if (copyErr) return copyErr;
    if (closeErr) return closeErr;
    // Only the modification time comes from the source; the access time is the moment of the copy.
    return fs_->Chtimes(to, fsenv::ToTimespec(std::chrono::system_clock::now()), st->mtime);
  }

  Result<std::unique_ptr<FileLike>> Create(const LPath& path) override {
    return open("os.Create", path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }

  timespec GetCreated(const FileInfo& info) const override {
    return kind_ == FileSystemType::OsFS ? info.ctime : info.mtime;
  }

  Result<std::int64_t> GetFreeSpaceForPath(const LPath& path) override {
    switch (kind_) {
      // No limit applies in memory, so the largest value lets a comparison with a needed size
      // pass.
      case FileSystemType::MemFS: return std::numeric_limits<std::int64_t>::max();
      // Nothing can be written through the read-only view, so it offers no space whatever the disk
      // has.
      case FileSystemType::ReadOnlyFs: return 0;
      case FileSystemType::OsFS: break;
    }
    auto sp = fs_->StatFs(path);
    if (!sp) return errors::Fail(sp.error());
    return sp->available;
  }

  Error Mkdir(const LPath& path, mode_t perm) override {
    trace("os.Mkdir {}", path.String());
    return fs_->Mkdir(path, perm);
  }

  Error MkdirAll(const LPath& path, mode_t perm) override {
    trace("os.MkdirAll {}", path.String());
    return mkdirAll(path, perm, 0);
  }

  Result<std::unique_ptr<FileLike>> Open(const LPath& path) override { return open("os.Open", path, O_RDONLY, 0); }
  Result<std::unique_ptr<FileLike>> OpenFile(const LPath& path, int flags, mode_t perm) override {
    return open("os.OpenFile", path, flags, perm);
  }

  Result<std::vector<EntryInfo>> ReadDir(const LPath& path) override {
    trace("os.ReadDir {}", path.String());
    return fs_->ReadDir(path);
  }

  Error Remove(const LPath& path) override { return remove(path, "os.Remove", false); }
  // The odd spelling of the traced word is what the tests look for.
  Error RemoveAll(const LPath& path) override { return remove(path, "os.Removeall", true); }

  Error Rename(const LPath& from, const LPath& to) override {
    trace("os.Rename {} => {}", from.String(), to.String());
    return fs_->Rename(from, to);
  }

  Result<FileInfo> Stat(const LPath& path) override {
    trace("os.Stat {}", path.String());
    return fs_->Stat(path);
  }
  Result<FileInfo> Lstat(const LPath& path) override {
    trace("os.Lstat {}", path.String());
    return fs_->Lstat(path);
  }

 private:
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) {
    tracer_->Printf(f, std::forward<Args>(args)...);
  }

  // An absent path is no error, so that deleting what is already gone does not fail.
  Error remove(const LPath& path, std::string_view word, bool all) {
    // Only a plain "does not exist" ends here. If the lookup fails for another reason, the removal
    // is still tried and reports its own error.
    if (absent(path)) {
      trace("{}.already-deleted {}", word, path.String());
      return {};
    }
    trace("{} {}", word, path.String());
    return all ? fs_->RemoveAll(path) : fs_->Remove(path);
  }

  // A link at the path counts as there: it is what gets removed.
  bool absent(const LPath& path) {
    // Traced as os.Stat although the call is Lstat; the trace text is checked by the tests.
    trace("os.Stat {}", path.String());
    auto st = fs_->Lstat(path);
    return !st && files::IsNotExist(st.error());
  }

  Result<std::unique_ptr<FileLike>> open(std::string_view word, const LPath& path, int flags, mode_t perm) {
    auto f = fs_->OpenFile(path, flags, perm);
    // Traced after the attempt, unlike the other calls, so that the line can carry the outcome.
    tracer_->Printf("{} {} err: {}", word, path.String(), f ? std::string("<nil>") : errText(f.error()));
    if (!f) return errors::Fail(f.error());
    return std::unique_ptr<FileLike>(std::make_unique<wrappedFile>(path, std::move(*f), *fs_, *tracer_));
  }

  // Tries the path itself first and climbs only when a parent is missing. For /x/y/z in an empty
  // tree, z and y fail, x is made, then y and z are made as the calls return. The depth limit
  // bounds the recursion.
  Error mkdirAll(const LPath& path, mode_t perm, int depth) {
    Error err = fs_->Mkdir(path, perm);
    if (!err) return {};
    if (errors::Is(err, errors::ErrExist())) {
      // Stat and not Lstat, so a link to a folder counts as a folder. For anything else the
      // original "exists" error is returned.
      auto st = fs_->Stat(path);
      if (!st) return st.error();
      return st->IsDir() ? Error() : err;
    }
    if (files::IsNotExist(err) && depth < fsenv::kMaxRemoveDepth) {
      auto parent = path.Dir();
      // At the top there is no higher parent to make, so the recursion must stop here.
      if (!parent || parent->Equal(path)) return err;
      if (Error perr = mkdirAll(*parent, perm, depth + 1)) return perr;
      return fs_->Mkdir(path, perm);
    }
    return err;
  }

  // Hashes until a read returns nothing, not until the size is reached. The size is taken once,
  // before reading, so for a growing file the digest can cover more bytes than the size says, and
  // the last progress value can exceed the total.
  Result<Checksum> checksum(const LPath& path, const ProgressFunc* progress) {
    auto f = Open(path);
    if (!f) return errors::Fail(errors::Wrap(f.error(), "ChecksumFilepath.open"));
    FileLike& file = **f;
    auto st = file.Stat();
    if (!st) {
      (void)file.Close();
      return errors::Fail(errors::Wrap(st.error(), "ChecksumFilepath.stat"));
    }
    const std::int64_t size = st->size;
    statsReader raw(file);
    // Declared after raw, so it is destroyed first and never outlives the reader it was given.
    std::unique_ptr<iostats::ReadWriter> counted;
    if (stats_) counted = stats_->WrapReadCloser(iostats::Source::Disk, raw, size, {"sync.checksum"});
    // The casts give both branches one type; without them the conditional has no common type to
    // bind to.
    io::Reader& reader = counted ? static_cast<io::Reader&>(*counted) : static_cast<io::Reader&>(raw);
    // Progress starts with zero, so an empty file still gets one call. Both tests are needed: the
    // pointer is null for the plain checksum, and calling an empty std::function throws.
    if (progress && *progress) (*progress)(0, size);
    md5::Hash h;
    std::string buf(kChecksumBlock, '\0');
    std::int64_t done = 0;
    for (;;) {
      auto n = reader.Read(buf);
      if (!n) {
        (void)(counted ? counted->Close() : file.Close());
        return errors::Fail(errors::Wrap(n.error(), "ChecksumFilepath.read"));
      }
      if (*n == 0) break;
      h.Update(std::string_view(buf.data(), *n));
      done += static_cast<std::int64_t>(*n);
      if (progress && *progress) (*progress)(done, size);
    }
    // Only one of the two is closed: with statistics on, the close goes through the counter, which
    // was given statsReader to pass it on to the file. A failing close discards the finished
    // digest.
    if (Error err = counted ? counted->Close() : file.Close()) return errors::Fail(err);
    return Checksum{.md5 = h.HexSum(), .size = size};
  }

  std::shared_ptr<vfs::Filesystem> fs_;
  FileSystemType kind_;
  std::shared_ptr<trace::Tracer> tracer_;
  // May be null, which turns counting off. Not owned, so the collector must outlive this object.
  iostats::IOStats* stats_;
};

}  // namespace

std::string_view String(FileSystemType t) {
  switch (t) {
    case FileSystemType::MemFS: return "MemFS";
    case FileSystemType::OsFS: return "OsFS";
    case FileSystemType::ReadOnlyFs: return "ReadOnlyFs";
  }
  // Reached by values cast from numbers outside the enum, such as 3.
  return "invalid filesystem type";
}

// Compares with the output of String, so the two cannot drift apart, and the match is
// case-sensitive. A new kind must be added to this list as well.
Result<FileSystemType> ParseFileSystemType(std::string_view s) {
  for (auto t : {FileSystemType::MemFS, FileSystemType::OsFS, FileSystemType::ReadOnlyFs}) {
    if (String(t) == s) return t;
  }
  return errors::Fail(errors::New("invalid filesystem type"));
}

// Checks the options up front, because fileSystem uses its tracer without testing it for null.
Result<std::shared_ptr<FileSystem>> NewFilesystem(const Options& o) {
  if (!o.tracer) return errors::Fail(errors::New("filesystem: no tracer"));
  std::shared_ptr<vfs::Filesystem> fs;
  switch (o.kind) {
    case FileSystemType::MemFS:
      fs = memfs::Create();
      break;
    case FileSystemType::OsFS:
    case FileSystemType::ReadOnlyFs:
      if (!o.env) return errors::Fail(errors::Errorf("filesystem: {} needs an Env", String(o.kind)));
      fs = std::make_shared<vfs::OsFS>(*o.env);
      if (o.kind == FileSystemType::ReadOnlyFs) fs = vfs::ReadOnly(fs);
      break;
    default:
      return errors::Fail(errors::New("invalid filesystem type"));
  }
  return std::shared_ptr<FileSystem>(std::make_shared<fileSystem>(std::move(fs), o.kind, o.tracer, o.stats));
}

}  // namespace qorsa::filesystem
