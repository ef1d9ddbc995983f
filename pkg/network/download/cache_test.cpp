/*
 * Runs DownloadCache against the fixture's fake cloud, real files and local-file index. Concurrent
 * cases start their requests on threads through StartTogether and slow the answer down so that
 * they overlap; the number of GETs the server logged then tells whether the transfer was shared.
 * The other cases call Start directly and check what reached the disk and the server.
 */
#include "pkg/network/download/cache.h"
#include "pkg/network/download/fixture_test.h"

namespace qorsa::download {
namespace {
namespace cache_test {

class CacheTest : public CloudFixture {
 protected:
  // The base provides dir_, db_, loop_ and clock_, so it runs first. The temporary root is only
  // named here, not created.
  void SetUp() override {
    CloudFixture::SetUp();
    tmproot_ = dir_.Join("sync", ".qorsaclouddownload");
    cache_ = std::make_unique<DownloadCache>(tmproot_, &fsenv::Default(), *db_, nullptr, trace::NewDevnullTracer(), *loop_,
                                             &clock_);
  }

  // Starts every request at once and gives their results in order.
  std::vector<Error> StartTogether(std::vector<DownloadRequest>& reqs) {
    // Sized before the threads start, so each one writes its own slot and no lock is needed.
    std::vector<Error> errs(reqs.size());
    std::vector<std::thread> ts;
    for (size_t i = 0; i < reqs.size(); ++i) ts.emplace_back([&, i] { errs[i] = cache_->Start(reqs[i]); });
    for (auto& t : ts) t.join();
    return errs;
  }

  LPath tmproot_;
  std::unique_ptr<DownloadCache> cache_;
};

TEST_F(CacheTest, ThreeRequestsOfOneChecksumShareOneDownload) {
  const std::string body = Content(2 << 20, 31);
  std::vector<DownloadRequest> reqs;
  for (int i = 0; i < 3; ++i) {
    reqs.push_back(Put("same.bin", body, dir_.Join("sync", "d" + std::to_string(i), "same.bin")));
    // Times one second apart show that a shared download still gives each destination the time of
    // its own request.
    reqs.back().Modified = 1600000000000 + i * 1000;
  }
  ASSERT_FALSE(db_->AddRoot(dir_.Join("sync")));
  // A slow answer keeps the first download in flight while the others arrive.
  cloud_->faults().Set("GET /dl/" + reqs[0].Checksum, fakecloud::Fault{.Delay = std::chrono::milliseconds(500)});
  auto errs = StartTogether(reqs);
  for (size_t i = 0; i < reqs.size(); ++i) {
    ASSERT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_TRUE(ReadAll(reqs[i].DestPath) == body) << i;
    EXPECT_EQ(MtimeMs(reqs[i].DestPath), 1600000000000 + int64_t(i) * 1000) << i;
    EXPECT_EQ(reqs[i].DestPath, dir_.Join("sync", "d" + std::to_string(i), "same.bin"));
  }
  EXPECT_EQ(Downloads().size(), 1u);
  // Only the downloading request's destination is recorded.
  ASSERT_FALSE(db_->ForceFlush());
  auto found = db_->Find(reqs[0].Checksum);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  // Which thread gets to download is not fixed, so any of the three paths may be the recorded one.
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const auto& r) { return r.DestPath == (*found)[0]; }));
  // Nothing is left in the temporary root.
  for (const auto& e : std::filesystem::directory_iterator(tmproot_.String())) ADD_FAILURE() << e.path();
}

TEST_F(CacheTest, AFailedDownloadFailsEveryRequestThatWaitedForIt) {
  const std::string body = Content(100'000, 33);
  std::vector<DownloadRequest> reqs;
  for (int i = 0; i < 3; ++i) reqs.push_back(Put("f.bin", body, dir_.Join("sync", "f" + std::to_string(i))));
  // Three failures are armed, one for each request, so unshared downloads would fail as well and
  // show up in the count below.
  cloud_->faults().Set("GET /dl/" + reqs[0].Checksum,
                       fakecloud::Fault{.FailNext = 3, .Status = 404, .Body = "{}", .Delay = std::chrono::milliseconds(500)});
  auto errs = StartTogether(reqs);
  EXPECT_EQ(Downloads().size(), 1u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    ASSERT_TRUE(errs[i]) << i;
    EXPECT_EQ(errs[i].Message(), errs[0].Message());
    EXPECT_FALSE(std::filesystem::exists(reqs[i].DestPath.String()));
  }
}

TEST_F(CacheTest, EmptyContentIsMadeLocallyAndTheRootComesBack) {
  std::filesystem::remove_all(tmproot_.String());
  DownloadRequest req;
  req.DestPath = dir_.Join("e");
  req.Checksum = std::string(kEmptyChecksum);
  req.Modified = 1500000000000;
  // Start has to make the missing root before it can create the empty file there.
  ASSERT_FALSE(cache_->Start(req));
  EXPECT_EQ(std::filesystem::file_size(req.DestPath.String()), 0u);
  EXPECT_EQ(MtimeMs(req.DestPath), 1500000000000);
  EXPECT_TRUE(std::filesystem::is_directory(tmproot_.String()));
  EXPECT_TRUE(cloud_->log().All().empty());
}

TEST_F(CacheTest, RefusesChecksumsThatCannotNameAFile) {
  // The last two are the MD5 of empty content in capitals and with its final digit cut off, which
  // leaves 31 characters. Both are refused and not taken for empty content.
  struct Case {
    std::string checksum, want;
  } cases[] = {
      {"", "Cannot download without a checksum"},
      {"../../../../etc/passwd", "invalid checksum \"../../../../etc/passwd\""},
      {"D41D8CD98F00B204E9800998ECF8427E", "invalid checksum \"D41D8CD98F00B204E9800998ECF8427E\""},
      {"d41d8cd98f00b204e9800998ecf8427", "invalid checksum \"d41d8cd98f00b204e9800998ecf8427\""},
  };
  for (const Case& c : cases) {
    DownloadRequest req;
    req.DestPath = dir_.Join("x");
    req.Checksum = c.checksum;
    EXPECT_EQ(cache_->Start(req).Message(), c.want);
  }
  // The checks come before the root is made, so refused requests leave no folder behind.
  EXPECT_FALSE(std::filesystem::exists(tmproot_.String()));
}

}  // namespace cache_test
}  // namespace
}  // namespace qorsa::download
