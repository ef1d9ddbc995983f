/*
 * Keeps the list of web hooks, reads and writes it as JSON, and hands messages to a worker that
 * posts them. Enqueue copies the hooks under mu_ and puts a job in the queue under queue_mu_; Work
 * takes jobs out and posts them with no lock held, so a slow hook blocks neither list changes nor
 * new messages. Flush compares the two job counters that Enqueue and Work advance.
 */
#include "exe/qorsad/daemon/hook/hook.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/hook/internal.h"
#include "pkg/encode/gojson/gojson.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/strings/strings.h"

namespace qorsa::hook {

namespace {

using ojson = nlohmann::ordered_json;

Error TypeError(std::string_view key, std::string_view want) {
  return errors::Errorf("hooks: the value of {} is not {}", key, want);
}

// Keys match without regard to ASCII case. Unknown keys and null values leave the field as it was,
// so an entry without a status code keeps the default 200.
Error DecodeHook(const ojson& j, Webhook& h) {
  if (!j.is_object()) return errors::New("hooks: an entry is not an object");
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    if (strings::EqualFoldASCII(key, "Method") || strings::EqualFoldASCII(key, "Url")) {
      if (!value.is_string()) return TypeError(key, "a text");
      (strings::EqualFoldASCII(key, "Method") ? h.Method : h.Url) = value.get<std::string>();
    } else if (strings::EqualFoldASCII(key, "ExpectedStatusCode")) {
      // The parser stores 200 as unsigned and -5 as signed, and is_number_integer holds for both,
      // hence the second test. A fraction such as 200.5 fits neither branch, nor does a number
      // above the int64_t range.
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        h.ExpectedStatusCode = value.get<int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        h.ExpectedStatusCode = static_cast<int64_t>(value.get<uint64_t>());
      } else {
        return TypeError(key, "an integer");
      }
    }
  }
  return {};
}

}  // namespace

namespace internal {

Result<std::vector<Webhook>> DecodeHooks(std::string_view bytes) {
  // Blank input gets an error of its own, so a caller can tell the empty file that Reset leaves
  // from broken JSON.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::Fail(errors::ErrEOF());
  ojson j;
  try {
    std::istringstream in{std::string(bytes)};
    in >> j;  // stream input stops after the first value, as a decoder does
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Errorf("hooks: {}", e.what()));
  }
  std::vector<Webhook> hooks;
  if (j.is_null()) return hooks;
  if (!j.is_array()) return errors::Fail(errors::New("hooks: the file does not hold a list"));
  for (const ojson& entry : j) {
    // A null entry is no hook; posting to it would have nowhere to go.
    if (entry.is_null()) continue;
    Webhook h;
    // One bad entry fails the whole file; no partial list is returned.
    if (Error e = DecodeHook(entry, h)) return errors::Fail(e);
    hooks.push_back(std::move(h));
  }
  return hooks;
}

std::string EncodeHooks(const std::vector<Webhook>& hooks) {
  ojson list = ojson::array();
  for (const Webhook& h : hooks) {
    ojson j = ojson::object();
    j["Method"] = h.Method;
    j["Url"] = h.Url;
    j["ExpectedStatusCode"] = h.ExpectedStatusCode;
    list.push_back(std::move(j));
  }
  return gojson::MarshalIndent(list, "", " ");
}

}  // namespace internal

Manager::Manager() : Manager(std::make_shared<httputil::DirectProxyChoice>(), ClientOptions{}) {}

Manager::Manager(std::shared_ptr<const httputil::ProxyChoice> proxies, ClientOptions options)
    : options_([&] {
        // options_ is const, so the proxies must be put in before it is initialised; they replace
        // any that the caller set in options.
        options.Proxies = std::move(proxies);
        return std::move(options);
      }()) {}

Manager::~Manager() {
  // The worker exists only once a job was queued. The stop request wakes it from its wait; without
  // it the join would not return.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void Manager::Add(std::string_view url, std::string_view method) {
  std::unique_lock lock(mu_);
  // Removes every hook with this address, since a loaded file may hold it more than once.
  std::erase_if(hooks_, [&](const Webhook& h) { return h.Url == url; });
  hooks_.push_back(Webhook{std::string(method), std::string(url), 200});
}

Error Manager::Remove(std::string_view url) {
  std::unique_lock lock(mu_);
  auto it = std::ranges::find_if(hooks_, [&](const Webhook& h) { return h.Url == url; });
  if (it == hooks_.end()) return errors::New("Not found");
  hooks_.erase(it);
  return {};
}

std::vector<std::string> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> urls;
  urls.reserve(hooks_.size());
  for (const Webhook& h : hooks_) urls.push_back(h.Url);
  return urls;
}

void Manager::Post(const std::string& text) { Enqueue(PlainMessage(text)); }

void Manager::PostMessage(const Message& message) { Enqueue(message); }

void Manager::Enqueue(const Message& message) {
  Job job;
  {
    // The hooks of this moment receive the message, whatever changes before it goes out.
    std::shared_lock lock(mu_);
    job.Hooks = hooks_;
  }
  if (job.Hooks.empty()) return;
  // Encoded once for all hooks of the job, and outside both locks.
  job.Body = message.JSON();
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(job));
  ++queued_;
  // Started under queue_mu_, so two first callers cannot both start a worker.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  // Flush waits on the same condition variable, so waking a single waiter could miss the worker.
  queue_cv_.notify_all();
}

void Manager::Work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue_mu_);
      // When a stop comes while jobs are queued, this still yields true; the check before each
      // hook then ends the worker.
      if (!queue_cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    for (const Webhook& h : job.Hooks) {
      if (stop.stop_requested()) return;
      Error err = internal::PostBody(h, job.Body, options_, stop);
      // A post cut short by the stop is no failure of the hook and is not logged.
      if (err && !stop.stop_requested()) log::Print(internal::FailureLine(h, err));
    }
    {
      std::lock_guard lock(queue_mu_);
      // Counted after the last hook of the job, so Flush waits for the posts themselves and not
      // just for an empty queue.
      ++done_;
    }
    queue_cv_.notify_all();
  }
}

bool Manager::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mu_);
  // Fixed at the call: with 3 jobs queued so far, jobs 4 and 5 added later do not prolong the
  // wait.
  const uint64_t target = queued_;
  return queue_cv_.wait_for(lock, limit, [&] { return done_ >= target; });
}

Error Manager::Save(fsenv::Env& env, const localpath::LPath& path) const {
  std::shared_lock lock(mu_);
  return fsutil::SafeReplaceFile(path, internal::EncodeHooks(hooks_), env);
}

Error Manager::Load(fsenv::Env& env, const localpath::LPath& path) {
  std::unique_lock lock(mu_);
  auto bytes = fsenv::ReadFile(env, path);
  if (!bytes) return bytes.error();
  auto hooks = internal::DecodeHooks(*bytes);
  if (!hooks) return hooks.error();
  // Replaced only after reading and decoding succeeded, which is what keeps the old list on an
  // error.
  hooks_ = std::move(*hooks);
  return {};
}

Error Manager::Reset(fsenv::Env& env, const localpath::LPath& path) {
  std::unique_lock lock(mu_);
  hooks_.clear();
  return fsutil::SafeReplaceFile(path, "", env);
}

}  // namespace qorsa::hook
