// What the scan benchmarks share: the generated tree, find over it as the peer, and the CPU
// time a run used.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/smoke.h"

namespace qorsa::bench {

// Where trees go: QORSA_BENCH_DIR, default /dev/shm.
inline std::string BaseDir() {
  const char* d = std::getenv("QORSA_BENCH_DIR");
  return d ? d : "/dev/shm";
}

// Leaf folders at depth levels below dir (10 folders per folder), 100 one-byte files each.
inline void MakeTree(const std::string& dir, int levels) {
  if (levels == 0) {
    for (int i = 0; i < 100; ++i) {
      int fd = ::open(fmt::format("{}/f{:03}", dir, i).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "x", 1);
        ::close(fd);
      }
    }
    return;
  }
  for (int i = 0; i < 10; ++i) {
    std::string sub = fmt::format("{}/d{}", dir, i);
    ::mkdir(sub.c_str(), 0755);
    MakeTree(sub, levels - 1);
  }
}

// CPU seconds used so far by this process (RUSAGE_SELF) or its waited-for children (find).
inline double CpuSeconds(int who) {
  struct rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Wall seconds of one find over dir that prints every entry's size and modification time; 0
// when find fails.
inline double FindOnce(const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  std::string cmd = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", dir);
  if (std::system(cmd.c_str()) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using Run = void (*)(benchmark::State&);

// The whole numbers of a list separated by ",".
inline std::vector<long long> NumberList(const std::string& s) {
  std::vector<long long> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t comma = s.find(',', pos);
    out.push_back(std::atoll(s.substr(pos, comma - pos).c_str()));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Registers the runs in their order for every tree size of QORSA_BENCH_FILES (sizes separated by
// ","; defaultSizes when unset, smokeSizes in the smoke pass), each one iteration timed by hand.
inline int RegisterRuns(const char* defaultSizes, const char* smokeSizes,
                        std::initializer_list<std::pair<const char*, Run>> runs) {
  const char* env = std::getenv("QORSA_BENCH_FILES");
  for (long long n : NumberList(env ? env : Size(defaultSizes, smokeSizes))) {
    for (const auto& [name, fn] : runs) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", name, n).c_str(), fn)
          ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}

}  // namespace qorsa::bench
