// Round trips to the fake cloud on loopback: a REST request through the cloud client's
// transport beside a bare libcurl request to the same route (one reused handle each), a POST of
// a small streamed body through the transport, a unary gRPC call, and the allocation call as the
// uploader makes it, from one caller and from eight at once over the shared connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>

#include "bench/scantree.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "tools/fakecloud/fakecloud.h"

namespace {

using namespace qorsa;

class BenchAuth final : public qftp::Auth {
 public:
  Error Authorize(httputil::Request& r) override {
    r.Header.Set("Authorization", "Bearer tok");
    return {};
  }
  std::string Token() override { return "tok"; }
  std::string Username() override { return "bench"; }
};

struct Fixture {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  qftp::Clients api;
  Fixture() {
    // gRPC polls as in the daemon, whose service runner picks poll() before gRPC's first use.
    ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
    cloud = std::move(*fakecloud::FakeCloud::Start());
    httputil::SetExtraRootsPem(cloud->pki().CaCertPem);
    cloud->Route("GET", "/files/v2/get_path", [](const fakecloud::RestRequest&, fakecloud::RestResponse& w) {
      w.Body = R"({"path":"/sync"})";
    });
    cloud->Route("POST", "/files/v2/put", [](const fakecloud::RestRequest&, fakecloud::RestResponse& w) { w.Body = "{}"; });
    fakecloud::Account a;
    a.Username = "bench";
    a.Tokens = {"tok"};
    cloud->state().AddAccount(a);
    api = qftp::NewClients(std::make_shared<BenchAuth>(), cloud->Endpoints(), concurrent::RealClock());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_RestThroughTransport(benchmark::State& state) {
  std::string url = F().cloud->RestBase() + "/files/v2/get_path";
  for (auto _ : state) {
    httputil::Request r{.Url = url};
    auto res = F().api.connection->transport()->Do(r);
    if (!res || res->StatusCode != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RestThroughTransport)->UseRealTime();

// A POST of a 4 KiB body streamed from a reader, as the uploader sends a small file.
void BM_RestPostThroughTransport(benchmark::State& state) {
  std::string url = F().cloud->RestBase() + "/files/v2/put";
  const std::string body(4096, 'b');
  for (auto _ : state) {
    io::StringReader reader(body);
    httputil::Request r{.Method = "POST", .Url = url};
    r.Header.Set("Content-Type", "application/octet-stream");
    r.BodyReader = &reader;
    r.BodyLength = int64_t(body.size());
    auto res = F().api.connection->transport()->Do(r);
    if (!res || res->StatusCode != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_RestPostThroughTransport)->UseRealTime();

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_RestBareLibcurl(benchmark::State& state) {
  std::string url = F().cloud->RestBase() + "/files/v2/get_path";
  CURL* h = curl_easy_init();
  curl_blob ca{const_cast<char*>(F().cloud->pki().CaCertPem.data()), F().cloud->pki().CaCertPem.size(),
               CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_easy_cleanup(h);
}
BENCHMARK(BM_RestBareLibcurl)->UseRealTime();

void BM_GrpcUnary(benchmark::State& state) {
  for (auto _ : state) {
    if (!F().api.account->GetCustomer()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_GrpcUnary)->UseRealTime();

long ProcessSwitches() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// A new file's allocation a call, each at its own path. cpu_us_per_call and switches_per_call
// are this process's CPU time and context switches over the run a call, the fake's share
// included; the switches move least with the machine's load.
void BM_GrpcAllocate(benchmark::State& state) {
  static std::atomic<long> next{0};
  static double cpuBefore = 0;
  static long switchesBefore = 0;
  if (state.thread_index() == 0) {
    cpuBefore = qorsa::bench::CpuSeconds(RUSAGE_SELF);
    switchesBefore = ProcessSwitches();
  }
  for (auto _ : state) {
    const long i = next++;
    qftp::AllocateFileRequest req{.RemotePath = remotepath::RPath(remotepath::Sync, fmt::format("/alloc/f{:08}.bin", i)),
                                  .Checksum = fmt::format("{:032x}", i),
                                  .Size = 1024};
    auto res = F().api.uploads->Allocate(req);
    if (!res) state.SkipWithError(res.error().Message().c_str());
  }
  if (state.thread_index() == 0) {
    state.counters["cpu_us_per_call"] =
        benchmark::Counter((qorsa::bench::CpuSeconds(RUSAGE_SELF) - cpuBefore) * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["switches_per_call"] =
        benchmark::Counter(double(ProcessSwitches() - switchesBefore), benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_GrpcAllocate)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
