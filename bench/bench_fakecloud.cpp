// The fake cloud alone, as many clients at once meet it: 10,000 files of 4 KiB allocated and
// uploaded over loopback TLS by eight workers (gRPC allocations on one channel, bodies on one
// kept-alive connection per worker), then the same 10,000 allocated again into another folder,
// which the fake answers from its checksum index without a body. Printed: files per second, the
// rise in resident memory of the process (fake and the bench's clients together) and the bytes
// in the fake's data folder.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/smoke.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "pkg/crypto/md5/md5.h"
#include "bench/procstatus.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace {

using namespace qorsa;
namespace fv2 = net::qorsa::openapi::file::v2;

const int kFiles = bench::Size(10000, 40), kWorkers = 8;
constexpr size_t kSize = 4096;

using bench::StatusKb;

std::string Content(int i) {
  std::string s(kSize, '\0');
  uint32_t x = uint32_t(i) * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

struct Rig {
  std::string dir;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  std::shared_ptr<grpc::Channel> channel;
  int restPort = 0;

  Rig() {
    char tmpl[] = "/var/tmp/benchfakecloud.XXXXXX";
    dir = mkdtemp(tmpl);
    cloud = std::move(*fakecloud::FakeCloud::Start({.Dir = dir}));
    fakecloud::Account a;
    a.Username = "bench";
    a.Tokens = {"tok"};
    cloud->state().AddAccount(a);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = cloud->pki().CaCertPem;
    channel = grpc::CreateChannel(cloud->GrpcTarget(), grpc::SslCredentials(o));
    restPort = std::stoi(cloud->RestBase().substr(cloud->RestBase().rfind(':') + 1));
  }
  ~Rig() {
    cloud.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs the files through the workers; false and a message on the first failure.
  bool Run(const std::string& folder, const std::vector<std::string>& contents, bool upload, std::string* failure) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    auto worker = [&] {
      auto stub = fv2::FileService::NewStub(channel);
      httplib::SSLClient http("127.0.0.1", restPort);
      http.set_ca_cert_path(cloud->CaFile().c_str());
      http.enable_server_certificate_verification(true);
      http.set_keep_alive(true);
      http.set_tcp_nodelay(true);  // headers and body go out in separate writes
      for (int i; (i = next++) < int(contents.size()) && !failed;) {
        const std::string& body = contents[size_t(i)];
        fv2::AllocateRequest req;
        req.set_path(folder + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i));
        req.set_md5(md5::Checksum(body));
        req.set_size(int64_t(body.size()));
        req.set_conflict_handler(fv2::CREATE_NEW_REVISION);
        grpc::ClientContext ctx;
        ctx.AddMetadata("authorization", "Bearer tok");
        fv2::AllocateResponse res;
        grpc::Status st = stub->Allocate(&ctx, req, &res);
        std::string why;
        if (!st.ok()) {
          why = "allocate: " + st.error_message();
        } else if (upload != (res.state() != fv2::COMPLETED)) {
          why = "allocate answered state " + std::to_string(res.state());
        } else if (upload) {
          std::string url = res.upload_url();
          auto r = http.Post(url.substr(url.find('/', 8)), {{"Authorization", "Bearer tok"}}, body,
                             "application/octet-stream");
          if (!r || r->status != 200) why = "upload: " + (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
        }
        if (!why.empty() && !failed.exchange(true)) {
          std::lock_guard lock(mu);
          *failure = why;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    return !failed;
  }
};

uint64_t FolderBytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

void BM_FakeCloud10kUploads(benchmark::State& state) {
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) contents.push_back(Content(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the present size
    long before = StatusKb("VmRSS:");
    state.ResumeTiming();
    std::string failure;
    if (!rig->Run("/backup/dev1/Bench", contents, true, &failure)) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.PauseTiming();
    state.counters["rss_rise_MiB"] = double(StatusKb("VmRSS:") - before) / 1024.0;
    state.counters["peak_rss_rise_MiB"] = double(StatusKb("VmHWM:") - before) / 1024.0;
    state.counters["data_folder_MiB"] = double(FolderBytes(rig->dir)) / (1024.0 * 1024.0);
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(double(kFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FakeCloud10kUploads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::Iterations(3));

// Allocations of content the account holds, against a tree of 10,000 files: the checksum and
// case-folded path indexes answer each without touching a body.
void BM_FakeCloud10kKnownAllocations(benchmark::State& state) {
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) contents.push_back(Content(i));
  Rig rig;
  std::string failure;
  if (!rig.Run("/backup/dev1/Seed", contents, true, &failure)) {
    state.SkipWithError(failure.c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    if (!rig.Run("/backup/dev1/Again" + std::to_string(round++), contents, false, &failure)) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(double(kFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tree_entries"] = double(rig.cloud->files().Count("bench"));
}
BENCHMARK(BM_FakeCloud10kKnownAllocations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::Iterations(3));

}  // namespace
