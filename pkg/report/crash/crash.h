// Crash reports: a hub with its scope (tags, breadcrumbs) hands events to a client that posts
// them as JSON to the crash-report collector.
//
// The collector address (DSN) has the form "http[s]://<public key>@<host>[:port]/<project>";
// events go by POST to "<scheme>://<host>[:port]/api/<project>/store/" with the key in the
// header "X-Qorsa-Report-Key". With an empty DSN nothing is ever sent. Registered secrets are
// replaced by "***" in every text of an event before it leaves the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace qorsa::crash {

struct Options {
  std::string dsn;
  std::string environment;
  std::string release;
  bool attach_stacktrace = true;
  // Time limit of one delivery.
  std::chrono::milliseconds send_timeout{5000};
  size_t max_breadcrumbs = 100;
  // Events waiting for delivery beyond this are dropped.
  size_t max_queue = 100;
};

struct Breadcrumb {
  std::string category;
  std::string message;
  std::string level = "info";
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

struct Event {
  std::string level = "error";
  std::string message;
  std::string exception_type;
  std::string exception_value;
  std::string stack;
};

class Client {
 public:
  // An invalid DSN (not http or https, no key, no project) is an error.
  static Result<std::shared_ptr<Client>> New(Options opts);
  ~Client();
  const Options& options() const { return opts_; }
  bool Enabled() const { return !endpoint_.empty(); }
  // Queues the JSON event; false when disabled or the queue is full.
  bool Enqueue(nlohmann::json event);
  // Waits until every queued event has been delivered or dropped, at most timeout; false when
  // the time ran out first.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  explicit Client(Options opts) : opts_(std::move(opts)) {}
  void Loop(std::stop_token st);
  void Send(const std::string& body);

  Options opts_;
  std::string endpoint_, key_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  std::jthread worker_;
};

class Scope {
 public:
  void SetTag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void AddBreadcrumb(Breadcrumb b, size_t max);
  const std::map<std::string, std::string>& tags() const { return tags_; }
  const std::deque<Breadcrumb>& breadcrumbs() const { return breadcrumbs_; }

 private:
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // A hub on the same client with a copy of this scope; later changes stay apart.
  std::shared_ptr<Hub> Clone() const;
  void SetTag(std::string key, std::string value);
  void AddBreadcrumb(Breadcrumb b);
  // Each returns the event's identifier, or "" when nothing was queued.
  std::string CaptureMessage(std::string message);
  std::string CaptureException(const std::exception& e);
  std::string CaptureError(const Error& err);
  // A crash (an escaped exception, a fatal condition) with the stack text where it happened.
  std::string CaptureCrash(std::string what, std::string stack);
  bool Flush(std::chrono::milliseconds timeout);
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::string Capture(Event e);

  std::shared_ptr<Client> client_;
  mutable std::mutex mu_;
  Scope scope_;
};

// Crash reporting as the daemon and the local API use it; tests give their own.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void Breadcrumb(std::string_view category, std::string_view message, std::string_view level) = 0;
  // A crash with the stack text where it happened.
  virtual void Capture(std::string_view failure, std::string_view stack) = 0;
  // A failure (not a crash) reported in a scope of its own with one tag; by default the tag goes
  // into the text.
  virtual void CaptureTagged(std::string_view key, std::string_view value, std::string_view failure,
                             std::string_view stack);
  // Sends what is pending, waiting at most limit; false when time ran out.
  virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

// Reports through a hub.
class HubReporter final : public CrashReporter {
 public:
  explicit HubReporter(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  void Breadcrumb(std::string_view category, std::string_view message, std::string_view level) override;
  void Capture(std::string_view failure, std::string_view stack) override;
  void CaptureTagged(std::string_view key, std::string_view value, std::string_view failure,
                     std::string_view stack) override;
  bool Flush(std::chrono::milliseconds limit) override;

 private:
  std::shared_ptr<Hub> hub_;
};

// The process hub: disabled until Init.
std::shared_ptr<Hub> CurrentHub();
Error Init(Options opts);

// The calling thread's stack, one frame per line, skipping this function's own frames.
std::string CurrentStack(int skip = 0);

}  // namespace qorsa::crash
