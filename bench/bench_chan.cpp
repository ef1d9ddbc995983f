// Channel throughput: values handed from one task to another per second, and selects per
// second over three channels; then the same with many threads at once, on channels of their own
// (IndependentPairs: pairs that share nothing should not slow each other) and over shared ones
// with a shared context (SharedSelects), as the daemon's transfer slots use them.
#include <functional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/context.h"

namespace {

using qorsa::concurrent::Chan;
using qorsa::concurrent::Select;
using qorsa::concurrent::Unit;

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

// Workers that each run a given function over a batch of operations per iteration, all started
// together, so that an iteration measures the threads contending at once.
class Crew {
 public:
  Crew(int n, std::function<void(int worker, int64_t ops)> work) : work_(std::move(work)) {
    for (int i = 0; i < n; ++i) starts_.push_back(Chan<int64_t>::Make(1));
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        while (auto ops = starts_[static_cast<size_t>(i)].Recv()) {
          work_(i, *ops);
          finished_.Send(Unit{});
        }
      });
    }
  }
  ~Crew() {
    for (auto& s : starts_) s.Close();
    for (auto& t : threads_) t.join();
  }
  void Run(int64_t ops) {
    for (auto& s : starts_) s.Send(ops);
    for (size_t i = 0; i < threads_.size(); ++i) finished_.Recv();
  }

 private:
  std::function<void(int, int64_t)> work_;
  std::vector<Chan<int64_t>> starts_;
  Chan<Unit> finished_ = Chan<Unit>::Make(64);
  std::vector<std::thread> threads_;
};

constexpr int64_t kBatch = 2000;

// range(0) pairs, each a sender and a receiver on a channel of its own (capacity range(1)).
void IndependentPairs(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::vector<Chan<int>> chans;
  for (int i = 0; i < pairs; ++i) chans.push_back(Chan<int>::Make(static_cast<size_t>(state.range(1))));
  Crew crew(2 * pairs, [&](int w, int64_t ops) {
    const Chan<int>& ch = chans[static_cast<size_t>(w / 2)];
    if (w % 2 == 0) {
      for (int64_t i = 0; i < ops; ++i) ch.Send(static_cast<int>(i));
    } else {
      for (int64_t i = 0; i < ops; ++i) ch.Recv();
    }
  });
  for (auto _ : state) crew.Run(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch * pairs);
}
BENCHMARK(IndependentPairs)->ArgsProduct({{1, 4, 8}, {0, 16}})->UseRealTime();

// range(0) senders and as many receivers, each select choosing among four shared channels
// (two unbuffered, two buffered) and a shared context's done channel, each task also using a
// short-lived child context of that shared one per value, as an upload does.
void SharedSelects(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Chan<int> data[4] = {Chan<int>::Make(), Chan<int>::Make(), Chan<int>::Make(16), Chan<int>::Make(16)};
  auto [ctx, cancel] = qorsa::concurrent::WithCancel(qorsa::concurrent::Background());
  Crew crew(2 * n, [&, ctx = ctx](int w, int64_t ops) {
    if (w % 2 == 0) {
      for (int64_t i = 0; i < ops; ++i) {
        auto [one, done] = qorsa::concurrent::WithCancel(ctx);
        Select().Send(data[(w + i) % 4], int(i)).Send(data[(w + i + 1) % 4], int(i)).Recv(one.Done()).Wait();
        done();
      }
    } else {
      for (int64_t i = 0; i < ops; ++i) {
        Select().Recv(data[0]).Recv(data[1]).Recv(data[2]).Recv(data[3]).Recv(ctx.Done()).Wait();
      }
    }
  });
  for (auto _ : state) crew.Run(kBatch);
  cancel();
  state.SetItemsProcessed(state.iterations() * kBatch * n);
}
BENCHMARK(SharedSelects)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
