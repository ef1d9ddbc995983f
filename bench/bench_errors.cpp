/*
 * Times wrapping one shared base error twice, then asking Cause for the root of that two-layer
 * chain.
 */
#include <benchmark/benchmark.h>

#include "pkg/errors/errors.h"

namespace {

void BM_WrapAndCause(benchmark::State& state) {
  qorsa::Error base = qorsa::errors::New("base");
  for (auto _ : state) {
    qorsa::Error e = qorsa::errors::Wrap(qorsa::errors::Wrap(base, "b"), "a");
    benchmark::DoNotOptimize(qorsa::errors::Cause(e));
  }
}
BENCHMARK(BM_WrapAndCause);

}  // namespace
