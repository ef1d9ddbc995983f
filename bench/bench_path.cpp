// Path ordering and normalisation throughput.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/smoke.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/strings/strings.h"

namespace {

using qorsa::relativepath::Path;

// Paths shaped like a sync tree: a few levels of folders with shared prefixes.
std::vector<Path> MakePaths(std::size_t n, bool accented) {
  // The fixed seed repeats the same paths from run to run, so timings can be compared.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> depth(1, 6), name(0, 40);
  const char* words[] = {"docs", "Photos", "a-b", "a.txt", "report", "2023", "src", "build", "notes.md"};
  std::vector<Path> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p;
    int d = depth(rng);
    for (int k = 0; k < d; ++k) {
      p += "/";
      // The 9 must match the number of words. Draws from 0 to 40 fold onto them: 12 picks index 3,
      // "a.txt", and a second draw adds a number, as in "a.txt7".
      p += words[name(rng) % 9];
      // Levels 0, 2 and 4 get a precomposed é (U+00E9), which NFC keeps and NFD splits in two.
      if (accented && k % 2 == 0) p += "caf\xC3\xA9";
      p += std::to_string(name(rng));
    }
    out.push_back(qorsa::relativepath::FromText(p));
  }
  return out;
}

void BM_PathLess(benchmark::State& state) {
  auto paths = MakePaths(4096, state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    const Path& a = paths[i & 4095];
    // The mask wraps the index because 4096 is a power of two, so it must change with the path
    // count. The two indices differ by 6i + 1, which is odd, so they never coincide.
    const Path& b = paths[(i * 7 + 1) & 4095];
    benchmark::DoNotOptimize(a.Less(b));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PathLess)->Arg(0)->Arg(1)->ArgName("accented");

void BM_SortMillionPaths(benchmark::State& state) {
  const auto paths = MakePaths(qorsa::bench::Size(1'000'000, 1000), false);
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass needs its own unsorted copy: sorting one vector again would time input already in
    // order.
    auto v = paths;
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_SortMillionPaths)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

void BM_NormaliseASCII(benchmark::State& state) {
  auto paths = MakePaths(4096, false);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorsa::strings::ToNFC(paths[i++ & 4095].String()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NormaliseASCII);

void BM_NormaliseAccentedNFD(benchmark::State& state) {
  auto paths = MakePaths(4096, true);
  std::vector<std::string> nfd;
  // Decomposed before the loop, so the timed calls only have to compose e and U+0301 back into é.
  for (auto& p : paths) nfd.push_back(qorsa::strings::ToNFD(p.String()));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorsa::strings::ToNFC(nfd[i++ & 4095]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NormaliseAccentedNFD);

}  // namespace
