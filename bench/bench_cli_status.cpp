// Wall time of a whole `qorsa-cli status` process (start, TLS dial, Hello, Status, report,
// exit) against a fake daemon in this process that answers as a daemon with nobody logged in.
// Prints the median and the 95th percentile per run, and the client's median CPU time, as
// counters, beside the median of /bin/true started the same way in the same loop: the floor
// that fork and exec set on this machine under its present load.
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

#include "bench/smoke.h"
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

// One run of program with the client's environment and its output thrown away; false when it
// did not exit with 0. cpuMs gets the child's user plus system time.
bool RunProcess(const Fixture& f, const char* program, double* cpuMs) {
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
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("--port"), port.data(),
                    const_cast<char*>("status"), nullptr};
    execv(program, argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  *cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time of one run in milliseconds, or a negative value when the run failed.
double TimeProcess(const Fixture& f, const char* program, double* cpuMs) {
  auto start = std::chrono::steady_clock::now();
  bool ok = RunProcess(f, program, cpuMs);
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ok ? elapsed : -1;
}

void BM_CliStatusProcess(benchmark::State& state) {
  Fixture f;
  std::vector<double> ms, cpu, trueMs;
  for (auto _ : state) {
    double cpuMs = 0, ignored = 0;
    double floor = TimeProcess(f, "/bin/true", &ignored);
    double elapsed = TimeProcess(f, QORSA_CLI_BINARY, &cpuMs);
    if (floor < 0 || elapsed < 0) {
      state.SkipWithError(floor < 0 ? "/bin/true did not exit with 0" : "qorsa-cli status did not exit with 0");
      return;
    }
    ms.push_back(elapsed);
    cpu.push_back(cpuMs);
    trueMs.push_back(floor);
    state.SetIterationTime(elapsed / 1000.0);
  }
  if (ms.empty()) return;
  state.counters["median_ms"] = Median(ms);
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  // The client's own CPU time: what is left of the wall time once the machine is idle.
  state.counters["cpu_median_ms"] = Median(cpu);
  state.counters["true_median_ms"] = Median(trueMs);
  state.counters["ratio_to_true"] = Median(ms) / Median(trueMs);
}
BENCHMARK(BM_CliStatusProcess)->UseManualTime()->Iterations(bench::Iterations(200))->Unit(benchmark::kMillisecond);

}  // namespace
