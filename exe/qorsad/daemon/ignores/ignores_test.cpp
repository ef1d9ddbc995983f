/*
 * Runs the ignore service on a real temporary directory tree and database, checking construction,
 * the reasons Ignore gives, and how exclude records are matched to backup roots. The fixture
 * creates the tree and opens the database; a test stores its roots and records first and calls
 * Make afterwards, because the records are compared with the roots while the service is being
 * created. Ignore returns a flag and the text of the rule that matched, and most checks compare
 * that text.
 */
#include "exe/qorsad/daemon/ignores/ignores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/log/capturedlog.h"

namespace qorsa::ignores {
namespace {
namespace ignores_test {

using localpath::NewFromAbsolute;

class IgnoresTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/ignores_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home/user/.qorsad");
    // The link gives the same folder a second path: link/.qorsad and home/user/.qorsad differ in
    // text but are one directory on disk.
    std::filesystem::create_directory_symlink(dir_ + "/home/user", dir_ + "/link");
    auto d = database::Database::Open(fsenv::Default(), NewFromAbsolute(dir_, "db"), {.no_sync = true});
    ASSERT_TRUE(d);
    db_ = *d;
  }
  void TearDown() override {
    // The database was opened under dir_, so the fixture gives up its reference before the tree is
    // deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void AddBackupRoot(const std::string& path) {
    backupmodel::Root r;
    r.Path = NewFromAbsolute(path);
    r.Name = r.Path.Base();
    r.Device = "d";
    // The second half of the returned pair is the error. A failed ASSERT leaves only this helper,
    // not the calling test.
    ASSERT_FALSE(db_->AddRoot(r).second);
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and null is returned;
  // callers assert on the pointer before using it.
  std::shared_ptr<Service> Make(bool hidden = false) {
    auto s = Service::New({NewFromAbsolute(dir_, "home/user/.qorsad"), db_, hidden, &fsenv::Default()});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // The path must exist, since the result is dereferenced directly.
  fsenv::FileInfo Lstat(const std::string& path) { return *fsenv::Default().Lstat(NewFromAbsolute(path)); }

  std::string dir_;
  std::shared_ptr<database::Database> db_;
};

TEST_F(IgnoresTest, NeedsTheDataFolderAndTheFileSystem) {
  struct Case {
    LPath appdata;
    fsenv::Env* env;
    std::string want;
  };
  // Each case lacks exactly one requirement, so the message shows which check refused it.
  for (const Case& c : {Case{localpath::LPath(), &fsenv::Default(), "Appdata not set"},
                        Case{NewFromAbsolute(dir_, "home/user/.qorsad"), nullptr, "ignores: no file system given"}}) {
    SCOPED_TRACE(c.want);
    auto s = Service::New({c.appdata, db_, false, c.env});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST_F(IgnoresTest, NothingOfTheDataFolderIsBackedUp) {
  const std::string home = dir_ + "/home/user";
  const std::string link = dir_ + "/link";
  AddBackupRoot(home);
  AddBackupRoot(link);
  auto s = Make(/*hidden=*/false);
  ASSERT_TRUE(s);
  // Only the mode is set, so a case using this record can match by path text or pattern but not by
  // the file's numbers.
  fsenv::FileInfo file;
  file.mode = S_IFREG | 0600;
  struct Case {
    std::string path, root;
    fsenv::FileInfo info;
    std::string reason;
  } cases[] = {
      {home + "/.qorsad/db", home, file, "appdata"},                 // inside, by its text
      {home + "/.qorsad", home, Lstat(home + "/.qorsad"), "appdata"},  // the folder itself, by its numbers
      {link + "/.qorsad", link, Lstat(link + "/.qorsad"), "appdata"},  // another spelling of it
      {home + "/notes.txt", home, file, ""},
      {home + "/a.part", home, file, "**.part"},
  };
  // An empty expected reason means the file is kept. No pattern was added here, so "**.part" comes
  // from the service itself.
  for (const auto& c : cases) {
    auto [ignored, reason] = s->Ignore(NewFromAbsolute(c.path), NewFromAbsolute(c.root), c.info);
    EXPECT_EQ(reason, c.reason) << c.path;
    EXPECT_EQ(ignored, !c.reason.empty()) << c.path;
  }
  // Without its numbers the folder itself goes on to the other rules.
  fsenv::FileInfo dir;
  dir.mode = S_IFDIR | 0700;
  EXPECT_FALSE(s->Ignore(NewFromAbsolute(home + "/.qorsad"), NewFromAbsolute(home), dir).first);
  // The switch acts on the running service without a reload; the same call now stops at the rule
  // for dot names.
  s->SetIgnoreHiddenFiles(true);
  EXPECT_EQ(s->Ignore(NewFromAbsolute(home + "/.qorsad"), NewFromAbsolute(home), dir).second, "hidden");
}

TEST_F(IgnoresTest, RecordsFollowTheBackupRoots) {
  // Three situations are prepared: /r has a root but no record, the /n root has both, and /gone
  // has a record but no root.
  AddBackupRoot("/r");
  AddBackupRoot("/n/e\xCC\x81");  // a decomposed name keeps its exact bytes
  ASSERT_FALSE(db_->SaveExcludes("/n/e\xCC\x81", exclude::WriteModel({1, "/n/e\xCC\x81", {}, false})));
  ASSERT_FALSE(db_->SaveExcludes("/gone", exclude::WriteModel({1, "/gone", {}, false})));
  // Capturing starts before Make because the messages about missing and redundant records are
  // logged during creation.
  log::CapturedLog logs;
  auto s = Make();
  ASSERT_TRUE(s);
  EXPECT_TRUE(logs.Has("Missing exclude root [/r]"));
  EXPECT_FALSE(logs.Has("Missing exclude root [/n/"));
  EXPECT_TRUE(logs.Has("Redundant exclude root [/gone]"));
  // The database itself is corrected, not just the log: /r has gained a record and the one for
  // /gone is deleted.
  EXPECT_TRUE(db_->GetExcludes("/r")->has_value());
  EXPECT_FALSE(db_->GetExcludes("/gone")->has_value());

  ASSERT_FALSE(s->AddPattern("*.log", NewFromAbsolute("/r")));
  // The unknown path is left out without an error, so three requested paths give two entries, with
  // /r first.
  auto list = s->List({NewFromAbsolute("/unknown"), NewFromAbsolute("/r"), NewFromAbsolute("/n/e\xCC\x81")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path(), "/r");
  ASSERT_EQ(list[0].patterns_size(), 1);
  EXPECT_EQ(list[0].patterns(0).data(), "*.log");

  fsenv::FileInfo file;
  file.mode = S_IFREG | 0600;
  EXPECT_EQ(s->Ignore(NewFromAbsolute("/r/x.log"), NewFromAbsolute("/r"), file).second, "*.log");
  // Cleared so that the warning checked below can only come from the next call.
  logs.clear();
  EXPECT_FALSE(s->Ignore(NewFromAbsolute("/q/x.log"), NewFromAbsolute("/q"), file).first);
  EXPECT_TRUE(logs.Has("WARNING: NO Root for backup /q"));

  // A reload replaces the registry and keeps the patterns.
  ASSERT_FALSE(s->Reload());
  EXPECT_EQ(s->Ignore(NewFromAbsolute("/r/x.log"), NewFromAbsolute("/r"), file).second, "*.log");
  EXPECT_FALSE(NoIgnore().Ignore(NewFromAbsolute("/r/x.log"), NewFromAbsolute("/r"), file).first);
}

}  // namespace ignores_test
}  // namespace
}  // namespace qorsa::ignores
