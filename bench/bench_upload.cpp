// Uploads to the fake cloud over loopback TLS through the whole pipeline (checksum, allocation,
// body): one 1 GiB file, eight 128 MiB files, and 10,000 files of 4 KiB. Each figure is printed
// beside the single-core MD5 speed that `openssl speed -evp md5` measures at 1 MiB blocks in
// the same run. The fake counts the bodies instead of keeping and checking them, so that the
// figures are the client's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/network/qftp/uploader.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

using namespace qorsa;

namespace {

// MB/s of `openssl speed -evp md5` at 1 MiB blocks, measured once; 0 when the tool is missing.
double OpensslMd5() {
  static double mbps = [] {
    FILE* p = popen(bench::Smoke() ? "openssl speed -evp md5 -bytes 1048576 -seconds 1 2>/dev/null"
                                   : "openssl speed -evp md5 -bytes 1048576 -seconds 3 2>/dev/null",
                    "r");
    if (!p) return 0.0;
    char line[512];
    double k = 0;
    while (fgets(line, sizeof line, p)) {
      if (std::sscanf(line, "md5 %lfk", &k) == 1) break;
    }
    pclose(p);
    double v = k / 1000.0;  // openssl's "k" is 1000 bytes per second
    std::printf("openssl speed -evp md5 at 1 MiB blocks: %.1f MB/s\n", v);
    return v;
  }();
  return mbps;
}

struct Rig {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  qftp::Clients api;
  iostats::IOStats stats{concurrent::RealClock()};
  std::shared_ptr<qftp::Uploader> uploader;
  std::string dir;

  explicit Rig(int slots) {
    cloud = std::move(*fakecloud::FakeCloud::Start());
    httputil::SetExtraRootsPem(cloud->pki().CaCertPem);
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"tok-1"};
    cloud->state().AddAccount(a);
    cloud->files().SinkUploads(true);
    api = qftp::NewClients(std::make_shared<qftp::TestAuth>("tok-1"), cloud->Endpoints(), concurrent::RealClock());
    qftp::UploaderDeps d;
    d.visible = throttler::NewThrottler(30);
    d.upload = throttler::NewSimpleThrottler(slots);
    d.checksum = throttler::NewSimpleThrottler(slots);
    d.transport = api.connection->transport();
    d.allocate = [up = api.uploads](const qftp::AllocateFileRequest& r) { return up->Allocate(r); };
    d.clock = &concurrent::RealClock();
    d.env = &fsenv::Default();
    d.stats = &stats;
    uploader = qftp::newUploader(std::move(d));
    char tmpl[] = "/var/tmp/benchupload.XXXXXX";
    dir = mkdtemp(tmpl);
    // The service's channel and the upload connection are made once in a daemon's life: one
    // small upload before the timing keeps their set-up out of the figures.
    std::string warm = dir + "/warm";
    FILE* f = fopen(warm.c_str(), "wb");
    fputs("warm", f);
    fclose(f);
    qftp::UploadFileRequest r;
    r.RemotePath = remotepath::RPath(remotepath::Sync, "/bench/warm");
    r.Size = 4;
    r.LocalPath = localpath::NewFromAbsolute(warm);
    if (Error e = uploader->Upload(r, false)) std::fprintf(stderr, "warm-up upload: %s\n", e.Message().c_str());
  }
  ~Rig() {
    uploader.reset();
    std::filesystem::remove_all(dir);
  }

  // Files of the given size with contents of their own (the seed varies them per round).
  std::vector<std::string> Make(int n, size_t size, int seed) {
    std::vector<std::string> paths;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 13);
    for (int i = 0; i < n; ++i) {
      std::string p = dir + "/f" + std::to_string(i);
      FILE* f = fopen(p.c_str(), "wb");
      std::string head = std::to_string(seed) + ":" + std::to_string(i) + ":";
      fwrite(head.data(), 1, head.size(), f);
      size_t left = size - head.size();
      while (left > 0) {
        size_t k = std::min(left, block.size());
        fwrite(block.data(), 1, k, f);
        left -= k;
      }
      fclose(f);
      paths.push_back(p);
    }
    return paths;
  }

  Error UploadAll(const std::vector<std::string>& paths, size_t size, int callers) {
    std::vector<std::unique_ptr<qftp::UploadFileRequest>> reqs;
    for (size_t i = 0; i < paths.size(); ++i) {
      auto r = std::make_unique<qftp::UploadFileRequest>();
      r->RemotePath = remotepath::RPath(remotepath::Sync, "/bench/" + std::to_string(i));
      r->Size = int64_t(size);
      r->LocalPath = localpath::NewFromAbsolute(paths[i]);
      reqs.push_back(std::move(r));
    }
    std::atomic<size_t> next{0};
    std::vector<std::future<Error>> work;
    for (int c = 0; c < callers; ++c) {
      work.push_back(std::async(std::launch::async, [&] {
        for (size_t i; (i = next.fetch_add(1)) < reqs.size();) {
          if (Error e = uploader->Upload(*reqs[i], false)) return e;
        }
        return Error();
      }));
    }
    Error first;
    for (auto& w : work) {
      Error e = w.get();
      if (e && !first) first = e;
    }
    return first;
  }
};

void Run(benchmark::State& state, int files, size_t size, int slots, int callers, bool filesPerSecond) {
  double md5 = OpensslMd5();
  Rig rig(slots);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto paths = rig.Make(files, size, round++);
    state.ResumeTiming();
    if (Error e = rig.UploadAll(paths, size, callers)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
  }
  double total = double(state.iterations()) * files;
  if (filesPerSecond) {
    state.counters["files_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  } else {
    state.counters["MB_per_s"] = benchmark::Counter(total * double(size) / 1e6, benchmark::Counter::kIsRate);
  }
  state.counters["openssl_md5_MB_per_s"] = md5;
}

void BM_UploadOneGiB(benchmark::State& s) { Run(s, 1, bench::Size(size_t(1) << 30, size_t(2) << 20), 1, 1, false); }
void BM_UploadEight128MiB(benchmark::State& s) { Run(s, 8, bench::Size(size_t(128) << 20, size_t(1) << 20), 8, 8, false); }
void BM_UploadTenThousand4KiB(benchmark::State& s) { Run(s, bench::Size(10000, 20), 4096, 8, 30, true); }

// The transport and the fake alone: one 1 GiB body from memory straight to an allocated upload
// address, without the file, the checksum or the idle watchdog.
void BM_UploadBodyOnly(benchmark::State& state) {
  Rig rig(1);
  const int64_t size = bench::Size(int64_t(1) << 30, int64_t(2) << 20);
  std::string block(1 << 20, 'q');
  class Repeat final : public io::Reader {
   public:
    Repeat(const std::string& b, int64_t n) : b_(b), left_(n) {}
    Result<size_t> Read(std::span<char> buf) override {
      size_t k = size_t(std::min<int64_t>({left_, int64_t(buf.size()), int64_t(b_.size())}));
      std::memcpy(buf.data(), b_.data(), k);
      left_ -= int64_t(k);
      return k;
    }

   private:
    const std::string& b_;
    int64_t left_;
  };
  int round = 0;
  for (auto _ : state) {
    qftp::AllocateFileRequest a;
    // A checksum of its own per round, or the fake takes the content as already stored.
    char sum[33];
    std::snprintf(sum, sizeof sum, "%032x", round);
    a.RemotePath = remotepath::RPath(remotepath::Sync, "/bodyonly/" + std::to_string(round++));
    a.Checksum = sum;
    a.Size = size;
    auto res = rig.api.uploads->Allocate(a);
    if (!res) {
      state.SkipWithError(res.error().Message().c_str());
      return;
    }
    Repeat body(block, size);
    httputil::Request req;
    req.Method = "POST";
    req.Url = res->GetUploadURL();
    req.BodyReader = &body;
    req.BodyLength = size;
    req.Header.Set("Content-Type", "application/octet-stream");
    req.Header.Set("Content-Length", std::to_string(size));
    auto answer = rig.api.connection->transport()->Do(req);
    if (!answer || answer->StatusCode != 200) {
      state.SkipWithError(answer ? ("status " + std::to_string(answer->StatusCode)).c_str() : answer.error().Message().c_str());
      return;
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(double(state.iterations()) * double(size) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_UploadOneGiB)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(2))->UseRealTime();
BENCHMARK(BM_UploadBodyOnly)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(2))->UseRealTime();
BENCHMARK(BM_UploadEight128MiB)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(2))->UseRealTime();
BENCHMARK(BM_UploadTenThousand4KiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
