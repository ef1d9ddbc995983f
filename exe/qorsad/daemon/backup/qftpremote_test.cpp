// One folder backed up through the real cloud client and uploader into the fake cloud.
#include "exe/qorsad/daemon/backup/qftpremote.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/uploader.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::backup::enginetest {
namespace {
namespace qftpremote_test {

class tokenAuth final : public qftp::Auth {
 public:
  Error Authorize(httputil::Request& req) override {
    req.Header.Set("Authorization", "Bearer tok-1");
    return {};
  }
  std::string Token() override { return "tok-1"; }
  std::string Username() override { return "alice"; }
};

TEST_F(Engine, AFolderIsBackedUpIntoTheCloudWithItsChecksums) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud));
  auto api = qftp::QorsaApi::New(std::make_shared<tokenAuth>(), cloud->Endpoints(), concurrent::RealClock());
  qftp::UploaderDeps ud;
  ud.visible = throttler::NewThrottler(30);
  ud.upload = throttler::NewSimpleThrottler(4);
  ud.checksum = throttler::NewSimpleThrottler(4);
  ud.transport = api->transport();
  ud.allocate = [api](const qftp::AllocateFileRequest& r) { return api->Allocate(r); };
  ud.reuploadBase = cloud->Endpoints().Reupload;
  ud.clock = &concurrent::RealClock();
  ud.env = &fsenv::Default();
  auto uploader = qftp::newUploader(ud);
  remote_.reset();
  auto remote = std::make_shared<QftpRemote>(api, uploader, concurrent::RealClock());

  const std::map<std::string, std::string> files = {
      {"top.txt", "top level"}, {"a/one.txt", std::string(100000, 'x')}, {"a/b/two.bin", "\x01\x02\x03"}};
  for (const auto& [rel, content] : files) Write(rel, content);
  Mkdir("empty");

  ScanDeps d = Deps();
  d.remote = remote;
  auto req = CheckScan(d, backupmodel::ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  d.queueDone.Recv();
  started->cancel();

  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    auto e = cloud->files().Get("alice", "/backup/dev1/docs/" + rel);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->Folder);
    EXPECT_EQ(e->Md5, md5::Checksum(content));
    EXPECT_EQ(e->Size, int64_t(content.size()));
    auto dir = Stored(fs::path(rel).parent_path().string());
    ASSERT_TRUE(dir);
    auto* f = dir->Get(fs::path(rel).filename().string());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Checksum, md5::Checksum(content));
    EXPECT_EQ(f->State, "Completed");
  }
  auto empty = cloud->files().Get("alice", "/backup/dev1/docs/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Folder);
  EXPECT_TRUE(backup_->UploadErrors().empty());

  // A local delete reaches the cloud, and the listing and count see what is left.
  Remove("a/one.txt");
  auto req2 = CheckScan(d, backupmodel::ScanOperation::FullScan, {});
  ASSERT_TRUE(req2);
  auto again = startScan(d, *req2);
  ASSERT_TRUE(again);
  d.queueDone.Recv();
  again->cancel();
  auto gone = cloud->files().Get("alice", "/backup/dev1/docs/a/one.txt");
  EXPECT_TRUE(!gone || gone->DeletedMs != 0);
  auto listing = remote->SimpleFolderListing(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs", "a"));
  ASSERT_TRUE(listing) << listing.error().Message();
  std::set<std::string> names;
  for (const auto& ch : listing->children()) {
    if (ch.deleted_at_millis() == 0) names.insert(ch.name());
  }
  EXPECT_EQ(names, (std::set<std::string>{"b"}));
  auto count = remote->CountTree(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs"));
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->Files, 2);
  uploader.reset();
  httputil::SetExtraRootsPem("");
}

}  // namespace qftpremote_test
}  // namespace
}  // namespace qorsa::backup::enginetest
