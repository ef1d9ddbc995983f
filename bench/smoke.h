// The benchmarks' smoke pass: with QORSA_BENCH_SMOKE=1 (as the test build's CTest runs every
// benchmark program) each family runs only its first size, once, and the sizes fixed in a
// benchmark's code shrink to the small ones given here. It shows that a benchmark still builds
// its world and runs to the end; its figures mean nothing.
#pragma once

#include <cstdint>

namespace qorsa::bench {

bool Smoke();

// full in a measuring run, small in the smoke pass.
template <class T>
T Size(T full, T small) {
  return Smoke() ? small : full;
}

// n iterations, one in the smoke pass.
int64_t Iterations(int64_t n);

}  // namespace qorsa::bench
