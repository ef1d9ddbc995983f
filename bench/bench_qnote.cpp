// Push events decoded per second: frames of each family as the service sends them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/events/qnote/event.h"

namespace {

// Built on the first call and shared by both benchmarks through the reference, so building the
// strings is not repeated per pass.
const std::vector<std::string>& Frames() {
  static const std::vector<std::string> f = {
      R"({"EVENT":{"T":"PATH","ST":"NEW_UPLOAD","U":"alice","A":"web","Date":"2024-03-01T10:00:00.123456Z","uuid":"8f0c6f6e-1","TS":1709287200123,"D":{"FROM":"/alice/Qorsa/Sync/docs/report.pdf","md5":"0123456789abcdef0123456789abcdef","size":"1048576","modified":"2024-02-29-T23:59:58Z","x-id":"AbCdEfGhIjKlMnOp","actorDevice":"laptop","checksums":null}}})",
      R"({"EVENT":{"T":"PATH","ST":"MOVE_DIR","U":"alice","A":"alice","uuid":"8f0c6f6e-2","TS":1709287201000,"D":{"FROM":"/alice/Laptop/Documents/a","TO":"/alice/Laptop/Documents/b","x-id":"AbCdEfGhIjKlMnOq"}}})",
      R"({"EVENT":{"T":"META","ST":"ACCOUNT_QUOTA_LOCKED","U":"alice","uuid":"8f0c6f6e-3","TS":1709287202000,"D":{}}})",
      R"({"EVENT":{"T":"PHOTOS","ST":"PhotoAdded","U":"alice","Date":"2024-03-01T12:00:00.5+02:00","uuid":"8f0c6f6e-4","TS":1709287203000,"D":{"FROM":"/alice/Qorsa/Photos/2024/img.jpg","checksums":["c1","c2"]}}})",
  };
  return f;
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto& frames = Frames();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // Takes the four frames in turn, so the result is an average over the mix of families, not the
    // cost of one kind.
    const std::string& f = frames[i++ % frames.size()];
    auto e = qorsa::qnote::DecodeFrame(f);
    benchmark::DoNotOptimize(e);
    // The frames differ in length, so the bytes are summed per pass; passes times one size would
    // be wrong.
    bytes += f.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DecodeFrame);

void BM_SaveAndLoad(benchmark::State& state) {
  // Decoded once, outside the timed loop. Frame 0 is the new upload, which carries the most fields
  // in its D object.
  auto e = qorsa::qnote::DecodeFrame(Frames()[0]);
  for (auto _ : state) {
    qorsa::qnote::Event back;
    // One pass times both directions, saving and loading. The target is a new Event each time, so
    // nothing loaded in an earlier pass is still in it.
    benchmark::DoNotOptimize(back.Load(e->Save()));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SaveAndLoad);

}  // namespace
