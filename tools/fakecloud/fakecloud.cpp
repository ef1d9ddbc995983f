/*
 * Holds the state of a cloud that runs inside the calling process and brings up the servers that
 * answer for it. FakeCloud::Start builds the parts in the order they depend on each other, then
 * writes a certificate file and an endpoints file through which a client finds them. Accounts,
 * recorded calls and planned faults live in small stores that lock for themselves and hand out
 * copies, so server threads and tests can use them side by side. Stop wakes frozen handlers, takes
 * the servers down and saves the state last.
 */
#include "tools/fakecloud/fakecloud.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <google/protobuf/any.pb.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/photos.h"
#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {

std::string Call::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? "" : it->second;
}

// Drops the oldest calls once the limit is passed; a limit of 0 keeps them all.
void CallLog::Add(Call c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
  while (limit_ > 0 && calls_.size() > limit_) calls_.pop_front();
}

// Trims at once as well as for later calls. Passing 0 lifts the limit but does not bring back what
// was dropped.
void CallLog::KeepAtMost(size_t n) {
  std::lock_guard lock(mu_);
  limit_ = n;
  while (limit_ > 0 && calls_.size() > limit_) calls_.pop_front();
}

std::vector<Call> CallLog::All() const {
  std::lock_guard lock(mu_);
  return {calls_.begin(), calls_.end()};
}

std::vector<Call> CallLog::Of(const std::string& kind) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.Kind == kind) out.push_back(c);
  }
  return out;
}

// Counts distinct connection ids: calls over a, a and b give 2. Of takes the lock itself, so none
// is held here, and calls dropped by the limit no longer count.
size_t CallLog::Connections(const std::string& kind) const {
  std::set<std::string> ids;
  for (const auto& c : Of(kind)) ids.insert(c.ConnectionID);
  return ids.size();
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// A route has one fault at a time; setting another replaces it along with its remaining count.
void Faults::Set(const std::string& route, Fault f) {
  std::lock_guard lock(mu_);
  faults_[route] = std::move(f);
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Gives the caller a copy of the route's fault and uses up one planned failure. In the copy,
// FailNext is 1 when this very call is to fail. A stored 2 yields 1, 1 and then 0; the fault
// itself stays, with its other fields, until it is replaced or cleared.
std::optional<Fault> Faults::Take(const std::string& route) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(route);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  if (it->second.FailNext > 0) {
    it->second.FailNext--;
    f.FailNext = 1;
  }
  return f;
}

// The customer record takes over the account's name unless it has one. Names are not checked for
// duplicates, and Get and Update reach the first account added.
void State::AddAccount(Account a) {
  if (a.Customer.username().empty()) a.Customer.set_username(a.Username);
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(a));
}

std::optional<Account> State::ForToken(const std::string& token) const {
  // A request without a token arrives here as an empty string, which must not match an account
  // that happens to list an empty token.
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    for (const auto& t : a.Tokens) {
      if (t == token) return a;
    }
  }
  return std::nullopt;
}

std::optional<Account> State::Get(const std::string& username) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (a.Username == username) return a;
  }
  return std::nullopt;
}

std::vector<std::string> State::Usernames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& a : accounts_) out.push_back(a.Username);
  return out;
}

// The same search as ForToken, but it copies only the name rather than the whole account.
std::optional<std::string> State::UserForToken(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (std::find(a.Tokens.begin(), a.Tokens.end(), token) != a.Tokens.end()) return a.Username;
  }
  return std::nullopt;
}

// nullopt means that the user or the device is unknown; a known device without a display name
// gives an empty string instead.
std::optional<std::string> State::DeviceName(const std::string& username, const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (a.Username != username) continue;
    for (const auto& d : a.Devices) {
      if (d.id() == deviceId) return d.display_name();
    }
  }
  return std::nullopt;
}

// f changes the account in place while mu_ is held, so it must not call back into State or keep
// the reference. When the name is unknown f is not run and the result is false.
bool State::Update(const std::string& username, const std::function<void(Account&)>& f) {
  std::lock_guard lock(mu_);
  for (auto& a : accounts_) {
    if (a.Username == username) {
      f(a);
      return true;
    }
  }
  return false;
}

// One bad account fails the whole list, so no partial result comes back. Optional fields of the
// wrong type are skipped without an error.
Result<std::vector<Account>> AccountsFromJson(const std::string& json) {
  // With exceptions switched off, the parser reports bad input as a discarded value, which the
  // next line tests.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::New("accounts: not JSON"));
  // A lone account is wrapped, so {"username":"u"} is read just like [{"username":"u"}].
  if (j.is_object()) j = nlohmann::json::array({j});
  if (!j.is_array()) return errors::Fail(errors::New("accounts: want an object or a list"));
  std::vector<Account> out;
  for (const auto& o : j) {
    // contains has to come before the lookup, because [] on a const object must not be used with a
    // missing key.
    if (!o.is_object() || !o.contains("username") || !o["username"].is_string())
      return errors::Fail(errors::New("accounts: every account needs a username"));
    Account a;
    a.Username = o["username"];
    if (o.contains("tokens") && o["tokens"].is_array()) {
      for (const auto& t : o["tokens"]) {
        if (t.is_string()) a.Tokens.push_back(t);
      }
    }
    a.Customer.set_username(a.Username);
    if (auto it = o.find("email"); it != o.end() && it->is_string()) a.Customer.set_email(*it);
    if (auto it = o.find("full_name"); it != o.end() && it->is_string()) a.Customer.set_full_name(*it);
    if (auto it = o.find("brand_group"); it != o.end() && it->is_string())
      a.Customer.mutable_branding_info()->set_customer_group_name(*it);
    out.push_back(std::move(a));
  }
  return out;
}

std::string RestRequest::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? "" : it->second;
}

// The scheme must be written exactly "Bearer " (7 characters), so "Bearer abc" gives "abc".
// Anything else gives an empty string, which the token lookups of State treat as no account.
std::string RestRequest::BearerToken() const {
  std::string h = Header("authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

// Packs the detail into an Any, which carries its type name along, and puts the serialised bytes
// into the JSON as Base64 text.
std::string EncodedErrorBody(const google::protobuf::Message& detail, const std::string& message,
                             const std::string& xid) {
  google::protobuf::Any any;
  any.PackFrom(detail);
  std::string enc = base64::Encode(any.SerializeAsString());
  // Switches to the URL-safe alphabet, which differs in two characters: "+/8=" becomes "-_8=".
  // Padding is left as it is.
  for (char& c : enc) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return nlohmann::json{{"message", message}, {"encodedError", enc}, {"xid", xid}}.dump();
}

std::string LegacyErrorBody(const std::string& xid, const std::string& message,
                            const std::vector<std::pair<int, std::string>>& parts) {
  // Made an array explicitly, so that without parts the body says "errors": [] rather than null.
  nlohmann::json errs = nlohmann::json::array();
  for (const auto& [code, type] : parts) errs.push_back({{"code", code}, {"type", type}});
  return nlohmann::json{{"xid", xid}, {"message", message}, {"errors", errs}}.dump();
}

// The same body as LegacyErrorBody, but message and xid change places. Both are strings, so the
// compiler does not notice a mix-up.
std::string RestErrorBody(const std::string& message, const std::string& xid,
                          const std::vector<std::pair<int, std::string>>& parts) {
  return LegacyErrorBody(xid, message, parts);
}

namespace {

// The port of an address "https://host:port".
int PortOf(const std::string& base) {
  size_t colon = base.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(base.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Any failure returns early and destroys the half-built object, which is why Stop tests each
// server pointer before using it.
Result<std::unique_ptr<FakeCloud>> FakeCloud::Start(Options options) {
  std::unique_ptr<FakeCloud> f(new FakeCloud());
  f->host_ = options.Host;
  if (options.Persist && options.Dir.empty()) return errors::Fail(errors::New("fakecloud: keeping the state needs a folder"));
  bool resumed = false;
  if (options.Persist) {
    f->persistDir_ = options.Dir;
    auto read = f->ReadSavedSetup(options.Dir, &options);
    if (!read) return errors::Fail(read.error());
    resumed = *read;
  }
  // Only a start that resumed nothing makes new keys. The certificate names the loopback addresses
  // and localhost, so clients that verify it must connect by one of those.
  if (!resumed) {
    auto pki = MakePki("qorsa-fakecloud", {"127.0.0.1", "::1", "localhost"});
    if (!pki) return errors::Fail(pki.error());
    f->pki_ = std::move(*pki);
  }
  std::string dir = options.Dir;
  if (dir.empty()) {
    // mkdtemp overwrites the six X's in place, hence a writable string. ownedDir_ is set only in
    // this branch, so the destructor removes the temporary folder but not one the caller supplied.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fakecloud.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return errors::Fail(errors::New("fakecloud: cannot make a temporary directory"));
    dir = tmpl;
    f->ownedDir_ = dir;
  }
  f->files_ = std::make_unique<Files>(f.get(), dir, options.Persist);
  if (f->files_->OpenError()) return errors::Fail(f->files_->OpenError());
  f->photos_ = std::make_unique<Photos>(f.get());
  auto rest = RestServer::Start(f.get(), options.Host, options.RestPort);
  if (!rest) return errors::Fail(rest.error());
  f->rest_ = std::move(*rest);
  auto grpc = GrpcServer::Start(f.get(), options.Host, options.GrpcPort);
  if (!grpc) return errors::Fail(grpc.error());
  f->grpc_ = std::move(*grpc);
  // Route hands its handlers to rest_, so routes can be registered only once the REST server
  // exists.
  f->files_->RegisterRoutes();
  f->photos_->RegisterRoutes();
  f->idp_ = std::make_unique<IdentityProvider>(f.get());
  f->idp_->Install();
  auto push = PushServer::Start(f.get(), options.Host, f->pushPort_);
  if (!push) return errors::Fail(push.error());
  f->push_ = std::move(*push);
  // Keeps the port really in use, which may differ from the one asked for; the collectors' port is
  // treated likewise below.
  f->pushPort_ = f->push_->Port();
  auto netdiag = NetDiag::Start(f->pki_, f->diagnosticsShare_);
  if (!netdiag) return errors::Fail(netdiag.error());
  f->netdiag_ = std::move(*netdiag);
  // The share takes its id from netdiag_, so it can be added only after the diagnostics server has
  // started.
  f->files_->AddPublicShare(PublicShare{.Id = f->netdiag_->ShareId(), .Owner = "qorsa-support",
                                        .Path = "/sync/NetworkDiagnosticsShare"});
  InstallIntercom(f.get());
  auto collectors = Collectors::Start(f.get(), options.Host, f->collectorsPort_);
  if (!collectors) return errors::Fail(collectors.error());
  f->collectors_ = std::move(*collectors);
  f->collectorsPort_ = PortOf(f->collectors_->Base());
  if (Error e = f->LoadSavedState()) return errors::Fail(e);
  // The version is copied into the handler, because options is gone once Start returns. "1.2" is
  // served as "1.2" and a line end.
  f->Route("GET", "/archives/VERSION", [v = options.ReleasedVersion](const RestRequest&, RestResponse& w) {
    w.ContentType = "text/plain";
    w.Body = v + "\n";
  });
  // Comes last because the file lists the ports of the REST, gRPC, push and collector servers and
  // the diagnostics share id.
  if (Error e = f->WriteFiles(dir)) return errors::Fail(e);
  return f;
}

// The servers stop first, then files_ lets go of its bodies, and only then is the folder removed.
// The error code keeps a failed removal from throwing out of the destructor.
FakeCloud::~FakeCloud() {
  Stop();
  files_.reset();  // its bodies lie in the directory
  if (!ownedDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ownedDir_, ec);
  }
}

// Only raises the flag; what pauses is the code that calls WaitThawed.
void FakeCloud::Freeze() {
  std::lock_guard lock(freezeMu_);
  frozen_ = true;
}

void FakeCloud::Thaw() {
  std::lock_guard lock(freezeMu_);
  frozen_ = false;
  thawed_.notify_all();
}

// Blocks while frozen. False means that the cloud is stopping, even if it was never frozen, and
// the caller should give up its work.
bool FakeCloud::WaitThawed() {
  std::unique_lock lock(freezeMu_);
  thawed_.wait(lock, [&] { return !frozen_ || stopping_; });
  return !stopping_;
}

void FakeCloud::Stop() {
  // Makes a second call do nothing, so the destructor does not save again after an explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(freezeMu_);
    // Wakes handlers parked in WaitThawed first; they would otherwise still hold their threads
    // while the servers are being stopped.
    stopping_ = true;
    thawed_.notify_all();
  }
  {
    // Publish takes the same lock, so a handler that is still running finds either a live push
    // server or none, in which case its event is dropped.
    std::lock_guard lock(pushMu_);
    push_.reset();
  }
  if (netdiag_) netdiag_->Stop();
  if (collectors_) collectors_->Stop();
  if (grpc_) grpc_->Stop();
  if (rest_) rest_->Stop();
  // Saved once the servers are down, so their requests no longer change the state. Stop returns
  // nothing, so a failure goes to stderr.
  if (Error e = SaveState()) std::fprintf(stderr, "%s\n", e.Message().c_str());
}

void FakeCloud::Publish(const std::string& username, const PushEvent& event) {
  std::lock_guard lock(pushMu_);
  if (push_) push_->Publish(username, event);
}

std::string FakeCloud::RestBase() const { return "https://" + host_ + ":" + std::to_string(rest_->Port()); }
std::string FakeCloud::GrpcTarget() const { return host_ + ":" + std::to_string(grpc_->Port()); }

void FakeCloud::Route(const std::string& method, const std::string& path, RestHandler handler) {
  rest_->Route(method, path, std::move(handler));
}

void FakeCloud::StreamRoute(const std::string& prefix, StreamHandler handler) {
  rest_->StreamRoute(prefix, std::move(handler));
}

// Reads the ports from the running servers, so rest_, grpc_, push_ and collectors_ must all exist.
// CaFile is empty until WriteFiles has set it.
endpoints::Endpoints FakeCloud::Endpoints() const {
  endpoints::Endpoints e;
  std::string b = RestBase();
  e.NewerRest = b;
  e.LegacyRest = b;
  e.FileSystem = b + "/qfs";
  e.Reupload = b;
  e.Websocket = b;
  e.TokenServer = b;
  // The public links lead to the fake's own website, in the form the client's share list
  // writes them.
  e.WebShare = b + "/s/";
  e.Website = b;
  e.Grpc = GrpcTarget();
  e.Push = "wss://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(push_->Port()) + "/push";
  e.IdentityProvider = b + "/idp";
  e.UpdateRepository = b + "/archives";
  e.CrashCollector = b + "/crash";
  e.Diagnostics = collectors_->Base() + "/diagnostics";
  e.Feedback = collectors_->Base() + "/feedback";
  e.CaFile = caFile_;
  return e;
}

Error FakeCloud::WriteFiles(const std::string& dir) {
  // Set before Endpoints() is called below, which copies caFile_ into the ca_file entry.
  caFile_ = dir + "/ca.pem";
  endpointsFile_ = dir + "/endpoints.ini";
  {
    std::ofstream ca(caFile_, std::ios::trunc);
    ca << pki_.CaCertPem;
    if (!ca) return errors::Errorf("fakecloud: cannot write {}", caFile_);
  }
  endpoints::Endpoints e = Endpoints();
  std::ofstream out(endpointsFile_, std::ios::trunc);
  out << "[endpoints]\n"
      << "newer_rest = " << e.NewerRest << "\n"
      << "legacy_rest = " << e.LegacyRest << "\n"
      << "filesystem = " << e.FileSystem << "\n"
      << "reupload = " << e.Reupload << "\n"
      << "websocket = " << e.Websocket << "\n"
      << "token_server = " << e.TokenServer << "\n"
      << "web_share = " << e.WebShare << "\n"
      << "grpc = " << e.Grpc << "\n"
      << "push = " << e.Push << "\n"
      << "identity_provider = " << e.IdentityProvider << "\n"
      << "update_repository = " << e.UpdateRepository << "\n"
      << "crash_collector = " << e.CrashCollector << "\n"
      << "diagnostics = " << e.Diagnostics << "\n"
      << "feedback = " << e.Feedback << "\n"
      << "website = " << e.Website << "\n"
      << "ca_file = " << e.CaFile << "\n"
      // The network diagnostics file their results in this fake's diagnostics share.
      << "\n[settings]\n"
      << "DiagnosticsShareID = " << netdiag_->ShareId() << "\n"
      // Its collector wants a key, of any value.
      << "DiagnosticsApiKey = FakeCollectorKey0123\n";
  if (!out) return errors::Errorf("fakecloud: cannot write {}", endpointsFile_);
  return {};
}

}  // namespace qorsa::fakecloud
