/*
 * Runs a browser login with a local callback server. Listen binds a loopback port and returns the
 * redirect address, CreateContext stores that address with a fresh state and verifier, and
 * CreateLoginUrl builds the address to open from them. The browser's return reaches
 * Server::Handle, which checks the state and passes the parameters to the callback;
 * ProcessLoginCode trades the code for tokens and adds the session to the loop. The context box is
 * shared with the server under its own lock, so the state checked is the one stored when the
 * request arrives.
 */
#include "pkg/auth/openid/setup.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <httplib.h>

#include "pkg/auth/openid/errors.h"
#include "pkg/auth/openid/page.h"
#include "pkg/concurrent/go.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/strings/randomstring/randomstring.h"

namespace qorsa::openid {

// The time taken does not depend on where the first difference lies, only on the length, which is
// compared openly. Empty views skip the call, as their data pointers may be null.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// The digest is 32 raw bytes that may include zeros, hence the explicit length. Its base64 text is
// made URL-safe and loses its padding: 44 characters with one "=" become 43.
std::string S256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string b = base64::Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

bool ListsS256(const WellKnownConfiguration& cfg) {
  if (!cfg.CodeChallengeMethodsSupported) return false;
  for (const auto& m : *cfg.CodeChallengeMethodsSupported) {
    if (m == "S256") return true;
  }
  return false;
}

}  // namespace

// Splits before decoding, so an escaped "%26" stays inside its value. Empty parts are skipped and
// a missing "=" gives an empty value: "a=1&&b" yields ("a", "1") and ("b", ""). A "%" without two
// hex digits after it is kept as it stands.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    out.emplace_back(decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : decode(part.substr(eq + 1)));
  }
  return out;
}

// An ignored path leaves out untouched. On kBadState out already holds the request's parameters,
// so they may be used only after kAccept.
CallbackVerdict ReadCallback(std::string_view path, const std::multimap<std::string, std::string>& params,
                             std::string_view state, QueryValues* out) {
  if (path != "/callback") return CallbackVerdict::kIgnore;
  out->clear();
  for (const auto& [k, v] : params) out->emplace(k, v);
  auto it = out->find("state");
  if (it == out->end() || !ConstantTimeEqual(it->second, state)) return CallbackVerdict::kBadState;
  return CallbackVerdict::kAccept;
}

struct Setup::Server {
  std::shared_ptr<Loop> loop;
  std::shared_ptr<ContextBox> context;
  std::function<Error(const QueryValues&)> callback;
  httplib::Server http;
  std::thread thread;
  concurrent::Timer limit;
  std::atomic<bool> used{false};

  // The route handler and the thread hold a raw pointer to this object, so the thread has to be
  // joined before the members go.
  ~Server() { StopAndJoin(); }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Tested before the single use is taken, so that a browser asking for something else, such as
    // an icon, does not use it up.
    if (req.path != "/callback") return;
    if (used.exchange(true)) return;  // one request only; others may race the close
    std::string state;
    {
      std::lock_guard lock(context->mu);
      // Copied so that the lock is free again when the callback runs; a callback that calls
      // ProcessLoginCode takes the same lock.
      state = context->value.state;
    }
    QueryValues q;
    if (ReadCallback(req.path, req.params, state, &q) != CallbackVerdict::kAccept) {
      res.set_content(LoginErrorPage("the login state does not match this login; please start again"),
                      "text/html; charset=utf-8");
    } else if (Error e = callback(q)) {
      res.set_content(LoginErrorPage(e.Message()), "text/html; charset=utf-8");
    } else if (auto s = loop->GetSession(); !s) {
      log::Printf("error fetching session: {}", s.error().Message());
      res.set_content(LoginErrorPage("the login finished but no session is available"), "text/html; charset=utf-8");
    } else {
      auto info = (*s)->Userinfo();
      std::string brand = info ? info->BrandDisplayName : "";
      std::string email = info ? info->Email : "";
      res.set_content(LoginOkPage(brand, email, loop->options().LogoLight, loop->options().LogoDark),
                      "text/html; charset=utf-8");
    }
    http.stop();
  }

  // Must not run inside Handle: the thread waits for running handlers to finish, so joining it
  // from one would deadlock. A later call, such as the destructor's, finds nothing left to join.
  void StopAndJoin() {
    limit.Stop();
    http.stop();
    if (thread.joinable()) thread.join();
  }
};

Setup::Setup(std::shared_ptr<Loop> loop, WellKnownConfiguration cfg) : loop_(std::move(loop)), cfg_(std::move(cfg)) {}

Setup::~Setup() { (void)Close(); }

void Setup::CreateContext(const std::string& redirect) {
  Context c;
  c.callback = redirect;
  if (size_t at = c.callback.find("127.0.0.1"); at != std::string::npos) c.callback.replace(at, 9, "localhost");
  c.state = randomstring::OfLength(32);
  c.verifier = randomstring::OfLength(64);
  std::lock_guard lock(context_->mu);
  context_->value = std::move(c);
}

Setup::Context Setup::context() const {
  std::lock_guard lock(context_->mu);
  return context_->value;
}

Result<std::string> Setup::CreateLoginUrl(bool alternative) {
  auto u = endpoints::ParseUrl(cfg_.AuthorizationEndpoint);
  if (!u) return errors::Fail(u.error());
  std::string base = cfg_.AuthorizationEndpoint;
  std::string query, fragment;
  if (size_t hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  if (size_t q = base.find('?'); q != std::string::npos) {
    query = base.substr(q + 1);
    base.resize(q);
  }
  Context c = context();
  std::map<std::string, std::string> fields;
  for (auto& [k, v] : ParseQuery(query)) fields.emplace(k, v);  // the first value of a key is kept
  std::string scope;
  if (cfg_.ScopesSupported) {
    for (const auto& s : *cfg_.ScopesSupported) scope += (scope.empty() ? "" : " ") + s;
  }
  bool s256 = ListsS256(cfg_);
  // These assignments replace parameters of the same name from the endpoint's own query; its other
  // parameters are kept.
  fields["response_type"] = "code";
  fields["scope"] = scope;
  fields["redirect_uri"] = c.callback;
  fields["client_id"] = std::string(kClientID);
  fields["state"] = c.state;
  fields["code_challenge"] = s256 ? S256(c.verifier) : c.verifier;
  fields["code_challenge_method"] = s256 ? "S256" : "plain";
  if (alternative) fields["kc_idp_hint"] = "alternative";
  std::string encoded = EncodeForm(fields);
  // EncodeForm writes a real plus as "%2B", so each "+" left here is a space: the scope "openid
  // email" ends as "openid%20email".
  for (size_t at = 0; (at = encoded.find('+', at)) != std::string::npos;) encoded.replace(at, 1, "%20");
  return base + "?" + encoded + fragment;
}

Result<std::string> Setup::Listen(std::function<Error(const QueryValues&)> callback) {
  auto s = std::make_shared<Server>();
  s->loop = loop_;
  s->context = context_;
  s->callback = std::move(callback);
  // Bound before the thread starts, so that the port the system picked is known for the returned
  // address.
  int port = s->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return errors::Fail(errors::Wrap(errors::New("cannot listen on 127.0.0.1"), "net.listen"));
  Server* raw = s.get();
  s->http.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); });
  s->thread = std::thread([raw] {
    bool ok = raw->http.listen_after_bind();
    log::Printf("login support http server returned with => {}", ok ? "closed" : "error");
  });
  // The timer holds only a weak pointer, so a pending limit does not keep a finished server alive.
  // When it fires it stops the server and leaves the join to StopAndJoin.
  std::weak_ptr<Server> weak = s;
  s->limit = loop_->http().clock().AfterFunc(loop_->options().CallbackLimit, [weak] {
    if (auto srv = weak.lock()) srv->http.stop();
  });
  {
    std::lock_guard lock(serverMu_);
    // A second Listen replaces the earlier server, which is joined in the background so that
    // serverMu_ is not held while its last request finishes.
    if (server_) (void)loop_->Background([old = server_] { old->StopAndJoin(); });
    server_ = s;
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

Error Setup::Close() {
  std::shared_ptr<Server> s;
  {
    std::lock_guard lock(serverMu_);
    s = std::move(server_);
  }
  // The last request may still be running the callback, which can end in dropping this set-up:
  // the server is stopped and joined on a task of its own.
  if (s) {
    // Stopping at once ends the accepting of connections; only the wait for the thread is
    // deferred.
    s->http.stop();
    (void)loop_->Background([s] { s->StopAndJoin(); });
  }
  return {};
}

Result<std::shared_ptr<Session>> Setup::ProcessLoginCode(const std::string& code) {
  if (code.empty()) return errors::Fail(errors::New("Invalid response. code == \"\""));
  Context c = context();
  auto s = loop_->MakeSession(cfg_);
  Grant g = loop_->createfunc(*s, code, c.callback, c.verifier);
  // A first login needs both parts, so a token whose customer record failed is an error here too.
  // If either is missing without an error, ErrNotLoggedIn is reported.
  if (g.Err || !g.Token || !g.Info) {
    if (IsNetworkError(g.Err)) return errors::Fail(coded::Error(qerror::Error::SessionConfigLoadFailure));
    return errors::Fail(errors::Wrap(g.Err ? g.Err : ErrNotLoggedIn(), "ProcessLoginCode.CreateToken"));
  }
  // The context is filled before AddSession, so the loop receives a session that already has its
  // token and user.
  s->context()->Update(g.Token, g.Info);
  if (Error e = loop_->AddSession(s)) return errors::Fail(errors::Wrap(e, "ProcessLoginCode.CreateToken"));
  return s;
}

}  // namespace qorsa::openid
