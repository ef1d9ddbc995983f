/*
 * Runs RemoteCalls against a fake cloud started afresh for each test, with a logged-in user whose
 * two devices have the same name. The calls go through a real lister over the fake's file and
 * device services, so the tests cover the way from a public path such as /backup/PC_2 to the
 * stored path and back. Listings, streaming, device listing and revisions are checked on one
 * stored file; Stat is checked on local paths instead.
 */
#include "exe/qorsad/daemon/remotecalls.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"

#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/cloudtest_test.h"
#include "pkg/auth/port.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::daemon {
namespace {
namespace remotecalls_test {

class RemoteCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside the helper returns from the helper alone; the wrapper makes SetUp
    // stop too, before cloud_ is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    // Both devices are called "PC" on purpose: the listing has to tell them apart, so dev-a
    // appears as PC and dev-b as PC_2.
    for (const char* id : {"dev-a", "dev-b"}) AddDevice(*cloud_, id, "PC", net::qorsa::openapi::device::v2::LAPTOP);
    // Stored under the device's identifier, while the tests ask for it as PC_2. The three bytes of
    // "aaa" are the size 3 expected below.
    cloud_->files().AddFile("alice", "/backup/dev-b/docs/a.txt", "aaa", 1700000000000);
    auto api = LoggedInApi(*cloud_);
    calls_ = std::make_unique<RemoteCalls>(
        remote::testing::NewLister(remote::NewCloudFiles(api.files, api.devices), concurrent::RealClock()), false,
        fsenv::Default());
  }
  // Declared before calls_ and so destroyed after it: the cloud outlives the calls that talk to
  // it.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<RemoteCalls> calls_;
};

TEST_F(RemoteCallsTest, BackupListingShowsDeviceNamesThatWorkAsPaths) {
  api::ListRemoteRequest r;
  r.set_path("/backup");
  auto top = calls_->ListRemote(r);
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_EQ(top->folders_size(), 2);
  EXPECT_EQ(top->folders(0).name(), "PC");
  EXPECT_EQ(top->folders(0).path(), "/backup/PC");
  EXPECT_EQ(top->folders(1).name(), "PC_2");
  EXPECT_EQ(top->folders(1).path(), "/backup/PC_2");

  // The path shown by the first listing is fed back in. It must reach the file stored under dev-b,
  // and the answer must keep the PC_2 form instead of exposing the identifier.
  r.set_path("/backup/PC_2/docs");
  auto docs = calls_->ListRemote(r);
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->files_size(), 1);
  EXPECT_EQ(docs->files(0).name(), "a.txt");
  EXPECT_EQ(docs->files(0).path(), "/backup/PC_2/docs/a.txt");
  EXPECT_EQ(docs->files(0).size(), 3);
  EXPECT_EQ(docs->files(0).modified(), 1700000000000);
  EXPECT_FALSE(docs->files(0).checksum().empty());

  auto devices = calls_->ListRemoteDevices(api::ListRemoteDevicesRequest());
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->devices_size(), 2);
  EXPECT_EQ(devices->devices(1).remotepath(), "/backup/PC_2");
  EXPECT_EQ(devices->devices(1).type(), status::Laptop);

  // The streamed listing names children by their own names and public paths.
  api::StreamRemoteRequest sr;
  sr.set_path("/backup/PC_2/docs");
  std::vector<api::StreamRemoteResponse> got;
  Error err = calls_->StreamRemote(concurrent::Background(), sr, [&](const api::StreamRemoteResponse& m) {
    got.push_back(m);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].items_size(), 1);
  EXPECT_EQ(got[0].items(0).path(), "/backup/PC_2/docs/a.txt");
  // A path whose first part names no module fails with an error from the call itself, not with an
  // empty listing.
  sr.set_path("/nomodule");
  EXPECT_EQ(calls_->StreamRemote(concurrent::Background(), sr, [](const auto&) { return Error(); }).Message(),
            "no valid module for path /nomodule");
}

TEST_F(RemoteCallsTest, RevisionsTakeTheDeviceNameAsLsShowsIt) {
  api::ListRemoteRequest top;
  top.set_path("/backup");
  ASSERT_TRUE(calls_->ListRemote(top));
  api::ListRevisionsRequest r;
  r.set_path("/backup/PC_2/docs/a.txt");
  auto revs = calls_->ListRevisions(r);
  ASSERT_TRUE(revs) << revs.error().Message();
  ASSERT_GE(revs->revisions_size(), 1);
  EXPECT_EQ(revs->revisions(0).size(), 3);
  // The device's identifier still names it.
  r.set_path("/backup/dev-b/docs/a.txt");
  EXPECT_TRUE(calls_->ListRevisions(r));
}

TEST_F(RemoteCallsTest, StatReportsEveryPath) {
  namespace fs = std::filesystem;
  // Clearing the directory first removes what an aborted run may have left. Nothing is created
  // inside it, so "missing" is sure not to exist.
  fs::path base = fs::current_path() / "remotecalls_stat";
  fs::remove_all(base);
  fs::create_directories(base);
  std::string missing = (base / "missing").string();
  api::StatRequest r;
  r.add_paths("/");
  r.add_paths(missing);
  auto out = calls_->Stat(r);
  ASSERT_TRUE(out) << out.error().Message();
  const std::string& text = out->result();
  // Neither path can be backed up, yet the call succeeds: the refusals are lines of the result
  // text, one for each path, after a header with the count.
  EXPECT_TRUE(text.starts_with("Statting 2 paths...\n")) << text;
  EXPECT_NE(text.find("Stat failed : [/] Qorsad cannot backup this path: you cannot add [/], but you can add subfolders \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Stat failed : [" + missing + "] Qorsad cannot backup this path: Does not exist\n\n"),
            std::string::npos)
      << text;
  fs::remove_all(base);
}

}  // namespace remotecalls_test
}  // namespace
}  // namespace qorsa::daemon
