/*
 * Runs Scan and scanFolder on folders laid out on disk and checks the tree, the reported errors
 * and the log lines that come back. The helpers write through disk() directly while the scanner
 * goes through fault_, so an injected failure meets only what the scan does, and the layout calls
 * are not counted with it. Callbacks gather filter messages, scanner errors and log lines in
 * vectors of the fixture, which a test reads after its scan.
 */
#include "sync/source/scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "sync/errors/errors.h"

namespace qorsa::source {
namespace {

// The accent here is a plain e followed by U+0301 (bytes CC 81); kNFC has the single U+00E9 (bytes
// C3 A9). Both read the same, but a file system that compares bytes holds them side by side as two
// files.
const std::string kNFD = "Cafe\xcc\x81.txt";
const std::string kNFC = "Caf\xc3\xa9.txt";

// A real temporary sync root, scanned through the sync file-system layer over a fault-injecting
// Env, with the real filter chain and name changers.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scanner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = localpath::NewFromAbsolute(tmpl);
    // The root lies one level down so that its parent belongs to the test as well: Scan lists that
    // parent for its letter-case check, and one test makes that listing fail.
    root_ = tmp_.Join("root");
    ASSERT_FALSE(disk().MakeDir(root_, 0700));
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &fault_});
    ASSERT_TRUE(fs);
    fs_ = *fs;
    filter_ = pathfilter::New(trace::NewDiscardTracer(), relativepath::FromText("/.qorsaclouddownload"),
                              [this](const Error& err, bool) { filterErrors_.push_back(err.Message()); },
                              {{.PathValue = relativepath::FromText("/excluded"), .Pattern = {}}});
    changer_ = namechange::New(namechange::Deps{.fs = fs_, .log = trace::NewDiscardTracer()});
    scanner_ = NewScanner(fs_, filter_, changer_, [this](const Error& err, bool remote) {
      EXPECT_FALSE(remote);
      scanErrors_.push_back(err);
    });
    flags_ = log::GetFlags();
    log::SetFlags(0);
    log::SetOutput([this](std::string_view line) { logLines_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetFlags(flags_);
    EXPECT_FALSE(fsenv::RemoveAll(disk(), tmp_));
  }
  static fsenv::Env& disk() { return fsenv::Default(); }
  void File(const std::string& rel, std::string_view content) {
    ASSERT_FALSE(fsenv::WriteFile(disk(), root_.JoinRel(relativepath::FromText(rel)), content)) << rel;
  }
  void Folder(const std::string& rel) { ASSERT_FALSE(disk().MakeDir(root_.JoinRel(relativepath::FromText(rel)), 0700)); }
  bool Logged(std::string_view needle) const {
    for (const auto& l : logLines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  static std::vector<std::string> FileNames(const model::Folder& f) {
    std::vector<std::string> out;
    for (const auto& file : f.Files()) out.push_back(file->Name);
    return out;
  }
  // No path condition is given, so renames fail in every folder; the NFD test below counts on
  // three of them.
  void FailRenames() { fault_.Inject(faultenv::Fault{.op = faultenv::Op::RenameNoReplace, .err = EACCES}); }

  // Declared before fs_, which is built with its address: members are destroyed in reverse order,
  // so the Env outlives the file-system layer that uses it.
  faultenv::FaultEnv fault_{disk()};
  LPath tmp_, root_;
  std::shared_ptr<filesystem::FileSystem> fs_;
  std::shared_ptr<pathfilter::Filters> filter_;
  std::shared_ptr<namechange::NameChange> changer_;
  std::unique_ptr<Scanner> scanner_;
  std::vector<std::string> filterErrors_;
  std::vector<Error> scanErrors_;
  std::vector<std::string> logLines_;
  int flags_ = 0;
};

TEST_F(ScannerTest, TreeOfFilesAndFolders) {
  File("/a.txt", "hello");
  Folder("/sub");
  File("/sub/b.bin", "12345678");
  Folder("/sub/deeper");
  Folder("/excluded");
  File("/excluded/x", "x");
  File("/sub/.DS_Store", "");
  File("/sub/thumbs.db", "");
  // 1600000000 s and 250000000 ns are 1600000000250 ms, so the check of Mod below fails if the
  // fraction of a second is lost.
  ASSERT_FALSE(disk().SetTimes(root_.Join("a.txt"), timespec{1, 0}, timespec{1600000000, 250000000}));

  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.count, measure::Count{});
  // Root, /sub and /sub/deeper make 3 folders; a.txt with 5 bytes and b.bin with 8 make 2 files
  // and 13 bytes. The excluded folder and the two filtered files add nothing.
  EXPECT_EQ(r.tree.Stats(), (model::TreeStats{.Folders = 3, .Files = 2, .Bytes = 13}));
  auto top = r.tree.Get(relativepath::Root());
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)->Folders(), (model::StringSlice{"sub"}));
  ASSERT_EQ(FileNames(**top), (std::vector<std::string>{"a.txt"}));
  const model::File& a = *(*top)->Files()[0];
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.Mod.UnixMilli(), 1600000000250);
  EXPECT_FALSE(a.Cre().IsZero());
  EXPECT_FALSE(a.HasChecksum());
  auto sub = r.tree.Get(relativepath::FromText("/sub"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(FileNames(**sub), (std::vector<std::string>{"b.bin"}));
  EXPECT_TRUE(r.tree.Contains(relativepath::FromText("/sub/deeper")));
  EXPECT_FALSE(r.tree.Contains(relativepath::FromText("/excluded")));
  EXPECT_TRUE(Logged("scanner.filtered /sub/thumbs.db"));
  EXPECT_FALSE(Logged(".DS_Store"));
}

// The collision is looked for before the path filter is asked, so a name that would be left out
// still blocks the folder. Both files can exist only on a file system that tells letter case
// apart.
TEST_F(ScannerTest, CaseCollisionEvenWithAnExcludedTwin) {
  File("/Thumbs.db", "1");
  File("/thumbs.db", "2");  // excluded by the name list
  ScanResult r = scanner_->Scan(root_);
  const auto* b = syncerrors::IsBlockingError(r.err);
  ASSERT_NE(b, nullptr) << r.err.Message();
  EXPECT_EQ(b->Code(), syncerrors::kCaseCollision);
  EXPECT_EQ(r.err.Message(), "/thumbs.db already exists with different case (/Thumbs.db): Case Collision in tree");
  // Path is the name met first in the listing and Path2 the later one, so these checks also rely
  // on Thumbs.db being listed first.
  EXPECT_EQ(b->Path().String(), "/Thumbs.db") << "both twins are named, for the status to show";
  EXPECT_EQ(b->Path2().String(), "/thumbs.db");
  EXPECT_TRUE(r.tree.Folders().empty());
}

TEST_F(ScannerTest, SymbolicLinksAreNeitherFollowedNorListed) {
  Folder("/real");
  File("/real/f", "data");
  ASSERT_EQ(::symlink((root_.String() + "/real").c_str(), (root_.String() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((root_.String() + "/real/f").c_str(), (root_.String() + "/flink").c_str()), 0);
  ASSERT_EQ(::symlink("/", (root_.String() + "/up").c_str()), 0);
  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err) << r.err.Message();
  auto top = r.tree.Get(relativepath::Root());
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)->Folders(), (model::StringSlice{"real"}));
  EXPECT_TRUE((*top)->Files().empty());
  EXPECT_EQ(r.tree.Folders().size(), 2u);
}

TEST_F(ScannerTest, UnreadableFolderIsABlockingError) {
  Folder("/locked");
  File("/locked/f", "x");
  LPath locked = root_.Join("locked");
  fault_.Inject(faultenv::Fault{.op = faultenv::Op::List, .where = [locked](const LPath& p) { return p.Equal(locked); },
                                .err = EACCES});
  ScanResult r = scanner_->Scan(root_);
  auto* perm = syncerrors::IsBlockingError(r.err);
  ASSERT_NE(perm, nullptr) << r.err.Message();
  EXPECT_EQ(int(perm->Code()), 203);
  EXPECT_EQ(perm->Path().String(), "/locked");
  EXPECT_EQ(r.err.Message(), "Folder [" + locked.String() + "] could not be read due to its permissions");
  EXPECT_TRUE(r.tree.Contains(relativepath::Root()));  // what was scanned before stays
  // The read of that one folder, as events have it read, ends the same way.
  auto one = scanner_->scanFolder(root_, locked);
  ASSERT_FALSE(one);
  ASSERT_NE(syncerrors::IsBlockingError(one.error()), nullptr) << one.error().Message();
  EXPECT_EQ(syncerrors::IsBlockingError(one.error())->Path().String(), "/locked");

  // This fault has no path condition, so the root's parent cannot be listed either. The case check
  // lets that pass, and the error comes from reading the root; EIO is no permission error, so
  // FolderReadError returns it unchanged.
  fault_.Inject(faultenv::Fault{.op = faultenv::Op::List, .err = EIO});
  ScanResult io = scanner_->Scan(root_);
  EXPECT_EQ(syncerrors::IsBlockingError(io.err), nullptr);
  EXPECT_NE(io.err.Message().find("scan.readdir"), std::string::npos) << io.err.Message();
}

// Three outcomes of an NFD name when renames work: alone it takes the NFC name, beside an NFC twin
// with equal content it is deleted, and beside one with other content it gets a conflict name so
// that both files stay.
TEST_F(ScannerTest, NFDNames) {
  Folder("/alone");
  File("/alone/" + kNFD, "n");
  Folder("/twin");
  File("/twin/" + kNFD, "same");
  File("/twin/" + kNFC, "same");
  Folder("/other");
  File("/other/" + kNFD, "mine");
  File("/other/" + kNFC, "theirs");
  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(FileNames(*r.tree.Get(relativepath::FromText("/alone")).value()), (std::vector<std::string>{kNFC}));
  EXPECT_EQ(FileNames(*r.tree.Get(relativepath::FromText("/twin")).value()), (std::vector<std::string>{kNFC}));
  // The conflict name is expected first, in byte order: its space (0x20) is lower than the dot
  // (0x2E) of the plain name.
  EXPECT_EQ(FileNames(*r.tree.Get(relativepath::FromText("/other")).value()),
            (std::vector<std::string>{"Caf\xc3\xa9 (Unicode conflict).txt", kNFC}));
  EXPECT_EQ(*fsenv::ReadFile(disk(), root_.Join("alone", kNFC)), "n");
  EXPECT_FALSE(fsenv::ReadFile(disk(), root_.Join("twin", kNFD)));
  EXPECT_TRUE(Logged("Scanner.RedundantFileDeleted"));
  EXPECT_TRUE(scanErrors_.empty());
}

TEST_F(ScannerTest, NFDNameThatCannotBeChangedStaysInTheTree) {
  Folder("/alone");
  File("/alone/" + kNFD, "n");
  Folder("/twin");
  File("/twin/" + kNFD, "mine");
  File("/twin/" + kNFC, "theirs");
  Folder("/nf\x65\xcc\x81");  // a folder, with a file inside
  File("/nf\x65\xcc\x81/inner", "i");
  FailRenames();
  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err) << r.err.Message();
  auto alone = r.tree.Get(relativepath::FromText("/alone"));
  ASSERT_EQ(FileNames(**alone), (std::vector<std::string>{kNFC}));
  EXPECT_TRUE((*alone)->Files()[0]->CannotRename());
  EXPECT_EQ((*alone)->Files()[0]->Size, 1);
  auto twin = r.tree.Get(relativepath::FromText("/twin"));
  ASSERT_EQ(FileNames(**twin), (std::vector<std::string>{kNFC}));
  EXPECT_EQ((*twin)->Files()[0]->Size, 6);  // the twin, not the entry that could not be renamed
  EXPECT_FALSE((*twin)->Files()[0]->CannotRename());
  // The tree path is NFC while the folder is still read under its NFD name on disk; joining the
  // NFC name to the disk path would find nothing to read.
  auto inner = r.tree.Get(relativepath::FromText("/nf\xc3\xa9"));
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ(FileNames(**inner), (std::vector<std::string>{"inner"}));

  // The twin is reported too, since the handler runs before readFolder drops the entry in favour
  // of its NFC file.
  ASSERT_EQ(scanErrors_.size(), 3u);
  std::set<std::string> paths;
  for (const auto& e : scanErrors_) {
    auto* u = errors::As<UnchangeableNameError>(e);
    ASSERT_NE(u, nullptr) << e.Message();
    EXPECT_TRUE(errors::Is(e, namechange::ErrBothNFCAndNFD()));
    paths.insert(u->RelPath.String());
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/alone/" + kNFC, "/twin/" + kNFC, "/nf\xc3\xa9"}));
  EXPECT_TRUE(fsenv::ReadFile(disk(), root_.Join("alone", kNFD)));
}

// The trailing space could not be removed by a rename, so readFolder drops the entry and asks the
// filter about it only for the message this test looks for.
TEST_F(ScannerTest, IllegalNameThatCannotBeChangedIsFilteredAndReported) {
  File("/report.txt ", "r");
  FailRenames();
  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.tree.Get(relativepath::Root()).value()->Files().empty());
  ASSERT_EQ(filterErrors_.size(), 1u);
  EXPECT_NE(filterErrors_[0].find("invalid trailing character in path:[/report.txt ]"), std::string::npos);
}

TEST_F(ScannerTest, RenamedFileShowsUnderItsNewName) {
  File("/a?b.txt", "abc");
  auto f = scanner_->scanFolder(root_, root_);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(FileNames(**f), (std::vector<std::string>{"ab.txt"}));
  // The listing was taken before the rename, so the size still comes from the entry of a?b.txt.
  EXPECT_EQ((*f)->Files()[0]->Size, 3);
  EXPECT_TRUE(Logged("Scanner.NameChange [a?b.txt] => [ab.txt]"));
}

// The case check finds Docs in the root's listing where docs was asked for and answers ENOENT,
// even on a disk that would open the folder under either spelling.
TEST_F(ScannerTest, FolderAskedForInTheWrongCaseIsAbsent) {
  Folder("/Docs");
  auto f = scanner_->scanFolder(root_, root_.Join("docs"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(files::IsNotExist(f.error())) << f.error().Message();
  EXPECT_NE(f.error().Message().find("(conflict: Docs)"), std::string::npos);
  EXPECT_TRUE(scanner_->scanFolder(root_, root_.Join("Docs")));
}

TEST_F(ScannerTest, RootWhoseParentCannotBeListedPassesTheCaseTest) {
  File("/f", "1");
  LPath parent = tmp_;
  fault_.Inject(faultenv::Fault{.op = faultenv::Op::List, .where = [parent](const LPath& p) { return p.Equal(parent); },
                                .err = EACCES});
  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.tree.Stats().Files, 1);
}

TEST_F(ScannerTest, AbortEndsTheScan) {
  Folder("/a");
  Folder("/b");
  int folders = 0;
  // Asked once after each folder has joined the tree, so a true on the second call leaves the root
  // and one of the two subfolders.
  scanner_->abort = [&folders] { return ++folders == 2; };
  ScanResult r = scanner_->Scan(root_);
  EXPECT_TRUE(aborterror::IsAborted(r.err));
  EXPECT_EQ(r.tree.Folders().size(), 2u);
}

// Scan tests only the root for letter case. Testing each folder would list its parent again,
// giving 3 more listings here, 8 in all.
TEST_F(ScannerTest, CaseTestListsEachParentOnce) {
  Folder("/a");
  Folder("/a/b");
  Folder("/a/b/c");
  ScanResult r = scanner_->Scan(root_);
  ASSERT_FALSE(r.err);
  int lists = 0;
  for (const auto& c : fault_.Calls()) lists += c.op == faultenv::Op::List;
  // One listing per folder, and one of the root's parent.
  EXPECT_EQ(lists, 5);
}

}  // namespace
}  // namespace qorsa::source
