#include "exe/qorsad/daemon/servicerun/servicerun.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/servicerun/newservice.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/concurrent/executors.h"
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "assets/assets.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/testparts_test.h"
#include "pkg/concurrent/executors.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::servicerun {
namespace {
namespace servicerun_test {

using namespace std::chrono_literals;
using localpath::LPath;

// The stop counter belongs to the fixture: the service owns the daemon and may destroy it before
// the test reads the count.
class FakeDaemon : public localapi::Host {
 public:
  explicit FakeDaemon(std::atomic<int>* stops) : stops_(stops) {}
  Error Start() override { return {}; }
  Error Stop() override {
    ++*stops_;
    return {};
  }
  // No backends are needed, because the tests that use this daemon call Ping and no other method.
  localapi::Backends Faces() override { return {}; }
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
    o.rt.env = &fsenv::Default();
    o.rt.clock = &concurrent::RealClock();
    o.debug = &debug_;
    o.dataDir = dir_ + "/data";
    o.port = "0";
    o.newDaemon = [this]() -> Result<std::unique_ptr<localapi::Host>> { return std::make_unique<FakeDaemon>(&stops_); };
    o.args = [] { return std::vector<std::string>{"/usr/bin/qorsad"}; };
    return o;
  }
  std::string dir_;
  std::atomic<int> stops_{0};
  debugstate::DebugState debug_;
};

// The system's roots and the configured CA are read through the runtime's disk, never around it:
// gRPC's one text of trusted roots is the system's followed by the extra CA.
TEST(SetUpEndpointsTest, TheSystemRootsAreReadThroughTheEnv) {
  // Endpoints and trusted roots are process-wide, so the present endpoints are kept and put back
  // at the end.
  const endpoints::Endpoints before = endpoints::Current();
  memenv::MemEnv disk;
  const LPath config = config::SystemConfigPath();
  const auto sys = localpath::NewFromPublicString(httputil::SystemRootsFile());
  ASSERT_TRUE(sys) << sys.error().Message();
  // This makes the parent directory of the system's roots file too, but not the file itself: the
  // first half of the test needs it absent.
  for (const LPath& f : {config, *sys}) ASSERT_FALSE(fsenv::MakeDirAll(disk, f.MustDir()));
  ASSERT_FALSE(fsenv::MakeDirAll(disk, localpath::NewFromAbsolute("/srv")));
  ASSERT_FALSE(fsenv::WriteFile(disk, config, "[endpoints]\nnewer_rest = https://127.0.0.1:8443\ngrpc = 127.0.0.1:9443\nca_file = /srv/ca.pem\n"));
  ASSERT_FALSE(fsenv::WriteFile(disk, localpath::NewFromAbsolute("/srv/ca.pem"), "EXTRA\n"));

  // Without the system's file the extra CA stands alone, as before.
  ASSERT_FALSE(SetUpEndpoints(disk));
  EXPECT_EQ(httputil::TrustedRootsPem(), "EXTRA\n");
  EXPECT_EQ(endpoints::Current().Grpc, "127.0.0.1:9443");

  // The text has no final newline, so the join has to add one: "SYSTEM" and "EXTRA\n" become
  // "SYSTEM\nEXTRA\n". Without it, the last line of one certificate file would run into the first
  // line of the next. The extra CA also appears once after two calls, which shows that a call
  // replaces the earlier roots and does not append to them.
  ASSERT_FALSE(fsenv::WriteFile(disk, *sys, "SYSTEM"));
  ASSERT_FALSE(SetUpEndpoints(disk));
  EXPECT_EQ(httputil::TrustedRootsPem(), "SYSTEM\nEXTRA\n");

  // A CA file that cannot be read fails the start.
  ASSERT_FALSE(disk.Remove(localpath::NewFromAbsolute("/srv/ca.pem")));
  Error err = SetUpEndpoints(disk);
  // The prefix tells the reader of the log which step failed and which setting named the file.
  EXPECT_NE(err.Message().find("service endpoints: ca_file: "), std::string::npos) << err.Message();

  // Later tests in this process would otherwise still see the roots and endpoints set above.
  httputil::SetExtraRootsPem("");
  httputil::SetSystemRootsPem("");
  endpoints::Set(before);
}

TEST_F(ServiceRunTest, ServesPingOverTlsToCallersWithTheTokenFile) {
  Service s(Base());
  Error err = s.Start();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(s.Address().starts_with("127.0.0.1:")) << s.Address();

  grpc::SslCredentialsOptions cred;
  // Base names no certificate file, so the server presents the built-in one, and the client trusts
  // exactly that certificate as its root.
  cred.pem_root_certs = std::string(*assets::Asset(assets::kDaemonCert));
  grpc::ChannelArguments args;
  // The client dials an IP address, while the certificate is checked against a host name. The
  // override makes TLS check for "qorsad" instead of 127.0.0.1.
  args.SetSslTargetNameOverride("qorsad");
  auto stub = api::Qorsa::NewStub(grpc::CreateCustomChannel(s.Address(), grpc::SslCredentials(cred), args));

  auto token = apitoken::Read(fsenv::Default(), dir_ + "/data");
  ASSERT_TRUE(token);
  // Both calls use the same TLS channel and differ in the token metadata alone, so the refusal of
  // the second comes from the token check and not from the connection.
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
  // The token is sent here as well, so that the size and not a missing token decides the result.
  ctx.AddMetadata(std::string(apitoken::kMetadataKey), *token);
  api::PingRequest big;
  // The limit is 33,554,432 bytes. The text alone is one byte longer, and the message's own field
  // header comes on top.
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
  Options noDebug = Base();
  noDebug.debug = nullptr;
  Options noArgs = Base();
  noArgs.args = nullptr;
  for (Options* o : {&badPort, &otherKey, &missing, &noDebug, &noArgs}) {
    Service s(*o);
    EXPECT_EQ(servicerun::Run(s, [] { ADD_FAILURE() << "waited after a failed start"; }), 1);
  }
  Service s(otherKey);
  EXPECT_EQ(s.Start().Message(), "qorsad.main.loadrpccredentials.fail: tls: private key does not match public key");
  EXPECT_EQ(Service(noArgs).Start().Message(), "no process arguments for the local API");
  EXPECT_EQ(stops_.load(), 0);
}

// A listener that lets others share its port (as most test servers do) must not end up
// splitting the daemon's connections with it: the start fails instead.
TEST_F(ServiceRunTest, APortAnotherListenerHoldsIsRefusedEvenWhenItAllowsSharing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int yes = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  // On Linux, listeners can share a port when every one of them sets SO_REUSEPORT. This socket
  // does its part, so the start below can fail only if the server does not ask for sharing itself.
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  // sin_port stays 0, so bind picks a free port and getsockname writes the chosen number back into
  // this structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 5), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  Options o = Base();
  o.port = std::to_string(ntohs(a.sin_port));
  Service s(o);
  Error err = s.Start();
  EXPECT_TRUE(err) << "started on " << s.Address();
  EXPECT_EQ(stops_.load(), 0);
  ::close(fd);
}

TEST_F(ServiceRunTest, TerminationSignalStopsTheDaemonAndEndsWithZero) {
  Service s(Base());
  std::atomic<bool> ended{false};
  s.SetOnEnd([&] { ended = true; });
  // Set once Run has returned, so that the killer thread gives up if the run ends early, for
  // example after a failed start, and does not poll for the full five minutes.
  std::atomic<bool> returned{false};
  std::thread killer([&returned] {
    // Before the runner takes the signal over, it would end this test's process.
    bool taken = false;
    (void)testsupport::Eventually([&] {
      if (returned) return true;
      struct sigaction now {};
      ::sigaction(SIGTERM, nullptr, &now);
      // A handler other than the default means the runner is now waiting, and the signal can be
      // sent without killing the test process.
      taken = now.sa_handler != SIG_DFL;
      return taken;
    }, std::chrono::minutes(5));
    if (!taken) return;
    ::kill(::getpid(), SIGTERM);
  });
  // Run is called with its default wait, so this covers the real signal handling and not a
  // replacement for it.
  EXPECT_EQ(servicerun::Run(s), 0);
  returned = true;
  killer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(stops_.load(), 1);
}

// State sources that send their first message and then never change: only the call's end ends
// their streams.
template <class Message>
Error SendOnceThenWait(const concurrent::Context& ctx, const std::function<Error(const Message&)>& send) {
  // The first message lets the client see that the handler is running. After it, the call blocks
  // until its context ends, and a handler whose context were never cancelled would hang.
  if (Error err = send(Message())) return err;
  concurrent::Select().Recv(ctx.Done()).Wait();
  return ctx.Err();
}
struct QuietBackup final : backupapp::Unavailable {
  Error StreamBackupState(const concurrent::Context& ctx, int64_t, const backupapp::BackupStateSender& send) override {
    return SendOnceThenWait(ctx, send);
  }
};
struct QuietSync final : syncapp::Unavailable {
  Error StreamSyncState(const concurrent::Context& ctx, int64_t, const syncapp::SyncStateSender& send) override {
    return SendOnceThenWait(ctx, send);
  }
};

// The first round has the clients cancel before the stop; the second leaves the streams open, so
// the stop itself has to end them. Both must finish within the same three seconds.
TEST_F(ServiceRunTest, StateStreamsEndWithTheirClientOrTheStop) {
  concurrent::ThreadExecutor executor;
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "clients cancelled before the stop" : "streams still open at the stop");
    Options o = Base();
    o.dataDir = dir_ + "/data" + (cancelled ? "1" : "2");
    // Declared before the service, so it is destroyed after the daemon that runs on it, even when
    // an assertion leaves the round early.
    concurrent::ThreadExecutor executor;
    o.newDaemon = [&]() -> Result<std::unique_ptr<localapi::Host>> {
      config::RunTimeConfig rt;
      rt.AppdataPath = localpath::NewFromAbsolute(o.dataDir);
      rt.Hostname = "testhost";
      rt.Version = "0.17.200";
      daemon::Services services;
      services.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor};
      services.PasswordKey = []() -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(32, 7); };
      services.ReachService = [] { return Error(); };
      services.Backup = std::make_shared<QuietBackup>();
      services.Sync = std::make_shared<QuietSync>();
      daemon::Options options;
      // The update address is on the loopback, so an update check made during the test does not
      // leave the machine.
      options.Update.Url = "http://127.0.0.1:1/VERSION";
      auto d = daemon::testparts::NewDaemon(rt, services, {}, options);
      if (!d) return errors::Fail(d.error());
      return std::unique_ptr<localapi::Host>(std::move(*d));
    };
    auto service = std::make_unique<Service>(o);
    ASSERT_FALSE(service->Start());

    grpc::SslCredentialsOptions cred;
    cred.pem_root_certs = std::string(*assets::Asset(assets::kDaemonCert));
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("qorsad");
    auto stub = api::Qorsa::NewStub(grpc::CreateCustomChannel(service->Address(), grpc::SslCredentials(cred), args));
    auto token = apitoken::Read(fsenv::Default(), o.dataDir);
    ASSERT_TRUE(token);
    grpc::ClientContext app, backup, sync, notes;
    for (grpc::ClientContext* c : {&app, &backup, &sync, &notes}) {
      c->AddMetadata(std::string(apitoken::kMetadataKey), *token);
    }
    auto appReader = stub->StreamAppState(&app, {});
    auto backupReader = stub->StreamBackupState(&backup, {});
    auto syncReader = stub->StreamSyncState(&sync, {});
    auto notesReader = stub->GetUserNotifications(&notes, {});
    api::StreamAppStateResponse a;
    api::StreamBackupStateResponse b;
    api::StreamSyncStateResponse y;
    // One message from each state stream proves that its handler is running before the stop. The
    // notifications stream is not read here, since Read would block until a notification came and
    // the test raises none.
    ASSERT_TRUE(appReader->Read(&a));
    ASSERT_TRUE(backupReader->Read(&b));
    ASSERT_TRUE(syncReader->Read(&y));
    if (cancelled) {
      for (grpc::ClientContext* c : {&app, &backup, &sync, &notes}) c->TryCancel();
    }

    // The measured time covers both Stop and the destruction of the service, because a handler
    // that is still blocked could hold up either.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->Stop());
    service.reset();  // the server's end waits for every handler
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a stream held up the stop";
    api::GetUserNotificationsResponse n;
    EXPECT_FALSE(appReader->Read(&a));
    EXPECT_FALSE(backupReader->Read(&b));
    EXPECT_FALSE(syncReader->Read(&y));
    EXPECT_FALSE(notesReader->Read(&n));
    // Finish comes after Read has returned false on each stream. A stream that was cut off, by its
    // client or by the stop, must not report OK.
    for (grpc::Status st : {appReader->Finish(), backupReader->Finish(), syncReader->Finish(), notesReader->Finish()}) {
      EXPECT_FALSE(st.ok());
    }
  }
}

}  // namespace servicerun_test
}  // namespace
}  // namespace qorsa::servicerun
