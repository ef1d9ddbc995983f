// The terminal UI's daemon client against a stand-in that takes every call and never answers:
// each call must come back with its time-out by its limit, and the call must be gone from the
// daemon's side too, so nothing of it is left running once the client goes.
#include "exe/qorsa-cli/cmd/tui/custom_tui/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::custom_tui {
namespace {

using namespace std::chrono_literals;

// An api.Qorsa server on loopback that holds every call open until the caller gives up; only
// Ping is refused at once, so a test can see the connection up before it starts the clock.
class SilentDaemon {
 public:
  SilentDaemon() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  ~SilentDaemon() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether n calls of the method ("/api.Qorsa/Status") have arrived, or have been ended by
  // their callers, within the limit.
  bool WaitArrived(const std::string& method, size_t n, std::chrono::milliseconds limit) {
    return service_.Wait(service_.arrived, method, n, limit);
  }
  bool WaitEnded(const std::string& method, size_t n, std::chrono::milliseconds limit) {
    return service_.Wait(service_.ended, method, n, limit);
  }

 private:
  struct Service : grpc::CallbackGenericService {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> arrived, ended;

    void Add(std::vector<std::string>& to, const std::string& method) {
      std::lock_guard lock(mu);
      to.push_back(method);
      cv.notify_all();
    }
    bool Wait(const std::vector<std::string>& in, const std::string& method, size_t n,
              std::chrono::milliseconds limit) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, limit, [&] { return static_cast<size_t>(std::count(in.begin(), in.end(), method)) >= n; });
    }

    class Silent final : public grpc::ServerGenericBidiReactor {
     public:
      Silent(Service& s, std::string method) : s_(s), method_(std::move(method)) {}
      void OnCancel() override {
        s_.Add(s_.ended, method_);
        Finish(grpc::Status::CANCELLED);
      }
      void OnDone() override { delete this; }

     private:
      Service& s_;
      std::string method_;
    };
    class Refuse final : public grpc::ServerGenericBidiReactor {
     public:
      Refuse() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      Add(arrived, ctx->method());
      if (ctx->method() == "/api.Qorsa/Ping") return new Refuse;
      return new Silent(*this, ctx->method());
    }
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

std::unique_ptr<qorsadclient::Cli> Dial(const SilentDaemon& d) {
  qorsadclient::DialOptions o;
  o.tls = false;
  o.apiToken = "t";
  o.deadlines.ping = 30s;  // only to see the connection up
  auto cli = qorsadclient::Cli::NewCli(d.address(), "test", o);
  EXPECT_TRUE(cli) << cli.error().Message();
  if (cli) (*cli)->SetTransferHooks(qorsadclient::TransferHooks{.clock = &concurrent::RealClock()});
  return cli ? std::move(*cli) : nullptr;
}

struct Case {
  const char* method;
  std::function<Error(Client&)> call;
};

template <class T>
Error Err(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(CliClientTest, EveryCallEndsAtItsLimitAndLeavesNothingRunning) {
  SilentDaemon d;
  constexpr auto kLimit = 400ms;
  const std::vector<Case> cases = {
      {"Status", [](Client& c) { return Err(c.Status()); }},
      {"AddBackup", [](Client& c) { return c.AddBackup("/home/u/Pictures"); }},
      {"RemoveBackup", [](Client& c) { return c.RemoveBackup("/home/u/Pictures"); }},
      {"Hello", [](Client& c) { return Err(c.Settings()); }},
      {"SetConfig", [](Client& c) { return c.SetSettings(settings::Settings()); }},
      {"ListDownloads", [](Client& c) { return Err(c.ListDownloads()); }},
      {"ListDownloads", [](Client& c) { return Err(c.DownloadStatus("d1")); }},
      {"ListUploads", [](Client& c) { return Err(c.ListUploads()); }},
      {"PrepareDownload", [](Client& c) { return Err(c.Download("/archive/a", "/home/u/dl")); }},
      {"ListRemote", [](Client& c) { return Err(c.List("/archive")); }},
      {"GetSyncSelective", [](Client& c) { return Err(c.GetSelective()); }},
      {"SetSyncSelective", [](Client& c) { return c.SetSelective({"/Photos"}); }},
  };
  std::map<std::string, size_t> calls;
  for (const Case& k : cases) {
    const std::string method = std::string("/api.Qorsa/") + k.method;
    auto cli = Dial(d);
    ASSERT_TRUE(cli);
    // The connection is up before the clock starts.
    EXPECT_FALSE(cli->Ping());
    ASSERT_TRUE(d.WaitArrived("/api.Qorsa/Ping", ++calls["/api.Qorsa/Ping"], 30s));
    auto client = NewCliClient(*cli, ClientDeadlines{kLimit, kLimit});

    const auto start = std::chrono::steady_clock::now();
    Error err = k.call(*client);
    const auto took = std::chrono::steady_clock::now() - start;
    // Both go at once, while the daemon has still not answered.
    client.reset();
    cli.reset();

    EXPECT_EQ(err.Message(), "qorsad did not answer within 0.4s") << method;
    EXPECT_GE(took, kLimit - 20ms) << method;
    // Generous for a loaded machine: a call held past its limit would take the daemon's whole
    // silence, which never ends.
    EXPECT_LT(took, kLimit + 10s) << method;
    EXPECT_TRUE(d.WaitEnded(method, ++calls[method], 30s)) << method << " is still open at the daemon";
  }
}

TEST(CliClientTest, ACallsOwnShorterLimitKeepsItsOwnError) {
  // Listing the downloads has a limit of its own (2 s), under the client's.
  SilentDaemon d;
  auto cli = Dial(d);
  ASSERT_TRUE(cli);
  auto client = NewCliClient(*cli, ClientDeadlines{30s, 30s});
  const auto start = std::chrono::steady_clock::now();
  auto r = client->ListDownloads();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("did not answer"), std::string::npos) << r.error().Message();
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace qorsa::custom_tui
