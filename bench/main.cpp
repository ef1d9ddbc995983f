// The main of every benchmark program: Google Benchmark's, with its flags (--benchmark_format,
// --benchmark_out, --benchmark_min_time, ...), and in the smoke pass (smoke.h) only the first
// instance of each family, with the shortest minimum time, so each runs once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/smoke.h"

namespace qorsa::bench {

bool Smoke() {
  static const bool on = [] {
    const char* v = std::getenv("QORSA_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

int64_t Iterations(int64_t n) { return Smoke() ? 1 : n; }

namespace {

// "BM_Get/256/iterations:1000000/real_time" -> "BM_Get": the part before the first argument or
// setting ("QueryFixture/NewestHundred" stays whole).
std::string Family(const std::string& name) {
  static const std::regex arg("^-?[0-9]+$|:|^(real_time|manual_time|process_time)$");
  std::string family;
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (std::regex_search(part, arg)) break;
    family += (family.empty() ? "" : "/") + part;
  }
  return family;
}

std::string Escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A filter naming the first instance of every family, in registration order.
std::string FirstOfEachFamily(char* program) {
  std::vector<char*> args{program, const_cast<char*>("--benchmark_list_tests=true")};
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  std::ostringstream listed, errors;
  benchmark::ConsoleReporter lister;
  lister.SetOutputStream(&listed);
  lister.SetErrorStream(&errors);
  benchmark::RunSpecifiedBenchmarks(&lister);
  std::set<std::string> seen;
  std::string filter;
  std::istringstream lines(listed.str());
  for (std::string name; std::getline(lines, name);) {
    if (name.empty() || !seen.insert(Family(name)).second) continue;
    filter += (filter.empty() ? "" : "|") + Escaped(name);
  }
  return "^(" + filter + ")$";
}

// The report that --benchmark_format asks for, noting whether any run ended with an error.
class Reporter : public benchmark::BenchmarkReporter {
 public:
  Reporter() : shown_(benchmark::CreateDefaultDisplayReporter()) {}
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) failed_ = failed_ || r.error_occurred;
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  bool failed_ = false;
};

}  // namespace
}  // namespace qorsa::bench

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string filter;
  if (qorsa::bench::Smoke()) {
    filter = qorsa::bench::FirstOfEachFamily(argv[0]);
    args.push_back(const_cast<char*>("--benchmark_list_tests=false"));
    args.push_back(const_cast<char*>("--benchmark_min_time=0.000001"));
  }
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  if (!filter.empty()) benchmark::SetBenchmarkFilter(filter);
  qorsa::bench::Reporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A run that reported an error, or a smoke pass that ran nothing, is a failed program.
  if (reporter.failed() || (!filter.empty() && ran == 0)) return 1;
  return 0;
}
