/*
 * Checks what a service answers when its handlers are not overridden, and how one hook wraps the
 * calls of two services. Real client calls go through a TlsServer to the service objects, so the
 * status is seen as a client sees it. The fixture serves a bare base class, and its call table is
 * compared with the protobuf service descriptor. The last test serves one object that is both a
 * Qorsa and a Photos service, and reads back the last method its hook recorded.
 */
#include <string>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/proto/servicebase/photos_base.h"
#include "pkg/proto/servicebase/qorsad_base.h"
#include "pkg/proto/servicebase/testtls.h"

namespace qorsa::servicebase {
namespace {
namespace qorsad_base_test {

using testtls::CallWithEmptyRequest;
using testtls::TlsServer;

class QorsaBaseTest : public ::testing::Test {
 protected:
  // The order of these members matters: the server holds a pointer to base_ and the stub uses the
  // server's channel. Members are destroyed in reverse order, so base_ outlives both.
  UnimplementedQorsaServer base_;
  TlsServer server_{{&base_}};
  api::Qorsa::Stub stub_{server_.Channel()};
};

TEST_F(QorsaBaseTest, UnaryCallAnswersNotImplemented) {
  grpc::ClientContext context;
  api::PingRequest request;
  request.set_message("hello");
  api::PingResponse response;
  grpc::Status status = stub_.Ping(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Ping not implemented");
}

TEST_F(QorsaBaseTest, StreamEndsNotImplementedBeforeAnyMessage) {
  grpc::ClientContext context;
  auto reader = stub_.Tailf(&context, api::TailfRequest());
  api::TailfResponse response;
  // A stream carries its status at the end, so the client sees only a failed read at first and
  // learns the reason from Finish().
  EXPECT_FALSE(reader->Read(&response));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Tailf not implemented");
}

// The table must follow the order of the methods in the schema, since entry i is compared with
// method i. A call added to the schema without a table entry fails at the size check, which also
// keeps the index valid.
TEST_F(QorsaBaseTest, EveryCallOfTheTableAnswersWithItsName) {
  const auto* service = api::PingRequest::descriptor()->file()->FindServiceByName("Qorsa");
  ASSERT_NE(service, nullptr);
  auto calls = UnimplementedQorsaServer::Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(service->method_count()));
  auto channel = server_.Channel();
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto* m = service->method(static_cast<int>(i));
    SCOPED_TRACE(m->name());
    EXPECT_EQ(calls[i].name, m->name());
    EXPECT_EQ(calls[i].method, "/api.Qorsa/" + m->name());
    EXPECT_EQ(calls[i].request, m->input_type()->full_name());
    EXPECT_EQ(calls[i].response, m->output_type()->full_name());
    // Both flags have to be tested first; otherwise a bidirectional call would be taken for a
    // server stream.
    CallKind kind = m->client_streaming() && m->server_streaming() ? CallKind::kBidiStream
                    : m->server_streaming()                        ? CallKind::kServerStream
                    : m->client_streaming()                        ? CallKind::kClientStream
                                                                   : CallKind::kUnary;
    EXPECT_EQ(calls[i].kind, kind);
    grpc::Status s = CallWithEmptyRequest(channel, std::string(calls[i].method));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "method " + m->name() + " not implemented");
  }
}

// One adapter serving both services: a single Intercept override covers the calls of both.
class Adapter : public UnimplementedQorsaServer, public UnimplementedPhotosServer {
 public:
  // Set before a call is answered and read by the test after that call has returned.
  std::string last;

 protected:
  grpc::Status HandlePing(grpc::ServerContext*, const api::PingRequest* request,
                          api::PingResponse*) override {
    return request->message() == "ok" ? grpc::Status::OK
                                      : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no");
  }
  // Both bases declare this hook with the same signature, so one override serves both. The method
  // is recorded before the request is checked, so calls that are turned away show up in last too.
  grpc::Status Intercept(const Call& call, const std::function<grpc::Status()>& body) override {
    last = std::string(call.info.method);
    // Returning without running body() ends the call with this status, and the handler is not
    // reached.
    if (call.request == nullptr) return grpc::Status(grpc::StatusCode::ABORTED, "no request");
    return body();
  }
};

TEST(QorsaAdapterTest, OneHookServesBothServices) {
  Adapter adapter;
  // The casts choose which base of the adapter each entry registers; both lead to the same object.
  // The adapter is declared before the server and so outlives it.
  TlsServer server({static_cast<UnimplementedQorsaServer*>(&adapter),
                    static_cast<UnimplementedPhotosServer*>(&adapter)});
  auto channel = server.Channel();
  api::Qorsa::Stub stub(channel);
  {
    // A ClientContext serves one call only, so it is kept in a scope of its own.
    grpc::ClientContext context;
    api::PingRequest request;
    request.set_message("ok");
    api::PingResponse response;
    EXPECT_TRUE(stub.Ping(&context, request, &response).ok());
    EXPECT_EQ(adapter.last, "/api.Qorsa/Ping");
  }
  // GetPhoto has no override here, so this text shows that the hook went on to body() and reached
  // the default answer.
  EXPECT_EQ(CallWithEmptyRequest(channel, "/photos.Photos/GetPhoto").error_message(),
            "method GetPhoto not implemented");
  EXPECT_EQ(adapter.last, "/photos.Photos/GetPhoto");
  // The client-streaming side of the bidirectional call brings no single request.
  EXPECT_EQ(CallWithEmptyRequest(channel, "/api.Qorsa/ObserveRemotePathEvents").error_code(),
            grpc::StatusCode::ABORTED);
  EXPECT_EQ(adapter.last, "/api.Qorsa/ObserveRemotePathEvents");
}

}  // namespace qorsad_base_test
}  // namespace
}  // namespace qorsa::servicebase
