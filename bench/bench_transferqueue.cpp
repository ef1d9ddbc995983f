// The transfer queue's store: batch adds, hand-out and finish pairs, and aborting a large run.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/smoke.h"
#include "pkg/network/transfer/transferqueue/transferqueue.h"

namespace {

using namespace qorsa;
using transferqueue::Item;

// Each benchmark builds its own queue over a fresh temporary directory, fills it with made-up
// items through AddBatch, and times one stage of an item's life: being added, being handed out and
// finished, or being aborted in bulk. Dir is declared ahead of the root and the queue in each
// benchmark, so it is destroyed after them and the directory is removed last.
struct Dir {
  Dir() {
    char tmpl[] = "/tmp/bench-transferqueue-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Numbering starts at from, so a caller that raises it by n gets new paths each time: Items(500,
// 500) gives file-500 to file-999, with sizes 1500 to 1999.
std::vector<Item> Items(int n, int from = 0) {
  std::vector<Item> out;
  for (int i = from; i < from + n; ++i) {
    Item it;
    it.RemotePath = remotepath::RPath(remotepath::Sync, "/src/folder/file-" + std::to_string(i) + ".bin");
    it.EncodedContentRef = "ref";
    it.Checksum = "0123456789abcdef0123456789abcdef";
    it.Size = 1000 + i;
    out.push_back(std::move(it));
  }
  return out;
}

std::shared_ptr<transferqueue::TransferQueue> NewQueue(transferqueue::Root& root, int n) {
  auto q = root.NewQueue("q" + std::to_string(n), remotepath::RPath(remotepath::Sync, "/src"), localpath::LPath(), 3,
                         transferqueue::Selection::SingleFolder, {});
  return *q;
}

void BM_AddBatch500(benchmark::State& state) {
  Dir d;
  auto root = *transferqueue::Root::New(localpath::NewFromAbsolute(d.path), fsenv::Default(), concurrent::RealClock());
  auto q = NewQueue(*root, 0);
  int from = 0;
  for (auto _ : state) {
    // Items are built inside the timed loop, so the figure includes making their strings.
    if (q->AddBatch(Items(500, from))) state.SkipWithError("AddBatch failed");
    from += 500;
  }
  state.SetItemsProcessed(state.iterations() * 500);
  (void)q->Close();
}
BENCHMARK(BM_AddBatch500)->Unit(benchmark::kMillisecond);

void BM_NextFinish(benchmark::State& state) {
  Dir d;
  auto root = *transferqueue::Root::New(localpath::NewFromAbsolute(d.path), fsenv::Default(), concurrent::RealClock());
  auto q = NewQueue(*root, 1);
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Refilling happens with the clock stopped, and added carries the numbering on: the second
    // refill starts at file-1000.
    if (q->Queued() == 0) {
      (void)q->AddBatch(Items(1000, added));
      added += 1000;
    }
    state.ResumeTiming();
    auto it = q->Next();
    if (!it) state.SkipWithError("Next failed");
    if (q->FinishItems({*it})) state.SkipWithError("FinishItems failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)q->Close();
}
BENCHMARK(BM_NextFinish);

void BM_AbortAll100k(benchmark::State& state) {
  Dir d;
  auto root = *transferqueue::Root::New(localpath::NewFromAbsolute(d.path), fsenv::Default(), concurrent::RealClock());
  auto q = NewQueue(*root, 2);
  const int batch = bench::Size(5000, 200);
  // A measuring run makes 20 adds of 5000 items, the smoke pass a single add of 200.
  for (int i = 0; i < bench::Size(100000, 200); i += batch) (void)q->AddBatch(Items(batch, i));
  // The queue is filled only once, so later iterations abort what earlier ones left behind.
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) (void)q->Next();  // some working, the rest queued or failed
    state.ResumeTiming();
    if (q->AbortAll()) state.SkipWithError("AbortAll failed");
  }
  (void)q->Close();
}
BENCHMARK(BM_AbortAll100k)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(5));

}  // namespace
