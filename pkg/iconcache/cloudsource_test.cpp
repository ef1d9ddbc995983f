/*
 * Runs the real cache and the real client against a fake cloud service, with an in-memory disk
 * below the cache. Since the service records the thumbnail requests it receives, the test can tell
 * an answer from disk from one that was fetched. The last part asks for a photo the service does
 * not have.
 */
#include "pkg/iconcache/cloudsource.h"

#include <gtest/gtest.h>

#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/photos.h"

namespace qorsa::iconcache {
namespace {
namespace cloudsource_test {

TEST(CloudSourceTest, CacheFillsFromTheServiceAndServesTheSecondCallFromDisk) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  // A fatal failure inside Start only leaves that function; this macro also ends the test, before
  // cloud is used.
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud));
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  int64_t may = 1682942400000000000;  // 2023-05-01T12:00:00Z
  cloud->photos().AddPhoto("alice", {md5, "IMG.JPG", may, 10, "", false});
  // The photo is the album's only member, so its small image is what the cover request returns.
  cloud->photos().AddCollection("alice", {"b", "Trip", 3, {md5}, ""});

  memenv::MemEnv disk;
  auto api = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud->Endpoints(), concurrent::RealClock());
  auto cache = Cache::New(disk, localpath::NewFromAbsolute("/data/iconcache"), NewCloudSource(api.photos));
  ASSERT_TRUE(cache) << cache.error().Message();

  for (int i = 0; i < 2; ++i) {
    auto small = (*cache)->GetPhotoThumbnail({md5, ""});
    ASSERT_TRUE(small) << small.error().Message();
    EXPECT_EQ(*small, "thumb:" + md5 + ":.s");
    auto large = (*cache)->GetPhotoThumbnail({md5, ".l"});
    ASSERT_TRUE(large) << large.error().Message();
    EXPECT_EQ(*large, "thumb:" + md5 + ":.l");
    auto album = (*cache)->GetAlbumThumbnail(remotepath::RPath(remotepath::Photos, "/Albums/Trip"));
    ASSERT_TRUE(album) << album.error().Message();
    EXPECT_EQ(*album, "thumb:" + md5 + ":.s");
  }
  // Six calls make three requests. The small image is asked for twice because the album cover is
  // cached under its own kind and key.
  EXPECT_EQ(cloud->photos().ThumbRequests(), (std::vector<std::string>{md5 + ".s", md5 + ".l", md5 + ".s"}))
      << "the second round comes from disk";
  EXPECT_TRUE(fsenv::Exists(disk, (*cache)->FilePath(md5, ".l")).value_or(false));

  // Well formed, so it passes the checksum test and the error comes from the failed fetch.
  auto none = (*cache)->GetPhotoThumbnail({"ffffffffffffffffffffffffffffffff", ".s"});
  ASSERT_FALSE(none);
  auto rec = coded::ToQerror(none.error());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->message(), "No thumbnail for file");
  httputil::SetExtraRootsPem("");
}

}  // namespace cloudsource_test
}  // namespace
}  // namespace qorsa::iconcache
