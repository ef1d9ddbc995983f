// Figures of the recursive watcher on inotify: setting up the watches of a tree of 10,000 and of
// 100,000 folders (the goal for 100,000 is at most 3 s), and events handled per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/smoke.h"
#include "pkg/events/fswatch/fswatch.h"

namespace {

using namespace qorsa;

class Quiet : public trace::Tracer {
  void ErrorLine(std::string) override {}
  void Line(std::string) override {}
};

std::string TempDir() {
  char tmpl[] = "/tmp/bench_fswatch.XXXXXX";
  return mkdtemp(tmpl);
}

// n folders: 100 top-level ones, the rest spread below them.
std::string MakeTree(int n) {
  std::string root = TempDir();
  const int top = 100;
  for (int i = 0; i < top; ++i) {
    std::string t = root + "/t" + std::to_string(i);
    std::filesystem::create_directory(t);
    for (int j = 0; j < n / top - 1; ++j) std::filesystem::create_directory(t + "/d" + std::to_string(j));
  }
  return root;
}

void BM_WatchSetUp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string root = MakeTree(n);
  auto fsw = fswatch::FSWatch::New(std::make_shared<Quiet>(), fsenv::Default());
  if (!fsw) {
    state.SkipWithError(fsw.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto w = (*fsw)->NewWatch(localpath::NewFromAbsolute(root));
    Error err = w->Watch([](const events::LocalEvent&) {});
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    state.counters["folders"] = static_cast<double>(w->Paths().size());
    w->Stop();
    state.ResumeTiming();
  }
  fsw->reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WatchSetUp)->Arg(bench::Size(10'000, 100))->Arg(100'000)->Iterations(bench::Iterations(3))->Unit(benchmark::kMillisecond);

void BM_EventsHandled(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string root = TempDir();
  auto fsw = fswatch::FSWatch::New(std::make_shared<Quiet>(), fsenv::Default());
  if (!fsw) {
    state.SkipWithError(fsw.error().Message().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t seen = 0;
  auto w = (*fsw)->NewWatch(localpath::NewFromAbsolute(root));
  (void)w->Watch([&](const events::LocalEvent&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
  });
  int round = 0;
  for (auto _ : state) {
    const std::string d = root + "/r" + std::to_string(round++);
    std::filesystem::create_directory(d);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return seen >= 1; });  // the folder is watched once it has been reported
    }
    // The folder is reported once more after its walk.
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return seen >= 2; });
      seen = 0;
    }
    // Each file gives two events: created and changed. Chunks stay well inside the kernel's
    // queue, so that none is lost.
    constexpr int kChunk = 1000;
    for (int start = 0; start < files; start += kChunk) {
      for (int i = start; i < start + kChunk && i < files; ++i) {
        int fd = ::open((d + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        (void)!::write(fd, "x", 1);
        ::close(fd);
      }
      std::unique_lock lock(mu);
      const int64_t want = 2 * std::min(files - start, kChunk);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= want; })) {
        state.SkipWithError("events were lost");
        return;
      }
      seen -= want;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * files);
  w->Stop();
  fsw->reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_EventsHandled)->Arg(bench::Size(5'000, 100))->Unit(benchmark::kMillisecond);

}  // namespace
