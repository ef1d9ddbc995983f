// The streamed recursive listing of a 100,000-entry tree from the fake cloud on loopback:
// entries per second and the rise in peak resident memory while the listing runs. The fake
// runs in the same process, so the figure includes its copy of the streamed items.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/smoke.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "bench/procstatus.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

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

using bench::StatusKb;

const int kFolders = bench::Size(1000, 10), kFilesPerFolder = 99;  // 100,000 entries with the folders

void BM_ListTreeStream100k(benchmark::State& state) {
  auto cloud = std::move(*fakecloud::FakeCloud::Start());
  httputil::SetExtraRootsPem(cloud->pki().CaCertPem);
  fakecloud::Account a;
  a.Username = "bench";
  a.Tokens = {"tok"};
  cloud->state().AddAccount(a);
  cloud->files().WithTree("bench", [](auto& t) {
    for (int d = 0; d < kFolders; ++d) {
      fakecloud::Entry f;
      f.Path = "/sync/Tree/d" + std::to_string(d);
      f.Folder = true;
      t[f.Path] = f;
      for (int i = 0; i < kFilesPerFolder; ++i) {
        fakecloud::Entry e;
        e.Path = f.Path + "/file-" + std::to_string(i) + ".dat";
        e.Size = i;
        e.Md5 = "0123456789abcdef0123456789abcdef";
        t[e.Path] = e;
      }
    }
    fakecloud::Entry top;
    top.Path = "/sync/Tree";
    top.Folder = true;
    t[top.Path] = top;
  });
  auto api = qftp::NewClients(std::make_shared<BenchAuth>(), cloud->Endpoints(), concurrent::RealClock());
  int64_t entries = 0;
  long peakRise = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the present size
    long before = StatusKb("VmRSS:");
    auto [r, err] = api.files->SimpleListTreeStream(concurrent::Background(),
                                              remotepath::RPath(remotepath::Sync, "/Tree"));
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    entries += r.Stats.Files + r.Stats.Folders;
    peakRise = std::max(peakRise, StatusKb("VmHWM:") - before);
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries_per_s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
  state.counters["peak_rss_rise_MiB"] = double(peakRise) / 1024.0;
  cloud->Stop();
  httputil::SetExtraRootsPem("");
}
BENCHMARK(BM_ListTreeStream100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::Iterations(3));

}  // namespace
