// Downloads from the fake cloud through the whole download path: one big file (MB/s, set
// beside the single-core MD5 figure of `openssl speed -evp md5`, taken in the same run), many
// small files (files per second), and the re-hash of a big partial file when it is resumed.
// QORSA_BENCH_DOWNLOAD_MIB sets the big file's size (1024 by default, 2 in the smoke pass).
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/smoke.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/download.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/report/trace/trace.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace {

using namespace qorsa;

// The token and user name must match the account that World::Get registers with the fake cloud,
// and the user name also the one in the content references.
class FixedAuth final : public qftp::Auth {
 public:
  Error Authorize(httputil::Request& req) override {
    req.Header.Set("Authorization", "Bearer tok-1");
    return {};
  }
  std::string Token() override { return "tok-1"; }
  std::string Username() override { return "alice"; }
};

// Fills the string with xorshift output, eight bytes a step, so the same size and seed give the
// same bytes and checksum again. A state of zero would stay zero for good; the added 1 keeps seed
// 0 from starting there. When n is not a multiple of 8, the last n % 8 bytes stay zero.
std::string Content(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// The environment variable wins over both the normal and the smoke size. The shift turns MiB into
// bytes: 1024 becomes 1,073,741,824.
int64_t BigSize() {
  const char* mib = getenv("QORSA_BENCH_DOWNLOAD_MIB");
  return int64_t(mib ? atoll(mib) : bench::Size(1024, 2)) << 20;
}

// Everything a run needs; made once, on first use.
struct World {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  qftp::Clients api;
  localpath::LPath dir;
  std::unique_ptr<localfiles::LocalFileDBImpl> db;
  std::unique_ptr<timeout::TimeoutLoop> timeouts;
  std::unique_ptr<download::Loop> loop;
  std::string big, bigSum;

  static World& Get() {
    // The static's initializer runs once, on the first call. The World is never deleted, so
    // nothing in it is torn down while the process exits.
    static World* w = [] {
      auto* w = new World;
      auto c = fakecloud::FakeCloud::Start();
      if (!c) abort();
      w->cloud = std::move(*c);
      // The fake has a certificate authority of its own, which the clients need among their roots
      // to accept its TLS certificate.
      httputil::SetExtraRootsPem(w->cloud->pki().CaCertPem);
      fakecloud::Account a;
      a.Username = "alice";
      a.Tokens = {"tok-1"};
      w->cloud->state().AddAccount(a);
      w->api = qftp::NewClients(std::make_shared<FixedAuth>(), w->cloud->Endpoints(), concurrent::RealClock());
      char tmpl[] = "/tmp/qorsa-bench-download-XXXXXX";
      w->dir = localpath::NewFromAbsolute(mkdtemp(tmpl));
      // The runs leave gigabytes there: the folder goes with the process.
      static std::string made = w->dir.String();
      // atexit takes a plain function pointer, so the lambda cannot capture and reads the path
      // from a static. That string is constructed before the handler is registered, so it is
      // destroyed only after the handler has run.
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
      });
      w->db = std::move(localfiles::NewDB(fsenv::Default(), w->dir.Join("localfiles.db")).db);
      w->timeouts = std::make_unique<timeout::TimeoutLoop>(concurrent::RealClock(), trace::NewDevnullTracer());
      // The loop is given bare pointers to the downloads client, the database and the timeout
      // loop. They are therefore made first and kept in World beside it.
      w->loop = download::NewLoop(nullptr, throttler::NewSimpleThrottler(4), throttler::NewThrottler(30), w->api.downloads.get(),
                                  w->db.get(), nullptr,
                                  download::Options{.Fs = &fsenv::Default(), .Clock = &concurrent::RealClock(),
                                                    .Timeouts = w->timeouts.get()});
      return w;
    }();
    return *w;
  }

  // name is relative to the sync root: "big.bin" here is the file added to the fake as
  // /sync/big.bin. The same checksum goes into the request and into the content reference, so sum
  // must be the MD5 of the content that was added.
  download::DownloadRequest Request(const std::string& name, const std::string& sum, int64_t size,
                                    const localpath::LPath& dest) {
    download::DownloadRequest r;
    r.SourcePath = remotepath::RPath(remotepath::Sync, "/" + name);
    r.DestPath = dest;
    r.Checksum = sum;
    r.Size = size;
    net::qorsa::openapi::ContentRef ref;
    ref.mutable_file_revision()->set_username("alice");
    ref.mutable_file_revision()->set_checksum(sum);
    r.ContentRef = ref;
    return r;
  }

  // Each benchmark that needs the big file calls this before its timed loop, so any of them can
  // run alone through a filter. Later calls return at once.
  void EnsureBig() {
    if (!big.empty()) return;
    big = Content(size_t(BigSize()), 1);
    bigSum = md5::Checksum(big);
    cloud->files().AddFile("alice", "/sync/big.bin", big);
    // Served from one shared copy: the fake's own route copies the body for every answer,
    // which would be measured with the client.
    auto shared = std::make_shared<const std::string>(big);
    // The route is keyed by the content's MD5. The handler holds its own reference to the shared
    // body, which keeps it alive as long as the route.
    cloud->Route("GET", "/dl/" + bigSum, [shared](const fakecloud::RestRequest& r, fakecloud::RestResponse& w) {
      w.ContentType = "application/octet-stream";
      std::string range = r.Header("range");
      if (range.empty()) {
        w.SharedBody = shared;
        return;
      }
      // The 6 skips "bytes=", and atoll stops at the dash. With a 2 MiB body, "bytes=1048576-"
      // gives 1048576 and the answer "bytes 1048576-2097151/2097152"; the last position is
      // inclusive, hence size - 1. An end given in the request is not read: the answer runs to the
      // end of the body.
      int64_t from = atoll(range.c_str() + 6), size = int64_t(shared->size());
      w.Status = 206;
      w.Headers["Content-Range"] = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
      // Only a ranged answer copies, and only the tail; in the resume benchmark that is the last
      // MiB.
      w.SharedBody = std::make_shared<const std::string>(shared->substr(size_t(from)));
    });
  }
};

// Stays 0 until BM_OpenSSLSpeedMD5 has run, which is registered first for that reason; with 0 the
// big download leaves out its pct_of_md5 counter.
double opensslMd5 = 0;  // bytes per second, one core

void BM_OpenSSLSpeedMD5(benchmark::State& state) {
  for (auto _ : state) {
    FILE* p = popen(bench::Smoke() ? "openssl speed -evp md5 -bytes 262144 -seconds 1 2>/dev/null"
                                   : "openssl speed -evp md5 -bytes 262144 -seconds 2 2>/dev/null",
                    "r");
    if (!p) {
      state.SkipWithError("cannot run openssl");
      return;
    }
    char line[512];
    while (fgets(line, sizeof line, p)) {
      double k = 0;
      // Only the result line matches, and its figure is in thousands of bytes per second: "md5
      // 700000.00k" becomes 7e8, shown as 700 MB/s. If several lines match, the last one counts.
      if (sscanf(line, "md5 %lfk", &k) == 1) opensslMd5 = k * 1000;
    }
    pclose(p);
  }
  state.counters["MB/s"] = opensslMd5 / 1e6;
}
// openssl does its own timing, so one iteration is enough and the result is the counter, not the
// benchmark's time.
BENCHMARK(BM_OpenSSLSpeedMD5)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DownloadBigFile(benchmark::State& state) {
  World& w = World::Get();
  w.EnsureBig();
  const auto dest = w.dir.Join("big.bin");
  for (auto _ : state) {
    auto req = w.Request("big.bin", w.bigSum, int64_t(w.big.size()), dest);
    if (Error err = w.loop->Start(req, true)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    state.PauseTiming();
    // Removed off the clock, so that every iteration starts with no file at dest.
    std::filesystem::remove(dest.String());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.big.size()));
  const double rate = double(state.iterations()) * double(w.big.size());
  // kIsRate divides by the elapsed time, which is wall time here, and MB means 10^6 bytes. Two
  // downloads of 1 GiB in 4 seconds give about 537 MB/s; against an MD5 figure of 700 MB/s,
  // pct_of_md5 is then about 77.
  state.counters["MB/s"] = benchmark::Counter(rate / 1e6, benchmark::Counter::kIsRate);
  if (opensslMd5 > 0) {
    state.counters["pct_of_md5"] = benchmark::Counter(100 * rate / opensslMd5, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_DownloadBigFile)->Iterations(bench::Iterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: the big body through the streamed GET into nothing, no MD5, no disk.
void BM_StreamedBodyOnly(benchmark::State& state) {
  World& w = World::Get();
  w.EnsureBig();
  // The location is asked for once, ahead of the loop, and reused, so the measured time holds no
  // lookup.
  auto url = w.api.downloads->Locate([&] {
    net::qorsa::openapi::ContentRef ref;
    ref.mutable_file_revision()->set_username("alice");
    ref.mutable_file_revision()->set_checksum(w.bigSum);
    return ref;
  }());
  if (!url) {
    state.SkipWithError(url.error().Message().c_str());
    return;
  }
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    auto body = w.api.downloads->DownloadFile({.ContentURI = *url, .FileSize = int64_t(w.big.size())});
    if (!body) {
      state.SkipWithError(body.error().Message().c_str());
      return;
    }
    // Each read overwrites the same buffer; a read of zero bytes marks the end of the body.
    for (;;) {
      auto n = body->Body->Read(buf);
      if (!n || *n == 0) break;
    }
    (void)body->Body->Close();
  }
  state.counters["MB/s"] =
      benchmark::Counter(double(state.iterations()) * double(w.big.size()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedBodyOnly)->Iterations(bench::Iterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding the files to the fake and hashing them happens before the timed loop. Seeds start at 100,
// so the contents differ from one another and from the big file, which uses seed 1.
void BM_DownloadSmallFiles(benchmark::State& state) {
  World& w = World::Get();
  const int files = int(state.range(0));
  std::vector<std::string> sums(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    std::string c = Content(1024, uint64_t(i) + 100);
    sums[size_t(i)] = md5::Checksum(c);
    w.cloud->files().AddFile("alice", "/sync/small/" + std::to_string(i), c);
  }
  const auto folder = w.dir.Join("small");
  std::filesystem::create_directories(folder.String());
  for (auto _ : state) {
    // The threads share one counter, and each takes the next index until it runs past the end. No
    // file is taken twice, and a slow download does not hold up the other threads. With 20 files
    // the counter ends at 36, as each of the 16 threads overshoots once.
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> callers;
    // Sync calls the loop from many tasks at once.
    for (int t = 0; t < 16; ++t) {
      callers.emplace_back([&] {
        for (int i; (i = next++) < files;) {
          auto req = w.Request("small/" + std::to_string(i), sums[size_t(i)], 1024, folder.Join(std::to_string(i)));
          // A failure is only counted here, and the thread goes on with the next file; the
          // benchmark is marked as failed after the join.
          if (w.loop->Start(req, true)) ++failed;
        }
      });
    }
    // The join is inside the measured time, so an iteration lasts until the slowest thread is
    // done. It also has to come before the end of the loop body, since the threads use next and
    // failed by reference.
    for (auto& c : callers) c.join();
    if (failed) state.SkipWithError("downloads failed");
    state.PauseTiming();
    std::filesystem::remove_all(folder.String());
    std::filesystem::create_directories(folder.String());
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(double(state.iterations()) * files, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DownloadSmallFiles)->Arg(bench::Size(10'000, 20))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The big file less its last MiB is on disk as a recorded partial file: the resume re-hashes
// it and fetches one MiB.
void BM_ResumeRehashOfBigPartial(benchmark::State& state) {
  World& w = World::Get();
  w.EnsureBig();
  const auto dest = w.dir.Join("resumed.bin");
  // 1023 MiB at the default size, 1 MiB in the smoke pass. The big file must hold at least 1 MiB,
  // because the subtraction is unsigned.
  const size_t have = w.big.size() - (1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Both files are written afresh for each iteration. The inner block closes the streams, so
      // their data is flushed before the clock resumes and the download looks for them.
      std::ofstream out(download::PartialPath(dest).String(), std::ios::binary | std::ios::trunc);
      out.write(w.big.data(), std::streamsize(have));
      std::ofstream rec(download::PartialRecordPath(dest).String(), std::ios::trunc);
      // The record holds the checksum and size of the whole file, not of the part; how much is
      // already there shows only in the partial file's length.
      rec << download::EncodePartialRecord({w.bigSum, int64_t(w.big.size())});
    }
    state.ResumeTiming();
    auto req = w.Request("big.bin", w.bigSum, int64_t(w.big.size()), dest);
    req.SupportsResume = true;
    if (Error err = w.loop->Start(req, true)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // Only the bytes already on disk are counted, though the time includes fetching the last MiB.
  // That is about a thousandth of the data at the default size but half of it in the smoke pass,
  // where the figure says little about hashing.
  state.counters["rehash_MB/s"] =
      benchmark::Counter(double(state.iterations()) * double(have) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResumeRehashOfBigPartial)->Iterations(bench::Iterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
