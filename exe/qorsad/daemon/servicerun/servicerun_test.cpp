#include "exe/qorsad/daemon/servicerun/servicerun.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "assets/assets.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/apitoken/apitoken.h"

namespace qorsa::servicerun {
namespace {

using namespace std::chrono_literals;

class FakeDaemon : public Daemon {
 public:
  explicit FakeDaemon(std::atomic<int>* stops) : stops_(stops) {}
  Error Start() override { return {}; }
  Error Stop() override {
    ++*stops_;
    return {};
  }
  std::atomic<int>* stops_;
};

class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/servicerun-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Options Base() {
    Options o;
    o.dataDir = dir_ + "/data";
    o.port = "0";
    o.newDaemon = [this]() -> Result<std::unique_ptr<Daemon>> { return std::make_unique<FakeDaemon>(&stops_); };
    return o;
  }
  std::string dir_;
  std::atomic<int> stops_{0};
};

TEST_F(ServiceRunTest, ServesPingOverTlsToCallersWithTheTokenFile) {
  Service s(Base());
  Error err = s.Start();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(s.Address().starts_with("127.0.0.1:")) << s.Address();

  grpc::SslCredentialsOptions cred;
  cred.pem_root_certs = std::string(*assets::Asset(assets::kDaemonCert));
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("qorsad");
  auto stub = api::Qorsa::NewStub(grpc::CreateCustomChannel(s.Address(), grpc::SslCredentials(cred), args));

  auto token = apitoken::Read(dir_ + "/data");
  ASSERT_TRUE(token);
  for (bool withToken : {true, false}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    if (withToken) ctx.AddMetadata(std::string(apitoken::kMetadataKey), *token);
    api::PingRequest req;
    req.set_message("x");
    api::PingResponse resp;
    grpc::Status st = stub->Ping(&ctx, req, &resp);
    if (withToken) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.messageecho(), "x");
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }
  }
  // A message above 32 MiB is refused.
  grpc::ClientContext ctx;
  ctx.AddMetadata(std::string(apitoken::kMetadataKey), *token);
  api::PingRequest big;
  big.set_message(std::string(kMaxMessageSize + 1, 'a'));
  api::PingResponse resp;
  EXPECT_EQ(stub->Ping(&ctx, big, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  EXPECT_FALSE(s.Stop());
  EXPECT_EQ(stops_.load(), 1);
}

TEST_F(ServiceRunTest, AddressFromTheOptions) {
  Options o;
  EXPECT_EQ(ListenAddress(o), "127.0.0.1:14443");
  o.port = "15000";
  EXPECT_EQ(ListenAddress(o), "127.0.0.1:15000");
  o.port.clear();
  o.listenAddr = "10.0.0.5";
  EXPECT_EQ(ListenAddress(o), "10.0.0.5:14443");
  o.desktopEdition = true;
  EXPECT_EQ(ListenAddress(o), "127.0.0.1:0");
}

TEST_F(ServiceRunTest, StartFailuresEndTheRunWithOne) {
  Options badPort = Base();
  badPort.port = "notaport";
  Options otherKey = Base();
  std::filesystem::create_directories(dir_);
  const std::string key = dir_ + "/other.key";
  // Any valid key that is not the certificate's own.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key +
                         " 2>/dev/null").c_str()),
            0);
  otherKey.keyFile = key;
  Options missing = Base();
  missing.certFile = dir_ + "/none.crt";
  for (Options* o : {&badPort, &otherKey, &missing}) {
    Service s(*o);
    EXPECT_EQ(servicerun::Run(s, [] { ADD_FAILURE() << "waited after a failed start"; }), 1);
  }
  Service s(otherKey);
  EXPECT_EQ(s.Start().Message(), "qorsad.main.loadrpccredentials.fail: tls: private key does not match public key");
  EXPECT_EQ(stops_.load(), 0);
}

TEST_F(ServiceRunTest, TerminationSignalStopsTheDaemonAndEndsWithZero) {
  Service s(Base());
  std::atomic<bool> ended{false};
  s.SetOnEnd([&] { ended = true; });
  std::thread killer([] {
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(servicerun::Run(s), 0);
  killer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(stops_.load(), 1);
}

}  // namespace
}  // namespace qorsa::servicerun
