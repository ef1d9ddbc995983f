/*
 * Runs the file browser against an in-memory file system and fake sync and backup sides, with one
 * sync folder at /sync and one backup at /home/Docs. The table tests call the decision methods
 * directly and change the fakes between rows, which works because the browser asks its
 * dependencies anew at each call. The watch tests use real working trees: they start watches on
 * threads of their own, wait until these are attached, add and remove busy paths, and compare the
 * reports collected. Each watch thread has to end before its test does, either by a stop request
 * or by a failed send.
 */
#include "exe/qorsad/daemon/filebrowser/filebrowser.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::filebrowser {
namespace {
namespace filebrowser_test {

using namespace std::chrono_literals;
using api::ContextMenuRoot;
using testsupport::Eventually;
using Commands = std::vector<api::ContextMenuCommand>;

LPath P(std::string_view s) { return localpath::NewFromAbsolute(s); }

// Without a root, status queries and SyncRoot fail as not set up. The tree is independent of the
// root and unset by default, so sync gives no tree to follow unless a test makes one.
class FakeSync final : public syncapp::Unavailable {
 public:
  std::optional<LPath> root;
  std::map<LPath, api::NodeStatus> status;
  std::shared_ptr<workingtree::WorkingTree> tree;

  Result<api::NodeStatus> QueryPathSyncStatus(const LPath& path, bool) override {
    if (!root) return errors::Fail(syncapp::ErrNotSetup());
    auto it = status.find(path);
    // An unlisted path is a successful answer without a status, which is a different case from the
    // error above.
    return it == status.end() ? api::NoNodeStatus : it->second;
  }
  Result<LPath> SyncRoot() override {
    if (!root) return errors::Fail(syncapp::ErrNotSetup());
    return *root;
  }
  Result<std::shared_ptr<workingtree::WorkingTree>> WorkingTree() override {
    if (!tree) return errors::Fail(syncapp::ErrNotSetup());
    return tree;
  }
};

// One backup rooted at /home/Docs.
class FakeBackups final : public BackupSide {
 public:
  const LPath root = P("/home/Docs");
  std::shared_ptr<workingtree::WorkingTree> tree;
  bool paused = false;
  std::set<LPath> ignored, failed;
  std::map<LPath, api::NodeStatus> known;
  Error err;
  // The folder flag of the last status query, kept so that a test can see what the browser passed
  // on.
  std::optional<bool> askedFolder;

  // The root is compared separately because IsParentOf does not count a path as its own parent.
  bool covers(const LPath& p) const { return root == p || root.IsParentOf(p); }
  std::optional<CoveringBackup> Covering(const LPath& p) override {
    if (!covers(p)) return std::nullopt;
    return CoveringBackup{root, tree, false};
  }
  // Also checks the root it is given: if the browser passed another one, nothing would be ignored
  // and the cases for skip.tmp would fail.
  bool Ignored(const LPath& p, const LPath& r, const fsenv::FileInfo&) override { return r == root && ignored.contains(p); }
  bool HasError(const LPath& p) override { return failed.contains(p); }
  Result<BackupPathStatus> QueryPathBackupStatus(const LPath& p, bool isFolder) override {
    askedFolder = isFolder;
    if (err) return errors::Fail(err);
    // The values stand for Status, Root, IsRoot, NotInBackup and Paused, in that order.
    if (!covers(p)) return BackupPathStatus{api::NoNodeStatus, LPath(), false, true, false};
    if (p == root) return BackupPathStatus{api::NodeUpdated, root, true, false, paused};
    if (auto it = known.find(p); it != known.end()) return BackupPathStatus{it->second, root, false, false, paused};
    // A covered path that the backup does not know looks like an uncovered one: NotInBackup is set
    // and the root is left empty.
    return BackupPathStatus{api::NoNodeStatus, LPath(), false, true, paused};
  }
  Result<remotepath::RPath> RemotePathFromRoot(const LPath& p, const ContextMenuRoot& r) override {
    if (r.backuppath() != root.String()) return errors::Fail(errors::Errorf("could not find backup {}", r.backuppath()));
    // The path below the root is joined to a fixed device folder: /home/Docs/sub/f.txt gives
    // sub/f.txt and so /backup/device-1/Docs/sub/f.txt.
    return remotepath::RPath(remotepath::Backup, "/device-1/Docs").JoinRel(p.MustRelativeTo(root));
  }
};

class FileBrowserTest : public ::testing::Test {
 protected:
  FileBrowserTest() {
    // The entries have to exist, because menus and statuses depend on Lstat and Stat. An Error
    // converts to true when something failed, so EXPECT_FALSE means success here and in the tests
    // below.
    for (auto dir : {"/sync/docs", "/home/Docs/sub", "/home/other/folder"}) EXPECT_FALSE(fsenv::MakeDirAll(env_, P(dir)));
    for (auto file : {"/sync/docs/a.txt", "/sync/new.txt", "/home/Docs/f.txt", "/home/Docs/skip.tmp", "/home/other/file.txt"}) {
      EXPECT_FALSE(fsenv::WriteFile(env_, P(file), "x"));
    }
    sync_.root = P("/sync");
    backups_.ignored = {P("/home/Docs/skip.tmp")};
    backups_.known = {{P("/home/Docs/sub"), api::NodeUpdated},
                      {P("/home/Docs/f.txt"), api::NodeUpdated},
                      {P("/home/Docs/skip.tmp"), api::NodeExcluded}};
  }
  // Waits for the work watcher's tasks while the members they may use are still alive.
  ~FileBrowserTest() override { work_->WaitIdle(); }

  // Built on first use and then kept. The check is not locked, so a test with threads has to call
  // this once before starting them.
  FileBrowser& Browser() {
    if (!browser_) {
      // The backups pointer shares ownership with an empty pointer, so it points at the fixture's
      // member and deletes nothing. QueueLimit keeps its default.
      browser_ = std::make_unique<FileBrowser>(Deps{
          .Env = env_,
          .Sync = sync_,
          .Backup = std::shared_ptr<BackupSide>(std::shared_ptr<void>(), &backups_),  // not owned
          .Settings = settings_,
          .Trace = tracing_,
      });
    }
    return *browser_;
  }

  // Members are destroyed in reverse order: the browser goes first, and the work watcher goes
  // before the clock and file system it was given.
  memenv::MemEnv env_;
  concurrent::FakeClock clock_;
  std::shared_ptr<workingtree::WorkWatcherImpl> work_ = workingtree::NewWorkWatcher(trace::NewDiscardTracer(), env_, clock_);
  FakeSync sync_;
  FakeBackups backups_;
  // The language differs from the "en" used without settings, so a test can tell the two apart.
  std::optional<UserSwitches> switches_ = UserSwitches{false, false, "de"};
  bool paused_ = false;
  // Reads the fixture's fields at each call, so a test can change switches_ or paused_ after the
  // browser is made.
  struct FakeSettings final : UserSettings {
    explicit FakeSettings(FileBrowserTest& t) : t(t) {}
    std::optional<UserSwitches> Switches() override { return t.switches_; }
    bool Paused() override { return t.paused_; }
    FileBrowserTest& t;
  } settings_{*this};
  NoTracing tracing_;
  std::unique_ptr<FileBrowser> browser_;
};

TEST_F(FileBrowserTest, ContextMenuByWhereThePathLies) {
  struct Case {
    std::string name, path;
    bool isFolder;
    std::optional<api::NodeStatus> sync;     // the sync service's answer for the path
    std::optional<api::NodeStatus> backup;   // the backup's status, when it knows the path
    ContextMenuRoot::Root root;
    std::string backupPath;
    Commands want;
  };
  // In two rows isFolder contradicts the file system: the backup root and the folder outside are
  // both passed as files and still get folder commands. The folder in error gets no share
  // commands, since NodeError does not count as online, but it exists and is not ignored, so
  // ExcludeFolder remains.
  const std::vector<Case> cases = {
      {"synced folder", "/sync/docs", true, api::NodeUpdated, {}, ContextMenuRoot::Sync, "",
       {api::ShareFolder, api::ViewFolderOnline}},
      {"file being synced", "/sync/docs/a.txt", false, api::NodeWorking, {}, ContextMenuRoot::Sync, "",
       {api::ShareFile, api::ViewFileOnline}},
      {"sync file not in its database yet", "/sync/new.txt", false, api::NoNodeStatus, {}, ContextMenuRoot::None, "",
       {api::UploadFilesToArchive}},
      {"backup root with the folder flag clear", "/home/Docs", false, {}, {}, ContextMenuRoot::Backup, "/home/Docs",
       {api::RemoveFromBackup, api::ShareFolder, api::ViewFolderOnline}},
      {"backed-up folder", "/home/Docs/sub", true, {}, api::NodeUpdated, ContextMenuRoot::Backup, "/home/Docs",
       {api::ShareFolder, api::ViewFolderOnline, api::ExcludeFolder}},
      {"file being uploaded", "/home/Docs/f.txt", false, {}, api::NodeWorking, ContextMenuRoot::Backup, "/home/Docs",
       {api::ShareFile, api::ViewFileOnline, api::ExcludeFile}},
      {"excluded file", "/home/Docs/skip.tmp", false, {}, api::NodeExcluded, ContextMenuRoot::Backup, "/home/Docs",
       {api::IncludeFile}},
      {"folder in error", "/home/Docs/sub", true, {}, api::NodeError, ContextMenuRoot::Backup, "/home/Docs",
       {api::ExcludeFolder}},
      {"folder outside, by its file information", "/home/other/folder", false, {}, {}, ContextMenuRoot::None, "",
       {api::AddToBackup, api::UploadFoldersToArchive}},
      {"file outside", "/home/other/file.txt", false, {}, {}, ContextMenuRoot::None, "", {api::UploadFilesToArchive}},
      {"path that does not exist", "/home/other/gone", true, {}, {}, ContextMenuRoot::None, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's answer. A row without a sync status then gets NoNodeStatus, not an
    // error, as the sync root is set.
    sync_.status.clear();
    if (c.sync) sync_.status[P(c.path)] = *c.sync;
    // A row may override what the backup knows. The old map is put back right after the call, so
    // that NodeWorking for f.txt or NodeError for sub does not reach a later row.
    auto keep = backups_.known;
    if (c.backup) backups_.known[P(c.path)] = *c.backup;
    auto menu = Browser().ContextMenu(P(c.path), c.isFolder);
    backups_.known = keep;
    ASSERT_TRUE(menu) << menu.error().Message();
    EXPECT_EQ(menu->Root.roottype(), c.root);
    EXPECT_EQ(menu->Root.backuppath(), c.backupPath);
    EXPECT_EQ(menu->Commands, c.want);
  }

  // Sync has no status for this file, so the backup's error decides and has to come out unchanged.
  backups_.err = errors::New("database closed");
  auto failed = Browser().ContextMenu(P("/home/Docs/f.txt"), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "database closed");
}

TEST_F(FileBrowserTest, PathStatusPrefersSyncThenBackupUnlessPaused) {
  struct Case {
    std::string name, path;
    bool syncSetUp, rootPaused, daemonPaused;
    api::NodeStatus want;
  };
  sync_.status[P("/sync/docs/a.txt")] = api::NodeWorking;
  // In both paused rows the backup knows f.txt as NodeUpdated, so NoNodeStatus can only come from
  // the pause.
  const std::vector<Case> cases = {
      {"sync answers", "/sync/docs/a.txt", true, false, false, api::NodeWorking},
      {"backup answers when sync has nothing", "/home/Docs/f.txt", true, false, false, api::NodeUpdated},
      {"backup answers without sync", "/home/Docs/skip.tmp", false, false, false, api::NodeExcluded},
      {"paused backup root", "/home/Docs/f.txt", true, true, false, api::NoNodeStatus},
      {"paused daemon", "/home/Docs/f.txt", true, false, true, api::NoNodeStatus},
      {"outside everything", "/home/other/file.txt", true, false, false, api::NoNodeStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a root the fake sync query fails, so the skip.tmp row shows that a sync error still
    // lets the backup answer.
    sync_.root = c.syncSetUp ? std::optional(P("/sync")) : std::nullopt;
    backups_.paused = c.rootPaused;
    paused_ = c.daemonPaused;
    auto got = Browser().PathStatus(P(c.path), false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The last row left both pauses off, so without this error f.txt would be NodeUpdated.
  backups_.err = errors::New("database closed");
  EXPECT_FALSE(Browser().PathStatus(P("/home/Docs/f.txt"), false));
}

TEST_F(FileBrowserTest, StoppedStatusOfAPath) {
  // The backup still knows this folder as NodeUpdated. StoppedStatus does not ask for that status,
  // only for coverage, ignore rules and errors, so NodeError is expected.
  backups_.failed = {P("/home/Docs/sub")};
  // An empty value means that nothing is to be reported, while NoNodeStatus is reported. The path
  // that has gone lies under the backup root, so it shows that existence is checked before
  // coverage.
  const std::vector<std::pair<std::string, std::optional<api::NodeStatus>>> cases = {
      {"/home/Docs/gone", std::nullopt},
      {"/sync/docs/a.txt", api::NodeUpdated},
      {"/sync", api::NoNodeStatus},  // the sync root itself is not inside it
      {"/home/Docs/skip.tmp", api::NodeExcluded},
      {"/home/Docs/sub", api::NodeError},
      {"/home/Docs/f.txt", api::NodeUpdated},
      {"/home/other/file.txt", api::NoNodeStatus},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto got = Browser().StoppedStatus(P(path));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(FileBrowserTest, ChosenCommandsAreForwardedWithTheirRemotePath) {
  struct Case {
    api::ContextMenuCommand command;
    ContextMenuRoot::Root root;
    std::string backupPath, path, wantRemote, wantError;
  };
  // The first row's trailing slash stays in the forwarded path but not in the remote one. The
  // second row's file does not exist, which is no obstacle, as the remote path comes from the
  // names alone. The last row has no usable root and still no error, because AddToBackup needs no
  // remote path.
  const std::vector<Case> cases = {
      {api::ShareFolder, ContextMenuRoot::Sync, "", "/sync/docs/", "/sync/docs", ""},
      {api::ViewFileOnline, ContextMenuRoot::Backup, "/home/Docs", "/home/Docs/sub/f.txt",
       "/backup/device-1/Docs/sub/f.txt", ""},
      {api::ShareFile, ContextMenuRoot::None, "", "/home/other/file.txt", "", "unknown root for path /home/other/file.txt"},
      {api::ShareFile, ContextMenuRoot::Backup, "/home/Gone", "/home/Gone/x", "", "could not find backup /home/Gone"},
      {api::ShareFile, ContextMenuRoot::Sync, "", "/home/other/file.txt", "", "/home/other/file.txt is not a child of /sync"},
      {api::AddToBackup, ContextMenuRoot::None, "", "/home/other/folder", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + api::ContextMenuCommand_Name(c.command));
    api::ContextMenuCommandRequest r;
    r.set_path(c.path);
    r.set_command(c.command);
    r.mutable_root()->set_roottype(c.root);
    r.mutable_root()->set_backuppath(c.backupPath);
    std::vector<api::AwaitCommandResponse> forwarded;
    Error err = Browser().ContextMenuCommand(r, [&](const api::AwaitCommandResponse& m) { forwarded.push_back(m); });
    EXPECT_EQ(err.Message(), c.wantError);
    // Holds for the failing rows too: the command is forwarded once, with an empty remote path,
    // although an error is returned.
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].path(), c.path);
    EXPECT_EQ(forwarded[0].command(), c.command);
    EXPECT_EQ(forwarded[0].remotepath(), c.wantRemote);
  }
}

TEST_F(FileBrowserTest, TheUserSwitchesAndTheFileSystemShapeTheAnswers) {
  api::QueryPathStatusRequest missing;
  missing.set_path("/home/other/gone");
  EXPECT_FALSE(Browser().QueryPathStatus(missing));

  api::QueryPathStatusRequest folder;
  folder.set_path("/home/Docs/sub");
  auto st = Browser().QueryPathStatus(folder);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->status(), api::NodeUpdated);
  // The request named only the path, so this flag came from the file information.
  EXPECT_EQ(backups_.askedFolder, std::optional(true));

  api::QueryContextMenuRequest menu;
  menu.set_path("/home/Docs/f.txt");
  auto m = Browser().QueryContextMenu(menu);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->root().language(), "de");
  // ShareFile and ViewFileOnline, as the file is NodeUpdated, and ExcludeFile, as it is not
  // ignored.
  EXPECT_EQ(m->commands_size(), 3);

  switches_ = UserSwitches{true, true, "de"};
  // The same missing path failed above. It succeeds now because the switch is checked before the
  // file system.
  st = Browser().QueryPathStatus(missing);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->status(), api::NoNodeStatus);
  m = Browser().QueryContextMenu(menu);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_root());
  EXPECT_EQ(m->commands_size(), 0);

  // No settings at all, as opposed to settings with the switches off: the menu is back, in the
  // default language.
  switches_.reset();
  m = Browser().QueryContextMenu(menu);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root().language(), "en");

  api::IsBlackListedBackupPathRequest proc;
  proc.set_path("/proc");
  auto black = Browser().IsBlackListedBackupPath(proc);
  ASSERT_TRUE(black);
  EXPECT_FALSE(black->blacklisted());
}

// Reports of one watch, in order.
class Reports {
 public:
  // Runs on a watch's side while the test thread polls Got, hence the lock. The empty Error tells
  // the watch that the send worked.
  Error Add(const api::ObservePathResponse& m) {
    std::lock_guard lock(mu_);
    got_.push_back(m.path() + "=" + api::NodeStatus_Name(m.status()));
    return {};
  }
  // Returns a copy, so the caller can count or sort it while more reports come in.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

TEST_F(FileBrowserTest, AWatchReportsWorkThenTheNewStatus) {
  // Set before the watches start, since the browser finds no tree for a backup path while this is
  // null.
  backups_.tree = work_->New(P("/home/Docs"));
  FileBrowser& browser = Browser();  // made before the watches' tasks share it
  Reports reports;
  api::StartObservingPathRequest r;
  r.set_path("/home/Docs/sub");
  // The call does not return until the watch ends, so it needs a thread of its own. A watch ended
  // by a stop request returns no error.
  std::thread watch([&] {
    EXPECT_FALSE(browser.StartObservingPath(concurrent::Background(), r,
                                              [&](const api::ObservePathResponse& m) { return reports.Add(m); }));
  });
  // A second client whose sends fail loses its own watch only.
  api::StartObservingPathRequest other;
  other.set_path("/home/Docs");
  // The failed send ends this watch, yet the call itself returns no error.
  std::thread failing([&] {
    EXPECT_FALSE(browser.StartObservingPath(concurrent::Background(), other, [](const api::ObservePathResponse&) {
      return errors::New("sending to the client failed");
    }));
  });
  // A change made before a watch is attached could be missed, and the exact counts below would not
  // be reached.
  ASSERT_TRUE(Eventually([&] { return Browser().watches().Attached(P("/home/Docs/sub")) && Browser().watches().Attached(P("/home/Docs")); }));

  auto& tree = *backups_.tree;
  // The watch is on sub, yet it hears of a file beside it and of the root, since it follows the
  // tree of the whole backup.
  ASSERT_FALSE(tree.Add(P("/home/Docs/skip.tmp")));
  ASSERT_TRUE(Eventually([&] { return reports.Got().size() == 2; }, 10s));  // the root and the file
  // No stop request was made for this watch, so the join returns only because the failed send
  // ended it.
  failing.join();
  ASSERT_FALSE(tree.Remove(P("/home/Docs/skip.tmp")));
  ASSERT_TRUE(Eventually([&] { return reports.Got().size() == 4; }, 10s));
  // A file that went before its work ended is not reported when it ends.
  ASSERT_FALSE(tree.Add(P("/home/Docs/temp")));
  ASSERT_TRUE(Eventually([&] { return reports.Got().size() == 6; }, 10s));
  ASSERT_FALSE(tree.Remove(P("/home/Docs/temp")));
  // Only the root is reported this time, which makes seven reports. Waiting keeps that end of work
  // apart from the work started next, whose two reports bring the count to nine.
  work_->WaitIdle();
  ASSERT_FALSE(tree.Add(P("/home/Docs/f.txt")));
  ASSERT_TRUE(Eventually([&] { return reports.Got().size() == 9; }, 10s));

  // Changes of one step reach the watch in no fixed order.
  auto got = reports.Got();
  // Sorts each pair of reports made in one step. The report at index 6 stands alone, so the last
  // pair starts at 7. In a sorted pair the file comes before the root, because '/' sorts before
  // '='.
  for (size_t at : {0, 2, 4, 7}) std::sort(got.begin() + at, got.begin() + at + 2);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/home/Docs/skip.tmp=NodeWorking", "/home/Docs=NodeWorking",
                     "/home/Docs/skip.tmp=NodeExcluded", "/home/Docs=NodeUpdated",
                     "/home/Docs/temp=NodeWorking", "/home/Docs=NodeWorking",
                     "/home/Docs=NodeUpdated",
                     "/home/Docs/f.txt=NodeWorking", "/home/Docs=NodeWorking"}));

  api::StopObservingPathRequest stop;
  stop.set_path("/home/Docs/sub");
  ASSERT_TRUE(Browser().StopObservingPath(stop));
  watch.join();
  // The first stop removed the watch, so a second one for the same folder is an error.
  EXPECT_FALSE(Browser().StopObservingPath(stop));
  EXPECT_EQ(Browser().watches().ReporterCount(), 0u);
}

// The sync root itself is not inside the sync folder: its watch attaches through each of its
// entries, and hears each change once per entry; a folder inside hears it once.
TEST_F(FileBrowserTest, TheSyncRootIsFollowedThroughItsEntries) {
  sync_.tree = work_->New(P("/sync"));
  FileBrowser& browser = Browser();  // made before the watches' tasks share it
  Reports root, docs;
  std::vector<std::thread> watches;
  for (auto [path, reports] : {std::pair{"/sync", &root}, std::pair{"/sync/docs", &docs}}) {
    // Path and reports are copied, because the loop moves on before the thread may have read them.
    // The browser is taken by reference and outlives the threads, which are joined below.
    watches.emplace_back([&browser, path, reports] {
      api::StartObservingPathRequest r;
      r.set_path(path);
      EXPECT_FALSE(browser.StartObservingPath(concurrent::Background(), r,
                                                [reports](const api::ObservePathResponse& m) { return reports->Add(m); }));
    });
  }
  ASSERT_TRUE(Eventually([&] { return Browser().watches().Attached(P("/sync")) && Browser().watches().Attached(P("/sync/docs")); }));
  // Both watches follow the one sync tree and share a single reporter.
  EXPECT_EQ(Browser().watches().ReporterCount(), 1u);

  ASSERT_FALSE(sync_.tree->Add(P("/sync/docs/a.txt")));
  // Lets the start of the work get through before it ends, so that both statuses are reported.
  work_->WaitIdle();
  ASSERT_FALSE(sync_.tree->Remove(P("/sync/docs/a.txt")));
  // /sync holds two entries, docs and new.txt, so its watch hears each change twice, while the
  // watch of docs hears it once.
  auto count = [](Reports& r, const std::string& what) { auto g = r.Got(); return std::count(g.begin(), g.end(), what); };
  // Waits for the last step only. The NodeWorking reports come before it, so their counts can be
  // checked without waiting.
  ASSERT_TRUE(Eventually([&] { return count(root, "/sync/docs/a.txt=NodeUpdated") == 2 && count(docs, "/sync/docs/a.txt=NodeUpdated") == 1; }, 10s));
  EXPECT_EQ(count(root, "/sync/docs/a.txt=NodeWorking"), 2);
  EXPECT_EQ(count(docs, "/sync/docs/a.txt=NodeWorking"), 1);

  // Both watches have to be stopped before the joins, or the threads would not end.
  for (const char* path : {"/sync", "/sync/docs"}) {
    api::StopObservingPathRequest stop;
    stop.set_path(path);
    EXPECT_TRUE(Browser().StopObservingPath(stop));
  }
  for (auto& t : watches) t.join();
  EXPECT_EQ(Browser().watches().ReporterCount(), 0u);
}

}  // namespace filebrowser_test
}  // namespace
}  // namespace qorsa::filebrowser
