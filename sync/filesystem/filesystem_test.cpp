/*
 * Tests the file system layer through its public interface, on the in-memory kind, on fake disks
 * and on a real temporary folder. New builds a layer of the wanted kind and Write fills files
 * through it; Lines records trace text where a test needs to see it. Failures are staged by
 * putting a special Env under the OsFS kind. Results and errors read in opposite ways here: a true
 * Result is a success, a true Error is a failure.
 */
#include "sync/filesystem/filesystem.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::filesystem {
namespace {

using localpath::NewFromAbsolute;

// Keeps error lines and ordinary lines in one list, in order of arrival, so a test can look for a
// line without caring which way it came.
class Lines final : public trace::Tracer {
 public:
  void ErrorLine(std::string line) override { lines.push_back(std::move(line)); }
  void Line(std::string line) override { lines.push_back(std::move(line)); }
  // Matches the whole line, so a longer line that merely contains the text does not count.
  bool Has(std::string_view line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Falls back to a discarding tracer because NewFilesystem refuses a null one. EXPECT is used since
// ASSERT cannot appear in a function that returns a value; a failure therefore yields null.
std::shared_ptr<FileSystem> New(FileSystemType kind, fsenv::Env* env, std::shared_ptr<trace::Tracer> t = nullptr) {
  auto fs = NewFilesystem(Options{.tracer = t ? t : trace::NewDiscardTracer(), .kind = kind, .env = env});
  EXPECT_TRUE(fs) << fs.error().Message();
  return fs ? *fs : nullptr;
}

// Returns void so that ASSERT can be used. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void Write(FileSystem& fs, const LPath& p, std::string_view data) {
  auto f = fs.Create(p);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write(data));
  ASSERT_FALSE((*f)->Close());
}

TEST(FileSystemType, TextForms) {
  for (auto t : {FileSystemType::MemFS, FileSystemType::OsFS, FileSystemType::ReadOnlyFs}) {
    auto back = ParseFileSystemType(String(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  // 3 is one past the last kind. Below, 7 is refused as a kind, and OsFS is refused because no Env
  // is given.
  EXPECT_EQ(String(static_cast<FileSystemType>(3)), "invalid filesystem type");
  EXPECT_FALSE(ParseFileSystemType("osfs"));
  EXPECT_FALSE(NewFilesystem(Options{.tracer = trace::NewDiscardTracer(), .kind = static_cast<FileSystemType>(7)}));
  EXPECT_FALSE(NewFilesystem(Options{.tracer = trace::NewDiscardTracer(), .kind = FileSystemType::OsFS}));
}

TEST(Checksum, EmptyFileAndBlocks) {
  auto fs = New(FileSystemType::MemFS, nullptr);
  LPath empty = NewFromAbsolute("/empty"), big = NewFromAbsolute("/big");
  Write(*fs, empty, "");
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto progress = [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); };
  auto c = fs->ChecksumFilepathWithReporter(empty, progress);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(c->size, 0);
  // One call even though no block is read: the opening report of zero bytes.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));

  // 70000 bytes make two full blocks of 32768 and a rest of 4464, so the loop runs through full
  // and partial reads.
  std::string content(70000, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Write(*fs, big, content);
  calls.clear();
  c = fs->ChecksumFilepathWithReporter(big, progress);
  ASSERT_TRUE(c);
  // Hashing the content in one piece must give the same digest as the layer's block by block
  // hashing.
  md5::Hash h;
  h.Update(content);
  EXPECT_EQ(c->md5, h.HexSum());
  EXPECT_EQ(c->size, 70000);
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {0, 70000}, {32768, 70000}, {65536, 70000}, {70000, 70000}}));
  auto plain = fs->ChecksumFilepath(big);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->md5, c->md5);

  auto missing = fs->ChecksumFilepath(NewFromAbsolute("/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(files::IsNotExist(missing.error()));
  // The wrapping adds the failed step to the text while the cause stays recognisable to
  // IsNotExist.
  EXPECT_NE(missing.error().Message().find("ChecksumFilepath.open"), std::string::npos);
}

TEST(Checksum, ReadFailureIsWrapped) {
  memenv::MemEnv mem;
  faultenv::FaultEnv fault(mem);
  auto fs = New(FileSystemType::OsFS, &fault);
  LPath f = NewFromAbsolute("/f");
  Write(*fs, f, "abc");
  // Injected only after the file is written, so opening and stat succeed and the read is the step
  // that fails.
  fault.Inject(faultenv::Fault{.op = faultenv::Op::Read, .err = EIO});
  auto c = fs->ChecksumFilepath(f);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("ChecksumFilepath.read"), std::string::npos) << c.error().Message();
}

// Reports a file as it was before it grew: what the checksum sees of a file still being written.
class ShrunkStat final : public fsenv::WrapEnv {
 public:
  using WrapEnv::WrapEnv;
  // The checksum's stat goes by name through the file system and so ends up here, while its reads
  // still get the real content.
  Result<fsenv::FileInfo> Stat(const LPath& path) override {
    auto st = base().Stat(path);
    if (st) st->size = 2;
    return st;
  }
};

TEST(Checksum, SizeIsTheFirstStatsWhileTheDigestCoversEveryByte) {
  memenv::MemEnv mem;
  ShrunkStat env(mem);
  auto fs = New(FileSystemType::OsFS, &env);
  LPath f = NewFromAbsolute("/growing");
  Write(*fs, f, "abcdef");
  auto c = fs->ChecksumFilepath(f);
  ASSERT_TRUE(c);
  // The faked stat says 2, yet all six bytes are in the digest below.
  EXPECT_EQ(c->size, 2);
  md5::Hash h;
  h.Update("abcdef");
  EXPECT_EQ(c->md5, h.HexSum());
}

TEST(Remove, AbsentPathsSucceedAndSayWhy) {
  auto lines = std::make_shared<Lines>();
  auto fs = New(FileSystemType::MemFS, nullptr, lines);
  EXPECT_FALSE(fs->Remove(NewFromAbsolute("/gone")));
  EXPECT_FALSE(fs->RemoveAll(NewFromAbsolute("/gone")));
  EXPECT_TRUE(lines->Has("os.Remove.already-deleted /gone"));
  EXPECT_TRUE(lines->Has("os.Removeall.already-deleted /gone"));
  // The lookup that found the path absent leaves its own line ahead of the already-deleted one.
  EXPECT_TRUE(lines->Has("os.Stat /gone"));

  // On the disk's kind a folder goes by Remove only when empty; memory's Remove takes it whole.
  memenv::MemEnv mem;
  auto disk = New(FileSystemType::OsFS, &mem, lines);
  // The same steps run on both kinds, and both write to the same list of lines.
  for (auto* kind : {disk.get(), fs.get()}) {
    ASSERT_FALSE(kind->MkdirAll(NewFromAbsolute("/a/b/c"), 0700));
    Write(*kind, NewFromAbsolute("/a/b/c/f"), "1");
    const bool removed = !kind->Remove(NewFromAbsolute("/a/b"));
    // True for memory and false for the disk kind, where /a/b still holds c.
    EXPECT_EQ(removed, kind == fs.get());
    // For memory the folder is already gone, so this also shows that a second removal succeeds.
    EXPECT_FALSE(kind->RemoveAll(NewFromAbsolute("/a/b")));
    EXPECT_FALSE(kind->Stat(NewFromAbsolute("/a/b")));
    EXPECT_TRUE(kind->Stat(NewFromAbsolute("/a")));
  }
  // Can only come from the disk kind: in memory the folder was gone by then and the
  // already-deleted form was traced.
  EXPECT_TRUE(lines->Has("os.Removeall /a/b"));
}

TEST(MkdirAll, ExistingFolderFileAndDeepPaths) {
  auto fs = New(FileSystemType::MemFS, nullptr);
  ASSERT_FALSE(fs->MkdirAll(NewFromAbsolute("/x/y/z"), 0700));
  auto st = fs->Stat(NewFromAbsolute("/x/y/z"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir());
  // An existing folder is a success, not an "exists" error.
  EXPECT_FALSE(fs->MkdirAll(NewFromAbsolute("/x/y"), 0700));
  Write(*fs, NewFromAbsolute("/x/file"), "");
  // A file stands where the folder should be, so Mkdir's own "exists" error must come back.
  Error err = fs->MkdirAll(NewFromAbsolute("/x/file"), 0700);
  EXPECT_TRUE(errors::Is(err, errors::ErrExist())) << err.Message();
  // A file in the middle of the path cannot become a parent, so this has to fail, whatever the
  // error.
  EXPECT_TRUE(fs->MkdirAll(NewFromAbsolute("/x/file/below"), 0700));
}

// The contents differ in length, so the size of /b after the refused rename shows that it still
// holds its own two bytes.
TEST(Rename, NeverReplaces) {
  auto fs = New(FileSystemType::MemFS, nullptr);
  Write(*fs, NewFromAbsolute("/a"), "a");
  Write(*fs, NewFromAbsolute("/b"), "bb");
  EXPECT_TRUE(errors::Is(fs->Rename(NewFromAbsolute("/a"), NewFromAbsolute("/b")), errors::ErrExist()));
  EXPECT_EQ(fs->Stat(NewFromAbsolute("/b"))->size, 2);
}

TEST(FreeSpaceAndCreated, PerKind) {
  auto mem = New(FileSystemType::MemFS, nullptr);
  EXPECT_EQ(*mem->GetFreeSpaceForPath(NewFromAbsolute("/")), std::numeric_limits<std::int64_t>::max());

  // A writable array, since mkdtemp puts the chosen name in place of the X characters.
  char tmpl[] = "/tmp/syncfs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  LPath dir = NewFromAbsolute(tmpl);
  auto os = New(FileSystemType::OsFS, &fsenv::Default());
  auto ro = New(FileSystemType::ReadOnlyFs, &fsenv::Default());
  auto space = os->GetFreeSpaceForPath(dir);
  ASSERT_TRUE(space) << space.error().Message();
  EXPECT_GT(*space, 0);
  // Zero although the same folder just reported free space through the OsFS kind.
  EXPECT_EQ(*ro->GetFreeSpaceForPath(dir), 0);

  LPath f = dir.Join("f");
  Write(*os, f, "abc");
  ASSERT_FALSE(os->Chtimes(f, timespec{100, 0}, timespec{200, 0}));
  auto before = os->Stat(f);
  ASSERT_TRUE(before);
  EXPECT_EQ(os->GetCreated(*before).tv_sec, before->ctime.tv_sec);
  // The same FileInfo gives another answer here: the read-only kind uses the modification time,
  // set to 200 above.
  EXPECT_EQ(ro->GetCreated(*before).tv_sec, 200);
  // A change of the permission bits moves the status-change time, not the modification time.
  ASSERT_FALSE(fsenv::Default().SetTimes(f, timespec{100, 0}, timespec{200, 0}));
  ASSERT_FALSE(fsenv::Default().Chmod(f, 0644));
  auto after = os->Stat(f);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mtime.tv_sec, 200);
  // The status-change time is set by the system to the current time and cannot be chosen, so it is
  // not 200.
  EXPECT_NE(os->GetCreated(*after).tv_sec, 200);

  EXPECT_TRUE(errors::Is(ro->Remove(f), vfs::ErrReadOnly()));
  EXPECT_TRUE(errors::Is(ro->Rename(f, dir.Join("g")), vfs::ErrReadOnly()));
  EXPECT_TRUE(errors::Is(ro->Mkdir(dir.Join("d"), 0700), vfs::ErrReadOnly()));
  auto created = ro->Create(dir.Join("n"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(errors::Is(created.error(), vfs::ErrReadOnly()));
  // Reading still works through the read-only view; only changes are refused.
  auto sum = ro->ChecksumFilepath(f);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->size, 3);
  // Cleans up directly on the Env.
  EXPECT_FALSE(fsenv::RemoveAll(fsenv::Default(), dir));

  auto memFile = NewFromAbsolute("/m");
  Write(*mem, memFile, "");
  ASSERT_FALSE(mem->Chtimes(memFile, timespec{5, 0}, timespec{9, 0}));
  auto mst = mem->Stat(memFile);
  ASSERT_TRUE(mst);
  // 9 is the modification time; the access time of 5 would show that the wrong field was used.
  EXPECT_EQ(mem->GetCreated(*mst).tv_sec, 9);
}

TEST(CopyWithAttributes, ContentModeAndTime) {
  auto fs = New(FileSystemType::MemFS, nullptr);
  LPath a = NewFromAbsolute("/a"), b = NewFromAbsolute("/b");
  auto f = fs->OpenFile(a, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("payload"));
  ASSERT_FALSE((*f)->Close());
  // Set after the file is closed, so the write cannot move it. The two times differ, so a mix-up
  // would show in the copy.
  ASSERT_FALSE(fs->Chtimes(a, timespec{1, 0}, timespec{1234, 0}));
  ASSERT_FALSE(fs->CopyWithAttributes(a, b));
  auto st = fs->Stat(b);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 7);
  EXPECT_EQ(st->mtime.tv_sec, 1234);
  EXPECT_EQ(fs->ChecksumFilepath(a)->md5, fs->ChecksumFilepath(b)->md5);
}

}  // namespace
}  // namespace qorsa::filesystem
