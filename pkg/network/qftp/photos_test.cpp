/*
 * Checks how photo paths become listings, downloads, thumbnails and album shares. The first tests
 * call the naming, timeline window, index, cache and retry helpers directly. The later ones use a
 * fixture that starts a fake cloud, seeds photos and collections for the account alice, and then
 * goes through the real clients. A typical test seeds first, calls an operation, and compares the
 * answer with the seed or with the requests the fake logged. Faults, log contents and clocks are
 * state shared within a test, so they have to be set or cleared before the call they are meant
 * for.
 */
#include "pkg/network/qftp/photos.h"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/photos.h"

namespace qorsa::qftp {
namespace {
namespace photos_test {

using remotepath::RPath;
using namespace std::chrono;

// Builds a path inside the Photos module. Its printed form starts with /photos, which is why
// expected texts below read /photos/Albums while the arguments read /Albums.
RPath P(const std::string& p) { return RPath(remotepath::Photos, p); }

// Nanoseconds since the epoch for a UTC time. The last argument is seconds, not minutes: Ns(2022,
// 2, 1, 0, 7) is seven seconds past midnight. The result is an int64_t, so dates must lie between
// late September 1677 and early April 2262 or the cast overflows.
int64_t Ns(int y, unsigned m, unsigned d, int h = 0, int s = 0) {
  auto t = sys_days(year(y) / month(m) / day(d)) + hours(h) + seconds(s);
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Pads the number with leading letters a to 32 characters, so 12 gives thirty a's and then 12.
// Different numbers give different sums, which lets a test name a photo by its number alone.
std::string Md5(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), 'a') + s;
}

// --- without a service ------------------------------------------------------------------------

TEST(PhotoNames, DuplicateTitlesAndFileNames) {
  // The vector carries the state from call to call. The second Trip becomes Trip (1) and the third
  // Trip (2), and a different title in between does not disturb the count, so the order of these
  // calls matters.
  std::vector<std::string> titles;
  EXPECT_EQ(handleDuplicates(titles, "Trip"), "Trip");
  EXPECT_EQ(handleDuplicates(titles, "Trip"), "Trip (1)");
  EXPECT_EQ(handleDuplicates(titles, "Zoo"), "Zoo");
  EXPECT_EQ(handleDuplicates(titles, "Trip"), "Trip (2)");

  // The suffix starts at _2 and rises until the name is free. It goes before the last dot, so
  // a.tar.gz becomes a.tar_2.gz, and at the end when there is no extension. That last case passes
  // an empty set and still gets _2: the function does not test whether the original name is free,
  // so callers must do that first.
  std::set<RPath> taken{P("/Timeline/2023/5/IMG.JPG")};
  EXPECT_EQ(makeUniqueName(P("/Timeline/2023/5/IMG.JPG"), taken), P("/Timeline/2023/5/IMG_2.JPG"));
  taken.insert(P("/Timeline/2023/5/IMG_2.JPG"));
  EXPECT_EQ(makeUniqueName(P("/Timeline/2023/5/IMG.JPG"), taken), P("/Timeline/2023/5/IMG_3.JPG"));
  EXPECT_EQ(makeUniqueName(P("/Albums/A/notes"), {P("/Albums/A/notes")}), P("/Albums/A/notes_2"));
  EXPECT_EQ(makeUniqueName(P("/Albums/A/a.tar.gz"), {}), P("/Albums/A/a.tar_2.gz"));
}

// The collections arrive as b, a, z, but names are given in order of title and then identifier:
// Alps, Trip for a, Trip (1) for b. The numbering therefore does not depend on the order in which
// the service lists albums.
TEST(PhotoNames, NamingOrderIsTitleThenIdentifier) {
  std::vector<photos::Collection> cs(3);
  cs[0].set_title("Trip");
  cs[0].mutable_collection_ref()->set_collection_id("b");
  cs[1].set_title("Trip");
  cs[1].mutable_collection_ref()->set_collection_id("a");
  cs[2].set_title("Alps");
  cs[2].mutable_collection_ref()->set_collection_id("z");
  auto ref = photoPathToRef(P("/Albums/Trip (1)"), cs);
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(ref->collection_id(), "b");
  EXPECT_EQ(photoPathToRef(P("/Albums/Trip"), cs)->collection_id(), "a");
  EXPECT_EQ(photoPathToRef(P("/Albums/Trip (2)"), cs).error().Message(), "No match found for provided collection");
  EXPECT_EQ(photoPathToRef(P("/Albums"), cs).error().Message(), "Path too short for Ref conversion");
}

// Each window runs from the first instant of a year or month to the first instant of the next, so
// December ends in January of the following year. The single flag matters for a year, which is a
// photo window when set and an index request when not, and for a path to one photo, which is
// refused without it.
TEST(TimelineRequestTest, WindowsAndRefusals) {
  struct Case {
    std::string path;
    bool single;
    int64_t from, to;  // 0, 0: expect the error
    std::string err;
  };
  // The years 1678 and 2262 are the edges because 64-bit nanoseconds run out in September 1677 and
  // April 2262. January 2262 still fits together with its end on 1 February.
  const Case cases[] = {
      {"/Timeline/2023", true, Ns(2023, 1, 1), Ns(2024, 1, 1), ""},
      {"/Timeline/2023/5", false, Ns(2023, 5, 1), Ns(2023, 6, 1), ""},
      {"/Timeline/2023/12", false, Ns(2023, 12, 1), Ns(2024, 1, 1), ""},
      {"/Timeline/1678/1", false, Ns(1678, 1, 1), Ns(1678, 2, 1), ""},
      {"/Timeline/2262/1", false, Ns(2262, 1, 1), Ns(2262, 2, 1), ""},
      {"/Timeline/2023/13", false, 0, 0, "Not a month: 13"},
      {"/Timeline/2023/0", false, 0, 0, "Not a month: 0"},
      {"/Timeline/2023/May", false, 0, 0, "Not a month: May"},
      {"/Timeline/1677", true, 0, 0, "Cannot query for photos older than 1678 or after 2262 [1677]."},
      {"/Timeline/2023/5/IMG.JPG", false, 0, 0, "Cannot ls or download a single day."},
      {"/Timeline/2023/5/1/x", true, 0, 0, "Invalid format"},
  };
  for (const auto& c : cases) {
    auto r = createTimelineRequest(P(c.path), c.single);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      // The request path puts the later bound first and the earlier one second.
      EXPECT_EQ(r->RequestURI(), fmt::format("/photos/v1/timeline/{}/{}", c.to, c.from)) << c.path;
      EXPECT_EQ(r->MaxResults, 100) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.path << ": " << r.error().Message();
    }
  }
  auto year = createTimelineRequest(P("/Timeline/2023"), false);
  EXPECT_TRUE(year->IsIndex());
  auto one = createTimelineRequest(P("/Timeline/2023/5/IMG.JPG"), true);
  EXPECT_TRUE(one->SingleFileDownload);
  // One photo is asked for through the window of its whole month. May has 31 days, and 31 times 24
  // gives the 744 hours.
  EXPECT_EQ(one->String(), "FROM: 2023/05/01 00:00:00 TO: 2023/06/01 00:00:00 (744h0m0s)");
  EXPECT_TRUE(createTimelineRequest(P("/Timeline"), true)->IsIndex());
}

// Year 1500 cannot be expressed in nanoseconds, so it must not widen the window. What remains is
// 2020 alone: from its first instant to one nanosecond before 2021.
TEST(TimelineRequestTest, FullTimelineSkipsYearsOutOfRange) {
  TimelineIndex idx;
  idx.Years[1500][1] = {1, 10, 0};
  idx.Years[2020][3] = {2, 20, 0};
  idx.Years[2020][4] = {1, 5, 0};
  auto r = idx.FullTimelineRequest();
  EXPECT_EQ(r.RequestURI(), fmt::format("/photos/v1/timeline/{}/{}", Ns(2021, 1, 1) - 1, Ns(2020, 1, 1)));
  // A year's count is the sum of its months, here 2 + 1 files and 20 + 5 bytes. A year the index
  // does not hold counts as zero instead of failing.
  EXPECT_EQ(idx.YearCount(2020).Files, 3);
  EXPECT_EQ(idx.YearCount(2020).Bytes, 25);
  EXPECT_EQ(idx.YearCount(1999).Files, 0);
}

// The second value of Get says whether the cached index may be used. It is false before the first
// Set, true at 59 seconds and false at exactly 60, so the limit itself is already stale. An empty
// index is still a cached one.
TEST(TimelineIndexCacheTest, FreshForLessThanSixtySeconds) {
  concurrent::FakeClock clock;
  TimelineIndexCache cache(clock);
  EXPECT_FALSE(cache.Get().second);
  cache.Set({});
  clock.Advance(59s);
  EXPECT_TRUE(cache.Get().second);
  clock.Advance(1s);
  EXPECT_FALSE(cache.Get().second);
}

// The second argument is the number of retries already made: 0 to 2 allow another, 3 does not.
// Code and text have to match as a pair, so the upstream text under INTERNAL is refused, as is the
// same text in an error that carries no status.
TEST(RetryRule, OnlyTheTwoProxyFailuresThreeTimes) {
  // The status is wrapped in a prefix on purpose, because the rule has to find the code through
  // the wrapping.
  auto st = [](grpc::StatusCode c, std::string m) {
    return errors::Wrap(Error(std::make_shared<rpcerror::StatusError>(c, std::move(m))), "xid: abc");
  };
  const std::string up = "upstream connect error or disconnect/reset before headers. reset reason: overflow";
  const std::string rst = "stream terminated by RST_STREAM with error code: NO_ERROR";
  EXPECT_TRUE(shouldRetryGrpcError(st(grpc::StatusCode::UNAVAILABLE, up), 0));
  EXPECT_TRUE(shouldRetryGrpcError(st(grpc::StatusCode::UNAVAILABLE, up), 2));
  EXPECT_FALSE(shouldRetryGrpcError(st(grpc::StatusCode::UNAVAILABLE, up), 3));
  EXPECT_TRUE(shouldRetryGrpcError(st(grpc::StatusCode::INTERNAL, rst), 0));
  EXPECT_FALSE(shouldRetryGrpcError(st(grpc::StatusCode::UNAVAILABLE, "connection refused"), 0));
  EXPECT_FALSE(shouldRetryGrpcError(st(grpc::StatusCode::INTERNAL, up), 0));
  EXPECT_FALSE(shouldRetryGrpcError(st(grpc::StatusCode::DEADLINE_EXCEEDED, up), 0));
  EXPECT_FALSE(shouldRetryGrpcError(errors::New(up), 0));
}

// --- against the fake -------------------------------------------------------------------------

constexpr const char* kYears = "/net.qorsa.openapi.photo.v2.CollectionService/ListYearSegments";
// These full method names serve two purposes: they are the keys under which faults are set on the
// fake, and the values compared with the logged gRPC calls.
constexpr const char* kThumb = "/net.qorsa.openapi.thumb.v1.ThumbService/GetThumb";
constexpr const char* kCollections = "/net.qorsa.openapi.photo.v2.CollectionService/GetCollections";
constexpr const char* kStream = "/net.qorsa.openapi.photo.v2.CollectionService/GetCollectionPhotosMasked";

// Gives each test a fake cloud of its own, with clients signed in by the fake's token, so photos
// and albums seeded in one test are not seen in another. The clients start on the real clock; a
// test that needs to move time replaces it.
class PhotosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start must end SetUp here, since the next line dereferences cloud_ to get the
    // endpoints.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    api_ = NewClients(std::make_shared<TestAuth>(cloudtest::kToken), cloud_->Endpoints(), concurrent::RealClock(), TestIdentity());
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }

  // The number becomes the checksum, so it must differ for each photo in a test. Names may repeat,
  // and some tests rely on that.
  void Photo(int n, const std::string& name, int64_t ts, int64_t size = 100) {
    cloud_->photos().AddPhoto("alice", {Md5(n), name, ts, size, "", false});
  }
  // Type 3 is what appears under Albums; the tree test passes 2 to get an entry under Hidden
  // Photos. Photos are given by the numbers used with Photo, and their order is kept in the
  // collection.
  void Album(const std::string& id, const std::string& title, std::vector<int> photos, int type = 3) {
    fakecloud::FakeCollection c{id, title, type, {}, ""};
    for (int n : photos) c.Md5s.push_back(Md5(n));
    cloud_->photos().AddCollection("alice", c);
  }
  // Two albums titled Trip (service order b, a) and one more.
  void SeedAlbums() {
    // Album b is added before a, while naming sorts a first. So a is Trip and b is Trip (1), and a
    // test can tell whether code followed the service's order or the naming order.
    Photo(1, "a1.jpg", Ns(2023, 5, 2));
    Photo(2, "b1.jpg", Ns(2023, 5, 3));
    Photo(3, "b2.jpg", Ns(2023, 5, 4));
    Photo(4, "z.jpg", Ns(2022, 1, 1));
    Album("b", "Trip", {2, 3});
    Album("a", "Trip", {1});
    Album("c", "Zoo", {4});
  }
  std::vector<std::string> Names(const PathItem& item) {
    std::vector<std::string> out;
    for (const auto& c : item.Children) out.push_back(c.Name);
    return out;
  }
  // Counts logged gRPC calls of one method since the log was last cleared. Attempts that were
  // answered with an injected fault count too, which is what the retry test needs.
  size_t Calls(const std::string& method) {
    size_t n = 0;
    for (const auto& c : cloud_->log().Of("grpc")) n += c.Method == method;
    return n;
  }
  // Keeps batches as they were handed over, so tests can check their sizes, while Paths flattens
  // them in order of delivery.
  struct Delivered {
    std::vector<std::vector<Downloadable>> batches;
    std::vector<measure::Count> progress;
    std::vector<std::string> Paths() const {
      std::vector<std::string> out;
      for (const auto& b : batches) {
        for (const auto& d : b) out.push_back(d.Path.String());
      }
      return out;
    }
  };
  // Runs a download and records both callbacks in d. Progress is stored before goOn is returned,
  // so a run stopped with false still leaves an entry behind. An error that tests as false means
  // success.
  Error Download(const std::string& path, Delivered* d, bool goOn = true) {
    return api_.photos->ListDownloadablePhotosForPath(
        P(path),
        [&](const measure::Count& c) {
          d->progress.push_back(c);
          return goOn;
        },
        [&](const std::vector<Downloadable>& b) { d->batches.push_back(b); });
  }

  // The clients are declared after the cloud and so are destroyed before it, which keeps the fake
  // alive for as long as they exist.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  Clients api_;
};

TEST_F(PhotosTest, TreeWithTimelineAndUniquelyNamedAlbums) {
  SeedAlbums();
  Album("h", "Hidden", {}, 2);
  auto root = api_.files->FolderListing(P(""));
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->Name, "Photos");
  EXPECT_EQ(root->Kind, "MODULE");
  // Type folders appear just for the types that have a collection: the seed adds normal albums and
  // one hidden one, so Shared and the others are absent. Timeline comes last.
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"Albums", "Hidden Photos", "Timeline"}));
  EXPECT_EQ(root->Children.back().Path, P("/Timeline"));

  auto albums = api_.files->FolderListing(P("/Albums"));
  ASSERT_TRUE(albums) << albums.error().Message();
  EXPECT_EQ(Names(*albums), (std::vector<std::string>{"Trip", "Trip (1)", "Zoo"}));
  EXPECT_EQ(albums->Children[1].Path, P("/Albums/Trip (1)"));
  EXPECT_EQ(albums->Children[1].Type, "FOLDER");

  // Trip (1) is the album with the larger identifier, b.
  auto trip1 = api_.files->FolderListing(P("/Albums/Trip (1)"));
  ASSERT_TRUE(trip1) << trip1.error().Message();
  EXPECT_EQ(trip1->Name, "Trip (1)");
  EXPECT_EQ(Names(*trip1), (std::vector<std::string>{"b1.jpg", "b2.jpg"}));
  EXPECT_EQ(trip1->Children[0].Kind, "IMAGE");
  EXPECT_EQ(trip1->Children[0].Checksum, Md5(2));
  // Listed times are in milliseconds: 3 May 2023 is 1683072000000 after the division by a million.
  EXPECT_EQ(trip1->Children[0].ModifiedAt, Ns(2023, 5, 3) / 1000000);
  EXPECT_EQ(Names(*api_.files->FolderListing(P("/Albums/Trip"))), (std::vector<std::string>{"a1.jpg"}));

  // The first lookup fills the cache with the numbered names of the whole type, so the next one,
  // for Trip, must be answered without another GetCollections call.
  EXPECT_EQ(*api_.photos->lookupAlbumID(3, "Trip (1)"), "b");
  size_t before = Calls(kCollections);
  EXPECT_EQ(*api_.photos->lookupAlbumID(3, "Trip"), "a");
  EXPECT_EQ(Calls(kCollections), before) << "a cached name asks the service again";
  EXPECT_EQ(api_.photos->lookupAlbumID(3, "Trip (2)").error().Message(), "can't find album Trip (2)");
}

// A path to a photo gives an empty item without checking that the photo exists: x.jpg is not
// seeded, yet the listing succeeds. An unknown album fails, because its name has to be resolved to
// a collection.
TEST_F(PhotosTest, PathErrorsAndDeepPaths) {
  SeedAlbums();
  struct Case {
    std::string path, err;  // err empty: an empty item
  } cases[] = {
      {"/Pictures", "photosListing.NewPhotoPath: invalid photos root Pictures"},
      {"/Albums/Trip/x/y", "photosListing.NewPhotoPath: photo cannot have sub-photos /photos/Albums/Trip/x/y"},
      {"/Albums/Nowhere", "photosListing.NewPhotoPath: No match found for provided collection"},
      {"/Albums/Trip/a1.jpg", ""},
      {"/Timeline/2023/5/x.jpg", ""},
  };
  for (const auto& c : cases) {
    auto r = api_.files->FolderListing(P(c.path));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_TRUE(r->Name.empty() && r->Children.empty()) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(*api_.files->PathIsFile(P("/Albums/Trip/a1.jpg")), true);
  EXPECT_EQ(*api_.files->PathIsFile(P("/Albums/Trip")), false);
  EXPECT_EQ(*api_.files->PathIsFile(P("/Timeline/2023/5/a1.jpg")), true);
  EXPECT_EQ(*api_.files->PathIsFile(P("/Timeline/2023/5")), false);
}

// The photos sit on both sides of each boundary. May includes its first instant and excludes that
// of June, so apr.jpg and june.jpg stay out, and the two May photos plus the seven extra ones make
// nine.
TEST_F(PhotosTest, TimelineYearsMonthsAndAMonthWindow) {
  Photo(1, "apr.jpg", Ns(2023, 4, 30, 23));
  Photo(2, "may1.jpg", Ns(2023, 5, 1));
  Photo(3, "may2.jpg", Ns(2023, 5, 20));
  Photo(4, "june.jpg", Ns(2023, 6, 1));
  Photo(5, "dec.jpg", Ns(2023, 12, 31, 23));
  Photo(6, "jan.jpg", Ns(2024, 1, 1));
  for (int i = 0; i < 7; ++i) Photo(10 + i, "more" + std::to_string(i) + ".jpg", Ns(2023, 5, 10, i));

  auto tl = api_.files->FolderListing(P("/Timeline"));
  ASSERT_TRUE(tl) << tl.error().Message();
  EXPECT_EQ(Names(*tl), (std::vector<std::string>{"2023", "2024"}));
  auto y = api_.files->FolderListing(P("/Timeline/2023"));
  ASSERT_TRUE(y) << y.error().Message();
  // Months are ordered as numbers; as text, 12 would come before 4.
  EXPECT_EQ(Names(*y), (std::vector<std::string>{"4", "5", "6", "12"}));
  EXPECT_EQ(y->Children[1].Path, P("/Timeline/2023/5"));

  auto may = api_.files->FolderListing(P("/Timeline/2023/5"));
  ASSERT_TRUE(may) << may.error().Message();
  EXPECT_EQ(may->Name, "5");
  auto names = Names(*may);
  ASSERT_EQ(names.size(), 9u) << fmt::format("{}", fmt::join(names, ","));
  EXPECT_EQ(names.front(), "may1.jpg");
  EXPECT_EQ(names.back(), "may2.jpg");
  EXPECT_GE(Calls(kStream), 2u) << "nine photos take more than one page of five";

  EXPECT_EQ(Names(*api_.files->FolderListing(P("/Timeline/2023/12"))), (std::vector<std::string>{"dec.jpg"}));
  // A year without photos is an empty folder, not an error.
  auto none = api_.files->FolderListing(P("/Timeline/2019"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Children.empty());
}

// Pages continue from a timestamp, so a run of equal timestamps longer than a page cannot be
// passed by moving the start. By the rule in PageFrom with a limit of five: the first page brings
// before.jpg and four of the twelve, the next starts at the shared time and brings one new, then
// limits of ten and twenty bring five and the last three. Repeats are dropped by key.
TEST_F(PhotosTest, TwelvePhotosOfOneTimestampAcrossPagesAreListedOnce) {
  int64_t t = Ns(2023, 5, 15, 12);
  Photo(1, "before.jpg", Ns(2023, 5, 2));
  for (int i = 0; i < 12; ++i) Photo(10 + i, fmt::format("same{:02}.jpg", i), t);
  Photo(2, "after.jpg", Ns(2023, 5, 20));
  auto may = api_.files->FolderListing(P("/Timeline/2023/5"));
  ASSERT_TRUE(may) << may.error().Message();
  std::vector<std::string> want{"before.jpg"};
  for (int i = 0; i < 12; ++i) want.push_back(fmt::format("same{:02}.jpg", i));
  want.push_back("after.jpg");
  EXPECT_EQ(Names(*may), want);

  // The REST timeline with pages of five: every photo once, in order.
  auto req = createTimelineRequest(P("/Timeline/2023/5"), true);
  ASSERT_TRUE(req);
  // The default of 100 would fetch all fourteen photos at once and leave the paging untested.
  req->MaxResults = 5;
  std::vector<std::string> got;
  Error err = performTimelineRequestBatched(
      [&](const std::vector<RestPhoto>& page) {
        for (const auto& p : page) got.push_back(p.Filename);
        return true;
      },
      [&](const TimelineRequest& r) { return api_.photos->performSingleTimelineRequest(r); }, *req);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, want);
}

TEST_F(PhotosTest, TimelinePagesThatFailOrDoNotAdvanceEndWithAnError) {
  for (int i = 0; i < 3; ++i) Photo(i, fmt::format("p{}.jpg", i), Ns(2023, 5, 2 + i));
  auto req = createTimelineRequest(P("/Timeline/2023/5"), true);
  ASSERT_TRUE(req);
  req->MaxResults = 2;
  auto fetch = [&](const TimelineRequest& r) { return api_.photos->performSingleTimelineRequest(r); };
  int pages = 0;
  // The cap of 100 pages makes a loop that does not end show up as a failed test instead of a
  // hang.
  auto count = [&](const std::vector<RestPhoto>&) { return ++pages < 100; };

  cloud_->photos().SetStuckTimeline(true);
  Error stuck = performTimelineRequestBatched(count, fetch, *req);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck.Message().starts_with("timeline page does not advance")) << stuck.Message();
  EXPECT_LT(pages, 10);
  cloud_->photos().SetStuckTimeline(false);

  fakecloud::Fault f;
  f.FailNext = 1;
  f.Status = 500;
  f.Body = R"({"message":"broken"})";
  // The fault is keyed by the request path, which holds the window and not the page size. It
  // therefore also hits the request that Download builds itself for the same month.
  cloud_->faults().Set("GET " + req->RequestURI(), f);
  Delivered d;
  Error failed = Download("/Timeline/2023/5", &d);
  ASSERT_TRUE(failed) << "an error answer is not an empty page";
  EXPECT_TRUE(d.batches.empty());

  // The fault was set for one call and is used up, so this download reads the month normally and
  // is ended by the progress callback returning false.
  Delivered stop;
  EXPECT_EQ(Download("/Timeline/2023/5", &stop, false).Message(), "Aborted");
}

// Suffixes follow the order of time, not of listing position: the fourth photo is the third
// IMG.JPG and gets _3, because _2 is already taken.
TEST_F(PhotosTest, MonthDownloadMakesDuplicateNamesUnique) {
  Photo(1, "IMG.JPG", Ns(2023, 5, 1, 12), 10);
  Photo(2, "IMG.JPG", Ns(2023, 5, 2), 20);
  Photo(3, "other.jpg", Ns(2023, 5, 3), 30);
  Photo(4, "IMG.JPG", Ns(2023, 5, 4), 40);
  Delivered d;
  Error err = Download("/Timeline/2023/5", &d);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.Paths(), (std::vector<std::string>{"/photos/Timeline/2023/5/IMG.JPG", "/photos/Timeline/2023/5/IMG_2.JPG",
                                                 "/photos/Timeline/2023/5/other.jpg",
                                                 "/photos/Timeline/2023/5/IMG_3.JPG"}));
  const Downloadable& first = d.batches.at(0).at(0);
  EXPECT_EQ(first.ContentRef.photo().username(), "alice");
  EXPECT_EQ(first.ContentRef.photo().checksum(), Md5(1));
  EXPECT_EQ(first.Checksum, Md5(1));
  EXPECT_EQ(first.Size, 10);
  ASSERT_FALSE(d.progress.empty());
  // Progress is a running total, so its last entry covers the whole month: four files and 10 + 20
  // + 30 + 40 bytes.
  EXPECT_EQ(d.progress.back().Files, 4);
  EXPECT_EQ(d.progress.back().Bytes, 100);

  // One named photo of the month: every photo of that name, under the listed path.
  Delivered one;
  ASSERT_FALSE(Download("/Timeline/2023/5/IMG.JPG", &one));
  EXPECT_EQ(one.Paths(), (std::vector<std::string>{"/photos/Timeline/2023/5/IMG.JPG", "/photos/Timeline/2023/5/IMG_2.JPG",
                                                   "/photos/Timeline/2023/5/IMG_3.JPG"}));
}

TEST_F(PhotosTest, WholeTimelineDownloadFilesPhotosByYearAndMonth) {
  Photo(1, "old.jpg", Ns(2019, 3, 4));
  Photo(2, "new.jpg", Ns(2021, 12, 31, 23));
  Delivered d;
  ASSERT_FALSE(Download("/Timeline", &d));
  EXPECT_EQ(d.Paths(), (std::vector<std::string>{"/photos/Timeline/2019/3/old.jpg", "/photos/Timeline/2021/12/new.jpg"}));
  bool window = false;
  for (const auto& c : cloud_->log().Of("rest")) {
    // The window comes from the index: the first instant of the oldest year, 2019, up to one
    // nanosecond before the year after the newest, 2021.
    window = window || c.Path == fmt::format("/photos/v1/timeline/{}/{}", Ns(2022, 1, 1) - 1, Ns(2019, 1, 1));
  }
  EXPECT_TRUE(window);

  Delivered year;
  ASSERT_FALSE(Download("/Timeline/2021", &year));
  EXPECT_EQ(year.Paths(), (std::vector<std::string>{"/photos/Timeline/2021/12/new.jpg"}));
  Delivered root;
  // Downloading the module's root succeeds and delivers nothing; the caller has to name Timeline
  // or a type folder to get photos.
  Error rootErr = Download("", &root);
  EXPECT_FALSE(rootErr) << rootErr.Message();
  EXPECT_TRUE(root.batches.empty());
}

TEST_F(PhotosTest, AlbumDownloadsInBatchesOfTenAndTypeFoldersByUniqueName) {
  std::vector<int> many;
  for (int i = 0; i < 25; ++i) {
    // One second between photos fixes their order, so p00.jpg is sure to open the first batch.
    Photo(100 + i, fmt::format("p{:02}.jpg", i), Ns(2022, 2, 1, 0, i), 1);
    many.push_back(100 + i);
  }
  Album("big", "Big", many);
  Delivered d;
  ASSERT_FALSE(Download("/Albums/Big", &d));
  ASSERT_EQ(d.batches.size(), 3u);
  EXPECT_EQ(d.batches[0].size(), 10u);
  EXPECT_EQ(d.batches[1].size(), 10u);
  EXPECT_EQ(d.batches[2].size(), 5u);
  // Progress is reported once for each batch of 10, 10 and 5.
  ASSERT_EQ(d.progress.size(), 3u);
  EXPECT_EQ(d.progress[2].Files, 25);
  EXPECT_EQ(d.batches[0][0].Path, P("/Albums/Big/p00.jpg"));
  EXPECT_FALSE(d.batches[0][0].EncodedContentRef.empty());
  EXPECT_EQ(d.batches[0][0].Modified, Ns(2022, 2, 1) / 1000000);

  SeedAlbums();
  Delivered all;
  ASSERT_FALSE(Download("/Albums", &all));
  auto paths = all.Paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/photos/Albums/Trip/a1.jpg"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/photos/Albums/Trip (1)/b2.jpg"), paths.end());
  // The folders counted are the four albums: Big, Trip, Trip (1) and Zoo.
  EXPECT_EQ(all.progress.back().Folders, 4);

  Delivered named;
  ASSERT_FALSE(Download("/Albums/Trip (1)/b1.jpg", &named));
  EXPECT_EQ(named.Paths(), (std::vector<std::string>{"/photos/Albums/Trip (1)/b1.jpg"}));
  Delivered missing;
  EXPECT_EQ(Download("/Albums/Gone", &missing).Message(), "can't find album Gone");
}

// Sends real calls through injected faults and compares the attempts the fake saw with the lines
// the client logged.
TEST_F(PhotosTest, PhotoCallsRetryTheProxyFailuresThreeTimes) {
  Photo(1, "a.jpg", Ns(2023, 5, 2));
  auto svc = api_.photos->PhotosServer();
  ASSERT_TRUE(svc) << svc.error().Message();
  photos::ListYearSegmentsRequest yreq;
  yreq.mutable_collection_ref()->set_well_known_collection(photos::TIMELINE);
  const std::string up = "upstream connect error or disconnect/reset before headers";
  const std::string rst = "stream terminated by RST_STREAM with error code: NO_ERROR";
  // The codes are gRPC's numbers: 14 is UNAVAILABLE, 13 INTERNAL, 4 DEADLINE_EXCEEDED. One call
  // and three retries make at most four attempts, so three failures still end well and four do
  // not. GetThumb retries the upstream failure but not the INTERNAL stream reset, which GetYears
  // does retry.
  struct Case {
    const char* method;
    int failures, code;
    std::string text;
    size_t attempts;
    bool ok;
  } cases[] = {
      {kYears, 3, 14, up, 4, true},     {kYears, 4, 14, up, 4, false},  {kYears, 3, 13, rst, 4, true},
      {kYears, 1, 14, "refused", 1, false}, {kYears, 1, 13, up, 1, false}, {kYears, 1, 4, up, 1, false},
      {kThumb, 1, 14, up, 2, true},     {kThumb, 1, 13, rst, 1, false},
  };
  for (const auto& c : cases) {
    // Without this, the attempts of earlier cases would be added to the count for this one.
    cloud_->log().Clear();
    fakecloud::Fault f;
    f.FailNext = c.failures;
    f.Status = c.code;
    f.Body = c.text;
    cloud_->faults().Set(c.method, f);
    // Created anew in each round, so the line counts below belong to a single call.
    log::CapturedLog lines;
    bool ok;
    if (std::string(c.method) == kYears) {
      auto r = (*svc)->GetYears(concurrent::Background(), yreq);
      ok = r.has_value();
      if (ok) {
        EXPECT_EQ(r->years_size(), 1);
      }
    } else {
      photos::GetThumbRequest t;
      t.mutable_ref()->set_md5(Md5(1));
      ok = (*svc)->GetThumb(concurrent::Background(), t).has_value();
    }
    cloud_->faults().Clear();
    EXPECT_EQ(ok, c.ok) << c.method << " " << c.code << " x" << c.failures;
    EXPECT_EQ(Calls(c.method), c.attempts) << c.method << " " << c.code << " x" << c.failures;
    EXPECT_EQ(lines.Count("Retry "), int(c.attempts - 1));
    if (c.ok && c.attempts > 1) {
      EXPECT_EQ(lines.Count(fmt::format("OK after {} retries", c.attempts - 1)), 1);
    }
    // A failed call logs one error line, however many attempts it took.
    if (!c.ok) {
      EXPECT_EQ(lines.Count("Error: "), 1) << c.method;
    }
  }
}

TEST_F(PhotosTest, LocalServiceAnswers) {
  SeedAlbums();
  cloud_->photos().SetThumbNotSupported(Md5(4));
  auto svc = *api_.photos->PhotosServer();
  const auto bg = concurrent::Background();

  photos::ListCollectionsRequest all;  // type 0 is sent as present: the fake then lists no type
  auto none = svc->ListCollections(bg, all);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->collections_size(), 0);
  photos::ListCollectionsRequest albums;
  albums.set_type(photos::NORMAL_ALBUM);
  auto cs = svc->ListCollections(bg, albums);
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->collections_size(), 3);
  // At this level the service's own order and titles come through; numbering and sorting happen in
  // the layers above.
  EXPECT_EQ(cs->collections(0).collection_ref().collection_id(), "b");
  EXPECT_EQ(cs->collections(0).cover_photo().md5(), Md5(2));

  photos::ListCollectionPhotosRequest pr;
  pr.mutable_collectionref()->set_collection_id("b");
  // The cursor is exactly the time of b1.jpg, which shows that a photo at the cursor is left out.
  pr.set_cursor(Ns(2023, 5, 3));
  auto ps = svc->ListCollectionPhotos(bg, pr);
  ASSERT_TRUE(ps) << ps.error().Message();
  ASSERT_EQ(ps->photos_size(), 1) << "the cursor is exclusive";
  EXPECT_EQ(ps->photos(0).file_name(), "b2.jpg");
  EXPECT_EQ(ps->photos(0).collection_ref().collection_id(), "b");
  EXPECT_TRUE(ps->next_cursor().empty());

  photos::GetPhotoRequest gp;
  gp.mutable_ref()->set_md5(Md5(3));
  EXPECT_EQ(svc->GetPhoto(bg, gp)->photo().file_name(), "b2.jpg");
  gp.mutable_ref()->set_md5(Md5(99));
  auto missing = svc->GetPhoto(bg, gp);
  ASSERT_FALSE(missing);
  // Errors carry the request's identifier in front, so callers that compare texts must look past
  // the prefix.
  EXPECT_TRUE(missing.error().Message().starts_with("xid: ")) << missing.error().Message();

  photos::GetThumbRequest t;
  t.mutable_ref()->set_md5(Md5(1));
  auto th = svc->GetThumb(bg, t);
  ASSERT_TRUE(th) << th.error().Message();
  EXPECT_EQ(th->data(), "thumb:" + Md5(1) + ":preset0");
  EXPECT_EQ(th->base_thumb_width(), 640);
  // The same request is reused with a size added. Without one the fake answered with preset0; now
  // the custom width and height take over.
  t.mutable_size()->mutable_custom()->set_width(10);
  t.mutable_size()->mutable_custom()->set_height(20);
  EXPECT_EQ(svc->GetThumb(bg, t)->data(), "thumb:" + Md5(1) + ":10x20");
  t.mutable_ref()->set_md5(Md5(4));
  auto ns = svc->GetThumb(bg, t);
  ASSERT_FALSE(ns);
  EXPECT_TRUE(ns.error().Message().starts_with("xid: ")) << ns.error().Message();
  EXPECT_TRUE(ns.error().Message().ends_with("grpc: Not supported")) << ns.error().Message();

  photos::ListMonthSegmentsRequest mr;
  mr.mutable_collection_ref()->set_well_known_collection(photos::TIMELINE);
  mr.set_year(2023);
  auto ms = svc->GetMonthsForYear(bg, mr);
  ASSERT_TRUE(ms);
  // The three photos of 2023 all fall in May, and z.jpg belongs to 2022, so there is one segment.
  ASSERT_EQ(ms->months_size(), 1);
  EXPECT_EQ(ms->months(0).month(), photos::MAY);
  EXPECT_EQ(ms->months(0).year(), 2023u);
}

TEST_F(PhotosTest, ThumbnailsOfPhotosAlbumsAndTimelineFolders) {
  SeedAlbums();
  auto large = api_.photos->GetThumbnailForPhotos(Md5(1), ".l");
  ASSERT_TRUE(large) << large.error().Message();
  EXPECT_EQ(*large, "thumb:" + Md5(1) + ":.l");
  EXPECT_EQ(*api_.photos->GetThumbnailForPhotos(Md5(1), ".s"), "thumb:" + Md5(1) + ":.s");

  // Clearing the log and reading the last REST entry right after the call ties the identifier in
  // the message to this request.
  cloud_->log().Clear();
  auto bad = api_.photos->GetThumbnailForPhotos(Md5(1), ".x");
  ASSERT_FALSE(bad);
  std::string xid = cloud_->log().Of("rest").back().Header("x-id");
  EXPECT_EQ(bad.error().Message(), "non 200 StatusCode for Thumbnail request 404 (" + xid + ")");
  EXPECT_FALSE(api_.photos->GetThumbnailForPhotos(Md5(77), ".s")) << "an unknown photo has no thumbnail";

  // The numbered name resolves to album b, whose first photo is number 2. For a month the
  // thumbnail is that of its earliest photo, here number 1 on 2 May.
  auto album = api_.photos->GetAlbumThumbnail(P("/Albums/Trip (1)"));
  ASSERT_TRUE(album) << album.error().Message();
  EXPECT_EQ(*album, "thumb:" + Md5(2) + ":.s");
  auto month = api_.photos->GetAlbumThumbnail(P("/Timeline/2023/5"));
  ASSERT_TRUE(month) << month.error().Message();
  EXPECT_EQ(*month, "thumb:" + Md5(1) + ":.s");
  auto empty = api_.photos->GetAlbumThumbnail(P("/Timeline/2023/7"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "cannot find timeline thumbnail for /photos/Timeline/2023/7");
  EXPECT_EQ(api_.photos->GetAlbumThumbnail(P("/Nope")).error().Message(), "invalid photos root Nope");
}

// Unlike GetAlbumThumbnail, this lookup compares the path with the titles as the service sends
// them. No album is titled Trip (1), so that name finds no cover, and the timeline is refused
// because it is not a collection in the listing.
TEST_F(PhotosTest, AlbumThumbnailsOverTheCollectionListing) {
  SeedAlbums();
  struct Case {
    const char* path;
    std::string want;  // the bytes, or the failure's text
    bool ok;
  };
  const Case cases[] = {
      {"/Albums/Zoo", "thumb:" + Md5(4) + ":.s", true},
      // Two albums share the title: the one listed last stands for it.
      {"/Albums/Trip", "thumb:" + Md5(1) + ":.s", true},
      {"/Albums/Trip (1)", "no cover photo for /photos/Albums/Trip (1)", false},
      {"/Timeline/2023/5", "no album thumbnail over gRPC for the timeline: /photos/Timeline/2023/5", false},
      {"/Nope", "invalid photos root Nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = api_.photos->GetAlbumThumbnailGRPC(P(c.path));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST_F(PhotosTest, AlbumSharesOnAndOff) {
  SeedAlbums();
  auto url = api_.sharing->ShareEnable(P("/Albums/Trip (1)"), true, "");
  ASSERT_TRUE(url) << url.error().Message();
  // The link is the web share base followed by the share identifier that the service stored on
  // collection b, the album behind Trip (1).
  EXPECT_EQ(*url, cloud_->Endpoints().WebShare + "album-b");
  EXPECT_EQ(cloud_->photos().Collection("alice", "b")->ShareUri, "album-b");
  EXPECT_FALSE(api_.sharing->ShareDisable(P("/Albums/Trip (1)")));
  EXPECT_TRUE(cloud_->photos().Collection("alice", "b")->ShareUri.empty());

  // The path's depth decides: a photo is too deep to share and a type folder names no album.
  // Enabling and disabling refuse both, each with its own text.
  EXPECT_EQ(api_.sharing->ShareEnable(P("/Albums/Trip/a1.jpg"), false, "").error().Message(), "can't share individual photo");
  EXPECT_EQ(api_.sharing->ShareEnable(P("/Albums"), true, "").error().Message(), "must specify album to share");
  EXPECT_EQ(api_.sharing->ShareDisable(P("/Albums/Trip/a1.jpg")).Message(), "can't disable sharing individual photo");
  EXPECT_EQ(api_.sharing->ShareDisable(P("/Albums")).Message(), "must specify album to disable sharing");
}

// The clock is replaced before the first index request, so the cached entry's age is measured on
// the fake clock from the start.
TEST_F(PhotosTest, TimelineIndexIsCachedForAMinute) {
  concurrent::FakeClock clock;
  api_.photos->SetPhotoClock(clock);
  Photo(1, "a.jpg", Ns(2023, 5, 2), 7);
  Photo(2, "b.jpg", Ns(2023, 6, 2), 8);
  // Counts index downloads, which is how the test tells a cached answer from a fetched one: still
  // one at 59 seconds, two at 60.
  auto count = [&] {
    size_t n = 0;
    for (const auto& c : cloud_->log().Of("rest")) n += c.Path == "/photos/v1/timeline_meta";
    return n;
  };
  auto idx = api_.photos->GetTimelineIndex();
  ASSERT_TRUE(idx) << idx.error().Message();
  EXPECT_EQ(idx->YearCount(2023).Files, 2);
  EXPECT_EQ(idx->Years.at(2023).at(6).Bytes, 8);
  clock.Advance(59s);
  ASSERT_TRUE(api_.photos->GetTimelineIndex());
  EXPECT_EQ(count(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(api_.photos->GetTimelineIndex());
  EXPECT_EQ(count(), 2u);

  // Without the single flag a year is an index request, so its listing holds months instead of
  // photos.
  auto req = createTimelineRequest(P("/Timeline/2023"), false);
  auto months = api_.photos->ListTimelineFromTo(*req);
  ASSERT_TRUE(months) << months.error().Message();
  EXPECT_EQ(Names(*months), (std::vector<std::string>{"5", "6"}));
}

}  // namespace photos_test
}  // namespace
}  // namespace qorsa::qftp
