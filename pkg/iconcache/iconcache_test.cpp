/*
 * The cache runs over a FakeApi that counts its calls, so that a hit shows as a call that never
 * reached the source. Most tests share a fixture with an in-memory disk and captured log output,
 * and inspect the stored files directly as well as through the cache. Store failures come from a
 * blocking file or from faults injected below the cache. In those cases the image must still be
 * returned and the log must name the failure.
 */
#include "pkg/iconcache/iconcache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/log/log.h"

namespace qorsa::iconcache {
namespace {
namespace iconcache_test {

namespace fs = std::filesystem;

// 32 lower-case hexadecimal digits, so it passes IsChecksum. Its files lie in the folders 0a/0a1b
// of each kind.
const std::string kSum = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

// The image text repeats the checksum and dimension it was asked for, so a mix-up between keys or
// sizes shows in the returned bytes. Calls are recorded before fail is looked at, so failed ones
// count too.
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

// The cache over an in-memory disk; the one case that needs a symbolic link, which no Env can
// make, builds its own over the real disk.
class IconCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own reference beside the cache's, to read the counters and switch fail on
    // later.
    api_ = std::make_shared<FakeApi>();
    auto c = Cache::New(disk_, localpath::NewFromAbsolute("/data/iconcache"), api_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cache_ = std::move(*c);
    log::SetOutput([this](std::string_view line) { logged_ += line; });
  }
  // The log callback captures this, so it has to be taken out before the fixture is destroyed.
  void TearDown() override { log::SetOutput(nullptr); }
  localpath::LPath At(const std::string& rel) const { return localpath::NewFromAbsolute("/data/iconcache/" + rel); }
  // A read error comes back in angle brackets, which fails the caller's comparison and shows the
  // reason in its message.
  std::string Slurp(const std::string& rel) {
    auto b = fsenv::ReadFile(disk_, At(rel));
    return b ? *b : "<" + b.error().Message() + ">";
  }
  // An error while checking counts as present, so EXPECT_FALSE cannot pass merely because the
  // check itself failed.
  bool Exists(const std::string& rel) { return fsenv::Exists(disk_, At(rel)).value_or(true); }

  // With no umask the modes seen on this disk are exactly the ones the cache asked for.
  memenv::MemEnv disk_{memenv::Options{.umask = 0}};
  std::string logged_;
  std::shared_ptr<FakeApi> api_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(IconCacheTest, PhotoServedFromDiskAfterFirstFetch) {
  auto root = disk_.Stat(cache_->Root());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mode & 0777, 0700u);
  EXPECT_EQ(disk_.Stat(localpath::NewFromAbsolute("/data"))->mode & 0777, 0700u) << "a missing ancestor too";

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
  // Four calls so far but two fetches, one for each size.
  EXPECT_EQ(api_->photo_calls, (std::vector<std::string>{kSum + ".s", kSum + ".l"}));

  EXPECT_EQ(Slurp(".s/0a/0a1b/" + kSum), *a);
  EXPECT_EQ(Slurp(".l/0a/0a1b/" + kSum), *l);
  auto file = disk_.Stat(At(".s/0a/0a1b/" + kSum));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(disk_.Stat(At(".s/0a/0a1b"))->mode & 0777, 0700u);
  EXPECT_FALSE(Exists(".s/0a/0a1b/" + kSum + ".tmp"));

  // The bytes on disk are what a second cache over the same folder serves.
  auto again = Cache::New(disk_, cache_->Root(), api_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->GetPhotoThumbnail({kSum, ""}).value_or(""), *a);
  // Still two after the call through the new cache: it holds nothing in memory and found the file
  // by its path.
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
  // The path is computed here independently of FilePath, so a change of the layout or of the
  // hashed text, which would orphan existing covers, fails the test.
  std::string key = md5::Checksum(album->String());
  EXPECT_EQ(Slurp(".albums/" + key.substr(0, 2) + "/" + key.substr(0, 4) + "/" + key), *first);
}

TEST_F(IconCacheTest, SourceFailures) {
  api_->fail = true;
  auto photo = cache_->GetPhotoThumbnail({kSum, ".l"});
  ASSERT_FALSE(photo.has_value());
  auto rec = coded::ToQerror(photo.error());
  ASSERT_TRUE(rec.has_value());
  // The source's own 404 text must not come through; the cache puts its fixed error in its place,
  // with code 0 and no extra info.
  EXPECT_EQ(rec->code(), 0);
  EXPECT_EQ(rec->message(), "No thumbnail for file");
  EXPECT_EQ(rec->info_size(), 0);

  auto album = remotepath::NewFromRemoteString("/Photos/Albums/Summer");
  ASSERT_TRUE(album.has_value());
  auto cover = cache_->GetAlbumThumbnail(*album);
  ASSERT_FALSE(cover.has_value());
  EXPECT_EQ(cover.error().Message(), "album lookup failed");
  // Store is what creates the kind folder, so its absence shows that Store was not reached.
  EXPECT_FALSE(Exists(".albums"));  // nothing stored for a failure
}

TEST_F(IconCacheTest, RefusesKeysThatAreNotChecksums) {
  // The checksums go wrong by path parts, by length (0, 31 and 33), by upper case, by a "g" and by
  // a slash within the right length. The dimensions go wrong by path parts, by unknown names and
  // by ".albums", a real kind folder that photo queries must not reach.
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
  // Together with the empty root below, this shows that a refused query neither asks the source
  // nor creates a folder.
  EXPECT_TRUE(api_->photo_calls.empty());
  auto left = disk_.ReadDir(cache_->Root());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(IconCacheOnDiskTest, UnreadableEntryIsRemovedAndFetchedAgain) {
  // A link planted in place of a cached file is neither followed nor served, and only the link
  // goes away.
  char tmpl[] = "/tmp/iconcache_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string logged;
  // The callback refers to the local string logged, so it is removed again right after the one
  // call under test.
  log::SetOutput([&](std::string_view line) { logged += line; });
  auto api = std::make_shared<FakeApi>();
  auto cache = Cache::New(fsenv::Default(), localpath::NewFromAbsolute(dir, "iconcache"), api);
  ASSERT_TRUE(cache) << cache.error().Message();
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string secret = dir + "/secret";
  std::ofstream(secret) << "do not serve";
  std::string file = dir + "/iconcache/.s/0a/0a1b/" + kSum;
  // The parent folders are made by hand because the cache creates them only when storing, and the
  // link has to be there before the first lookup.
  fs::create_directories(fs::path(file).parent_path());
  fs::create_symlink(secret, file);

  auto got = (*cache)->GetPhotoThumbnail({kSum, ".s"});
  log::SetOutput(nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "image " + kSum + ".s");
  EXPECT_EQ(api->photo_calls.size(), 1u);
  EXPECT_NE(logged.find("Unable to read existing cached icon => "), std::string::npos) << logged;
  // Neither the removal nor the new store went through the link to its target.
  EXPECT_EQ(slurp(secret), "do not serve");
  // The link was removed and the fetched image stored as a regular file under the same name.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(slurp(file), *got);
  fs::remove_all(dir);
}

TEST_F(IconCacheTest, StoreFailureDoesNotFailTheCall) {
  // A plain file where the kind folder should be.
  ASSERT_FALSE(fsenv::WriteFile(disk_, At(".l"), ""));
  auto got = cache_->GetPhotoThumbnail({kSum, ".l"});
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(logged_.find("Unable to save Thumbnail => "), std::string::npos) << logged_;
}

TEST_F(IconCacheTest, AFailedStoreLeavesNoHalfImageAndIsFetchedAgain) {
  // Each step of the write can fail; none may leave a partial image or its temporary file, and
  // a later call fetches it again rather than serving a broken one.
  const faultenv::Op steps[] = {faultenv::Op::Create, faultenv::Op::Append, faultenv::Op::Sync,
                                faultenv::Op::Rename};
  for (faultenv::Op op : steps) {
    SCOPED_TRACE(faultenv::OpName(op));
    // A new disk for each step, so that an image stored in one round cannot answer the next.
    memenv::MemEnv disk;
    faultenv::FaultEnv fault(disk);
    auto api = std::make_shared<FakeApi>();
    auto cache = Cache::New(fault, localpath::NewFromAbsolute("/icons"), api);
    ASSERT_TRUE(cache);
    // Injected after New, so the fault is left for the store. It hits the first such operation,
    // which lets the second call below succeed.
    fault.Inject({.op = op, .nth = 1, .err = ENOSPC});
    // The log text is shared by the rounds, and a message from an earlier one would satisfy the
    // check.
    logged_.clear();
    auto got = (*cache)->GetPhotoThumbnail({kSum, ".s"});
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(logged_.find("Unable to save Thumbnail => "), std::string::npos) << logged_;
    const std::string folder = "/icons/.s/0a/0a1b/";
    // Looks at the disk beneath the fault layer, and an error there counts as a leftover file.
    EXPECT_FALSE(fsenv::Exists(disk, localpath::NewFromAbsolute(folder + kSum)).value_or(true));
    EXPECT_FALSE(fsenv::Exists(disk, localpath::NewFromAbsolute(folder + kSum + ".tmp")).value_or(true));
    auto again = (*cache)->GetPhotoThumbnail({kSum, ".s"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got);
    EXPECT_EQ(api->photo_calls.size(), 2u) << "fetched again, then stored";
    // The second call's store went through, so the cache recovers by itself once the disk works
    // again.
    EXPECT_EQ(fsenv::ReadFile(disk, localpath::NewFromAbsolute(folder + kSum)).value_or(""), *got);
  }
}

}  // namespace iconcache_test
}  // namespace
}  // namespace qorsa::iconcache
