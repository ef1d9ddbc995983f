// The client stubs: one per service the daemon calls, none for the three it never calls, and
// mocks that stand in for a stub behind its interface.
#include <gmock/gmock.h>
#include <grpcpp/test/mock_stream.h>
#include <gtest/gtest.h>

#include "net/qorsa/openapi/auth/v2/auth.v2.grpc.pb.h"
#include "net/qorsa/openapi/chore/v1/chore.v1.grpc.pb.h"
#include "net/qorsa/openapi/content/v2/content.v2.grpc.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.grpc.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.grpc.pb.h"
#include "net/qorsa/openapi/event/v1/event.v1.grpc.pb.h"
#include "net/qorsa/openapi/feature/v2/feature.v2.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2_mock.grpc.pb.h"
#include "net/qorsa/openapi/job/v1/job.v1.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/album.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/photo.v2.grpc.pb.h"
#include "net/qorsa/openapi/sharing/v2/sharing.v2.grpc.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.grpc.pb.h"
#include "net/qorsa/openapi/thumb/v1/thumb.grpc.pb.h"
#include "net/qorsa/openapi/job/v1/job.v1_mock.grpc.pb.h"

#if __has_include("net/qorsa/openapi/ping.grpc.pb.h") || __has_include("net/qorsa/openapi/video.grpc.pb.h") || \
    __has_include("net/qorsa/openapi/wopi.grpc.pb.h")
#error "PingService, VideoService and WopiService have no stubs"
#endif

namespace {
namespace stubs_test {

namespace oa = net::qorsa::openapi;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

// The operations the daemon calls, as members of the stubs it makes; a missing one fails the
// build. Taking their addresses also pins each signature: context, request, response.
template <typename Stub, typename Req, typename Resp>
constexpr bool Unary(grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*)) {
  // The return value carries no information, because the check is the template deduction itself. A
  // streaming method, a different parameter list or a result other than grpc::Status leaves
  // nothing to deduce, and the static_assert naming it does not compile. Req and Resp are deduced,
  // so the message types themselves are not pinned here.
  return true;
}
static_assert(Unary(&oa::job::v1::BackgroundJobService::Stub::GetBackgroundJob));
static_assert(Unary(&oa::feature::v2::FeatureService::Stub::GetFeatureToggles));
static_assert(Unary(&oa::auth::v2::AuthService::Stub::RegisterSession));
static_assert(Unary(&oa::customer::v2::CustomerService::Stub::GetCustomer));
static_assert(Unary(&oa::subscription::v2::SubscriptionService::Stub::GetPaymentInfo));
static_assert(Unary(&oa::file::v2::FileService::Stub::Allocate));
static_assert(Unary(&oa::file::v2::FileService::Stub::CreateFolder));
static_assert(Unary(&oa::file::v2::FileService::Stub::GetPath));
static_assert(Unary(&oa::file::v2::FileService::Stub::Copy));
static_assert(Unary(&oa::file::v2::FileService::Stub::Move));
static_assert(Unary(&oa::file::v2::FileService::Stub::Delete));
static_assert(Unary(&oa::file::v2::FileService::Stub::ListRevisions));
static_assert(Unary(&oa::file::v2::FileService::Stub::RecentFiles));
static_assert(Unary(&oa::device::v2::DeviceService::Stub::Create));
static_assert(Unary(&oa::device::v2::DeviceService::Stub::Match));
static_assert(Unary(&oa::device::v2::DeviceService::Stub::List));
static_assert(Unary(&oa::device::v2::DeviceService::Stub::Modify));
static_assert(Unary(&oa::chore::v1::ChoreService::Stub::GetMissingChecksums));
static_assert(Unary(&oa::chore::v1::ChoreService::Stub::ReportMissingChecksumsTaskResult));
static_assert(Unary(&oa::chore::v1::ChoreService::Stub::GetBackupDeviceCheckTask));
static_assert(Unary(&oa::chore::v1::ChoreService::Stub::ReportBackupDeviceCheckResult));
static_assert(Unary(&oa::content::v2::ContentLocatorService::Stub::DownloadLocation));
static_assert(Unary(&oa::event::v1::EventService::Stub::Ping));
static_assert(Unary(&oa::photo::v2::PhotoService::Stub::GetPhoto));
static_assert(Unary(&oa::photo::v2::CollectionService::Stub::GetCollections));
static_assert(Unary(&oa::photo::v2::CollectionService::Stub::ListYearSegments));
static_assert(Unary(&oa::photo::v2::CollectionService::Stub::ListMonthSegments));
static_assert(Unary(&oa::sharing::v2::SharingService::Stub::EnablePublicShare));
static_assert(Unary(&oa::sharing::v2::PublicSharingService::Stub::LookupShare));
static_assert(Unary(&oa::thumb::v1::ThumbService::Stub::GetThumb));
static_assert(Unary(&oa::photo::v2::AlbumService::Stub::GetAlbums));  // made, never called
// A server-streaming call returns a reader and not a Status, so it cannot pass through Unary. The
// call sits inside decltype and is never evaluated, which is why a null context and declval
// objects are enough. Unlike the unary checks, this one also pins the request and response message
// types.
static_assert(std::is_same_v<decltype(std::declval<oa::file::v2::FileService::Stub&>().ListFolderStream(
                                 nullptr, std::declval<const oa::file::v2::ListFolderStreamRequest&>())),
                             std::unique_ptr<grpc::ClientReader<oa::file::v2::ListFolderItemStreamResponse>>>);
static_assert(std::is_same_v<decltype(std::declval<oa::photo::v2::CollectionService::Stub&>().GetCollectionPhotosMasked(
                                 nullptr, std::declval<const oa::photo::v2::GetCollectionPhotosMaskedRequest&>())),
                             std::unique_ptr<grpc::ClientReader<oa::photo::v2::GetCollectionPhotosMaskedResponse>>>);
// Subscribe takes only a context, since its requests are written to the stream after it opens. The
// template arguments of the stream are ordered: the type the client writes comes first, then the
// type it reads.
static_assert(std::is_same_v<decltype(std::declval<oa::event::v1::EventService::Stub&>().Subscribe(nullptr)),
                             std::unique_ptr<grpc::ClientReaderWriter<oa::event::v1::SubscribeRequest,
                                                                               oa::event::v1::ServerEvent>>>);

// Code written against a stub's interface, as the cloud service client will be.
std::string JobState(oa::job::v1::BackgroundJobService::StubInterface& stub, const std::string& id) {
  // A ClientContext belongs to a single RPC and must not be reused, so each call of JobState makes
  // its own.
  grpc::ClientContext ctx;
  oa::job::v1::GetBackgroundJobRequest req;
  req.set_job_id(id);
  oa::job::v1::GetBackgroundJobResponse resp;
  // The call is virtual through StubInterface, which is what lets the same code run against a
  // generated stub or a mock.
  grpc::Status st = stub.GetBackgroundJob(&ctx, req, &resp);
  // The status must be looked at before the response, because a failed call need not have filled
  // it in. UNAVAILABLE has the number 14, so with the message "down" this gives "error 14: down".
  if (!st.ok()) return "error " + std::to_string(st.error_code()) + ": " + st.error_message();
  // The oneof case decides, not the content of the message it holds. The default branch also takes
  // a response in which no case was set.
  switch (resp.status_case()) {
    case oa::job::v1::GetBackgroundJobResponse::kSuccess: return "success";
    case oa::job::v1::GetBackgroundJobResponse::kInProgress: return "in progress";
    default: return "other";
  }
}

// Here arg is the request the mock receives. Matching on the id lets one test give the same method
// a different answer for each job. With an empty description, gMock builds the failure text from
// the matcher's name and parameter.
MATCHER_P(JobId, id, "") { return arg.job_id() == id; }

TEST(CloudStubMocks, StandInForAStubBehindItsInterface) {
  oa::job::v1::MockBackgroundJobServiceStub mock;
  oa::job::v1::GetBackgroundJobResponse done;
  // Touching the empty message is enough to select the success case. Without this line
  // status_case() would report that nothing is set, and JobState would answer "other".
  done.mutable_success();
  // Argument indexes count from zero, so SetArgPointee<2> copies the prepared response through the
  // third argument. DoAll returns what its last action returns, so Return has to come last. The
  // two expectations match different ids, so their order does not matter.
  EXPECT_CALL(mock, GetBackgroundJob(_, JobId("j1"), _))
      .WillOnce(DoAll(SetArgPointee<2>(done), Return(grpc::Status::OK)));
  // No response is written for this id, so the expected text can only come from the status branch
  // of JobState.
  EXPECT_CALL(mock, GetBackgroundJob(_, JobId("j2"), _))
      .WillOnce(Return(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  EXPECT_EQ(JobState(mock, "j1"), "success");
  EXPECT_EQ(JobState(mock, "j2"), "error 14: down");
}

TEST(CloudStubMocks, StreamingMockReturnsTheReaderItIsGiven) {
  oa::file::v2::MockFileServiceStub mock;
  // The reader is allocated with plain new because the stream returned below takes ownership of
  // it. Deleting it here as well would free it twice. Its expectations are verified when that
  // stream is destroyed at the end of the test.
  auto* reader = new grpc::testing::MockClientReader<oa::file::v2::ListFolderItemStreamResponse>();
  // Read returning false says only that no more messages come. Whether the stream ended well or
  // failed is told by Finish, so both are set up: an empty stream that ended in NOT_FOUND.
  EXPECT_CALL(*reader, Read(_)).WillOnce(Return(false));
  EXPECT_CALL(*reader, Finish()).WillOnce(Return(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")));
  // ListFolderStream is a plain wrapper in the interface that puts the raw pointer into a
  // unique_ptr. The mockable virtual method is the Raw one, so the expectation goes there.
  EXPECT_CALL(mock, ListFolderStreamRaw(_, _)).WillOnce(Return(reader));
  grpc::ClientContext ctx;
  auto stream = mock.ListFolderStream(&ctx, oa::file::v2::ListFolderStreamRequest());
  oa::file::v2::ListFolderItemStreamResponse item;
  // A client reads until Read returns false and then calls Finish once; the single WillOnce on
  // each method holds the test to that.
  EXPECT_FALSE(stream->Read(&item));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace stubs_test
}  // namespace
