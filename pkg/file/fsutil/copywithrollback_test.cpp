/*
 * Runs the folder copy against a fresh temporary folder on the real disk and compares the tree
 * left in dst with exact lists of names. Each test builds a copier with NewCopyWithRollback, calls
 * Copy on src_ and dst_, and then checks the error, the recorded sets, the log text gathered in
 * logged_ or the result of Rollback. The fixture lays the same small source tree for each test, so
 * counts such as three files and two folders follow from it. SkipSet and HookTracer serve as
 * filter and tracer, and FaultEnv makes single file system calls fail.
 */
#include "pkg/file/fsutil/copywithrollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/log/log.h"

namespace qorsa::fsutil {
namespace {
namespace copywithrollback_test {

namespace fs = std::filesystem;
using localpath::LPath;
using localpath::NewFromAbsolute;
using ::testing::HasSubstr;

// The temporary stream dies at the end of the statement, which closes the file, so the bytes are
// readable once Spit returns.
void Spit(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything below root, as relative texts, sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Matches the whole path text with its leading slash, so naming "/a" does not cover "/a/b". The
// question is recorded before the answer is given, which lets a test check the order of the walk
// as well as the result.
class SkipSet : public CopyFilter {
 public:
  explicit SkipSet(std::set<std::string> skip) : skip_(std::move(skip)) {}
  bool Filter(const relativepath::Path& p) override {
    asked.push_back(p.String());
    return skip_.contains(p.String());
  }
  std::vector<std::string> asked;

 private:
  std::set<std::string> skip_;
};

// Calls on_line synchronously with each trace line, so a test can change the disk at a known point
// of the walk. An empty on_line is allowed.
class HookTracer : public trace::Tracer {
 public:
  std::function<void(const std::string&)> on_line;
  void Line(std::string line) override {
    if (on_line) on_line(line);
  }
  void ErrorLine(std::string) override {}
};

class CopyWithRollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/copyrb_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    src_ = NewFromAbsolute(dir_, "src");
    dst_ = NewFromAbsolute(dir_, "dst");
    // src: a/, a/one, a/b/, a/b/two, three
    fs::create_directories(dir_ + "/src/a/b");
    Spit(dir_ + "/src/a/one", "1");
    Spit(dir_ + "/src/a/b/two", "2");
    Spit(dir_ + "/src/three", "3");
    fs::create_directories(dir_ + "/dst");
    log::SetOutput([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override {
    // The sink set in SetUp captures this, so it is taken out before the fixture and its logged_
    // string go away.
    log::SetOutput(nullptr);
    fs::remove_all(dir_);
  }
  std::string dir_, logged_;
  LPath src_, dst_;
};

TEST_F(CopyWithRollbackTest, CopyRecordsWhatItMadeAndRollbackRemovesIt) {
  auto c = NewCopyWithRollback(fsenv::Default());
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rb, &c);
  EXPECT_EQ(Tree(dst_.String()), (std::vector<std::string>{"a", "a/b", "a/b/two", "a/one", "three"}));
  EXPECT_EQ(Slurp(dst_.String() + "/a/b/two"), "2");
  // a and a/b make two folders; a/one, a/b/two and three make three files. dst itself was there
  // before and is not counted, which is why it survives the rollback below.
  EXPECT_EQ(c.CopiedDirectories().size(), 2u);
  EXPECT_EQ(c.CopiedFiles().size(), 3u);

  ASSERT_FALSE(rb->Rollback(errors::New("move failed")));
  EXPECT_TRUE(fs::is_directory(dst_.String()));
  EXPECT_TRUE(fs::is_empty(dst_.String()));
  EXPECT_THAT(logged_, HasSubstr("copy: move failed. rolling back changes"));
}

TEST_F(CopyWithRollbackTest, ConflictEndsTheCopyAndRollbackKeepsWhatWasThere) {
  // Present before the copy: a folder that the source also has, with a file of its own, and an
  // empty folder that the source also has.
  fs::create_directories(dst_.String() + "/a");
  Spit(dst_.String() + "/a/mine", "keep");
  fs::create_directories(dir_ + "/src/empty");
  fs::create_directories(dst_.String() + "/empty");
  Spit(dst_.String() + "/three", "theirs");

  auto c = NewCopyWithRollback(fsenv::Default());
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), dst_.String() + "/three already exists in the target folder");
  EXPECT_EQ(c.CopiedFiles().size(), 2u);  // a/b/two and a/one, walked before three
  // Only a/b is recorded: a and empty were already in dst, so they are not the copy's to remove.
  EXPECT_EQ(c.CopiedDirectories(), (std::set<LPath>{NewFromAbsolute(dst_.String(), "a", "b")}));

  ASSERT_FALSE(rb->Rollback(err));
  // a/one, a/b/two and a/b are gone again. empty stays although nothing is in it, because the
  // rollback goes by the record and not by whether a folder is empty.
  EXPECT_EQ(Tree(dst_.String()), (std::vector<std::string>{"a", "a/mine", "empty", "three"}));
  EXPECT_EQ(Slurp(dst_.String() + "/three"), "theirs");
  EXPECT_EQ(Slurp(dst_.String() + "/a/mine"), "keep");
}

TEST_F(CopyWithRollbackTest, RollbackAfterAFailedFileCopy) {
  // A dangling link sorts last: everything else is copied, then the copy fails.
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/src/zz-link");
  auto c = NewCopyWithRollback(fsenv::Default());
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("Open: "));
  EXPECT_THAT(logged_, HasSubstr("error copying file " + src_.String() + "/zz-link => " + dst_.String() + "/zz-link: "));
  EXPECT_EQ(c.CopiedFiles().size(), 3u);

  // A file that someone else puts into a copied folder meanwhile keeps that folder.
  Spit(dst_.String() + "/a/b/new", "other");
  ASSERT_FALSE(rb->Rollback(err));
  // a/b/new keeps a/b, and a/b in turn keeps a; the three copied files are removed all the same.
  EXPECT_EQ(Tree(dst_.String()), (std::vector<std::string>{"a", "a/b", "a/b/new"}));
}

// Whichever call fails, during the copy or after it, the rollback leaves the destination as it
// was: what was there stays, nothing of the copy is left.
TEST_F(CopyWithRollbackTest, RollbackAfterAnyFailedCallRestoresTheDestination) {
  fs::create_directories(dst_.String() + "/a");
  Spit(dst_.String() + "/a/mine", "keep");
  fs::create_directories(dir_ + "/src/empty");
  fs::create_directories(dst_.String() + "/empty");
  const std::vector<std::string> before = Tree(dst_.String());
  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& p : Tree(dst_.String())) {
      if (fs::is_regular_file(dst_.String() + "/" + p)) out.push_back(p + "=" + Slurp(dst_.String() + "/" + p));
    }
    return out;
  };

  faultenv::FaultEnv dry(fsenv::Default());
  auto c = NewCopyWithRollback(fsenv::Default());
  ASSERT_FALSE(c.WithEnv(dry).Copy(src_, dst_).second);
  // Taken before the rollback below, so the list holds the calls of Copy alone and not those of
  // undoing it.
  const auto calls = dry.Calls();
  ASSERT_FALSE(c.Rollback(errors::New("undo")));
  ASSERT_EQ(Tree(dst_.String()), before);

  // nth counts from one, so call k is calls[k - 1]. Each round gets a fresh environment and
  // copier, so failures do not add up.
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    SCOPED_TRACE(fmt::format("failure of call {} ({} {})", k, faultenv::OpName(calls[k - 1].op), calls[k - 1].path));
    faultenv::FaultEnv env(fsenv::Default());
    env.Inject({.nth = static_cast<int>(k)});
    auto copy = NewCopyWithRollback(fsenv::Default());
    auto [rb, err] = copy.WithEnv(env).Copy(src_, dst_);
    // Copy may succeed in spite of the failed call; the rollback then gets a made-up cause and
    // still has to remove what was copied.
    EXPECT_FALSE(rb->Rollback(err ? err : errors::New("undo")));
    EXPECT_EQ(Tree(dst_.String()), before);
    EXPECT_EQ(contents(), (std::vector<std::string>{"a/mine=keep"}));
    // Put back by hand whatever a faulty rollback left, so the next round starts alike.
    fs::remove_all(dst_.String());
    fs::create_directories(dst_.String() + "/a");
    Spit(dst_.String() + "/a/mine", "keep");
    fs::create_directories(dst_.String() + "/empty");
  }
}

TEST_F(CopyWithRollbackTest, FilterIsAskedAboutEveryEntry) {
  auto filter = std::make_shared<SkipSet>(std::set<std::string>{"/a", "/a/b", "/a/b/two", "/a/one"});
  auto c = NewCopyWithRollback(fsenv::Default());
  c.WithFilter(filter);
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_FALSE(err) << err.Message();
  // The root comes first as "/", and a folder's entries follow right after it, before its next
  // sibling.
  EXPECT_EQ(filter->asked, (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/two", "/a/one", "/three"}));
  EXPECT_EQ(Tree(dst_.String()), (std::vector<std::string>{"three"}));
  EXPECT_THAT(logged_, HasSubstr("filter: skipping copy of /a/b/two"));

  // Skipping only the folder still offers its files, whose copy then has no folder to go to.
  auto only_folder = std::make_shared<SkipSet>(std::set<std::string>{"/a/b"});
  auto d = NewCopyWithRollback(fsenv::Default());
  d.WithFilter(only_folder);
  // Left by the first copy and unknown to d, whose rollback would leave it and so fail the
  // emptiness check below.
  fs::remove_all(dst_.String() + "/three");
  auto [rb2, err2] = d.Copy(src_, dst_);
  EXPECT_TRUE(err2);
  EXPECT_THAT(only_folder->asked, ::testing::Contains("/a/b/two"));
  ASSERT_FALSE(rb2->Rollback(err2));
  EXPECT_TRUE(fs::is_empty(dst_.String()));
}

TEST_F(CopyWithRollbackTest, MissingEndsAndRollbackWithoutCopy) {
  auto c = NewCopyWithRollback(fsenv::Default());
  EXPECT_EQ(c.Rollback(errors::New("x")).Message(), "copy-rollback: no files or folders to rollback");
  auto [rb, err] = c.Copy(NewFromAbsolute(dir_, "nope"), dst_);
  EXPECT_EQ(err.Message(), "source does not exist: " + dir_ + "/nope");
  EXPECT_EQ(rb->Rollback(err).Message(), "copy-rollback: no files or folders to rollback");
  auto [rb2, err2] = c.Copy(src_, NewFromAbsolute(dir_, "nope"));
  EXPECT_EQ(err2.Message(), "destination does not exist: " + dir_ + "/nope");
  EXPECT_TRUE(fs::is_empty(dst_.String()));
}

TEST_F(CopyWithRollbackTest, FilesThatAreNotRegularAreSkipped) {
  ASSERT_EQ(mkfifo((dir_ + "/src/a/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(dir_ + "/src/a/b", dir_ + "/src/dirlink");
  fs::create_symlink(dir_ + "/src/three", dir_ + "/src/filelink");
  auto c = NewCopyWithRollback(fsenv::Default());
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_FALSE(err) << err.Message();
  // pipe and dirlink are missing from the list: a link to a folder is not followed, whereas a link
  // to a regular file arrives as a file of its own.
  EXPECT_EQ(Tree(dst_.String()), (std::vector<std::string>{"a", "a/b", "a/b/two", "a/one", "filelink", "three"}));
  EXPECT_FALSE(fs::is_symlink(dst_.String() + "/filelink"));  // a link's content is copied
  EXPECT_EQ(Slurp(dst_.String() + "/filelink"), "3");
  EXPECT_THAT(logged_, HasSubstr("copy: skipping " + src_.String() + "/a/pipe: not a regular file"));
}

TEST_F(CopyWithRollbackTest, CheckPassRepairsWhatVanishedDuringTheCopy) {
  auto tracer = std::make_shared<HookTracer>();
  // When the walk reaches "three", delete the already copied a/one and the folder a/b.
  tracer->on_line = [&](const std::string& line) {
    // The walk takes a and its content before three, so both paths exist by now. Removing a/b
    // takes a/b/two with it, so the check pass has to make the folder again before it can put the
    // file back.
    if (line == "walking " + src_.String() + "/three") {
      fs::remove(dst_.String() + "/a/one");
      fs::remove_all(dst_.String() + "/a/b");
    }
  };
  auto c = NewCopyWithRollback(fsenv::Default());
  c.WithTracer(tracer);
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(dst_.String()), (std::vector<std::string>{"a", "a/b", "a/b/two", "a/one", "three"}));
  EXPECT_THAT(logged_, HasSubstr("copy retry: " + dst_.String() + "/a/one ok"));
  EXPECT_THAT(logged_, HasSubstr("copy: retry mkdir " + dst_.String() + "/a/b ok"));
}

TEST_F(CopyWithRollbackTest, NilFilterAndTracerAreReplaced) {
  auto c = NewCopyWithRollback(fsenv::Default());
  // The setters just store the null pointers; Copy is where they are noticed, logged and replaced,
  // and it then goes through as usual.
  c.WithFilter(nullptr).WithTracer(nullptr);
  auto [rb, err] = c.Copy(src_, dst_);
  ASSERT_FALSE(err);
  EXPECT_THAT(logged_, HasSubstr("warning: CopyWithRollback invoked with nil filter"));
  EXPECT_THAT(logged_, HasSubstr("warning: CopyWithRollback invoked with nil tracer"));
  EXPECT_EQ(c.CopiedFiles().size(), 3u);
}

}  // namespace copywithrollback_test
}  // namespace
}  // namespace qorsa::fsutil
