#include "pkg/rpcerror/rpcerror.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace qorsa::rpcerror {
namespace {
namespace rpcerror_test {

using coded::Error;
using coded::Errorf;
using testing::ElementsAre;
using testing::IsEmpty;

// A server on 127.0.0.1 that fails every call with the status of the handler's error, the way
// the daemon's API layer answers.
class FailingServer {
 public:
  explicit FailingServer(std::function<errors::Error()> handler) : service_(std::move(handler)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which is written to port_ when the server starts,
    // so tests running side by side do not collide.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels calls still open instead of waiting for them.
  ~FailingServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }

 private:
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(std::function<errors::Error()> handler) : handler_(std::move(handler)) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      class Reactor : public grpc::ServerGenericBidiReactor {
       public:
        // The call is finished at once, without reading the request, so the status is all the
        // client gets.
        explicit Reactor(grpc::Status status) { Finish(std::move(status)); }
        // gRPC calls OnDone last for a reactor, so the object can delete itself here, and nothing
        // else frees it.
        void OnDone() override { delete this; }
      };
      return new Reactor(ToStatus(handler_()));
    }

   private:
    std::function<errors::Error()> handler_;
  };

  // Declared before server_ so that it is destroyed after it: the server uses the service without
  // owning it.
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// One unary call to port, as the client makes it; gives the call's error.
errors::Error Call(int port) {
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Bounds the wait, so a server that never answers fails the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  // The generic service accepts any method name. The context and both buffers live on this stack
  // frame, which is why the function must block on the future below until the callback has run.
  stub.UnaryCall(&ctx, "/api.Qorsa/Ping", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  return FromStatus(done.get_future().get());
}

// Looks at the outermost error only and gives null for anything but an unpacked record. The
// pointer reaches into err, so err must outlive it.
const qerror::Error* RecordOf(const errors::Error& err) {
  auto* q = dynamic_cast<const coded::QerrWrapper*>(err.node());
  return q ? &q->record() : nullptr;
}

TEST(RpcError, CodedErrorCrossesARealCall) {
  FailingServer server([] {
    // The label is there to show that ToStatus finds the record beneath it; "transfer.prepare"
    // does not reach the client.
    return errors::Wrap(Errorf(401, "Cannot download {} files. Required space {} < free space {}", 3, 300, 100),
                        "transfer.prepare");
  });
  errors::Error err = Call(server.port());
  ASSERT_TRUE(err);
  auto* status = errors::As<StatusError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), grpc::StatusCode::UNKNOWN);

  errors::Error unpacked = FromError(err);
  const qerror::Error* rec = RecordOf(unpacked);
  ASSERT_NE(rec, nullptr) << unpacked.Message();
  EXPECT_EQ(rec->code(), qerror::Error::DownloadNotEnoughSpace);
  EXPECT_EQ(rec->message(), "Cannot download 3 files. Required space 300 < free space 100");
  EXPECT_THAT(rec->info(), ElementsAre("3", "300", "100"));
  EXPECT_EQ(unpacked.Message(), rec->message());

  auto again = ToQerror(err);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code(), 401);
}

TEST(RpcError, RefusedConnectionStaysAPlainError) {
  int port;
  {
    // A port that was just free and has nobody listening.
    FailingServer gone([] { return errors::New("unused"); });
    // The server shuts down at the end of this block, which leaves the port number with no
    // listener behind it.
    port = gone.port();
  }
  errors::Error err = Call(port);
  ASSERT_TRUE(err);
  auto* status = errors::As<StatusError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), grpc::StatusCode::UNAVAILABLE);

  errors::Error plain = FromError(err);
  EXPECT_EQ(RecordOf(plain), nullptr);
  // The plain error has the bare status message as its text, without the "rpc error: code = ..."
  // prefix of the StatusError.
  EXPECT_EQ(plain.Message(), status->message());
  EXPECT_FALSE(ToQerror(err).has_value());
}

// An error made with Errorf and a status made with Newf from the same arguments must carry the
// same packed record, so either may be used to answer a call.
TEST(RpcError, MadeErrorsTravelInTheStatusForm) {
  errors::Error err = Errorf(100, "[{}] is already added to backup", "/home/a");
  grpc::Status st = Newf(100, "[{}] is already added to backup", "/home/a");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), errors::As<coded::CodedError>(err)->packed());
  EXPECT_EQ(err.Message(), FromStatus(st).Message());

  grpc::Status sent = ToStatus(errors::Wrap(err, "backup.add"));
  EXPECT_EQ(sent.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(sent.error_message(), st.error_message());
}

TEST(RpcError, CodeWithoutMessage) {
  struct Case {
    errors::Error err;
    int code;
    std::vector<std::string> info;
  };
  // A detail type with a String method is recorded by what that method returns, here "/a/b".
  struct Path {
    std::string String() const { return "/a/b"; }
  };
  const Case cases[] = {
      {Error(412), 412, {}},
      {Error(1), 1, {}},
      {Error(1000, "laptop"), 1000, {"laptop"}},
      {Error(0, errors::New("disk gone"), Path{}, -5, true, 2.5), 0, {"disk gone", "/a/b", "-5", "true", "2.5"}},
  };
  for (const Case& c : cases) {
    // No status is involved: FromError also unpacks a coded error made on this side.
    errors::Error unpacked = FromError(c.err);
    const qerror::Error* rec = RecordOf(unpacked);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code(), c.code);
    EXPECT_EQ(rec->message(), "");
    EXPECT_EQ(unpacked.Message(), "");
    EXPECT_EQ(std::vector<std::string>(rec->info().begin(), rec->info().end()), c.info);
  }
  EXPECT_EQ(New(412).error_message(), ToStatus(Error(412)).error_message());
}

TEST(RpcError, EmptyRecordIsAnEmptyStatusMessage) {
  grpc::Status st = New(0);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "");
  // Code 0 is still an error; only an error without a node counts as none.
  EXPECT_TRUE(Error(0));

  // Any status with an empty message reads as the empty record.
  for (auto code : {grpc::StatusCode::UNKNOWN, grpc::StatusCode::INTERNAL}) {
    errors::Error err = FromError(FromStatus(grpc::Status(code, "")));
    const qerror::Error* rec = RecordOf(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code(), 0);
    EXPECT_EQ(rec->message(), "");
    EXPECT_THAT(rec->info(), IsEmpty());
  }
}

TEST(RpcError, StatusMessagesThatAreNoRecordStayPlainText) {
  const std::string cases[] = {
      "connection refused",
      "100% done %s %d",  // not Base64
      "abcd",             // Base64 of bytes that are no record
      "CII=",             // Base64 of a truncated varint
      "CA==CA==",         // padding in the middle
  };
  for (const std::string& msg : cases) {
    errors::Error err = FromError(FromStatus(grpc::Status(grpc::StatusCode::UNKNOWN, msg)));
    EXPECT_EQ(RecordOf(err), nullptr) << msg;
    EXPECT_EQ(err.Message(), msg);
    // The status remains in the wrap chain, so a caller can still ask for its code after
    // unpacking.
    EXPECT_NE(errors::As<StatusError>(err), nullptr) << msg;
    EXPECT_FALSE(ToQerror(FromStatus(grpc::Status(grpc::StatusCode::UNKNOWN, msg))).has_value()) << msg;
  }
}

TEST(RpcError, ARecordIsUnpackedWhateverTheStatusCode) {
  // One packed message is sent under three status codes, and the record must come out the same
  // each time.
  grpc::Status packed = New(130, "x");
  for (auto code : {grpc::StatusCode::UNKNOWN, grpc::StatusCode::NOT_FOUND, grpc::StatusCode::UNAVAILABLE}) {
    auto rec = ToQerror(FromStatus(grpc::Status(code, packed.error_message())));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->code(), qerror::Error::BackupPaused);
    EXPECT_THAT(rec->info(), ElementsAre("x"));
  }
}

TEST(RpcError, ErrorsWithoutAStatusPassUnchanged) {
  const errors::Error cases[] = {
      errors::PathError("open", "/x", ENOENT),
      errors::New("plain"),
      errors::Wrap(Error(401), "sync.download"),
  };
  // The labelled coded error passes unchanged too, because FromError does not look beneath the
  // outermost label, and so ToQerror finds no record in it either.
  for (const errors::Error& err : cases) {
    errors::Error out = FromError(err);
    EXPECT_TRUE(out.SameAs(err)) << err.Message();
    EXPECT_FALSE(ToQerror(err).has_value()) << err.Message();
  }
  // Looking beneath the labels is the caller's step.
  auto rec = ToQerror(errors::Cause(errors::Wrap(errors::Wrap(Error(401), "a"), "b")));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), 401);
}

TEST(RpcError, ToQerrorOfAnUnpackedRecord) {
  errors::Error unpacked = FromError(Error(211, "/dest"));
  auto rec = ToQerror(unpacked);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), qerror::Error::SyncMoveFolderNotEmpty);
  // Unpacking twice changes nothing.
  EXPECT_TRUE(FromError(unpacked).SameAs(unpacked));
}

TEST(RpcError, ToStatusAtTheAPIBoundary) {
  EXPECT_TRUE(ToStatus(errors::Error()).ok());

  grpc::Status plain = ToStatus(errors::Wrap(errors::New("boom"), "ctx"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "ctx: boom");

  // A coded error under labels, or relayed after unpacking, keeps its record.
  for (const errors::Error& err : {errors::Wrap(Error(120, "/b"), "backup.pause"), FromError(Error(120, "/b"))}) {
    auto rec = ToQerror(FromStatus(ToStatus(err)));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->code(), qerror::Error::BackupAlreadyPaused);
    EXPECT_THAT(rec->info(), ElementsAre("/b"));
  }

  grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "gone");
  grpc::Status relayed = ToStatus(FromStatus(unavailable));
  EXPECT_EQ(relayed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(relayed.error_message(), "gone");

  // A failed service call under labels is this call's failure, told whole: the codes that the
  // client reads as its own link to the daemon (unreachable, too slow, cancelled, refused) stay
  // with the service.
  for (auto code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::CANCELLED,
                    grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::NOT_FOUND}) {
    errors::Error err = errors::Wrap(FromStatus(grpc::Status(code, "failed to connect")), "failed to list tree");
    grpc::Status sent = ToStatus(err);
    EXPECT_EQ(sent.error_code(), grpc::StatusCode::UNKNOWN) << static_cast<int>(code);
    EXPECT_EQ(sent.error_message(), err.Message());
    EXPECT_EQ(FromError(FromStatus(sent)).Message(), err.Message());
  }
}

TEST(RpcError, StatusErrorText) {
  EXPECT_EQ(FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")).Message(),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // An OK status gives no error, which tests as false.
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
}

}  // namespace rpcerror_test
}  // namespace
}  // namespace qorsa::rpcerror
