// Wall time of a whole `qorsa-cli status` process (start, TLS dial, Hello, Status, report,
// exit) against a fake daemon in this process that answers as a daemon with nobody logged in.
// Prints the median and the 95th percentile per run, and the client's median CPU time, as
// counters.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"

namespace {

using namespace qorsa;

const std::string kToken(64, 'a');

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/bench-cli-status-XXXXXX";
    home = ::mkdtemp(tmpl);
    fakedaemon::Script s;
    s.Hello = [](const api::HelloRequest&, api::HelloResponse* resp) {
      *resp = fakedaemon::HelloAnswer(false, "", "", "");
      return grpc::Status::OK;
    };
    s.Status = [](const api::StatusRequest&, api::StatusResponse*) { return grpc::Status::OK; };
    daemon = std::make_unique<fakedaemon::FakeDaemon>(s, kToken);
    port = std::to_string(daemon->port());
  }
  ~Fixture() { std::filesystem::remove_all(home); }
  std::string home;
  std::unique_ptr<fakedaemon::FakeDaemon> daemon;
  std::string port;
};

// One client run with its output thrown away; false when it did not exit with 0. cpuMs gets
// the child's user plus system time.
bool RunStatus(const Fixture& f, double* cpuMs) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("HOME", f.home.c_str(), 1);
    setenv("QORSAD_CONFIG_FILE", (f.home + "/no-config.ini").c_str(), 1);
    setenv("QORSA_API_TOKEN", kToken.c_str(), 1);
    unsetenv("QORSAD_TLS_CERT_FILE");
    std::string port = f.port;
    char* argv[] = {const_cast<char*>(QORSA_CLI_BINARY), const_cast<char*>("--port"), port.data(),
                    const_cast<char*>("status"), nullptr};
    execv(QORSA_CLI_BINARY, argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  *cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CliStatusProcess(benchmark::State& state) {
  Fixture f;
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpuMs = 0;
    bool ok = RunStatus(f, &cpuMs);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("qorsa-cli status did not exit with 0");
      return;
    }
    ms.push_back(elapsed);
    cpu.push_back(cpuMs);
    state.SetIterationTime(elapsed / 1000.0);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  // The client's own CPU time: what is left of the wall time once the machine is idle.
  state.counters["cpu_median_ms"] = cpu[cpu.size() / 2];
}
BENCHMARK(BM_CliStatusProcess)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
