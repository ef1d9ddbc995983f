// Round-trip latency of Ping over loopback TLS through the full service run (token check and
// call hook included), with 1 and with 32 concurrent clients. Prints the median and the 99th
// percentile per call as counters, and the threads the process holds once the clients are gone.
//
// QORSA_BENCH_SERVER_CPUS and QORSA_BENCH_CLIENT_CPUS (lists such as "2-4,6") pin the service
// (gRPC's threads are started from the service's) and the client threads apart.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "assets/assets.h"
#include "bench/smoke.h"
#include "exe/qorsad/daemon/debugstate/debugstate.h"
#include "exe/qorsad/daemon/servicerun/servicerun.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/apitoken/apitoken.h"

namespace {

using namespace qorsa;

// The CPUs of a list such as "2-4,6"; an empty set when the variable is not set.
cpu_set_t CpusFromEnv(const char* name) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const char* v = std::getenv(name);
  if (v == nullptr) return set;
  std::string text = v;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    std::size_t dash = part.find('-');
    int lo = std::atoi(part.substr(0, dash).c_str());
    int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  return set;
}

void PinThisThread(const cpu_set_t& set) {
  if (CPU_COUNT(&set) > 0) (void)sched_setaffinity(0, sizeof set, &set);
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

class IdleDaemon : public localapi::Host {
 public:
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  localapi::Backends Faces() override { return {}; }
};

struct Fixture {
  Fixture() {
    log::SetOutput([](std::string_view) {});
    // gRPC starts its threads from the service's, which inherit this mask; the client threads
    // set their own.
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    PinThisThread(CpusFromEnv("QORSA_BENCH_SERVER_CPUS"));
    char tmpl[] = "/tmp/bench-ping-XXXXXX";
    dir = ::mkdtemp(tmpl);
    servicerun::Options o;
    // The benchmark is its own composition root: the real disk, clock and threads.
    o.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor};
    o.debug = &debug;
    o.dataDir = dir + "/data";
    o.port = "0";
    o.newDaemon = []() -> Result<std::unique_ptr<localapi::Host>> { return std::make_unique<IdleDaemon>(); };
    // The daemon's own command line, with no words that change what the calls answer.
    o.args = [] { return std::vector<std::string>{"qorsad"}; };
    service = std::make_unique<servicerun::Service>(o);
    if (Error err = service->Start()) {
      std::fprintf(stderr, "the service did not start: %s\n", err.Message().c_str());
      std::abort();
    }
    auto read = apitoken::Read(fsenv::Default(), dir + "/data");
    if (!read) {
      std::fprintf(stderr, "no API token: %s\n", read.error().Message().c_str());
      std::abort();
    }
    token = *read;
    (void)sched_setaffinity(0, sizeof before, &before);
  }
  ~Fixture() {
    if (service) (void)service->Stop();
    std::filesystem::remove_all(dir);
  }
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
  concurrent::ThreadExecutor executor;
  debugstate::DebugState debug;
  std::unique_ptr<servicerun::Service> service;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Ping(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int perClient = bench::Size(200, 5);
  Fixture& f = Shared();
  const cpu_set_t clientCpus = CpusFromEnv("QORSA_BENCH_CLIENT_CPUS");
  std::vector<std::unique_ptr<api::Qorsa::Stub>> stubs;
  for (int i = 0; i < clients; ++i) stubs.push_back(f.Stub());
  // Each channel's TLS handshake happens before the timed calls: they measure calls, not set-up.
  for (auto& stub : stubs) {
    grpc::ClientContext ctx;
    ctx.AddMetadata(std::string(apitoken::kMetadataKey), f.token);
    api::PingResponse resp;
    if (!stub->Ping(&ctx, api::PingRequest(), &resp).ok()) std::abort();
  }
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        PinThisThread(clientCpus);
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
  state.counters["threads"] = ProcessThreads();
  state.counters["calls_per_s"] =
      benchmark::Counter(double(all.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ping)->Arg(1)->Arg(32)->Iterations(bench::Iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
