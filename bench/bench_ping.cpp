// Round-trip latency of Ping over loopback TLS through the full service run (token check and
// call hook included), with 1 and with 32 concurrent clients. Prints the median and the 99th
// percentile per call as counters.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "assets/assets.h"
#include "exe/qorsad/daemon/servicerun/servicerun.h"
#include "pkg/log/log.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/apitoken/apitoken.h"

namespace {

using namespace qorsa;

class IdleDaemon : public localapi::Host {
 public:
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  localapi::Backends Faces() override { return {}; }
};

struct Fixture {
  Fixture() {
    log::SetOutput([](std::string_view) {});
    char tmpl[] = "/tmp/bench-ping-XXXXXX";
    dir = ::mkdtemp(tmpl);
    servicerun::Options o;
    o.dataDir = dir + "/data";
    o.port = "0";
    o.newDaemon = []() -> Result<std::unique_ptr<localapi::Host>> { return std::make_unique<IdleDaemon>(); };
    service = std::make_unique<servicerun::Service>(o);
    if (Error err = service->Start()) std::abort();
    token = *apitoken::Read(dir + "/data");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::unique_ptr<api::Qorsa::Stub> Stub() const {
    grpc::SslCredentialsOptions cred;
    cred.pem_root_certs = std::string(*assets::Asset(assets::kDaemonCert));
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("qorsad");
    // A channel per client so that clients do not share one connection.
    args.SetInt("bench.client", rand());
    return api::Qorsa::NewStub(grpc::CreateCustomChannel(service->Address(), grpc::SslCredentials(cred), args));
  }
  std::string dir, token;
  std::unique_ptr<servicerun::Service> service;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Ping(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int perClient = 200;
  Fixture& f = Shared();
  std::vector<std::unique_ptr<api::Qorsa::Stub>> stubs;
  for (int i = 0; i < clients; ++i) stubs.push_back(f.Stub());
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          grpc::ClientContext ctx;
          ctx.AddMetadata(std::string(apitoken::kMetadataKey), f.token);
          api::PingRequest req;
          req.set_message("x");
          api::PingResponse resp;
          auto t0 = std::chrono::steady_clock::now();
          grpc::Status st = stubs[c]->Ping(&ctx, req, &resp);
          auto t1 = std::chrono::steady_clock::now();
          if (!st.ok()) std::abort();
          lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["median_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["calls_per_s"] =
      benchmark::Counter(double(all.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ping)->Arg(1)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
