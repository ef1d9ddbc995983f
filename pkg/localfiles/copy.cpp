// Copying a download's content from an identical local file.
#include <array>
#include <exception>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/report/crash/crash.h"
#include "pkg/strings/randomstring/randomstring.h"

namespace qorsa::localfiles {

namespace {

using namespace std::chrono_literals;

// Also the size of a buffer on the stack of CopyInto. If reads fill it, 600 KiB takes reads of
// 256, 256 and 88 KiB, then one of 0 that ends the loop.
constexpr size_t kBlock = 256 * 1024;

class FileReader final : public io::Reader {
 public:
  explicit FileReader(fsenv::ReadableFile& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }

 private:
  fsenv::ReadableFile& f_;
};

// Hashes what it writes, so the copy is checked without reading the destination again.
class HashingWriter final : public io::Writer {
 public:
  explicit HashingWriter(fsenv::WritableFile& f) : f_(f) {}
  // Hashes only after the append succeeded, so the sum covers just what was written. Success
  // reports the whole length; there are no short writes for the loop to handle.
  Result<size_t> Write(std::string_view data) override {
    if (Error err = f_.Append(data)) return errors::Fail(err);
    hash.Update(data);
    return data.size();
  }
  md5::Hash hash;

 private:
  fsenv::WritableFile& f_;
};

// Leaves temp behind on failure; CopyVerified removes it. size goes only to the stats wrappers:
// the checksum alone decides whether the content is right.
Error CopyInto(fsenv::Env& env, iostats::IOStats& stats, const LPath& src, const LPath& temp,
               const std::string& checksum, int64_t size) {
  auto in = env.Open(src, /*noFollow=*/true);
  if (!in) return in.error();
  fsenv::CreateOptions opts;
  opts.perm = 0666;  // as any new file, before the process's mask
  opts.exclusive = true;
  opts.noFollow = true;
  auto out = env.Create(temp, opts);
  if (!out) {
    (void)(*in)->Close();
    return out.error();
  }
  FileReader reader(**in);
  HashingWriter writer(**out);
  Error err;
  {
    // The wrappers end with this block, before either file is closed.
    auto r = stats.WrapReader(iostats::Source::Disk, reader, size);
    auto w = stats.WrapWriter(iostats::Source::Disk, writer, size);
    std::array<char, kBlock> buf;
    for (;;) {
      auto n = r->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      auto wn = w->Write(std::string_view(buf.data(), *n));
      if (!wn) {
        err = wn.error();
        break;
      }
    }
  }
  (void)(*in)->Close();
  // The caller's checksum came from an earlier read, and the source may have changed since; this
  // one covers the bytes that went into the copy.
  if (!err && writer.hash.HexSum() != checksum) {
    err = errors::Errorf("content of {} changed while it was copied: checksum {}, expected {}", src.String(),
                         writer.hash.HexSum(), checksum);
  }
  // Synced before the caller renames it, so that dest does not come to name content still
  // unwritten. Close runs on the failed path too, but its error counts only when there is no
  // earlier one.
  if (!err) err = (*out)->Sync();
  Error closeErr = (*out)->Close();
  if (!err) err = closeErr;
  return err;
}

}  // namespace

// Builds the copy under a temporary name and renames it once verified, so a failed copy leaves an
// existing dest as it was.
Error CopyVerified(fsenv::Env& env, iostats::IOStats& stats, const LPath& src, const LPath& dest,
                   const std::string& checksum, int64_t size) {
  // Lstat looks at the link itself rather than its target. A missing dest is fine; any other error
  // ends the copy.
  if (auto info = env.Lstat(dest)) {
    if (info->IsSymlink()) return errors::Errorf("refusing to write through the symbolic link {}", dest.String());
    if (!info->IsRegular()) return errors::Errorf("{} is not a regular file", dest.String());
  } else if (!files::IsNotExist(info.error())) {
    return info.error();
  }
  auto parent = dest.Dir();
  if (!parent) return errors::Errorf("{} has no folder", dest.String());
  if (Error err = fsenv::MakeDirAll(env, *parent, 0777)) {
    return errors::Wrap(err, "unable to make folder...");
  }
  // In the folder of dest, so the rename stays in one directory. For data.bin the name starts with
  // ".data.bin.localcopy-", and the random ending keeps copies to the same dest apart.
  const LPath temp = parent->Join("." + dest.Base() + ".localcopy-" + randomstring::OfLength(8));
  Error err = CopyInto(env, stats, src, temp, checksum, size);
  if (!err) err = env.Rename(temp, dest);
  if (err) {
    (void)env.Remove(temp);
    return err;
  }
  (void)env.SyncDir(*parent);
  // A failed SyncDir does not count: the verified content already stands under its final name.
  return {};
}

// True means DestPath holds content with the wanted checksum; false means no listed file could
// supply it, and the caller still has to fetch it. Exceptions are reported and become false too.
bool TryCopyFromDBPath(LocalFileDB& db, const LocalCopyRequest& req, fsenv::Env& env, iostats::IOStats& stats) {
  try {
    (void)db.ForceFlush();
    auto found = db.Find(req.Checksum);
    if (!found) {
      log::Printf("Error finding in local DB: {}", found.error().Message());
      return false;
    }
    // A listed path whose content is no longer the listed checksum is taken out of that list;
    // when it holds a known checksum now, it is listed there instead.
    auto correct = [&](const LPath& p, const std::string& actual) {
      (void)db.Remove(req.Checksum, p);
      if (md5::IsChecksum(actual)) (void)db.Add(actual, p);
    };
    // One bad candidate does not end the search: each failure below moves on to the next path.
    for (const LPath& p : *found) {
      if (p.Equal(req.DestPath)) {
        auto lock = db.WaitForLock(p);
        auto sum = fsutil::ChecksumFile(env, req.DestPath);
        lock->Release();
        // When the file cannot be read, the error text takes the place of the sum; it does not
        // match the checksum, so the path is unlisted like one with other content.
        const std::string actual = sum ? *sum : sum.error().Message();
        if (actual == req.Checksum) {
          log::Printf("localdb.foundinplace {} ok in file {} => nocopy", req.Checksum, req.DestPath.String());
          return true;
        }
        // The download that follows writes the wanted content here and lists it again.
        (void)db.Remove(req.Checksum, p);
        continue;
      }
      // Held from the checksum through the copy or the correction of the list, and released by
      // hand on each branch.
      auto lock = db.WaitForLock(p);
      auto sum = fsutil::ChecksumFile(env, p);
      if (!sum) {
        // A file that is gone is skipped without a log line, and its entry stays listed.
        if (!files::IsNotExist(sum.error())) log::Printf("localdb.checksumerr => {}", sum.error().Message());
        lock->Release();
        continue;
      }
      if (*sum == req.Checksum) {
        Error err = CopyVerified(env, stats, p, req.DestPath, req.Checksum, req.Size);
        lock->Release();
        if (!err) {
          log::Printf("localdb.found {} in file {}, copied to {}", req.Checksum, p.String(), req.DestPath.String());
          return true;
        }
        log::Printf("localdb.copy error copying from {} to {}: {}", p.String(), req.DestPath.String(), err.Message());
        continue;
      }
      log::Printf("localdb.checksumerr {}: expected checksum {} != actual checksum {}", p.String(), req.Checksum, *sum);
      // A path listed under A that now hashes to B leaves A's list and joins B's, while its lock
      // is still held.
      correct(p, *sum);
      lock->Release();
    }
    return false;
  } catch (const std::exception& e) {
    auto hub = crash::CurrentHub();
    hub->CaptureException(e);
    hub->Flush(2s);
    return false;
  } catch (...) {
    // Something thrown that is not a std::exception carries no message to read, so a fixed text
    // and the current stack are reported.
    auto hub = crash::CurrentHub();
    hub->CaptureCrash("unknown exception in TryCopyFromDBPath", crash::CurrentStack());
    hub->Flush(2s);
    return false;
  }
}

}  // namespace qorsa::localfiles
