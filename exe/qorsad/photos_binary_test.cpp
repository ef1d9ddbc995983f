// The built qorsad against the fake cloud: the photos.Photos calls of its local API reach the
// cloud service's photo services through the daemon's one cloud client, with the login's token.
#include <algorithm>
#include <map>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/proto/photos/photos.grpc.pb.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/photos.h"

namespace qorsa {
namespace {
namespace photos_binary_test {

using namespace std::chrono_literals;

// Takes a call's status through both rpcerror conversions, so the tests search and print the
// error's message and not the raw status.
std::string Text(const grpc::Status& st) { return rpcerror::FromError(rpcerror::FromStatus(st)).Message(); }

// The checksums are the keys by which the library, the album and the calls below name the same
// photos.
constexpr char kMay[] = "0123456789abcdef0123456789abcdef";   // 2023-05-01
constexpr char kJuly[] = "fedcba9876543210fedcba9876543210";  // 2023-07-01
constexpr char kOld[] = "00112233445566778899aabbccddeeff";   // 2021-01-01

TEST(PhotosBinaryTest, SixPhotoCallsGoThroughTheDaemonToTheService) {
  auto world = e2e::World::Start();
  ASSERT_TRUE(world) << world.error().Message();
  e2e::World& w = **world;
  fakecloud::Photos& lib = w.Cloud().photos();
  // Times are nanoseconds since 1970. 1682942400 seconds is noon UTC on 2023-05-01, and with noon
  // the year and month stay the same in every time zone.
  lib.AddPhoto("alice", {kMay, "MAY.JPG", 1682942400000000000, 10, "", false});
  lib.AddPhoto("alice", {kJuly, "JULY.JPG", 1688212800000000000, 20, "", false});
  lib.AddPhoto("alice", {kOld, "OLD.JPG", 1609502400000000000, 30, "", false});
  // The album holds the July photo alone, while the timeline calls below have to find all three.
  lib.AddCollection("alice", {"album-1", "Summer", 3, {kJuly}, ""});

  Error err = w.StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  // Before the login the service refuses the missing token, and that answer comes back.
  auto stub = photos::Photos::NewStub(w.Channel());
  photos::CollectionRef timeline;
  timeline.set_well_known_collection(photos::TIMELINE);
  {
    photos::ListYearSegmentsRequest r;
    *r.mutable_collection_ref() = timeline;
    photos::ListYearSegmentsResponse res;
    grpc::Status st = stub->GetYears(w.Context().get(), r, &res);
    EXPECT_NE(Text(st).find("invalid or missing token"), std::string::npos) << Text(st);
  }
  err = w.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message();
  stub = photos::Photos::NewStub(w.Channel());
  // Drops the entries made so far. The call before the login carried no token and would fail the
  // authorization check at the end.
  w.Cloud().log().Clear();

  // The keys are the cloud service's method names, which differ from the local ones: GetYears goes
  // out as ListYearSegments and ListCollections as GetCollections. The check against the fake's
  // log looks them up by these names.
  std::map<std::string, grpc::Status> got;
  photos::ListYearSegmentsResponse years;
  {
    photos::ListYearSegmentsRequest r;
    *r.mutable_collection_ref() = timeline;
    got["ListYearSegments"] = stub->GetYears(w.Context().get(), r, &years);
  }
  photos::ListMonthSegmentsResponse months;
  {
    photos::ListMonthSegmentsRequest r;
    *r.mutable_collection_ref() = timeline;
    // Leaves out the photo of 2021, so exactly May and July are expected.
    r.set_year(2023);
    got["ListMonthSegments"] = stub->GetMonthsForYear(w.Context().get(), r, &months);
  }
  photos::ListCollectionsResponse albums;
  {
    photos::ListCollectionsRequest r;
    r.set_type(photos::NORMAL_ALBUM);
    got["GetCollections"] = stub->ListCollections(w.Context().get(), r, &albums);
  }
  photos::ListCollectionPhotosResponse listed;
  {
    photos::ListCollectionPhotosRequest r;
    *r.mutable_collectionref() = timeline;
    // More than the three photos in the library, so a single answer can hold them all.
    r.set_limit(10);
    got["GetCollectionPhotosMasked"] = stub->ListCollectionPhotos(w.Context().get(), r, &listed);
  }
  photos::PhotoRef ref;
  ref.set_md5(kMay);
  photos::GetPhotoResponse photo;
  {
    photos::GetPhotoRequest r;
    *r.mutable_ref() = ref;
    got["GetPhoto"] = stub->GetPhoto(w.Context().get(), r, &photo);
  }
  photos::GetThumbResponse thumb;
  {
    photos::GetThumbRequest r;
    *r.mutable_ref() = ref;
    got["GetThumb"] = stub->GetThumb(w.Context().get(), r, &thumb);
  }
  for (const auto& [method, st] : got) EXPECT_TRUE(st.ok()) << method << ": " << Text(st);

  std::vector<uint32_t> yearList;
  for (const auto& y : years.years()) yearList.push_back(y.year());
  // Sorted first because the test does not depend on the order of the answer.
  std::sort(yearList.begin(), yearList.end());
  EXPECT_EQ(yearList, (std::vector<uint32_t>{2021, 2023})) << years.ShortDebugString();
  std::vector<int> monthList;
  for (const auto& m : months.months()) {
    monthList.push_back(int(m.month()));
    EXPECT_EQ(m.year(), 2023u);
  }
  std::sort(monthList.begin(), monthList.end());
  EXPECT_EQ(monthList, (std::vector<int>{photos::MAY, photos::JULY})) << months.ShortDebugString();
  // Stops the test on an empty answer, as reading element 0 next would be out of range.
  ASSERT_EQ(albums.collections_size(), 1) << albums.ShortDebugString();
  EXPECT_EQ(albums.collections(0).title(), "Summer");
  std::vector<std::string> md5s;
  for (const auto& p : listed.photos()) md5s.push_back(p.md5());
  EXPECT_EQ(md5s.size(), 3u) << listed.ShortDebugString();
  EXPECT_NE(std::find(md5s.begin(), md5s.end(), kOld), md5s.end());
  EXPECT_EQ(photo.photo().md5(), kMay) << photo.ShortDebugString();
  // The fake's thumbnail contains the checksum it was asked for, which shows that the reference
  // reached it unchanged.
  EXPECT_NE(thumb.data().find(kMay), std::string::npos) << thumb.ShortDebugString();

  // Each call went out once, as this client, with the login's token.
  std::map<std::string, int> calls;
  for (const auto& c : w.Cloud().log().Of("grpc")) {
    // Keeps what follows the last slash of the full method path, so a path ending in /GetPhoto is
    // counted as GetPhoto.
    calls[c.Method.substr(c.Method.rfind('/') + 1)]++;
    EXPECT_EQ(c.Header("x-id").size(), 16u) << c.Method;
    EXPECT_EQ(c.Header("x-client-api-version"), "512650.518366") << c.Method;
    EXPECT_TRUE(c.Header("authorization").starts_with("Bearer ")) << c.Method;
  }
  // Looking up a method that never went out creates a count of 0, which fails the check.
  for (const auto& [method, st] : got) EXPECT_GE(calls[method], 1) << method;

  // A checksum too short for the cache's folders is refused, and the daemon serves on. This
  // edition keeps no thumbnail cache, which it says instead of failing.
  {
    api::GetPhotoThumbRequest r;
    r.set_remotepath("/photos");
    r.set_checksum("ab");
    api::GetPhotoThumbResponse res;
    auto qorsa = api::Qorsa::NewStub(w.Channel());
    grpc::Status st = qorsa->GetPhotoThumbnail(w.Context().get(), r, &res);
    EXPECT_FALSE(st.ok());
    // That code would mean the method is not served at all, and not that it refused this checksum.
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_TRUE(res.thumbnail().empty());
    api::HelloResponse hello;
    // A second call on the same stub shows that the refusal did not bring the daemon down.
    EXPECT_TRUE(qorsa->Hello(w.Context().get(), {}, &hello).ok());
  }

  auto stopped = w.StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  // The daemon has to end with code 0 even after refused calls.
  EXPECT_EQ(*stopped, 0);
}

}  // namespace photos_binary_test
}  // namespace
}  // namespace qorsa
