/*
 * Turns messages, exceptions, errors and crashes into JSON events and posts them over HTTP from a
 * background thread. A hub builds the event from its scope; the client redacts and serialises it
 * into a bounded queue, from whose front the worker sends one text at a time. Queue and in-flight
 * count share one mutex and one condition variable, on which both the worker and Flush wait.
 * Capturing does not wait for the network, so a caller that needs delivery calls Flush afterwards.
 */
#include "pkg/report/crash/crash.h"

#include <execinfo.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <ctime>
#include <cxxabi.h>

#include <curl/curl.h>
#include <fmt/core.h>

#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/report/secrets/secrets.h"

namespace qorsa::crash {
namespace {

std::string EventID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void ScrubJSON(nlohmann::json& j) {
  if (j.is_string()) {
    j = secrets::Redact(j.get<std::string>());
  } else if (j.is_object() || j.is_array()) {
    for (auto& v : j) ScrubJSON(v);
  }
}

// curl takes any other return value than the byte count as a write error and aborts the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function, hence the 1: skip 0 starts at the direct caller.
  for (int i = 1 + skip; i < n; ++i) {
    std::string line = names ? names[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": demangle the function name when there is one.
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "app(_Z1fv+0x1f)" open is 3 and plus is 9, so the five characters from 4 on are replaced
    // by "f()". In "app(+0x1f)" there is no name between them and the line stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && d) line.replace(open + 1, mangled.size(), d);
      std::free(d);
    }
    out += line;
    out += '\n';
  }
  std::free(names);
  return out;
}

Result<std::shared_ptr<Client>> Client::New(Options opts) {
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  const std::string& dsn = c->opts_.dsn;
  if (!dsn.empty()) {
    size_t sep = dsn.find("://");
    std::string scheme = sep == std::string::npos ? "" : dsn.substr(0, sep);
    if (scheme != "http" && scheme != "https") return errors::Fail(errors::New("crash: DSN must be an http or https address"));
    std::string rest = dsn.substr(sep + 3);
    size_t at = rest.find('@');
    size_t slash = rest.find('/', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || at == 0 || slash == std::string::npos || slash + 1 >= rest.size()) {
      return errors::Fail(errors::New("crash: DSN needs a key and a project"));
    }
    c->key_ = rest.substr(0, at);
    std::string host = rest.substr(at + 1, slash - at - 1);
    std::string project = rest.substr(slash + 1);
    while (!project.empty() && project.back() == '/') project.pop_back();
    if (host.empty() || project.empty()) return errors::Fail(errors::New("crash: DSN needs a host and a project"));
    c->endpoint_ = scheme + "://" + host + "/api/" + project + "/store/";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The thread gets a raw pointer: a shared one would keep the client alive from its own worker,
    // and the destructor that stops the worker would never run.
    Client* raw = c.get();
    c->worker_ = std::jthread([raw](std::stop_token st) { raw->Loop(st); });
  }
  return c;
}

// A stop does not discard the queue: Loop goes on sending until it is empty, so destruction can
// last for several deliveries.
Client::~Client() {
  if (worker_.joinable()) {
    worker_.request_stop();
    cv_.notify_all();
    worker_.join();
  }
}

bool Client::Enqueue(nlohmann::json event) {
  if (!Enabled()) return false;
  ScrubJSON(event);
  std::lock_guard lock(mu_);
  if (queue_.size() >= opts_.max_queue) return false;
  queue_.push_back(jsondump::Text(event));
  // The worker and Flush callers wait on the same condition; waking just one could pick a Flush
  // caller and leave the worker asleep.
  cv_.notify_all();
  return true;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  if (!Enabled()) return true;
  std::unique_lock lock(mu_);
  // An empty queue is not enough, since the event being posted has already left it. Events queued
  // meanwhile by other threads lengthen the wait.
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void Client::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, st, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stop requested
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // Popped and counted under one hold of the mutex, so Flush cannot miss an event between the
    // two. The mutex is then released so that Enqueue does not block on the transfer.
    ++in_flight_;
    lock.unlock();
    Send(body);
    lock.lock();
    --in_flight_;
    cv_.notify_all();
  }
}

void Client::Send(const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string auth = "X-Qorsa-Report-Key: " + key_;
  headers = curl_slist_append(headers, auth.c_str());
  std::string agent = "qorsad-crash/" + opts_.release;
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Following a redirect would carry the report and its key header to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.send_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // curl keeps this pointer without copying the text, so body must stay alive and unchanged until
  // the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_perform(h);  // a lost report is not worth more than the time limit
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void Scope::AddBreadcrumb(Breadcrumb b, size_t max) {
  breadcrumbs_.push_back(std::move(b));
  while (breadcrumbs_.size() > max) breadcrumbs_.pop_front();
}

std::shared_ptr<Hub> Hub::Clone() const {
  auto h = std::make_shared<Hub>(client_);
  std::lock_guard lock(mu_);
  h->scope_ = scope_;
  return h;
}

void Hub::SetTag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  scope_.SetTag(std::move(key), std::move(value));
}

void Hub::AddBreadcrumb(Breadcrumb b) {
  std::lock_guard lock(mu_);
  scope_.AddBreadcrumb(std::move(b), client_ ? client_->options().max_breadcrumbs : 100);
}

std::string Hub::Capture(Event e) {
  if (!client_ || !client_->Enabled()) return "";
  const Options& o = client_->options();
  nlohmann::json j;
  std::string id = EventID();
  j["event_id"] = id;
  j["timestamp"] = RFC3339(std::chrono::system_clock::now());
  j["level"] = e.level;
  j["platform"] = "native";
  j["release"] = o.release;
  j["environment"] = o.environment;
  if (!e.message.empty()) j["message"] = e.message;
  if (!e.exception_type.empty() || !e.exception_value.empty()) {
    j["exception"] = {{"type", e.exception_type}, {"value", e.exception_value}};
  }
  // A stack handed in by the caller is kept. Otherwise the 2 leaves out this method and the public
  // one that called it, provided neither is inlined.
  if (e.stack.empty() && o.attach_stacktrace) e.stack = CurrentStack(2);
  if (!e.stack.empty()) j["stacktrace"] = e.stack;
  {
    // The mutex is released before Enqueue takes the client's, so the two are never held together
    // here.
    std::lock_guard lock(mu_);
    j["tags"] = scope_.tags();
    nlohmann::json crumbs = nlohmann::json::array();
    for (const auto& b : scope_.breadcrumbs()) {
      crumbs.push_back({{"category", b.category}, {"message", b.message}, {"level", b.level}, {"timestamp", RFC3339(b.time)}});
    }
    j["breadcrumbs"] = crumbs;
  }
  return client_->Enqueue(std::move(j)) ? id : "";
}

std::string Hub::CaptureMessage(std::string message) {
  Event e;
  e.level = "info";
  e.message = std::move(message);
  return Capture(std::move(e));
}

std::string Hub::CaptureException(const std::exception& ex) {
  Event e;
  int status = 0;
  // std::exception is polymorphic, so typeid gives the dynamic type: a runtime_error is reported
  // as "std::runtime_error". If demangling fails, the raw name is used.
  char* d = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
  e.exception_type = status == 0 && d ? d : typeid(ex).name();
  std::free(d);
  e.exception_value = ex.what();
  return Capture(std::move(e));
}

std::string Hub::CaptureError(const Error& err) {
  Event e;
  e.exception_type = "error";
  e.exception_value = err.Message();
  return Capture(std::move(e));
}

std::string Hub::CaptureCrash(std::string what, std::string stack) {
  Event e;
  e.level = "fatal";
  e.exception_type = "crash";
  e.exception_value = std::move(what);
  e.stack = std::move(stack);
  return Capture(std::move(e));
}

bool Hub::Flush(std::chrono::milliseconds timeout) { return !client_ || client_->Flush(timeout); }

namespace {
// Guards HubSlot, whose reference may be used only with this mutex held. Both objects are never
// destroyed, so code running during process exit can still use them; exit therefore does not drain
// the queue, and Flush has to come before it.
std::mutex& HubMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<Hub>& HubSlot() {
  static auto* h = new std::shared_ptr<Hub>(std::make_shared<Hub>(nullptr));
  return *h;
}
}  // namespace

std::shared_ptr<Hub> CurrentHub() {
  std::lock_guard lock(HubMutex());
  return HubSlot();
}

// On failure the current hub stays in place. On success a new one takes the slot, while pointers
// fetched earlier keep the old hub and its scope.
Error Init(Options opts) {
  auto c = Client::New(std::move(opts));
  if (!c) return c.error();
  std::lock_guard lock(HubMutex());
  HubSlot() = std::make_shared<Hub>(*c);
  return {};
}

void HubReporter::Breadcrumb(std::string_view category, std::string_view message, std::string_view level) {
  hub_->AddBreadcrumb(crash::Breadcrumb{std::string(category), std::string(message), std::string(level)});
}

void HubReporter::Capture(std::string_view failure, std::string_view stack) {
  hub_->CaptureCrash(std::string(failure), std::string(stack));
}

void HubReporter::CaptureTagged(std::string_view key, std::string_view value, std::string_view failure,
                                std::string_view stack) {
  auto scoped = hub_->Clone();
  scoped->SetTag(std::string(key), std::string(value));
  (void)stack;  // every event carries the stack of its capture
  scoped->CaptureError(errors::New(std::string(failure)));
}

bool HubReporter::Flush(std::chrono::milliseconds limit) { return hub_->Flush(limit); }

void CrashReporter::CaptureTagged(std::string_view key, std::string_view value, std::string_view failure,
                                  std::string_view stack) {
  Capture(fmt::format("{} [{}={}]", failure, key, value), stack);
}

}  // namespace qorsa::crash
