// The built qorsa-cli and qorsad against the fake cloud: sharing a file and a folder, listing and
// unsharing them, the share state following the pushed events of another device, the trash, the
// remote-path event stream and the dump of a database without backups.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace sharing_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;

// Every test gets its own world from SetUp: a fake cloud that already holds two of alice's files,
// and a daemon logged in as alice-laptop. A test then works on it from three sides. Cli runs the
// built command and gives back its exit code and both output streams, a gRPC stub on the world's
// channel asks the daemon directly, and Cloud() changes or inspects what the server side holds.
// What the daemon learns from pushed events arrives at its own pace, so it is polled with a limit
// and not read once.
class SharingE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    world_->Cloud().files().AddFile("alice", "/sync/docs/a.txt", "hello");
    world_->Cloud().files().AddFile("alice", "/sync/team/b.txt", "team");
    // The login needs a running daemon, so this order is fixed. A fatal failure in SetUp keeps the
    // test body from running, so no test sees a half-built world.
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << "\n" << world_->DaemonLog();
  }
  e2e::Outcome Cli(std::vector<std::string> args, const std::string& input = "") {
    return world_->Cli(std::move(args), input);
  }
  // Asks the daemon over gRPC, not through the command. A failed call returns an error and not
  // false, so that "no answer" stays distinct from "not shared".
  Result<bool> IsShared(const std::string& path) {
    auto stub = api::Qorsa::NewStub(world_->Channel());
    auto ctx = world_->Context();
    api::IsSharedRequest req;
    req.set_path(path);
    api::IsSharedResponse resp;
    grpc::Status s = stub->IsShared(ctx.get(), req, &resp);
    if (!s.ok()) return errors::Fail(errors::New(s.error_message()));
    return resp.shared();
  }
  // Waits, with a limit, for the daemon's answer to become want.
  bool SharedBecomes(const std::string& path, bool want) {
    return e2e::Eventually([&] {
      // An error counts as "not yet", also when want is false; otherwise a daemon that fails to
      // answer would pass for one that reports the path as unshared.
      auto r = IsShared(path);
      return r && *r == want;
    }, 20s);
  }
  std::unique_ptr<e2e::World> world_;
};

TEST_F(SharingE2eTest, ShareListUnshareAndTheEventsOfAnotherDevice) {
  auto file = Cli({"share", "/Sync/docs/a.txt"});
  ASSERT_EQ(file.Code, 0) << Show(file) << world_->DaemonLog();
  EXPECT_NE(file.Out.find("File was shared successfully\nAccess the file here:  https://"), std::string::npos)
      << file.Out;
  // The second argument is the command's standard input, from which --password-stdin takes the
  // password.
  auto folder = Cli({"share-folder", "--password-stdin", "/Sync/team"}, "s3cret\n");
  ASSERT_EQ(folder.Code, 0) << Show(folder);
  auto wrongKind = Cli({"share", "/Sync/team"});
  EXPECT_EQ(wrongKind.Code, 1);
  EXPECT_NE(wrongKind.Err.find("the path isn't a file"), std::string::npos) << Show(wrongKind);

  auto list = Cli({"share", "--list"});
  ASSERT_EQ(list.Code, 0) << Show(list);
  // The command was given /Sync, but the listing shows the lower-case path under which the cloud
  // holds the file.
  EXPECT_NE(list.Out.find("/sync/docs/a.txt"), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("/sync/team"), std::string::npos) << list.Out;
  // This must hold before the unshare is published: if the daemon did not yet know of the share,
  // the wait for false below would succeed without the event having done anything.
  ASSERT_TRUE(SharedBecomes("/Sync/docs/a.txt", true));

  // Another device unshares the file and shares the folder's file: the daemon hears it.
  fakecloud::PushEvent off;
  off.Type = "UNSHARE_FILE";
  // The event's path starts with the user and the Qorsa root, while the daemon is asked about
  // /Sync/docs/a.txt; the wait below passes only if the two are matched up.
  off.From = "/alice/Qorsa/Sync/docs/a.txt";
  // Any name other than alice-laptop, the device logged in by SetUp, makes this a change from
  // elsewhere.
  off.ActorDevice = "alice-phone";
  world_->Cloud().Publish("alice", off);
  EXPECT_TRUE(SharedBecomes("/Sync/docs/a.txt", false)) << world_->DaemonLog();
  fakecloud::PushEvent on = off;
  on.Type = "SHARE_FILE";
  on.From = "/alice/Qorsa/Sync/team/b.txt";
  world_->Cloud().Publish("alice", on);
  EXPECT_TRUE(SharedBecomes("/Sync/team/b.txt", true));

  auto disable = Cli({"share", "--disable", "/Sync/team"});
  ASSERT_EQ(disable.Code, 0) << Show(disable);
  EXPECT_EQ(disable.Out, "");
  EXPECT_TRUE(SharedBecomes("/Sync/team", false));
}

// An upload into a public share goes through the share's lookup: a password that the share
// asks for must be given, and a share past its expiry takes nothing, whatever the password.
TEST_F(SharingE2eTest, UploadsIntoAPublicShareFollowItsPasswordAndExpiry) {
  world_->Cloud().files().AddFolder("alice", "/sync/drop");
  world_->Cloud().files().AddFolder("alice", "/sync/closed");
  fakecloud::PublicShare drop;
  drop.Id = "Sdrop";
  drop.Password = "pw";
  drop.Owner = "alice";
  drop.Path = "/sync/drop";
  drop.Token = "tok-drop";
  world_->Cloud().files().AddPublicShare(drop);
  // The copy keeps the password "pw", so the expired case below can give the right password and
  // still has to be refused for its age alone.
  fakecloud::PublicShare closed = drop;
  closed.Id = "Sclosed";
  closed.Path = "/sync/closed";
  closed.Token = "tok-closed";
  closed.ExpiresMs = 1;  // long past
  world_->Cloud().files().AddPublicShare(closed);
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const std::string gift = local.Path() + "/gift.txt";
  e2e::Spit(gift, "for you");

  struct Case {
    std::string what, id, password;
  } refused[] = {
      {"no password", "Sdrop", ""},
      {"a wrong password", "Sdrop", "nope"},
      {"an expired share", "Sclosed", "pw"},
      {"an unknown share", "Snone", ""},
  };
  // An empty password leaves the flag out altogether, so the "no password" case tests a missing
  // flag and not an empty value.
  auto upload = [&](const std::string& id, const std::string& password) {
    std::vector<std::string> args{"archive", "--public-share-id=" + id};
    if (!password.empty()) args.push_back("--public-share-password=" + password);
    args.push_back(gift);
    return Cli(args);
  };
  for (const Case& c : refused) {
    auto o = upload(c.id, c.password);
    EXPECT_EQ(o.Code, 1) << c.what << "\n" << Show(o);
    EXPECT_NE(o.Err.find("upload of " + gift + " failed"), std::string::npos) << c.what << "\n" << Show(o);
    // Both folders are checked in each case, so a refused file that landed in the other share
    // would be noticed too.
    EXPECT_FALSE(world_->Cloud().files().Get("alice", "/sync/drop/gift.txt").has_value()) << c.what;
    EXPECT_FALSE(world_->Cloud().files().Get("alice", "/sync/closed/gift.txt").has_value()) << c.what;
  }
  // The command itself only says that the upload failed; the reason is in the daemon's log. It is
  // searched once after all four refusals, so it shows that at least one of them was logged this
  // way.
  EXPECT_NE(world_->DaemonLog().find("no access token granted for public share"), std::string::npos)
      << world_->DaemonLog();
  // The same file and the same daemon, now with the right password: the earlier refusals must not
  // stand in the way.
  auto o = upload("Sdrop", "pw");
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  auto landed = world_->Cloud().files().Get("alice", "/sync/drop/gift.txt");
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ(landed->Content, "for you");
  EXPECT_FALSE(world_->Cloud().files().Get("alice", "/sync/closed/gift.txt").has_value());
}

TEST_F(SharingE2eTest, TrashListRestoreAndPurge) {
  fakecloud::Entry gone;
  gone.Path = "/sync/old.txt";
  gone.Content = "old";
  gone.DeletedMs = 1700000000000;
  world_->Cloud().files().Put("alice", gone);
  // Two trashed entries, so that one can be restored and the other is left for the purge.
  fakecloud::Entry gone2 = gone;
  gone2.Path = "/sync/older.txt";
  world_->Cloud().files().Put("alice", gone2);

  auto list = Cli({"trash", "list", "-l"});
  ASSERT_EQ(list.Code, 0) << Show(list);
  EXPECT_NE(list.Out.find("/sync/old.txt"), std::string::npos) << list.Out;
  auto restore = Cli({"trash", "restore", "/Sync/old.txt"});
  ASSERT_EQ(restore.Code, 0) << Show(restore);
  auto ls = Cli({"ls", "/Sync"});
  // The entry still in the trash cannot satisfy this search, since "older.txt" does not contain
  // "old.txt".
  EXPECT_NE(ls.Out.find("old.txt"), std::string::npos) << Show(ls);
  auto purge = Cli({"trash", "purge", "--force"});
  ASSERT_EQ(purge.Code, 0) << Show(purge);
  EXPECT_NE(purge.Out.find("/sync/older.txt\n"), std::string::npos) << purge.Out;
  // One file and not two: the restored old.txt has left the trash and must survive the purge.
  EXPECT_NE(purge.Out.find("1 files and 0 folders were purged"), std::string::npos) << purge.Out;
  EXPECT_FALSE(world_->Cloud().files().Get("alice", "/sync/older.txt").has_value());
}

TEST_F(SharingE2eTest, RemotePathEventsAndTheDump) {
  auto stub = api::Qorsa::NewStub(world_->Channel());
  auto ctx = world_->Context(60s);
  auto stream = stub->ObserveRemotePathEvents(ctx.get());
  api::ObserveRemotePathEventsRequest watch;
  watch.add_watches()->set_path("/sync/docs");
  ASSERT_TRUE(stream->Write(watch));
  // The change of another device, published until the stream reports it (the watch may not be
  // in place for the first one).
  std::atomic<bool> got{false};
  // Publishes up to 100 times, 200ms apart, which is about 20 seconds and well within the 60s
  // given to the stream's context. The flag is atomic because this thread reads it while the
  // test's thread sets it.
  std::thread publisher([&] {
    for (int i = 0; i < 100 && !got; ++i) {
      fakecloud::PushEvent e;
      e.Type = "NEW_UPLOAD";
      e.From = "/alice/Qorsa/Sync/docs/new.txt";
      e.ActorDevice = "alice-phone";
      world_->Cloud().Publish("alice", e);
      // Nothing but the stream shows that the watch is in place: the change is published again.
      std::this_thread::sleep_for(200ms);
    }
  });
  api::ObserveRemotePathEventsResponse resp;
  bool read = stream->Read(&resp);
  // Set whether or not the read succeeded, and before the join, so that the publisher stops after
  // its current round instead of running through all 100.
  got = true;
  publisher.join();
  // Asserted only after the join: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable would terminate the whole program.
  ASSERT_TRUE(read) << world_->DaemonLog();
  // The response names the watched folder, not new.txt inside it.
  EXPECT_EQ(resp.path(), "/sync/docs");
  stream->WritesDone();
  // The daemon would keep the stream open for further events; the cancel lets Finish return at
  // once. Its status then tells nothing of interest and is dropped.
  ctx->TryCancel();
  (void)stream->Finish();

  // No backup was ever added: the database has no root records to dump and says so, with no
  // closing message.
  auto dctx = world_->Context();
  auto dump = stub->Dump(dctx.get(), api::DumpRequest());
  api::DumpResponse chunk;
  // Changes only when a chunk arrives, so it also stays false when the stream ends without a
  // single message.
  bool last = false;
  while (dump->Read(&chunk)) last = chunk.last();
  grpc::Status ds = dump->Finish();
  EXPECT_EQ(ds.error_message(), "No such bucket");
  EXPECT_FALSE(last);
}

}  // namespace sharing_e2e_test
}  // namespace
}  // namespace qorsa
