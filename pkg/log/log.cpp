/*
 * Builds each log line and hands it to the configured output, or to standard error when there is
 * none. Print and the setters share one State behind one mutex, so a changed prefix, flag or
 * output takes effect between lines, not within one.
 */
#include "pkg/log/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qorsa::log {
namespace {

struct State {
  std::mutex mu;
  Output out;
  std::string prefix;
  int flags = LstdFlags;
};

State& state() {
  // Never destroyed: tasks may still log while static destructors run at exit.
  static State* s = new State;
  return *s;
}

std::string Header(int flags) {
  // LUTC only picks the zone, so on its own it gives no header.
  if (!(flags & (Ldate | Ltime | Lmicroseconds))) return {};
  // One clock reading serves both parts, so the microseconds belong to the printed second.
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (flags & LUTC) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  std::string h;
  char buf[64];
  if (flags & Ldate) {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    h += buf;
  }
  if (flags & (Ltime | Lmicroseconds)) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    h += buf;
    if (flags & Lmicroseconds) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
      h += buf;
    }
    h += ' ';
  }
  return h;
}

}  // namespace

void SetOutput(Output out) {
  std::lock_guard lock(state().mu);
  state().out = std::move(out);
}

void SetPrefix(std::string prefix) {
  std::lock_guard lock(state().mu);
  state().prefix = std::move(prefix);
}

void SetFlags(int flags) {
  std::lock_guard lock(state().mu);
  state().flags = flags;
}

int GetFlags() {
  std::lock_guard lock(state().mu);
  return state().flags;
}

void Print(std::string_view message) {
  State& s = state();
  // Held during the output call too, so an output must not log or call a setter: the mutex is not
  // recursive.
  std::lock_guard lock(s.mu);
  std::string line = s.prefix + Header(s.flags);
  line.append(message);
  // back() needs a character, hence the empty check first.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (s.out) {
    s.out(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace qorsa::log
