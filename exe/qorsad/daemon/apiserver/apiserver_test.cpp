#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "assets/assets.h"
#include "exe/qorsad/daemon/apiserver/adapter.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::apiserver {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, '7');

class FakeDaemon : public Daemon {
 public:
  Error Stop() override {
    ++stops;
    return stopError;
  }
  Error Hello(api::HelloResponse* out) override { return hello ? hello(out) : Daemon::Hello(out); }
  Error GetConfig(settings::Settings* out) override { return getConfig ? getConfig(out) : Daemon::GetConfig(out); }
  Error SetConfig(const settings::Settings& cfg) override { return setConfig ? setConfig(cfg) : Daemon::SetConfig(cfg); }
  std::atomic<int> stops{0};
  Error stopError;
  std::function<Error(api::HelloResponse*)> hello;
  std::function<Error(settings::Settings*)> getConfig;
  std::function<Error(const settings::Settings&)> setConfig;
};

class FakeFollower : public LogFollower {
 public:
  Next Receive(std::string* chunk, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return closed || !chunks.empty(); })) return Next::kTimeout;
    if (chunks.empty()) return Next::kClosed;
    *chunk = std::move(chunks.front());
    chunks.pop_front();
    return Next::kChunk;
  }
  void Push(std::string s) {
    std::lock_guard lock(mu);
    chunks.push_back(std::move(s));
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;
};

class FakeLog : public LiveLog {
 public:
  std::shared_ptr<LogFollower> Join() override {
    auto f = std::make_shared<FakeFollower>();
    std::lock_guard lock(mu);
    followers.push_back(f);
    joined.notify_all();
    return f;
  }
  void Leave(const std::shared_ptr<LogFollower>& f) override {
    std::lock_guard lock(mu);
    auto it = std::find(followers.begin(), followers.end(), f);
    ASSERT_NE(it, followers.end()) << "a follower left twice";
    (*it)->Close();
    followers.erase(it);
    ++leaves;
    joined.notify_all();
  }
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    for (auto& f : followers) f->Push(std::string(bytes));
    written += bytes;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return joined.wait_for(lock, 5s, [&] { return followers.size() == n; });
  }
  std::mutex mu;
  std::condition_variable joined;
  std::vector<std::shared_ptr<FakeFollower>> followers;
  std::string written;
  int leaves = 0;
};

// Handlers that the adapter does not have yet, to reach the hook's failure paths.
class TestAdapter : public Adapter {
 public:
  using Adapter::Adapter;

 protected:
  grpc::Status HandleGetYears(grpc::ServerContext*, const photos::ListYearSegmentsRequest*,
                              photos::ListYearSegmentsResponse*) override {
    return Answer(errors::Wrap(ErrMaintenance(), "auth.refresh"));
  }
  grpc::Status HandleGetMonthsForYear(grpc::ServerContext*, const photos::ListMonthSegmentsRequest*,
                                      photos::ListMonthSegmentsResponse*) override {
    return Answer(errors::New("100% plain failure"));
  }
  grpc::Status HandleListCollections(grpc::ServerContext*, const photos::ListCollectionsRequest*,
                                     photos::ListCollectionsResponse*) override {
    throw std::runtime_error("boom in handler");
  }
};

class CapturedLog {
 public:
  CapturedLog() : flags_(log::GetFlags()) {
    log::SetFlags(0);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() {
    log::SetFlags(flags_);
    log::SetOutput([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  }
  std::vector<std::string> Matching(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Lines logged after the client already has its answer (a stream send is logged once the
  // send returns on the server) need a moment to arrive.
  size_t WaitMatching(std::string_view prefix, size_t want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t n = Matching(prefix).size();
    while (n < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      n = Matching(prefix).size();
    }
    return n;
  }

 private:
  int flags_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Server {
  explicit Server(Options o = {}, std::function<void(Options&)> edit = nullptr) {
    o.daemon = &daemon;
    o.log = &log;
    o.debug = &debug;
    o.apiToken = kToken;
    o.followerPoll = 20ms;
    if (edit) edit(o);
    adapter = std::make_unique<TestAdapter>(std::move(o));
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({std::string(*assets::Lookup(assets::kDaemonKey)),
                                      std::string(*assets::Lookup(assets::kDaemonCert))});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
    for (grpc::Service* s : adapter->Services()) b.RegisterService(s);
    server = b.BuildAndStart();
    if (!server) throw std::runtime_error("server did not start");
    grpc::SslCredentialsOptions cred;
    cred.pem_root_certs = std::string(*assets::Lookup(assets::kDaemonCert));
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("qorsad");
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(cred), args);
    stub = api::Qorsa::NewStub(channel);
  }
  ~Server() { server->Shutdown(std::chrono::system_clock::now() + 2s); }

  static void Authorize(grpc::ClientContext& ctx, const std::string& token = kToken) {
    ctx.AddMetadata(std::string(apitoken::kMetadataKey), token);
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  }
  grpc::Status Ping(const std::string& msg, std::string* echo = nullptr) {
    grpc::ClientContext ctx;
    Authorize(ctx);
    api::PingRequest req;
    req.set_message(msg);
    api::PingResponse resp;
    grpc::Status st = stub->Ping(&ctx, req, &resp);
    if (echo) *echo = resp.messageecho();
    return st;
  }
  grpc::Status SetDebug(const api::DebugSettings& s) {
    grpc::ClientContext ctx;
    Authorize(ctx);
    api::DebugSettingsRequest req;
    *req.mutable_settings() = s;
    api::DebugSettingsResponse resp;
    return stub->SetDebugSettings(&ctx, req, &resp);
  }
  // Any call, by its full name, with an empty request and the token.
  grpc::Status Generic(const std::string& method) {
    grpc::GenericStub g(channel);
    grpc::ClientContext ctx;
    Authorize(ctx);
    grpc::Slice empty("", 0);
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    g.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                [&done](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  }

  FakeDaemon daemon;
  FakeLog log;
  debugstate::DebugState debug;
  std::unique_ptr<TestAdapter> adapter;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::Qorsa::Stub> stub;
};

TEST(APIServer, PingAnswersOnlyCallersWithTheToken) {
  Server s;
  std::string echo;
  grpc::Status ok = s.Ping("x", &echo);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(echo, "x");

  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string message_part;
  } cases[] = {
      {"missing", std::nullopt, "call without API token"},
      {"wrong", std::string(64, '8'), "wrong API token"},
      {"empty", std::string(), "wrong API token"},
      {"prefix", kToken.substr(0, 63), "wrong API token"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    if (c.token) ctx.AddMetadata(std::string(apitoken::kMetadataKey), *c.token);
    api::PingRequest req;
    req.set_message("x");
    api::PingResponse resp;
    grpc::Status st = s.stub->Ping(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_NE(st.error_message().find(c.message_part), std::string::npos) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message().find(kToken), std::string::npos) << "the token leaked into the answer";
    EXPECT_TRUE(resp.messageecho().empty());
  }
  // A streaming call is refused the same way, before its handler runs.
  grpc::ClientContext ctx;
  auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
  api::TailfResponse r;
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(s.log.followers.empty());
}

TEST(APIServer, EveryCallNotYetServedAnswersUnimplemented) {
  const std::set<std::string> served = {"Ping", "Shutdown", "Tailf", "SetDebugSettings", "GetDebugSettings",
                                        "AwaitCommands"};
  Server s;
  auto qorsa = servicebase::UnimplementedQorsaServer::Calls();
  ASSERT_EQ(qorsa.size(), 142u);
  size_t checked = 0;
  for (const servicebase::CallInfo& call : qorsa) {
    if (served.contains(std::string(call.name))) continue;
    grpc::Status st = s.Generic(std::string(call.method));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << call.method;
    EXPECT_EQ(st.error_message(), "method " + std::string(call.name) + " not implemented") << call.method;
    ++checked;
  }
  EXPECT_EQ(checked, qorsa.size() - served.size()) << "a served call is missing from the schema";
  // The photo calls are answered by the test adapter's own handlers, except these.
  for (const char* name : {"ListCollectionPhotos", "GetPhoto", "GetThumb"}) {
    grpc::Status st = s.Generic(std::string("/photos.Photos/") + name);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(st.error_message(), std::string("method ") + name + " not implemented");
  }
}

TEST(APIServer, HelloAndConfigCallsReachTheDaemon) {
  Server s;
  settings::Settings stored;
  stored.mutable_user()->set_maxuploads(6);
  s.daemon.getConfig = [&](settings::Settings* out) {
    *out = stored;
    return Error();
  };
  s.daemon.setConfig = [&](const settings::Settings& cfg) {
    if (cfg.user().scaninterval() == "1m") return errors::New("Scan interval cannot be negative or below 2m");
    stored = cfg;
    return Error();
  };
  s.daemon.hello = [](api::HelloResponse* out) {
    out->mutable_daemoninfo()->set_datadir("/var/lib/qorsad");
    return Error();
  };

  auto call = [&](auto method, const auto& req, auto* resp) {
    grpc::ClientContext ctx;
    s.Authorize(ctx);
    return (s.stub.get()->*method)(&ctx, req, resp);
  };
  api::SetConfigRequest set;
  set.mutable_config()->mutable_user()->set_maxuploads(9);
  api::SetConfigResponse setResp;
  ASSERT_TRUE(call(&api::Qorsa::Stub::SetConfig, set, &setResp).ok());
  api::GetConfigResponse got;
  ASSERT_TRUE(call(&api::Qorsa::Stub::GetConfig, api::GetConfigRequest(), &got).ok());
  EXPECT_EQ(got.config().user().maxuploads(), 9);

  set.mutable_config()->mutable_user()->set_scaninterval("1m");
  grpc::Status refused = call(&api::Qorsa::Stub::SetConfig, set, &setResp);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error_message().find("below 2m"), std::string::npos) << refused.error_message();
  EXPECT_EQ(stored.user().scaninterval(), "");

  api::HelloResponse hello;
  ASSERT_TRUE(call(&api::Qorsa::Stub::Hello, api::HelloRequest(), &hello).ok());
  EXPECT_EQ(hello.daemoninfo().datadir(), "/var/lib/qorsad");
  EXPECT_EQ(hello.daemoninfo().executablepath(), s.adapter->executable());
}

TEST(APIServer, KnownFailureLeavesAsItsCodedErrorOthersUnchanged) {
  Server s;
  {
    grpc::Status st = s.Generic("/photos.Photos/GetYears");
    ASSERT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    auto rec = rpcerror::ToQerror(rpcerror::FromStatus(st));
    ASSERT_TRUE(rec) << st.error_message();
    EXPECT_EQ(rec->code(), 11);
    EXPECT_EQ(rec->message(), "auth.refresh: 503: Maintanence is active");
    EXPECT_EQ(rec->info_size(), 0);
  }
  {
    grpc::Status st = s.Generic("/photos.Photos/GetMonthsForYear");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "100% plain failure");
  }
  // The map itself: identity through the chain, not the text.
  EXPECT_FALSE(rpcerror::ToQerror(TransformError(errors::New("503: Maintanence is active"))));
  EXPECT_FALSE(TransformError(Error{}));
}

TEST(APIServer, DebugSettingsDelayAndLogCalls) {
  CapturedLog captured;
  Server s;
  api::DebugSettings set;
  set.set_grpclogging(true);
  set.set_shellexttracing(true);
  auto* d = set.add_delays();
  d->set_methodname("/api.Qorsa/Ping");
  d->set_delayduration("300ms");
  auto* bad = set.add_delays();
  bad->set_methodname("/api.Qorsa/Status");
  bad->set_delayduration("2 seconds");
  auto* stream = set.add_delays();
  stream->set_methodname("/api.Qorsa/Tailf");
  stream->set_delayduration("5s");
  ASSERT_TRUE(s.SetDebug(set).ok());
  EXPECT_EQ(captured.Matching("debug:invalid duration for grpc-delay-method-request").size(), 1u);
  EXPECT_EQ(captured.Matching("debug: grpc-delay (300ms) /api.Qorsa/Ping").size(), 1u);
  EXPECT_EQ(captured.Matching("debug:shellext-tracing enabled").size(), 1u);

  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::DebugSettingsResponse got;
    ASSERT_TRUE(s.stub->GetDebugSettings(&ctx, api::DebugSettingsRequest(), &got).ok());
    EXPECT_TRUE(got.settings().grpclogging());
    EXPECT_FALSE(got.settings().profiling());
    EXPECT_TRUE(got.settings().shellexttracing());
    ASSERT_EQ(got.settings().delays_size(), 2);
    std::map<std::string, std::string> delays;
    for (const auto& e : got.settings().delays()) delays[e.methodname()] = e.delayduration();
    EXPECT_EQ(delays["/api.Qorsa/Ping"], "300ms");
    EXPECT_EQ(delays["/api.Qorsa/Tailf"], "5s");
  }

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Ping("slow").ok());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  auto lines = captured.Matching("grpc.req: /api.Qorsa/Ping in ");
  ASSERT_EQ(lines.size(), 1u);
  std::string text = lines[0].substr(std::string("grpc.req: /api.Qorsa/Ping in ").size());
  text.pop_back();  // line feed
  auto logged = datetime::ParseDuration(text);
  ASSERT_TRUE(logged) << lines[0];
  EXPECT_GE(*logged, 300ms);

  // A streaming call gets no delay, but its sends are logged.
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
    ASSERT_TRUE(s.log.WaitFor(1));
    start = std::chrono::steady_clock::now();
    s.log.Write("one\n");
    api::TailfResponse r;
    ASSERT_TRUE(reader->Read(&r));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ctx.TryCancel();
  }
  EXPECT_EQ(captured.WaitMatching("grpc.stream.send /api.Qorsa/Tailf in ", 1), 1u);

  // The whole state is sent each time: no delays and logging off.
  ASSERT_TRUE(s.SetDebug(api::DebugSettings()).ok());
  EXPECT_EQ(captured.Matching("debug:shellext-tracing disabled").size(), 1u);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Ping("fast").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(captured.Matching("grpc.req: ").size(), 3u) << "logging off still logged";
}

TEST(APIServer, ProfilingSwitchReachesTheServiceRun) {
  std::vector<bool> calls;
  std::mutex mu;
  Server s({}, [&](Options& o) {
    o.setProfiling = [&](bool on) {
      std::lock_guard lock(mu);
      calls.push_back(on);
    };
  });
  api::DebugSettings on;
  on.set_profiling(true);
  ASSERT_TRUE(s.SetDebug(on).ok());
  ASSERT_TRUE(s.SetDebug(api::DebugSettings()).ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST(APIServer, TailfStreamsTheLogAndLeavesWhenTheCallerGoes) {
  Server s({}, [](Options& o) { o.args = [] { return std::vector<std::string>{"/usr/bin/qorsad", "StdoutLog"}; }; });
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
  api::TailfResponse r;
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_EQ(r.data_size(), 1);
  EXPECT_EQ(r.data(0), kStdoutlogNote);
  EXPECT_EQ(r.data(0).size(), 122u);
  EXPECT_EQ(s.log.written, kStdoutlogNote);

  s.log.Write("pid:1 2024/01/02 03:04:05 a line\n");
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_EQ(r.data_size(), 1);
  EXPECT_EQ(r.data(0), "pid:1 2024/01/02 03:04:05 a line\n");

  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
  reader->Finish();
  ASSERT_TRUE(s.log.WaitFor(0));
  EXPECT_EQ(s.log.leaves, 1);
}

TEST(APIServer, TailfEndsCleanlyWhenTheLogClosesItsFollower) {
  Server s;
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
  ASSERT_TRUE(s.log.WaitFor(1));
  s.log.followers[0]->Close();
  api::TailfResponse r;
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(s.log.leaves, 0);
}

TEST(APIServer, ShutdownStopsTheDaemonAndEndsTheProcessWithZero) {
  for (bool stopFails : {false, true}) {
    std::promise<int> exited;
    std::atomic<int> endHooks{0};
    Server s({}, [&](Options& o) {
      o.exitfunc = [&] { ++endHooks; };
      o.exitProcess = [&](int code) { exited.set_value(code); };
    });
    if (stopFails) s.daemon.stopError = errors::New("backup manager did not stop");
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::ShutdownResponse resp;
    grpc::Status st = s.stub->Shutdown(&ctx, api::ShutdownRequest(), &resp);
    EXPECT_EQ(endHooks.load(), 1);
    EXPECT_EQ(s.daemon.stops.load(), 1);
    if (stopFails) {
      EXPECT_EQ(st.error_message(), "backup manager did not stop");
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    auto f = exited.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
}

class PrintingReporter : public CrashReporter {
 public:
  void Capture(const std::string& failure) override { failure_ = failure; }
  bool Flush(std::chrono::milliseconds) override {
    fprintf(stderr, "crash report [%s] flushed\n", failure_.c_str());
    return true;
  }
  std::string failure_;
};

TEST(APIServerDeathTest, CrashingHandlerIsLoggedReportedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PrintingReporter reporter;
        Server s({}, [&](Options& o) { o.crash = &reporter; });
        s.Generic("/photos.Photos/ListCollections");
        fprintf(stderr, "process survived\n");
        std::_Exit(0);
      },
      "Panic detected in grpc handler:  boom in handler thread [0-9]+ \\[running\\]:(.|\n)*crash report \\[boom in "
      "handler\\] flushed");
}

}  // namespace
}  // namespace qorsa::apiserver
