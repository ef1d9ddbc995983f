// The latency of the calls a front end polls (Status, PauseAll, the transfer list) while a token
// login waits on an identity provider that holds its answer for 10 s. Goal: each well under
// 50 ms; "login_pending" = 1 says the login was still waiting when the figures were taken.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "bench/smoke.h"
#include "exe/qorsad/daemon/stalledlogin_test.h"

namespace {

using namespace qorsa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Stalled {
  std::string dir;
  daemon::stalledlogin::World world;
  std::future<Result<api::TokenLoginResponse>> login;
  Error err;
  Stalled() {
    std::string t = (fs::temp_directory_path() / "bench-login.XXXXXX").string();
    dir = mkdtemp(t.data());
    // The smoke pass takes its figures within a second, so the hold need not outlast that.
    err = world.Start(dir, bench::Size<std::chrono::milliseconds>(10s, 2s));
    if (!err) login = world.StallLogin();
  }
};

// One stalled login for every benchmark of the run; at the process's end the daemon waits for
// the login to finish and stops.
Stalled& Shared() {
  static Stalled s;
  return s;
}

template <class Call>
void Measure(benchmark::State& state, Call call) {
  Stalled& s = Shared();
  if (s.err) return state.SkipWithError(s.err.Message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(call(s.world.daemon()));
  state.counters["login_pending"] = s.login.wait_for(0s) == std::future_status::timeout ? 1 : 0;
}

void BM_StatusDuringLogin(benchmark::State& state) {
  Measure(state, [](daemon::Daemon& d) { return bool(d.Status({})); });
}

void BM_PauseAllDuringLogin(benchmark::State& state) {
  api::PauseAllRequest r;
  r.set_durationseconds(60);
  Measure(state, [&](daemon::Daemon& d) { return bool(d.PauseAll(r)); });
}

void BM_ListTransfersDuringLogin(benchmark::State& state) {
  Measure(state, [](daemon::Daemon& d) { return bool(d.Faces().transfers->ListDownloads({})); });
}

BENCHMARK(BM_StatusDuringLogin)->Unit(benchmark::kMicrosecond)->MinTime(bench::Size(1.0, 0.000001))->UseRealTime();
BENCHMARK(BM_PauseAllDuringLogin)->Unit(benchmark::kMicrosecond)->MinTime(bench::Size(1.0, 0.000001))->UseRealTime();
BENCHMARK(BM_ListTransfersDuringLogin)->Unit(benchmark::kMicrosecond)->MinTime(bench::Size(1.0, 0.000001))->UseRealTime();

}  // namespace
