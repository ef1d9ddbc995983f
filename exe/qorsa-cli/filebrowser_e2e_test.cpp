// The file manager's calls against the built qorsad and the fake cloud: a watch of a folder
// follows a backup added under it while it uploads, the status and the context menu of its paths,
// a chosen command reaching a waiting front end, and a dropped watch freeing its folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/bodygate.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace filebrowser_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;
using Commands = std::vector<api::ContextMenuCommand>;

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}


class FileBrowserE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    // The daemon refuses folders under /tmp, where the harness's home is.
    std::string tmpl = "/var/tmp/filebrowser-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    docs_ = base_ / "Docs";
    Write(docs_ / "a.txt", std::string(300000, 'a'));
    Write(docs_ / "sub" / "b.txt", "bravo");
    Write(base_ / "outside.txt", "not backed up");
    fs::create_directories(base_ / "other");
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
    stub_ = api::Qorsa::NewStub(world_->Channel());
  }
  void TearDown() override {
    world_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  Result<api::NodeStatus> Status(const fs::path& p) {
    auto ctx = world_->Context();
    api::QueryPathStatusRequest r;
    r.set_path(p.string());
    api::QueryPathStatusResponse resp;
    grpc::Status s = stub_->QueryPathStatus(ctx.get(), r, &resp);
    if (!s.ok()) return errors::Fail(errors::New(s.error_message()));
    return resp.status();
  }
  Result<api::QueryContextMenuResponse> Menu(const fs::path& p, bool isdir) {
    auto ctx = world_->Context();
    api::QueryContextMenuRequest r;
    r.set_path(p.string());
    r.set_isdir(isdir);
    api::QueryContextMenuResponse resp;
    grpc::Status s = stub_->QueryContextMenu(ctx.get(), r, &resp);
    if (!s.ok()) return errors::Fail(errors::New(s.error_message()));
    return resp;
  }
  bool RemoteHas(const std::string& suffix) {
    bool found = false;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        if (!e.Folder && e.DeletedMs == 0 && path.starts_with("/backup/") && path.ends_with(suffix)) found = true;
      }
    });
    return found;
  }
  e2e::Outcome Cli(std::vector<std::string> args) { return world_->Cli(std::move(args)); }

  std::unique_ptr<e2e::World> world_;
  std::unique_ptr<api::Qorsa::Stub> stub_;
  fs::path base_, docs_;
};

TEST_F(FileBrowserE2eTest, AWatchFollowsANewBackupAndTheMenuFollowsItsState) {
  // The upload bodies wait unread until the watch has shown a.txt at work: a small upload can
  // end before the watch attaches, and then nothing is under way to be seen.
  e2e::BodyGate hold;
  world_->Cloud().faults().Set("POST /upload/*", {.BeforeBody = hold.Waiter()});
  // The folder holding the future backup is watched before the backup exists.
  auto wctx = world_->Context(120s);
  api::StartObservingPathRequest watch;
  watch.set_path(base_.string());
  auto stream = stub_->StartObservingPath(wctx.get(), watch);

  // Whether the watch is in place before the backup is added or only after, it attaches to the
  // new root: by the root's announcement, or through the folder's entries.
  e2e::Outcome o = Cli({"add", docs_.string()});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();

  // The upload of a.txt shows as work on it, then as backed up.
  const std::string a = (docs_ / "a.txt").string();
  bool working = false, updated = false;
  api::ObservePathResponse m;
  std::string seen;
  while (!(working && updated) && stream->Read(&m)) {
    seen += m.path() + "=" + api::NodeStatus_Name(m.status()) + "\n";
    if (m.path() != a) continue;
    if (m.status() == api::NodeWorking && !working) {
      working = true;
      hold.Release();
    }
    if (working && m.status() == api::NodeUpdated) updated = true;
  }
  hold.Release();
  EXPECT_TRUE(working && updated) << seen << world_->DaemonLog();
  ASSERT_TRUE(e2e::Eventually([&] { return RemoteHas("/Docs/a.txt") && RemoteHas("/Docs/sub/b.txt"); }, 60s))
      << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] {
    auto s = Status(docs_ / "sub" / "b.txt");
    return s && *s == api::NodeUpdated;
  }, 30s));

  // A pattern that excludes logs, and a log written after it.
  o = Cli({"ignores", "add", "--pattern", "**.log", "--backup", docs_.string()});
  ASSERT_EQ(o.Code, 0) << Show(o);
  Write(docs_ / "x.log", "log");
  auto excluded = Status(docs_ / "x.log");
  ASSERT_TRUE(excluded) << excluded.error().Message();
  EXPECT_EQ(*excluded, api::NodeExcluded);
  auto missing = Status(base_ / "gone.txt");
  EXPECT_FALSE(missing) << "the status of a missing path";

  struct Case {
    fs::path path;
    bool isdir;
    api::ContextMenuRoot::Root root;
    std::string backupPath;
    Commands want;
  };
  const std::vector<Case> cases = {
      {docs_, false, api::ContextMenuRoot::Backup, docs_.string(),
       {api::RemoveFromBackup, api::ShareFolder, api::ViewFolderOnline}},
      {docs_ / "a.txt", false, api::ContextMenuRoot::Backup, docs_.string(),
       {api::ShareFile, api::ViewFileOnline, api::ExcludeFile}},
      {docs_ / "sub", true, api::ContextMenuRoot::Backup, docs_.string(),
       {api::ShareFolder, api::ViewFolderOnline, api::ExcludeFolder}},
      {docs_ / "x.log", false, api::ContextMenuRoot::Backup, docs_.string(), {api::IncludeFile}},
      {base_ / "outside.txt", false, api::ContextMenuRoot::None, "", {api::UploadFilesToArchive}},
      {base_ / "other", false, api::ContextMenuRoot::None, "", {api::AddToBackup, api::UploadFoldersToArchive}},
      {base_ / "gone.txt", false, api::ContextMenuRoot::None, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto menu = Menu(c.path, c.isdir);
    ASSERT_TRUE(menu) << menu.error().Message();
    EXPECT_EQ(menu->root().roottype(), c.root);
    EXPECT_EQ(menu->root().backuppath(), c.backupPath);
    Commands got;
    for (int cmd : menu->commands()) got.push_back(static_cast<api::ContextMenuCommand>(cmd));
    EXPECT_EQ(got, c.want);
  }

  // A chosen command reaches the front end that waits for commands, with its remote path.
  auto actx = world_->Context(60s);
  auto frontEnd = stub_->AwaitCommands(actx.get(), api::AwaitCommandRequest());
  api::ContextMenuCommandRequest chosen;
  chosen.set_path(a);
  chosen.set_command(api::ShareFile);
  chosen.mutable_root()->set_roottype(api::ContextMenuRoot::Backup);
  chosen.mutable_root()->set_backuppath(docs_.string());
  api::AwaitCommandResponse got;
  std::atomic<bool> delivered{false};
  std::thread reader([&] {
    (void)frontEnd->Read(&got);
    delivered = true;
  });
  // Commands are not queued for front ends that are not there yet: send until one arrives.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        auto ctx = world_->Context();
        api::ContextMenuCommandResponse resp;
        grpc::Status s = stub_->ContextMenuCommand(ctx.get(), chosen, &resp);
        EXPECT_TRUE(s.ok()) << s.error_message();
        return delivered.load();
      },
      20s));
  reader.join();
  EXPECT_EQ(got.path(), a);
  EXPECT_EQ(got.command(), api::ShareFile);
  EXPECT_TRUE(got.remotepath().starts_with("/backup/") && got.remotepath().ends_with("/Docs/a.txt")) << got.remotepath();
  actx->TryCancel();
  (void)frontEnd->Finish();

  // The watch's client goes away while nothing changes: the folder can be watched again.
  wctx->TryCancel();
  (void)stream->Finish();
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        auto ctx = world_->Context(2s);
        auto again = stub_->StartObservingPath(ctx.get(), watch);
        api::ObservePathResponse ignored;
        while (again->Read(&ignored)) {
        }
        // Refused at once while the old watch holds the folder; otherwise it runs until its deadline.
        return again->Finish().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
      },
      20s))
      << world_->DaemonLog();

  // The new watch hears the next upload. The probe above ended by its deadline, so the folder
  // may be held a moment longer: a refused watch is opened again.
  const std::string c = (docs_ / "c.txt").string();
  std::atomic<bool> heard{false};
  std::thread changer([&] {
    for (int i = 0; i < 100 && !heard; ++i) {
      Write(docs_ / "c.txt", "charlie " + std::to_string(i));
      (void)Cli({"scan", docs_.string()});
      // Only the watch shows that it heard the change: the change is made again until it does.
      std::this_thread::sleep_for(200ms);
    }
  });
  std::string refusal;
  for (int attempt = 0; attempt < 50 && !heard; ++attempt) {
    auto nctx = world_->Context(60s);
    auto renewed = stub_->StartObservingPath(nctx.get(), watch);
    while (renewed->Read(&m)) {
      if (m.path() == c) {
        heard = true;
        break;
      }
    }
    nctx->TryCancel();
    refusal = renewed->Finish().error_message();
    // A refusal lasts while the old watch still holds the folder: a moment before the next try.
    if (!heard) std::this_thread::sleep_for(100ms);
  }
  changer.join();
  EXPECT_TRUE(heard) << refusal << world_->DaemonLog();
}

// The roots the file manager marks: none at first, then the backed-up folder, and the sync
// root before it once sync runs.
TEST_F(FileBrowserE2eTest, TheRootsListTheSyncRootFirstThenTheBackups) {
  auto roots = [&] {
    auto ctx = world_->Context();
    api::ListRootsResponse resp;
    grpc::Status s = stub_->ListRoots(ctx.get(), api::ListRootsRequest(), &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return std::vector<std::string>(resp.roots().begin(), resp.roots().end());
  };
  EXPECT_EQ(roots(), std::vector<std::string>{});
  e2e::Outcome o = Cli({"add", docs_.string()});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(roots(), std::vector<std::string>{docs_.string()});
  const fs::path sync = base_ / "Sync";
  fs::create_directories(sync);
  o = Cli({"sync", "setup", "--root", sync.string(), "--default-everything"});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  o = Cli({"sync", "start"});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  EXPECT_EQ(roots(), (std::vector<std::string>{sync.string(), docs_.string()}));
}

}  // namespace filebrowser_e2e_test
}  // namespace
}  // namespace qorsa
