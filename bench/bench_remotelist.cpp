// The remote tree of a 100,000-file sync area from the in-process fake cloud on loopback, by
// phase: the streamed listing, its parse into folder records through the path filter, and the
// remote getter's whole tree (cursor, listing, parse, the cursor cache written to memory).
// Memory: the rise of peak resident memory per file while a phase runs, and what the parsed
// tree keeps per file. The fake runs in the same process, so the listing's peak includes its
// copy of the streamed items. The parse consumes the listing, so its figures are above the
// listing held and the tree reuses what the listing's folders gave back.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/smoke.h"
#include "bench/procstatus.h"
#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/report/trace/trace.h"
#include "sync/db/db.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/source/realsource.h"
#include "sync/source/remote.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"

namespace {

using namespace qorsa;
using bench::StatusKb;

const int kFolders = bench::Size(1000, 10), kFilesPerFolder = 100;
const double kFiles = double(kFolders) * kFilesPerFolder;

class BenchAuth final : public qftp::Auth {
 public:
  Error Authorize(httputil::Request& r) override {
    r.Header.Set("Authorization", "Bearer " + std::string(cloudtest::kToken));
    return {};
  }
  std::string Token() override { return cloudtest::kToken; }
  std::string Username() override { return cloudtest::kUser; }
};

// One fake with the tree for the whole program.
struct World {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  qftp::Clients api;
  std::shared_ptr<pathfilter::Filters> filter;
  Error err;

  World() {
    auto c = cloudtest::Started();
    if (!c) {
      err = c.error();
      return;
    }
    cloud = std::move(*c);
    cloud->files().WithTree(cloudtest::kUser, [](auto& t) {
      for (int d = 0; d < kFolders; ++d) {
        fakecloud::Entry f;
        f.Path = "/sync/Photos/" + std::to_string(d / 100) + "/album-" + std::to_string(d);
        f.Folder = true;
        t[f.Path] = f;
        for (int i = 0; i < kFilesPerFolder; ++i) {
          fakecloud::Entry e;
          e.Path = f.Path + "/IMG_" + std::to_string(100000 + d * kFilesPerFolder + i) + ".jpg";
          e.Size = 1000 + i;
          e.Md5 = "0123456789abcdef0123456789abcdef";
          e.ModifiedMs = 1700000000000 + i;
          t[e.Path] = e;
        }
      }
      for (const char* p : {"/sync/Photos"}) {
        fakecloud::Entry f;
        f.Path = p;
        f.Folder = true;
        t[f.Path] = f;
      }
      for (int g = 0; g < kFolders / 100; ++g) {
        fakecloud::Entry f;
        f.Path = "/sync/Photos/" + std::to_string(g);
        f.Folder = true;
        t[f.Path] = f;
      }
    });
    api = qftp::NewClients(std::make_shared<BenchAuth>(), cloud->Endpoints(), concurrent::RealClock());
    filter = pathfilter::New(trace::NewDiscardTracer(), relativepath::FromText("/.qorsaclouddownload"),
                             [](const Error&, bool) {}, {});
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RemoteListing100k(benchmark::State& state) {
  World& w = TheWorld();
  if (w.err) return state.SkipWithError(w.err.Message().c_str());
  auto remote = source::NewRemoteAPI(w.api.files, w.api.push);
  long peakRise = 0;
  for (auto _ : state) {
    ResetPeak();
    long before = StatusKb("VmRSS:");
    auto [listing, err] = remote->SimpleListTreeStreamSyncRoot(concurrent::Background());
    if (err) return state.SkipWithError(err.Message().c_str());
    peakRise = std::max(peakRise, StatusKb("VmHWM:") - before);
    benchmark::DoNotOptimize(listing);
  }
  state.counters["files_per_s"] = benchmark::Counter(kFiles * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_bytes_per_file"] = double(peakRise) * 1024.0 / kFiles;
}
BENCHMARK(BM_RemoteListing100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::Iterations(3));

void BM_RemoteParse100k(benchmark::State& state) {
  World& w = TheWorld();
  if (w.err) return state.SkipWithError(w.err.Message().c_str());
  auto [listing, err] = source::NewRemoteAPI(w.api.files, w.api.push)->SimpleListTreeStreamSyncRoot(concurrent::Background());
  if (err) return state.SkipWithError(err.Message().c_str());
  long peakRise = 0, kept = 0;
  for (auto _ : state) {
    // The parse consumes its listing: each pass takes a copy made before the measure starts.
    qftp::ListStreamResult copy = listing;
    ResetPeak();
    long before = StatusKb("VmRSS:");
    source::TreeResult r = source::ParseRemoteToTree(std::move(copy), *w.filter);
    peakRise = std::max(peakRise, StatusKb("VmHWM:") - before);
    kept = std::max(kept, StatusKb("VmRSS:") - before);
    if (r.tree.Stats().Files != kFolders * kFilesPerFolder) return state.SkipWithError("files missing from the tree");
    benchmark::DoNotOptimize(r);
  }
  state.counters["files_per_s"] = benchmark::Counter(kFiles * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_bytes_per_file"] = double(peakRise) * 1024.0 / kFiles;
  state.counters["tree_bytes_per_file"] = double(kept) * 1024.0 / kFiles;
}
BENCHMARK(BM_RemoteParse100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::Iterations(3));

// The whole remote tree as a round asks for it.
void BM_RemoteTree100k(benchmark::State& state) {
  World& w = TheWorld();
  if (w.err) return state.SkipWithError(w.err.Message().c_str());
  memenv::MemEnv mem;
  char tmpl[] = "/tmp/bench-remotelist-XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("no scratch folder");
  const auto scratch = localpath::NewFromAbsolute(tmpl);
  {
    auto d = db::Database::New(db::Dependencies{.env = fsenv::Default(), .noSync = true}, scratch.Join("database"));
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &mem});
    auto src = d && fs ? source::NewRealSource(source::Dependencies{
                             .localRoot = localpath::NewFromAbsolute("/root"),
                             .remote = source::NewRemoteAPI(w.api.files, w.api.push),
                             .db = *d,
                             .trace = trace::NewDiscardTracer(),
                             .cache = source::NewCursorCache(mem, localpath::NewFromAbsolute("/data")).cache,
                             .fs = *fs,
                             .filter = w.filter,
                             .clock = &concurrent::RealClock()})
                       : Result<std::unique_ptr<source::Root>>(errors::Fail(errors::New("set-up failed")));
    if (!src) {
      state.SkipWithError(src.error().Message().c_str());
    } else {
      long peakRise = 0;
      for (auto _ : state) {
        ResetPeak();
        long before = StatusKb("VmRSS:");
        auto t = (*src)->Remote().Tree(concurrent::Background());
        if (!t) {
          state.SkipWithError(t.error().Message().c_str());
          break;
        }
        peakRise = std::max(peakRise, StatusKb("VmHWM:") - before);
        benchmark::DoNotOptimize(t);
      }
      state.counters["files_per_s"] = benchmark::Counter(kFiles * state.iterations(), benchmark::Counter::kIsRate);
      state.counters["peak_bytes_per_file"] = double(peakRise) * 1024.0 / kFiles;
    }
  }
  (void)fsenv::RemoveAll(fsenv::Default(), scratch);
}
BENCHMARK(BM_RemoteTree100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::Iterations(3));

}  // namespace
