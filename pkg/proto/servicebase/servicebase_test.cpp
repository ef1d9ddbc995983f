/*
 * Checks the generated photo service base over real TLS connections. A hand-written table of calls
 * is the reference: the proto descriptor and the base's own table are compared with it, and its
 * paths are then called on a server that runs the bare base. Another server runs an adapter that
 * overrides two handlers and the hook, to show that a served, a refused and an unimplemented call
 * all pass through Intercept. The service objects are declared before the server that uses them,
 * so they outlive it.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "pkg/proto/photos/photos.grpc.pb.h"
#include "pkg/proto/servicebase/photos_base.h"
#include "pkg/proto/servicebase/testtls.h"

namespace qorsa::servicebase {
namespace {
namespace servicebase_test {

using testtls::CallWithEmptyRequest;
using testtls::TlsServer;

// One expected call, with messages given by their full names. It has no column for the kind, since
// the test below expects a unary call for every row.
struct Row {
  std::string name, method, request, response;
};

// The photo service's calls as the front ends and the daemon agree on them.
const std::vector<Row> kPhotoCalls = {
    {"GetYears", "/photos.Photos/GetYears", "photos.ListYearSegmentsRequest",
     "photos.ListYearSegmentsResponse"},
    {"GetMonthsForYear", "/photos.Photos/GetMonthsForYear", "photos.ListMonthSegmentsRequest",
     "photos.ListMonthSegmentsResponse"},
    {"ListCollections", "/photos.Photos/ListCollections", "photos.ListCollectionsRequest",
     "photos.ListCollectionsResponse"},
    {"ListCollectionPhotos", "/photos.Photos/ListCollectionPhotos",
     "photos.ListCollectionPhotosRequest", "photos.ListCollectionPhotosResponse"},
    {"GetPhoto", "/photos.Photos/GetPhoto", "photos.GetPhotoRequest", "photos.GetPhotoResponse"},
    {"GetThumb", "/photos.Photos/GetThumb", "photos.GetThumbRequest", "photos.GetThumbResponse"},
};

// Rows are matched by position, so the order of kPhotoCalls must be that of the methods in the
// proto file. A call added there needs its row at the same index.
TEST(PhotosServiceTest, DescriptorAndBaseTableFollowTheMethodTable) {
  // A message's descriptor leads to its file, and the file to the service declared in it.
  const auto* service =
      photos::GetPhotoRequest::descriptor()->file()->FindServiceByName("Photos");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "photos.Photos");
  // Both sizes are asserted before the loop, because it indexes the descriptor and the base's
  // table with the row's index.
  ASSERT_EQ(service->method_count(), static_cast<int>(kPhotoCalls.size()));
  auto calls = UnimplementedPhotosServer::Calls();
  ASSERT_EQ(calls.size(), kPhotoCalls.size());
  for (size_t i = 0; i < kPhotoCalls.size(); ++i) {
    const Row& want = kPhotoCalls[i];
    SCOPED_TRACE(want.name);
    const auto* m = service->method(static_cast<int>(i));
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->input_type()->full_name(), want.request);
    EXPECT_EQ(m->output_type()->full_name(), want.response);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    EXPECT_EQ(calls[i].name, want.name);
    EXPECT_EQ(calls[i].method, want.method);
    EXPECT_EQ(calls[i].kind, CallKind::kUnary);
    EXPECT_EQ(calls[i].request, want.request);
    EXPECT_EQ(calls[i].response, want.response);
  }
}

// The typed stub sends a filled request first, then the generic helper walks through the whole
// table, so GetYears is called twice.
TEST(PhotosServiceTest, BaseAnswersEveryCallNotImplemented) {
  UnimplementedPhotosServer base;
  TlsServer server({&base});
  auto channel = server.Channel();

  photos::Photos::Stub stub(channel);
  grpc::ClientContext context;
  photos::ListYearSegmentsRequest request;
  request.mutable_collection_ref()->set_well_known_collection(photos::TIMELINE);
  photos::ListYearSegmentsResponse response;
  grpc::Status status = stub.GetYears(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method GetYears not implemented");
  EXPECT_EQ(response.years_size(), 0);

  // gRPC itself answers UNIMPLEMENTED for a path it does not know. The message with the method's
  // name is what shows that the base gave the answer.
  for (const Row& row : kPhotoCalls) {
    grpc::Status s = CallWithEmptyRequest(channel, row.method);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << row.name;
    EXPECT_EQ(s.error_message(), "method " + row.name + " not implemented");
  }
}

// Serves GetPhoto and refuses GetThumb in the hook; the rest stay with the base.
class PhotosAdapter : public UnimplementedPhotosServer {
 public:
  // Handlers run on the server's threads while the test reads seen from its own, so both sides
  // take mu.
  std::vector<std::string> seen;
  std::mutex mu;

 protected:
  // Echoes the md5 of the request, so the client can tell that request and response both went
  // through this handler.
  grpc::Status HandleGetPhoto(grpc::ServerContext*, const photos::GetPhotoRequest* request,
                              photos::GetPhotoResponse* response) override {
    response->mutable_photo()->set_md5(request->ref().md5());
    return grpc::Status::OK;
  }
  // Would answer OK with a text; the test expects neither, because Intercept returns before it
  // runs the body.
  grpc::Status HandleGetThumb(grpc::ServerContext*, const photos::GetThumbRequest*,
                              photos::GetThumbResponse* response) override {
    response->set_data("must not be reached");
    return grpc::Status::OK;
  }
  grpc::Status Intercept(const Call& call,
                         const std::function<grpc::Status()>& body) override {
    {
      // The inner block releases mu before body() runs, so a handler is never run under the lock.
      // The request is null where the client streams, hence the "-".
      std::lock_guard lock(mu);
      seen.push_back(std::string(call.info.method) + " " +
                     (call.request ? call.request->GetDescriptor()->full_name() : "-"));
    }
    if (call.info.name == "GetThumb") {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused");
    }
    return body();
  }
};

// The three calls run one after the other, which fixes the order of the entries in seen.
TEST(PhotosServiceTest, OverriddenCallsAndTheRestPassTheHook) {
  PhotosAdapter adapter;
  TlsServer server({&adapter});
  photos::Photos::Stub stub(server.Channel());

  {
    // A ClientContext serves a single call, so each block makes its own.
    grpc::ClientContext context;
    photos::GetPhotoRequest request;
    request.mutable_ref()->set_md5("0123456789abcdef0123456789abcdef");
    photos::GetPhotoResponse response;
    ASSERT_TRUE(stub.GetPhoto(&context, request, &response).ok());
    EXPECT_EQ(response.photo().md5(), "0123456789abcdef0123456789abcdef");
  }
  {
    grpc::ClientContext context;
    photos::GetThumbResponse response;
    grpc::Status s = stub.GetThumb(&context, photos::GetThumbRequest(), &response);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(response.data(), "");
  }
  {
    grpc::ClientContext context;
    photos::ListCollectionsResponse response;
    grpc::Status s = stub.ListCollections(&context, photos::ListCollectionsRequest(), &response);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "method ListCollections not implemented");
  }
  // ListCollections is listed as well, although the adapter has no handler for it: the hook sees a
  // call before the base answers it.
  std::lock_guard lock(adapter.mu);
  EXPECT_THAT(adapter.seen,
              ::testing::ElementsAre("/photos.Photos/GetPhoto photos.GetPhotoRequest",
                                     "/photos.Photos/GetThumb photos.GetThumbRequest",
                                     "/photos.Photos/ListCollections photos.ListCollectionsRequest"));
}

}  // namespace servicebase_test
}  // namespace
}  // namespace qorsa::servicebase
