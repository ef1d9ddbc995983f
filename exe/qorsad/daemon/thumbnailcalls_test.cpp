/*
 * Checks the thumbnail call against a fake cloud: which image each combination of switches gives,
 * how often the service is asked and which error comes back. The fixture starts the cloud, adds
 * two photos and an album whose cover is the second photo, and puts the call on a disk cache in a
 * fresh temporary directory. The last test builds a whole daemon over a counting source instead
 * and calls it through its faces.
 */
#include "exe/qorsad/daemon/thumbnailcalls.h"

#include "exe/qorsad/daemon/areas.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"

#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/fsenv.h"

#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/cloudtest_test.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/testparts_test.h"
#include "exe/qorsad/daemon/remote/listing.h"
#include "pkg/auth/port.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/iconcache/cloudsource.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/photos.h"

namespace qorsa::daemon {
namespace {
namespace thumbnailcalls_test {

// Both checksums are 32 lower-case hexadecimal digits; the bad-checksum cases below show that
// shorter and upper-case ones are refused.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
// Differs from kMd5, so the recorded requests tell the album's cover from the photo itself.
const std::string kCover = "fedcba9876543210fedcba9876543210";

class ThumbnailCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    // In nanoseconds, so the cover, at may + 1, is one nanosecond later than the photo.
    const int64_t may = 1682942400000000000;  // 2023-05-01T12:00:00Z
    cloud_->photos().AddPhoto("alice", {kMd5, "IMG.JPG", may, 10, "", false});
    cloud_->photos().AddPhoto("alice", {kCover, "COVER.JPG", may + 1, 10, "", false});
    cloud_->photos().AddCollection("alice", {"c1", "Trip", 3, {kCover}, ""});
    char tmpl[] = "/tmp/thumbnailcalls_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and
    // dir_ is copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto api = LoggedInApi(*cloud_);
    auto cache = iconcache::Cache::New(fsenv::Default(), localpath::NewFromAbsolute(dir_, "iconcache"), iconcache::NewCloudSource(api.photos));
    ASSERT_TRUE(cache) << cache.error().Message();
    cache_ = std::move(*cache);
    lister_ = remote::testing::NewLister(remote::NewCloudFiles(api.files, api.devices), concurrent::RealClock());
    // The call borrows the lister's translator. calls_ is declared after lister_ and so is
    // destroyed before it, which keeps the pointer valid; keep that order.
    calls_ = std::make_unique<ThumbnailCalls>(&lister_->translator(), cache_);
  }
  void TearDown() override {
    httputil::SetExtraRootsPem("");
    std::filesystem::remove_all(dir_);
  }

  // The last two arguments are both bool and easy to swap: collection comes first, then large.
  static api::GetPhotoThumbRequest Ask(std::string path, std::string checksum, bool collection, bool large) {
    api::GetPhotoThumbRequest r;
    r.set_remotepath(std::move(path));
    r.set_checksum(std::move(checksum));
    r.set_iscollection(collection);
    r.set_large(large);
    return r;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::string dir_;
  std::shared_ptr<iconcache::Cache> cache_;
  std::unique_ptr<remote::Lister> lister_;
  std::unique_ptr<ThumbnailCalls> calls_;
};

TEST_F(ThumbnailCallsTest, LargeSmallAndAlbumImagesComeOnceFromTheServiceThenFromDisk) {
  struct {
    const char* name;
    api::GetPhotoThumbRequest req;
    std::string want;
  } cases[] = {
      {"small", Ask("/photos/Timeline/2023/5", kMd5, false, false), "thumb:" + kMd5 + ":.s"},
      {"large", Ask("/photos/Timeline/2023/5", kMd5, false, true), "thumb:" + kMd5 + ":.l"},
      // The large switch wins over the album switch.
      {"large album", Ask("/photos/Albums/Trip", kMd5, true, true), "thumb:" + kMd5 + ":.l"},
      // An album's image is its cover photo's small one; the checksum plays no part.
      {"album", Ask("/photos/Albums/Trip", "", true, false), "thumb:" + kCover + ":.s"},
  };
  // Eight calls in all. In round 0 the large album has the same key as the large photo before it,
  // and round 1 repeats everything, which leaves three images to fetch.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto got = calls_->GetPhotoThumbnail(c.req);
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->thumbnail(), c.want) << c.name << " round " << round;
    }
  }
  // The comparison covers order too, so reordering the cases changes the expected list. A small
  // image is asked of the cache with an empty suffix but reaches the service as ".s".
  EXPECT_EQ(cloud_->photos().ThumbRequests(), (std::vector<std::string>{kMd5 + ".s", kMd5 + ".l", kCover + ".s"}))
      << "the second round and the repeated large image come from disk";
}

TEST_F(ThumbnailCallsTest, BadPathsAndChecksumsFailBeforeTheServiceIsAsked) {
  struct {
    const char* name;
    api::GetPhotoThumbRequest req;
    std::string message;
    // True for a refused checksum, whose error must carry a coded record; false for a refused
    // path, which is compared by its plain message.
    bool coded;
  } cases[] = {
      // The path is checked even when only the checksum counts.
      {"no module", Ask("/nomodule", kMd5, false, true), "no valid module for path /nomodule", false},
      {"empty path", Ask("", kMd5, false, false), "no valid module for path ", false},
      {"short checksum", Ask("/photos", "ab", false, false), "No thumbnail for file", true},
      {"short large", Ask("/photos", "ab", false, true), "No thumbnail for file", true},
      {"path in checksum", Ask("/photos", "../../../../etc/passwd", false, false), "No thumbnail for file", true},
      {"upper case", Ask("/photos", "0123456789ABCDEF0123456789ABCDEF", false, false), "No thumbnail for file", true},
  };
  for (const auto& c : cases) {
    auto got = calls_->GetPhotoThumbnail(c.req);
    ASSERT_FALSE(got) << c.name;
    if (c.coded) {
      auto rec = coded::ToQerror(got.error());
      ASSERT_TRUE(rec.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(rec->code(), 0) << c.name;
      EXPECT_EQ(rec->message(), c.message) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  // The message alone would not prove an early refusal, since a photo the service lacks gives the
  // same one, as the next test shows. The empty request list does.
  EXPECT_TRUE(cloud_->photos().ThumbRequests().empty());
}

TEST_F(ThumbnailCallsTest, APhotoTheServiceDoesNotHaveIsTheCodedMissingThumbnail) {
  // This checksum is well formed, so it passes the format check and the failure comes from the
  // service not having the photo. The code and text equal those for a malformed checksum.
  auto got = calls_->GetPhotoThumbnail(Ask("/photos", "ffffffffffffffffffffffffffffffff", false, false));
  ASSERT_FALSE(got);
  auto rec = coded::ToQerror(got.error());
  ASSERT_TRUE(rec.has_value()) << got.error().Message();
  EXPECT_EQ(rec->code(), 0);
  EXPECT_EQ(rec->message(), "No thumbnail for file");
}

TEST_F(ThumbnailCallsTest, WithoutACacheTheCallFailsAndNothingBreaks) {
  ThumbnailCalls none(&lister_->translator(), nullptr);
  auto got = none.GetPhotoThumbnail(Ask("/photos", kMd5, false, false));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "thumbnail cache not available");
  // Two errors apply here, the bad path and the absent cache, and the path's must win.
  auto bad = none.GetPhotoThumbnail(Ask("/nomodule", kMd5, false, false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no valid module for path /nomodule") << "the path is still checked first";
}


// A source that answers every image with its key, and counts.
class CountingSource final : public iconcache::Api {
 public:
  Result<iconcache::Thumbnail> GetAlbumThumbnail(const remotepath::RPath& album) override {
    ++asked;
    return "album:" + album.String();
  }
  // The key joins checksum and dimension without a separator, so kMd5 with ".l" gives "photo:" +
  // kMd5 + ".l", as the daemon test expects.
  Result<iconcache::Thumbnail> GetThumbnailForPhotos(const std::string& checksum,
                                                     const iconcache::PhotoDimension& dimension) override {
    ++asked;
    return "photo:" + checksum + dimension;
  }
  // Counts album and photo requests together.
  std::atomic<int> asked{0};
};

class StatusBackup final : public backupapp::Unavailable {
 public:
  status::BackupStatus Status(bool) override {
    status::BackupStatus s;
    // Listed with b before a, so the completion test fails unless the daemon sorts the paths.
    for (const char* p : {"/srv/b", "/srv/a"}) s.mutable_enabled()->add_backups()->set_path(p);
    return s;
  }
};

TEST_F(ThumbnailCallsTest, TheDaemonServesTheThumbnailAndCompletionFacesFromItsServices) {
  auto source = std::make_shared<CountingSource>();
  auto cache = iconcache::Cache::New(fsenv::Default(), localpath::NewFromAbsolute(dir_, "daemon-icons"), source);
  ASSERT_TRUE(cache) << cache.error().Message();
  config::RunTimeConfig rt;
  rt.AppdataPath = localpath::NewFromAbsolute(dir_, "appdata");
  // The directory is made before the daemon, because NewDaemon loads the settings from it through
  // FillRest.
  std::filesystem::create_directories(rt.AppdataPath.String());
  rt.Version = "0.17.200";
  rt.Hostname = "testhost";
  // Declared before the daemon, so it is destroyed after it; the runtime holds only its address.
  concurrent::ThreadExecutor executor;
  Services services;
  Modules modules;
  services.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor};
  services.PasswordKey = []() -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(32, 7); };
  services.ReachService = [] { return Error(); };
  // Set here rather than left to FillRest, because NewThumbnails on the next line already needs a
  // translator to refer to. FillRest keeps one that is set, so the daemon and the thumbnails share
  // it.
  services.Translator = remote::NewPathTranslator(remote::NewUnavailableFiles(), nullptr);
  modules.Thumbnails = NewThumbnails(*services.Translator, std::move(*cache));
  services.Backup = std::make_shared<StatusBackup>();
  // Services and modules are passed by copy; FillRest completes the copies, and these locals keep
  // only what the test set.
  auto d = testparts::NewDaemon(rt, services, modules, Options{});
  ASSERT_TRUE(d) << d.error().Message();
  localapi::Backends faces = (*d)->Faces();
  ASSERT_NE(faces.thumbnails, nullptr);
  ASSERT_NE(faces.completion, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto got = faces.thumbnails->GetPhotoThumbnail(Ask("/photos", kMd5, false, true));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->thumbnail(), "photo:" + kMd5 + ".l");
  }
  // Two equal calls but one request: the second was answered by the cache.
  EXPECT_EQ(source->asked, 1);
  auto names = faces.completion->BackupCompletion({});
  ASSERT_TRUE(names);
  EXPECT_EQ(std::vector<std::string>(names->backups().begin(), names->backups().end()),
            (std::vector<std::string>{"/srv/a", "/srv/b"}));
  auto paths = faces.completion->RemotePathCompletion({});
  ASSERT_FALSE(paths) << "nobody is logged in on a fresh data folder";
  EXPECT_EQ(paths.error().Message(), "Not logged in");
}

}  // namespace thumbnailcalls_test
}  // namespace
}  // namespace qorsa::daemon
