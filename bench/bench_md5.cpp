// MD5 throughput of the checksumming writer over a discarding sink, in the chunk sizes that
// downloads and file checksums use. Compare with `openssl speed -evp md5`.
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/crypto/checksumwriter/checksumwriter.h"
#include "pkg/crypto/md5/md5.h"

namespace {

void BM_ChecksumWriter(benchmark::State& state) {
  std::string chunk(static_cast<size_t>(state.range(0)), '\x5a');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
  qorsa::checksumwriter::Writer w(qorsa::io::Discard());
  for (auto _ : state) {
    auto n = w.Write(chunk);
    benchmark::DoNotOptimize(n);
  }
  benchmark::DoNotOptimize(w.Checksum());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChecksumWriter)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

void BM_Checksum(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(qorsa::md5::Checksum(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
