// The fake's push websocket over TLS at <base>/ws/<user>/<token>: answers the subscription and
// the pings, sends the event of every change made through the fake to each of the user's
// connections, and lets a test push frames, drop connections or fall silent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/push_socket.h"
#include "tools/fakecloud/text.h"

namespace qorsa::fakecloud {

namespace {

std::string Rfc3339Millis(int64_t ms) {
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", int(ms % 1000));
  return UtcText(ms, "%Y-%m-%dT%H:%M:%S") + frac;
}

// The events' own time form: "2024-01-01-T00:00:00Z".
std::string Modified(int64_t ms) { return UtcText(ms, "%Y-%m-%d-T%H:%M:%SZ"); }

// s as a JSON string, as nlohmann's dump writes it; most names need no escapes and are copied.
void AppendQuoted(std::string& out, std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c != '"' && c != '\\'; })) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::json(s).dump();
}

// {"EVENT": event} with the keys in the order of a dumped nlohmann object, written directly: an
// upload of many small files publishes an event per file, and building the object first cost
// more than the rest of the upload's answer.
std::string EventFrame(const std::string& username, const std::string& uuid, int64_t now, const PushEvent& e) {
  std::string f;
  f.reserve(512);
  auto field = [&f](std::string_view key, std::string_view value) {
    f += '"';
    f += key;
    f += "\":";
    AppendQuoted(f, value);
    f += ',';
  };
  f += R"({"EVENT":{)";
  field("A", e.Actor);
  f += R"("D":{)";
  field("FROM", e.From);
  field("TO", e.To);
  field("actorDevice", e.ActorDevice);
  f += R"("checksums":)";
  if (e.Checksums.empty()) {
    f += "null";
  } else {
    f += '[';
    for (size_t i = 0; i < e.Checksums.size(); ++i) {
      if (i > 0) f += ',';
      AppendQuoted(f, e.Checksums[i]);
    }
    f += ']';
  }
  f += ',';
  field("md5", e.Md5);
  field("modified", Modified(e.ModifiedMs));
  field("size", std::to_string(e.Size));
  field("x-id", e.Xid);
  f.back() = '}';
  f += ',';
  field("Date", Rfc3339Millis(now));
  field("ST", e.Type);
  field("T", e.Family);
  f += R"("TS":)";
  f += std::to_string(now);
  f += ',';
  field("U", username);
  field("uuid", uuid);
  f.back() = '}';
  f += '}';
  return f;
}

class WebsocketPushServer;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebsocketPushServer* s, std::shared_ptr<push::Socket> sock) : server_(s), sock_(std::move(sock)) {}
  void Start();
  // Frames sent while the io task has not yet taken the earlier ones go with them: an upload of
  // many small files publishes an event per file, and a hand-off to the io task per event cost
  // a wake-up each.
  void Send(std::string frame) {
    {
      std::lock_guard lock(inMu_);
      in_.push_back(std::move(frame));
      if (posted_) return;
      posted_ = true;
    }
    auto self = shared_from_this();
    sock_->Post([self] { self->TakeSent(); });
  }
  void Drop() { sock_->Close(); }
  void End() {
    auto self = shared_from_this();
    sock_->Post([self] {
      self->ending_ = true;
      if (!self->writing_) self->sock_->Close();
    });
  }
  const std::string& user() const { return user_; }

 private:
  void OnRequest(const std::string& target, bool upgrade);
  void Read();
  // On the io task: the frames sent so far join those to write, in order.
  void TakeSent() {
    {
      std::lock_guard lock(inMu_);
      posted_ = false;
      for (std::string& f : in_) out_.push_back(std::move(f));
      in_.clear();
    }
    if (!writing_) WriteNext();
  }
  void WriteNext() {
    if (out_.empty()) {
      writing_ = false;
      if (ending_) sock_->Close();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    sock_->Write(out_.front(), [self](bool ok) {
      self->out_.pop_front();
      if (!ok) return;
      self->WriteNext();
    });
  }

  WebsocketPushServer* server_;
  std::shared_ptr<push::Socket> sock_;
  std::mutex inMu_;
  std::vector<std::string> in_;  // sent, not yet taken by the io task
  bool posted_ = false;          // a TakeSent is on its way
  std::deque<std::string> out_;
  bool writing_ = false;
  bool ending_ = false;  // close once out_ is written
  bool subscribed_ = false;
  std::string user_;
};

class WebsocketPushServer final : public PushServer {
 public:
  WebsocketPushServer(FakeCloud* cloud) : cloud_(cloud) {}
  // The io task ends before the sessions' state goes.
  ~WebsocketPushServer() override { listener_.reset(); }

  Error Listen(const std::string& host, int port) {
    auto l = push::Listener::Start(host, port, cloud_->pki().CertPem, cloud_->pki().KeyPem,
                                   [this](std::shared_ptr<push::Socket> s) {
                                     std::make_shared<Session>(this, std::move(s))->Start();
                                   });
    if (!l) return l.error();
    listener_ = std::move(*l);
    return {};
  }

  int Port() const override { return listener_->Port(); }

  void Send(const std::string& username, const std::string& frame) override {
    for (auto& s : Sessions(username)) s->Send(frame);
  }
  void Drop(const std::string& username) override {
    for (auto& s : Sessions(username)) s->Drop();
  }
  void End(const std::string& username) override {
    for (auto& s : Sessions(username)) s->End();
  }
  void SetSilent(bool on) override { silent_ = on; }
  void SetAnswer(std::optional<std::string> frame) override {
    std::lock_guard lock(mu_);
    answer_ = std::move(frame);
  }
  void SetLastUuid(std::string uuid) override {
    std::lock_guard lock(mu_);
    lastUuid_ = std::move(uuid);
    newest_.clear();
  }
  std::string Publish(const std::string& username, const PushEvent& e) override {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string frame, uuid;
    {
      std::lock_guard lock(mu_);
      uuid = "uuid-" + std::to_string(++published_);
      newest_[username] = uuid;
      frame = EventFrame(username, uuid, now, e);
      auto& kept = events_[username];
      kept.push_back(frame);
      if (kept.size() > kKeptEvents) kept.pop_front();
    }
    Send(username, frame);
    return uuid;
  }
  std::vector<std::string> Published(const std::string& username) const override {
    std::lock_guard lock(mu_);
    auto it = events_.find(username);
    return it == events_.end() ? std::vector<std::string>{} : std::vector<std::string>(it->second.begin(), it->second.end());
  }
  void SetAnswerDelay(std::chrono::milliseconds d) override { answerDelay_ = d; }
  std::chrono::milliseconds answerDelay() const { return answerDelay_; }
  size_t Open(const std::string& username) const override { return Sessions(username).size(); }
  bool WaitOpen(const std::string& username, size_t n, std::chrono::milliseconds timeout) const override {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Open(username) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Open(username) == n;
  }
  std::vector<std::string> Received(const std::string& username) const override {
    std::lock_guard lock(mu_);
    auto it = received_.find(username);
    return it == received_.end() ? std::vector<std::string>{} : it->second;
  }
  int Rejected() const override { return rejected_; }

  // For the sessions.
  FakeCloud* cloud() { return cloud_; }
  bool silent() const { return silent_; }
  std::string Answer(const std::string& username) {
    std::lock_guard lock(mu_);
    if (answer_) return *answer_;
    auto it = newest_.find(username);
    const std::string& last = it == newest_.end() ? lastUuid_ : it->second;
    return nlohmann::json{{"SUBSCRIBE", {{"PATH", "ALL"}, {"LAST_UUID", last}}}}.dump();
  }
  void Record(const std::string& user, std::string frame) {
    std::lock_guard lock(mu_);
    received_[user].push_back(std::move(frame));
  }
  void Subscribed(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
  }
  void Gone(const Session* s) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const std::weak_ptr<Session>& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
  }
  void Reject() { rejected_++; }

 private:
  std::vector<std::shared_ptr<Session>> Sessions(const std::string& username) const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& w : sessions_) {
      if (auto s = w.lock(); s && s->user() == username) out.push_back(s);
    }
    return out;
  }

  FakeCloud* cloud_;
  std::atomic<bool> silent_{false};
  std::atomic<int> rejected_{0};
  std::atomic<std::chrono::milliseconds> answerDelay_{std::chrono::milliseconds(0)};
  mutable std::mutex mu_;
  std::optional<std::string> answer_;
  std::string lastUuid_ = "uuid-0";
  std::map<std::string, std::string> newest_;  // the uuid of each user's newest event since SetLastUuid
  uint64_t published_ = 0;
  // The newest events per user, for tests; a long run keeps only these.
  static constexpr size_t kKeptEvents = 10000;
  std::map<std::string, std::deque<std::string>> events_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::map<std::string, std::vector<std::string>> received_;
  std::unique_ptr<push::Listener> listener_;
};

void Session::Start() {
  auto self = shared_from_this();
  sock_->ReadRequest([self](bool ok, std::string target, bool upgrade) {
    if (ok) self->OnRequest(target, upgrade);
  });
}

void Session::OnRequest(const std::string& target, bool upgrade) {
  // "/push/ws/<user>/<token>": the token must be one of that user's.
  auto at = target.find("/ws/");
  std::string rest = at == std::string::npos ? "" : target.substr(at + 4);
  auto slash = rest.find('/');
  std::string user = rest.substr(0, slash), token = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto acct = server_->cloud()->state().ForToken(token);
  if (!upgrade || !acct || acct->Username != user) {
    server_->Reject();
    sock_->Refuse("unknown user or token");
    return;
  }
  user_ = user;
  auto self = shared_from_this();
  sock_->Accept([self](bool ok) {
    if (ok) self->Read();
  });
}

void Session::Read() {
  auto self = shared_from_this();
  sock_->Read([self](bool ok, std::string frame) {
    if (!ok) {
      self->server_->Gone(self.get());
      return;
    }
    self->server_->Record(self->user_, frame);
    if (!self->subscribed_) {
      self->subscribed_ = true;
      if (auto d = self->server_->answerDelay(); d.count() > 0) {
        self->sock_->After(d, [self] {
          self->Send(self->server_->Answer(self->user_));
          self->server_->Subscribed(self);
        });
      } else {
        self->Send(self->server_->Answer(self->user_));
        self->server_->Subscribed(self);
      }
    } else if (frame == R"({"PING":"Ok"})" && !self->server_->silent()) {
      self->Send(R"({"PONG":"ok"})");
    }
    self->Read();
  });
}

}  // namespace

Result<std::unique_ptr<PushServer>> PushServer::Start(FakeCloud* cloud, const std::string& host, int port) {
  auto s = std::make_unique<WebsocketPushServer>(cloud);
  if (Error e = s->Listen(host, port)) return errors::Fail(e);
  return std::unique_ptr<PushServer>(std::move(s));
}

}  // namespace qorsa::fakecloud
