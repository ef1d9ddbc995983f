// Channel throughput: values handed from one task to another per second, and selects per
// second over three channels.
#include <thread>

#include <benchmark/benchmark.h>

#include "pkg/concurrent/chan.h"

namespace {

using qorsa::concurrent::Chan;
using qorsa::concurrent::Select;

void SendRecvPairs(benchmark::State& state) {
  auto ch = Chan<int>::Make(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    while (ch.Recv()) {
    }
  });
  int64_t n = 0;
  for (auto _ : state) ch.Send(static_cast<int>(n++));
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(n);
}
BENCHMARK(SendRecvPairs)->Arg(0)->Arg(1)->Arg(128)->UseRealTime();

void SelectOverThree(benchmark::State& state) {
  auto a = Chan<int>::Make(64), b = Chan<int>::Make(64), c = Chan<int>::Make(64);
  auto done = Chan<int>::Make();
  std::thread producer([&] {
    int i = 0;
    for (;;) {
      bool stop = false;
      Select().Send(a, i).Send(b, i).Send(c, i).Recv(done, [&] { stop = true; }).Wait();
      if (stop) return;
      ++i;
    }
  });
  int64_t n = 0, sum = 0;
  for (auto _ : state) {
    Select()
        .Recv(a, [&](int v) { sum += v; })
        .Recv(b, [&](int v) { sum += v; })
        .Recv(c, [&](int v) { sum += v; })
        .Wait();
    ++n;
  }
  done.Close();
  producer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(n);
}
BENCHMARK(SelectOverThree)->UseRealTime();

// A select over three channels that are always ready: the cost of one select, no hand-off.
void SelectReadyNoContention(benchmark::State& state) {
  auto a = Chan<int>::Make(1), b = Chan<int>::Make(1), c = Chan<int>::Make(1);
  for (auto _ : state) {
    a.TrySend(1), b.TrySend(2), c.TrySend(3);
    Select().Recv(a).Recv(b).Recv(c).Wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SelectReadyNoContention);

}  // namespace
