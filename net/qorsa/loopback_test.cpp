// The generated stubs against an in-process server on 127.0.0.1: a server stream
// (FileService.ListFolderStream), the bidirectional stream (EventService.Subscribe) and a
// unary call, with metadata, deadlines, cancellation and errors as the framework reports them.
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/qorsa/openapi/event/v1/event.v1.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "tools/testsupport/eventually.h"

namespace {
namespace loopback_test {

namespace oa = net::qorsa::openapi;
using oa::event::v1::EventService;
using oa::event::v1::ServerEvent;
using oa::event::v1::SubscribeRequest;
using oa::file::v2::FileService;
using oa::file::v2::ListFolderItemStreamResponse;
using oa::file::v2::ListFolderStreamRequest;

// Records the full method name of every call the server receives.
class MethodLog {
 public:
  // Calls arrive on server threads while the test thread may be in Get, so both take the lock.
  void Add(std::string m) {
    std::lock_guard lock(mu_);
    methods_.push_back(std::move(m));
  }
  // Returns a copy made under the lock, which the caller can compare while later calls are still
  // being added.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> methods_;
};

// Only passes each batch on; without Proceed the call would stall. The recording is done by the
// factory.
class LogInterceptor : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

// The framework asks for an interceptor once per call, before the handler runs, so a method is in
// the log by the time the client sees a reply. The log is borrowed and must outlive the server.
class LogFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit LogFactory(MethodLog* log) : log_(log) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    log_->Add(info->method());
    // Ownership passes to the framework, which deletes the interceptor with the call.
    return new LogInterceptor;
  }

 private:
  MethodLog* log_;
};

// An absent key gives an empty string, the same as a key sent with an empty value. The metadata
// value is not null-terminated, so the string is built from pointer and length.
std::string Meta(const grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

class FakeFiles final : public FileService::Service {
 public:
  grpc::Status ListFolderStream(grpc::ServerContext* ctx, const ListFolderStreamRequest* req,
                                grpc::ServerWriter<ListFolderItemStreamResponse>* writer) override {
    // Both fields are stored before the first Write, so a test that has received the final status
    // reads them complete. They have no lock, and a second call would overwrite them.
    authorization = Meta(ctx, "authorization");
    request = *req;
    ListFolderItemStreamResponse r;
    r.mutable_item()->mutable_folder()->set_path(req->path());
    writer->Write(r);
    // The folder item has already been written here, so the client gets one message and then the
    // error.
    if (req->path() == "/sync/fail") {
      oa::file::v2::AllocateResponse::AllocateErrorMessage detail;
      detail.set_file_system_error(oa::file::v2::READ_LOCKED);
      // The third argument carries arbitrary bytes, here a serialized message that the client
      // parses back from error_details.
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "locked", detail.SerializeAsString());
    }
    // The same message object is reused, so it is cleared to keep the folder out of the file item.
    r.Clear();
    auto* file = r.mutable_item()->mutable_file();
    file->set_name("a.txt");
    file->set_path(req->path() + "/a.txt");
    file->set_size(3);
    writer->Write(r);
    r.Clear();
    r.mutable_stats()->set_folder_count(1);
    r.mutable_stats()->set_file_count(1);
    writer->Write(r);
    return grpc::Status::OK;
  }

  std::string authorization;
  ListFolderStreamRequest request;
};

class FakeEvents final : public EventService::Service {
 public:
  grpc::Status Subscribe(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<ServerEvent, SubscribeRequest>* stream) override {
    SubscribeRequest req;
    if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
    first_request = req;
    if (Meta(ctx, "x-id") == "hold") {
      // Waits for a second request that never comes; ends when the client cancels.
      holding = true;
      SubscribeRequest more;
      while (stream->Read(&more)) {
      }
      return grpc::Status::OK;
    }
    ServerEvent e;
    e.mutable_ref()->mutable_file_or_folder()->set_path("/sync/x");
    stream->Write(e);
    e.Clear();
    e.mutable_ping();
    stream->Write(e);
    e.Clear();
    stream->Write(e);  // no case set
    return grpc::Status::OK;
  }

  grpc::Status Ping(grpc::ServerContext* ctx, const oa::PingRequest* req, oa::PingResponse* resp) override {
    // An expired client deadline also marks the server context as cancelled, which lets this
    // handler finish long before the five-minute limit.
    if (req->message() == "slow") {
      (void)qorsa::testsupport::Eventually([ctx] { return ctx->IsCancelled(); }, std::chrono::minutes(5));
      return grpc::Status::CANCELLED;
    }
    resp->set_message("pong");
    return grpc::Status::OK;
  }

  SubscribeRequest first_request;
  std::atomic<bool> holding{false};
};

// Starts a new server and channel for each test, so the log and the fakes' recorded fields begin
// empty.
class CloudLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs don't collide. BuildAndStart fills
    // port_, which is why the channel is created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&files_);
    builder.RegisterService(&events_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<LogFactory>(&log_));
    builder.experimental().SetInterceptorCreators(std::move(factories));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, hence the null check. Calls
    // still running after one second are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  // The ten-second deadline turns a hung call into a failed test instead of a blocked one.
  static void CallMetadata(grpc::ClientContext& ctx, const std::string& xid) {
    ctx.AddMetadata("authorization", "Bearer t0ken");
    ctx.AddMetadata("x-id", xid);
    ctx.AddMetadata("x-client-api-version", "512650.518366");
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  int port_ = 0;
  // The server holds plain pointers to the fakes and the log. They are declared before server_, so
  // they are destroyed after it.
  FakeFiles files_;
  FakeEvents events_;
  MethodLog log_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(CloudLoopback, ListFolderStreamDeliversItemsInOrderThenEndsNormally) {
  auto stub = FileService::NewStub(channel_);
  grpc::ClientContext ctx;
  CallMetadata(ctx, "x1");
  ListFolderStreamRequest req;
  req.set_path("/sync");
  req.set_recursive(true);
  auto reader = stub->ListFolderStream(&ctx, req);
  std::vector<ListFolderItemStreamResponse> got;
  ListFolderItemStreamResponse r;
  while (reader->Read(&r)) got.push_back(r);
  // Read returning false only says that the stream has ended; Finish tells whether it ended
  // normally.
  grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].item().folder().path(), "/sync");
  EXPECT_EQ(got[1].item().file().path(), "/sync/a.txt");
  EXPECT_EQ(got[1].item().file().size(), 3);
  EXPECT_EQ(got[2].result_case(), ListFolderItemStreamResponse::kStats);
  EXPECT_EQ(got[2].stats().file_count(), 1);
  EXPECT_EQ(files_.authorization, "Bearer t0ken");
  EXPECT_EQ(files_.request.path(), "/sync");
  EXPECT_TRUE(files_.request.recursive());
  // Comparing the whole vector also proves that the server received exactly one call.
  EXPECT_EQ(log_.Get(), std::vector<std::string>{"/net.qorsa.openapi.file.v2.FileService/ListFolderStream"});
}

TEST_F(CloudLoopback, StreamErrorArrivesAfterTheItemsWithCodeMessageAndDetailsUnchanged) {
  auto stub = FileService::NewStub(channel_);
  grpc::ClientContext ctx;
  CallMetadata(ctx, "x2");
  ListFolderStreamRequest req;
  req.set_path("/sync/fail");
  auto reader = stub->ListFolderStream(&ctx, req);
  ListFolderItemStreamResponse r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.item().folder().path(), "/sync/fail");
  // The error does not show in Read, which just returns false as at a normal end. The code,
  // message and details come from Finish.
  EXPECT_FALSE(reader->Read(&r));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "locked");
  oa::file::v2::AllocateResponse::AllocateErrorMessage detail;
  ASSERT_TRUE(detail.ParseFromString(st.error_details()));
  EXPECT_EQ(detail.file_system_error(), oa::file::v2::READ_LOCKED);
}

TEST_F(CloudLoopback, SubscribeSendsOneRequestAndReadsEventsUntilTheEnd) {
  auto stub = EventService::NewStub(channel_);
  grpc::ClientContext ctx;
  // Metadata is set by hand here, so this call has no deadline and relies on the handler
  // returning.
  ctx.AddMetadata("authorization", "Bearer t0ken");
  ctx.AddMetadata("x-id", "x3");
  auto stream = stub->Subscribe(&ctx);
  SubscribeRequest req;
  req.mutable_customer_subscription();
  // No WritesDone is needed: the handler reads one request, writes its three events and returns,
  // which ends the read loop below.
  ASSERT_TRUE(stream->Write(req));
  std::vector<ServerEvent> got;
  ServerEvent e;
  while (stream->Read(&e)) got.push_back(e);
  EXPECT_TRUE(stream->Finish().ok());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event_case(), ServerEvent::kRef);
  EXPECT_EQ(got[0].ref().file_or_folder().path(), "/sync/x");
  EXPECT_EQ(got[1].event_case(), ServerEvent::kPing);
  // An event with no case set serializes to zero bytes, yet still arrives as a message of its own
  // and does not end the stream.
  EXPECT_EQ(got[2].event_case(), ServerEvent::EVENT_NOT_SET);
  EXPECT_TRUE(events_.first_request.has_customer_subscription());
  EXPECT_FALSE(events_.first_request.has_files_subscription());
  EXPECT_FALSE(events_.first_request.has_photo_subscription());
  EXPECT_EQ(log_.Get(), std::vector<std::string>{"/net.qorsa.openapi.event.v1.EventService/Subscribe"});
}

TEST_F(CloudLoopback, CancellingSubscribeEndsTheStreamWithCancelled) {
  auto stub = EventService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-id", "hold");
  auto stream = stub->Subscribe(&ctx);
  SubscribeRequest req;
  req.mutable_customer_subscription();
  ASSERT_TRUE(stream->Write(req));
  // Cancelled while the service holds the stream open.
  std::thread canceller([&] {
    (void)qorsa::testsupport::Eventually([&] { return events_.holding.load(); });
    ctx.TryCancel();
  });
  ServerEvent e;
  EXPECT_FALSE(stream->Read(&e));
  canceller.join();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(CloudLoopback, UnaryPingSucceedsAndADeadlineEndsASlowOne) {
  auto stub = EventService::NewStub(channel_);
  {
    // Each call has its own ClientContext, because one can't be reused for a second call.
    grpc::ClientContext ctx;
    CallMetadata(ctx, "x4");
    oa::PingResponse resp;
    ASSERT_TRUE(stub->Ping(&ctx, oa::PingRequest(), &resp).ok());
    EXPECT_EQ(resp.message(), "pong");
  }
  {
    grpc::ClientContext ctx;
    // The handler waits for cancellation, so it can't reply within these 50 milliseconds and the
    // deadline decides the status.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    oa::PingRequest req;
    req.set_message("slow");
    oa::PingResponse resp;
    EXPECT_EQ(stub->Ping(&ctx, req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Only the first entry is certain: the successful call was logged before its reply, while the
  // slow one may expire before the server records it.
  EXPECT_EQ(log_.Get().front(), "/net.qorsa.openapi.event.v1.EventService/Ping");
}

}  // namespace loopback_test
}  // namespace
