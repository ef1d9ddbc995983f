#include "pkg/iconcache/iconcache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::iconcache {
namespace {
namespace iconcache_test {

namespace fs = std::filesystem;

const std::string kSum = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

class FakeApi : public Api {
 public:
  Result<Thumbnail> GetAlbumThumbnail(const remotepath::RPath& album) override {
    ++album_calls;
    if (fail) return errors::Fail(errors::New("album lookup failed"));
    return "cover of " + album.String();
  }
  Result<Thumbnail> GetThumbnailForPhotos(const std::string& checksum, const PhotoDimension& d) override {
    photo_calls.push_back(checksum + d);
    if (fail) return errors::Fail(errors::New("non 200 StatusCode for Thumbnail request 404 (x)"));
    return "image " + checksum + d;
  }
  int album_calls = 0;
  std::vector<std::string> photo_calls;
  bool fail = false;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class IconCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/iconcache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    api_ = std::make_shared<FakeApi>();
    auto c = Cache::New(localpath::NewFromAbsolute(dir_, "data", "iconcache"), api_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cache_ = std::move(*c);
    log::SetOutput([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    fs::remove_all(dir_);
  }
  std::string root() const { return dir_ + "/data/iconcache"; }

  std::string dir_, logged_;
  std::shared_ptr<FakeApi> api_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(IconCacheTest, PhotoServedFromDiskAfterFirstFetch) {
  struct stat st;
  ASSERT_EQ(stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No dimension and ".s" share the small file; ".l" has its own.
  auto a = cache_->GetPhotoThumbnail({kSum, ""});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "image " + kSum + ".s");
  auto b = cache_->GetPhotoThumbnail({kSum, ".s"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, *a);
  auto l = cache_->GetPhotoThumbnail({kSum, ".l"});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, "image " + kSum + ".l");
  EXPECT_EQ(cache_->GetPhotoThumbnail({kSum, ".l"}).value_or(""), *l);
  EXPECT_EQ(api_->photo_calls, (std::vector<std::string>{kSum + ".s", kSum + ".l"}));

  EXPECT_EQ(Slurp(root() + "/.s/0a/0a1b/" + kSum), *a);
  EXPECT_EQ(Slurp(root() + "/.l/0a/0a1b/" + kSum), *l);
  ASSERT_EQ(stat((root() + "/.s/0a/0a1b/" + kSum).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root() + "/.s/0a/0a1b/" + kSum + ".tmp"));

  // The bytes on disk are what a second cache over the same folder serves.
  auto again = Cache::New(cache_->Root(), api_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->GetPhotoThumbnail({kSum, ""}).value_or(""), *a);
  EXPECT_EQ(api_->photo_calls.size(), 2u);
}

TEST_F(IconCacheTest, AlbumCoverKeyedByPathChecksum) {
  auto album = remotepath::NewFromRemoteString("/Photos/Albums/Summer");
  ASSERT_TRUE(album.has_value()) << album.error().Message();
  auto first = cache_->GetAlbumThumbnail(*album);
  ASSERT_TRUE(first.has_value());
  auto second = cache_->GetAlbumThumbnail(*album);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(api_->album_calls, 1);
  std::string key = md5::Checksum(album->String());
  EXPECT_EQ(Slurp(root() + "/.albums/" + key.substr(0, 2) + "/" + key.substr(0, 4) + "/" + key), *first);
}

TEST_F(IconCacheTest, SourceFailures) {
  api_->fail = true;
  auto photo = cache_->GetPhotoThumbnail({kSum, ".l"});
  ASSERT_FALSE(photo.has_value());
  auto rec = coded::ToQerror(photo.error());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), 0);
  EXPECT_EQ(rec->message(), "No thumbnail for file");
  EXPECT_EQ(rec->info_size(), 0);

  auto album = remotepath::NewFromRemoteString("/Photos/Albums/Summer");
  ASSERT_TRUE(album.has_value());
  auto cover = cache_->GetAlbumThumbnail(*album);
  ASSERT_FALSE(cover.has_value());
  EXPECT_EQ(cover.error().Message(), "album lookup failed");
  EXPECT_FALSE(fs::exists(root() + "/.albums"));  // nothing stored for a failure
}

TEST_F(IconCacheTest, RefusesKeysThatAreNotChecksums) {
  const std::vector<PhotoQuery> bad = {
      {"../x", ""},
      {"../../../../../../etc/passwd", ".s"},
      {"", ""},
      {kSum.substr(0, 31), ""},
      {kSum + "0", ""},
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F9", ""},
      {"0a1b2c3d4e5f60718293a4b5c6d7e8fg", ""},
      {"0a/b2c3d4e5f60718293a4b5c6d7e8f9", ""},
      {kSum, "/../../x"},
      {kSum, ".m"},
      {kSum, "s"},
      {kSum, ".albums"},
  };
  for (const auto& q : bad) {
    auto got = cache_->GetPhotoThumbnail(q);
    ASSERT_FALSE(got.has_value()) << q.Checksum << q.Dimensions;
    auto rec = coded::ToQerror(got.error());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->message(), "No thumbnail for file");
  }
  EXPECT_TRUE(api_->photo_calls.empty());
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(IconCacheTest, UnreadableEntryIsRemovedAndFetchedAgain) {
  // A link planted in place of a cached file is neither followed nor served, and only the link
  // goes away.
  std::string secret = dir_ + "/secret";
  std::ofstream(secret) << "do not serve";
  std::string file = root() + "/.s/0a/0a1b/" + kSum;
  fs::create_directories(fs::path(file).parent_path());
  fs::create_symlink(secret, file);

  auto got = cache_->GetPhotoThumbnail({kSum, ".s"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "image " + kSum + ".s");
  EXPECT_EQ(api_->photo_calls.size(), 1u);
  EXPECT_NE(logged_.find("Unable to read existing cached icon => "), std::string::npos) << logged_;
  EXPECT_EQ(Slurp(secret), "do not serve");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(Slurp(file), *got);
}

TEST_F(IconCacheTest, StoreFailureDoesNotFailTheCall) {
  // A plain file where the kind folder should be.
  std::ofstream(root() + "/.l") << "";
  auto got = cache_->GetPhotoThumbnail({kSum, ".l"});
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(logged_.find("Unable to save Thumbnail => "), std::string::npos) << logged_;
}

}  // namespace iconcache_test
}  // namespace
}  // namespace qorsa::iconcache
