/*
 * Implements the client handle for the daemon and a few helpers around it. NewCli builds
 * credentials, channel and stub; the call methods then take a context from NewContext, which adds
 * the token and the earliest deadline, run one call, and turn a failed status into an Error
 * through Raw or Mapped. Until derives a second handle that shares the channel but carries a
 * common end time. The free functions read the status code back out of an Error and convert proxy
 * settings and debug flags from or to text.
 */
#include "pkg/rpc/qorsad/qorsad.h"

#include <charconv>

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

namespace {

// 32 MiB, set for both directions. gRPC's default receive limit is 4 MiB, and a message above the
// limit fails its call.
constexpr int kMaxMessage = 32 * 1024 * 1024;

// How many PEM certificates text holds.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  // Each read moves the BIO past one certificate, and the loop stops at the first read that fails.
  // Text without a certificate therefore gives 0, and certificates behind an unreadable block are
  // not counted.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

using internal::Mapped;
using internal::Raw;

}  // namespace

// Keeps the ingredients of the connection beside the channel, so that Redialed can open a new one
// and Until can copy the handle.
struct Cli::Impl {
  // What the connection was made of, to dial again.
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::Qorsa::Stub> stub;
  DialOptions options;
  // The latest end of every call made through this handle.
  std::optional<std::chrono::system_clock::time_point> until;
};

Cli::Cli(std::string version, std::unique_ptr<Impl> impl)
    : version_(std::move(version)), impl_(std::move(impl)) {}
Cli::~Cli() = default;

// Success does not mean that the daemon is running: gRPC channels connect lazily, so an
// unreachable target shows up at the first call.
Result<std::unique_ptr<Cli>> Cli::NewCli(const std::string& target, std::string version,
                                         DialOptions options) {
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  if (options.tls) {
    // Checked here because SslCredentials takes the text without reporting bad PEM, and with empty
    // roots gRPC falls back to its default ones.
    if (CountCertificates(options.rootPem) == 0) {
      return errors::Fail(errors::New("AppendCertFromPEM"));
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = options.rootPem;
    creds = grpc::SslCredentials(ssl);
    // The certificate is checked against this name instead of the host in target, which may be a
    // plain address such as 127.0.0.1.
    args.SetSslTargetNameOverride(options.serverName);
  }
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  // The dial time-out: gRPC takes the smallest reconnect back-off as the limit of one connection
  // attempt (TLS handshake included), so it must not be small.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 2000);
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return errors::Fail(errors::Errorf("cannot dial {}", target));
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  impl->creds = creds;
  impl->args = args;
  impl->channel = channel;
  impl->stub = api::Qorsa::NewStub(channel);
  impl->options = std::move(options);
  return std::unique_ptr<Cli>(new Cli(std::move(version), std::move(impl)));
}

// Calls go through the stub without a null check, so none may be made on this handle afterwards.
// Handles from Until keep their own reference to the channel and go on working.
Error Cli::Close() {
  impl_->stub.reset();
  impl_->channel.reset();
  return Error();
}

std::shared_ptr<grpc::Channel> Cli::channel() const { return impl_->channel; }

// Builds a separate channel from the same target, credentials and arguments and leaves the one in
// use untouched. Without stored credentials the current channel is returned.
std::shared_ptr<grpc::Channel> Cli::Redialed() const {
  if (!impl_->creds) return impl_->channel;
  return grpc::CreateCustomChannel(impl_->target, impl_->creds, impl_->args);
}

const Deadlines& Cli::deadlines() const { return impl_->options.deadlines; }

// The earlier of the handle's end and the call's own deadline wins. With 5 s left in until, a
// deadline of 2 s ends the call after 2 s and one of 10 s after 5 s. A deadline of zero adds no
// limit, so without until the call may wait indefinitely.
std::unique_ptr<grpc::ClientContext> Cli::NewContext(std::chrono::milliseconds deadline) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!impl_->options.apiToken.empty()) {
    ctx->AddMetadata(std::string(apitoken::kMetadataKey), impl_->options.apiToken);
  }
  std::optional<std::chrono::system_clock::time_point> end = impl_->until;
  if (deadline.count() > 0) {
    auto own = std::chrono::system_clock::now() + deadline;
    if (!end || own < *end) end = own;
  }
  if (end) ctx->set_deadline(*end);
  return ctx;
}

// The end can only move closer: calling this on a handle that already ends sooner keeps the sooner
// time. Channel and hooks are shared or copied, and the original handle stays as it was.
std::unique_ptr<Cli> Cli::Until(std::chrono::system_clock::time_point deadline) const {
  auto impl = std::make_unique<Impl>();
  impl->target = impl_->target;
  impl->creds = impl_->creds;
  impl->args = impl_->args;
  impl->channel = impl_->channel;
  if (impl->channel) impl->stub = api::Qorsa::NewStub(impl->channel);
  impl->options = impl_->options;
  impl->until = impl_->until && *impl_->until < deadline ? *impl_->until : deadline;
  std::unique_ptr<Cli> c(new Cli(version_, std::move(impl)));
  c->hooks_ = hooks_;
  return c;
}

// Every failure gives false, whether the daemon is unreachable, too slow or refuses the token.
bool Cli::Ping() {
  auto ctx = NewContext(impl_->options.deadlines.ping);
  api::PingRequest req;
  api::PingResponse resp;
  return impl_->stub->Ping(ctx.get(), req, &resp).ok();
}

Result<api::HelloResponse> Cli::Initialize() {
  auto ctx = NewContext(impl_->options.deadlines.hello);
  api::HelloRequest req;
  api::HelloResponse resp;
  grpc::Status s = impl_->stub->Hello(ctx.get(), req, &resp);
  if (!s.ok()) return errors::Fail(Raw(s));
  return resp;
}

Result<status::Status> Cli::GetStatus(bool backupVerbose) {
  auto ctx = NewContext();
  api::StatusRequest req;
  req.set_backupverbose(backupVerbose);
  api::StatusResponse resp;
  grpc::Status s = impl_->stub->Status(ctx.get(), req, &resp);
  if (!s.ok()) return errors::Fail(Mapped(s));
  return resp.status();
}

Result<std::vector<api::BackupErrorsResponse>> Cli::GetBackupErrorsFor(
    const api::BackupErrorsRequest& request) {
  auto ctx = NewContext();
  auto stream = impl_->stub->StreamBackupErrors(ctx.get(), request);
  std::vector<api::BackupErrorsResponse> out;
  api::BackupErrorsResponse msg;
  while (stream->Read(&msg)) out.push_back(msg);
  // Read returns false for a clean end and for a failure alike; only Finish tells them apart. On
  // an error the messages gathered so far are dropped.
  grpc::Status s = stream->Finish();
  if (!s.ok()) return errors::Fail(Raw(s));
  return out;
}

Result<status::User> Cli::GetUserStatus() {
  auto ctx = NewContext();
  api::UserStatusRequest req;
  api::UserStatusResponse resp;
  grpc::Status s = impl_->stub->UserStatus(ctx.get(), req, &resp);
  if (!s.ok()) return errors::Fail(Mapped(s));
  return resp.status();
}

Result<LoginObject> Cli::ParseLoginObject(const std::string& data) {
  auto ctx = NewContext();
  api::LoginObjectParseRequest req;
  req.set_data(data);
  api::LoginObjectParseResponse resp;
  grpc::Status s = impl_->stub->ParseLoginObject(ctx.get(), req, &resp);
  if (!s.ok()) return errors::Fail(Mapped(s));
  return LoginObject{resp.username(), resp.token(), resp.realm(), resp.wellknownconfigurl()};
}

Error Cli::Login(const LoginObject& login, bool tryUseLocalConfig) {
  auto ctx = NewContext();
  api::TokenLoginRequest req;
  req.set_username(login.Username);
  // The request has no separate token field in use here: the token travels as the password.
  req.set_password(login.Token);
  req.set_realm(login.Realm);
  req.set_wellknownconfigurl(login.WellKnownConfigUrl);
  req.set_tryuselocalconfig(tryUseLocalConfig);
  api::TokenLoginResponse resp;
  grpc::Status s = impl_->stub->TokenLogin(ctx.get(), req, &resp);
  return s.ok() ? Error() : Raw(s);
}

Error Cli::Logout(bool keepLocalConfig) {
  auto ctx = NewContext();
  api::LogoutRequest req;
  req.set_keeplocalconfig(keepLocalConfig);
  api::LogoutResponse resp;
  grpc::Status s = impl_->stub->Logout(ctx.get(), req, &resp);
  return s.ok() ? Error() : Raw(s);
}

Result<std::vector<std::string>> Cli::GetRemoteDeviceNames(bool matchingLocalDeviceID) {
  auto ctx = NewContext();
  api::GetRemoteDeviceNamesRequest req;
  req.set_matchinglocaldeviceid(matchingLocalDeviceID);
  api::GetRemoteDeviceNamesResponse resp;
  grpc::Status s = impl_->stub->GetRemoteDeviceNames(ctx.get(), req, &resp);
  if (!s.ok()) return errors::Fail(Mapped(s));
  return std::vector<std::string>(resp.devicenames().begin(), resp.devicenames().end());
}

Error Cli::CreateDevice(const std::string& name, api::CreateDeviceRequest::Type type) {
  auto ctx = NewContext();
  api::CreateDeviceRequest req;
  req.set_name(name);
  req.set_type(type);
  api::CreateDeviceResponse resp;
  grpc::Status s = impl_->stub->CreateDevice(ctx.get(), req, &resp);
  return s.ok() ? Error() : Mapped(s);
}

Error Cli::RestoreLocalDevice() {
  auto ctx = NewContext(impl_->options.deadlines.restoreLocalDevice);
  api::RestoreLocalDeviceRequest req;
  api::RestoreLocalDeviceResponse resp;
  grpc::Status s = impl_->stub->RestoreLocalDevice(ctx.get(), req, &resp);
  return s.ok() ? Error() : Raw(s);
}

Result<AuthToken> Cli::GetAuthToken() {
  auto ctx = NewContext();
  api::GetAuthTokenRequest req;
  api::GetAuthTokenResponse resp;
  grpc::Status s = impl_->stub->GetAuthToken(ctx.get(), req, &resp);
  if (!s.ok()) return errors::Fail(Mapped(s));
  return AuthToken{resp.username(), resp.token()};
}

// Gives nullptr when the error holds no StatusError. The pointer is borrowed from err and is valid
// only as long as its node lives.
const rpcerror::StatusError* StatusOf(const Error& err) {
  return dynamic_cast<const rpcerror::StatusError*>(err.node());
}

bool IsUnavailable(const Error& err) {
  const auto* s = StatusOf(err);
  return s != nullptr && s->code() == grpc::StatusCode::UNAVAILABLE;
}

bool IsCancelled(const Error& err) {
  const auto* s = StatusOf(err);
  return s != nullptr && s->code() == grpc::StatusCode::CANCELLED;
}

// Splits the text at the first "@" and the last ":". "bob:pw@proxy:8080" gives user bob, password
// pw, host proxy and port 8080; "proxy:8080" gives the same host and port with usesauth left
// unset.
Result<settings::ProxySettings> ParseProxySettings(std::string_view text) {
  settings::ProxySettings p;
  size_t at = text.find('@');
  size_t hostStart = 0;
  if (at != std::string_view::npos) {
    p.set_usesauth(true);
    std::string_view cred = text.substr(0, at);
    // The first colon divides the credentials, so a password may contain further colons. Without
    // one, the whole part is the user name and the password stays empty.
    size_t colon = cred.find(':');
    if (colon != std::string_view::npos) {
      p.set_username(std::string(cred.substr(0, colon)));
      p.set_password(std::string(cred.substr(colon + 1)));
    } else {
      p.set_username(std::string(cred));
    }
    hostStart = at + 1;
  }
  // Searching from the end keeps colons inside the host: "[::1]:8080" gives host "[::1]" and port
  // 8080.
  size_t last = text.rfind(':');
  // A last ":" inside the credentials leaves no port after the host.
  if (last == std::string_view::npos || last < hostStart) {
    return errors::Fail(errors::New("invalid format, use [credentials]@addr:port"));
  }
  p.set_host(std::string(text.substr(hostStart, last - hostStart)));
  std::string_view port = text.substr(last + 1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that does not fit, so the end pointer has to be
  // compared too: "80x" parses as 80 but is refused here. Numbers too large for int64_t fail
  // through ec.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) {
    return errors::Fail(errors::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", port));
  }
  p.set_port(n);
  return p;
}

// Manual settings win, but only when both the flag and the settings are present; otherwise the
// result is "" or "system". The password is replaced by a mask, so the text cannot be parsed back
// into the same settings.
std::string StringifyProxySettings(const settings::UserSettings& user) {
  if (user.usemanualproxy() && user.has_manualproxysettings()) {
    const settings::ProxySettings& p = user.manualproxysettings();
    std::string out;
    if (p.usesauth()) {
      out += p.username();
      if (!p.password().empty()) out += ":" + std::string(kPasswordMask);
      out += "@";
    }
    out += p.host() + ":" + std::to_string(p.port());
    return out;
  }
  if (user.overrideautoproxy()) return "";
  return "system";
}

// Only the enum names are lowered, not text, so input with capitals does not match. The names are
// collected during the search, and the list is complete by the time the error needs it, since a
// match returns early.
Result<settings::DebugUploadFlags> StringToSyncDebugUploadFlags(std::string_view text) {
  const auto* desc = settings::DebugUploadFlags_descriptor();
  std::string names;
  for (int i = 0; i < desc->value_count(); ++i) {
    std::string lower = desc->value(i)->name();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == text) return static_cast<settings::DebugUploadFlags>(desc->value(i)->number());
    if (!names.empty()) names += ",";
    names += lower;
  }
  return errors::Fail(errors::Errorf("{} is not one of [{}]", text, names));
}

}  // namespace qorsa::qorsadclient
