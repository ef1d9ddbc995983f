#include "exe/qorsad/daemon/servicerun/servicerun.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <absl/synchronization/mutex.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "assets/assets.h"
#include "pkg/log/log.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/path/files/cmdline.h"

namespace qorsa::servicerun {
namespace {

Result<std::string> ReadPem(fsenv::Env& env, const std::string& path) {
  auto p = files::FromCommandLine(path);
  if (!p) return errors::Fail(errors::PathError("open", path, p.error()));
  return fsenv::ReadFile(env, *p);
}

struct Pair {
  std::string cert, key;
};

// Each half comes from its file or, if no path is set, from the built-in asset. A certificate file
// set without a key file is therefore checked against the built-in key and refused if they do not
// match.
Result<Pair> LoadPair(const Options& o) {
  Pair p;
  if (!o.certFile.empty()) {
    auto c = ReadPem(*o.rt.env, o.certFile);
    if (!c) return errors::Fail(c.error());
    p.cert = *c;
  } else {
    auto c = assets::Asset(assets::kDaemonCert);
    if (!c) return errors::Fail(c.error());
    p.cert = std::string(*c);
  }
  if (!o.keyFile.empty()) {
    auto k = ReadPem(*o.rt.env, o.keyFile);
    if (!k) return errors::Fail(k.error());
    p.key = *k;
  } else {
    auto k = assets::Asset(assets::kDaemonKey);
    if (!k) return errors::Fail(k.error());
    p.key = std::string(*k);
  }
  // Parsed only to check the pair, as gRPC is given the PEM text itself. The memory BIOs read p's
  // strings in place, so the strings must not change while these live.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(p.cert.data(), int(p.cert.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(p.key.data(), int(p.key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  if (!x) return errors::Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  if (!k) return errors::Fail(errors::New("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    return errors::Fail(errors::New("tls: private key does not match public key"));
  }
  return p;
}

// gRPC's defaults serialise concurrent clients twice over: epoll1 lets one thread of the whole
// process poll at a time and hands every event to its reader by a wake-up, and Debian's abseil
// runs lock-order cycle tracking, under one global spin lock, on every mutex gRPC takes. Only
// effective before gRPC's first use; a poll strategy set in the environment wins.
void TuneGrpcForConcurrentClients() {
  ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

// The handler writes to end 1 and WaitForTermination reads end 0; -1 means not open.
int g_signal_pipe[2] = {-1, -1};

// Does no more than a write, which POSIX allows in a signal handler; logging or locking here could
// deadlock.
void OnSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

}  // namespace

std::string ListenAddress(const Options& o) {
  if (o.desktopEdition) return "127.0.0.1:0";
  return (o.listenAddr.empty() ? "127.0.0.1" : o.listenAddr) + ":" + (o.port.empty() ? "14443" : o.port);
}

Service::Service(Options options) : options_(std::move(options)), profiling_(*options_.rt.env, *this, options_.profilingPort) {}

Service::~Service() {
  // Calls still running after one second are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void Service::SetOnEnd(std::function<void()> onEnd) {
  std::lock_guard lock(onEndMu_);
  onEnd_ = std::move(onEnd);
}

// Start refuses to serve without the argument list.
std::vector<std::string> Service::Args() { return options_.args(); }

void Service::SetProfiling(bool on) {
  if (on) {
    profiling_.Setup();
  } else {
    profiling_.Teardown();
  }
}

void Service::End() {
  std::function<void()> f;
  {
    std::lock_guard lock(onEndMu_);
    f = onEnd_;
  }
  if (f) f();
}

void Service::Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

Error Service::Start() {
  TuneGrpcForConcurrentClients();
  const std::string address = ListenAddress(options_);
  auto pair = LoadPair(options_);
  if (!pair) return errors::Wrap(pair.error(), "qorsad.main.loadrpccredentials.fail");
  auto token = apitoken::Ensure(*options_.rt.env, options_.dataDir);
  if (!token) return token.error();

  if (!options_.newDaemon) return errors::New("no daemon to run");
  if (!options_.debug) return errors::New("no debug state for the local API");
  if (!options_.args) return errors::New("no process arguments for the local API");
  auto daemon = options_.newDaemon();
  if (!daemon) return daemon.error();
  daemon_ = std::move(*daemon);

  apiserver::Options api;
  api.backends = daemon_->Faces();
  api.logfilePath = options_.logfilePath;
  api.executable = options_.executable;
  api.releaseChannel = options_.releaseChannel;
  api.env = options_.rt.env;
  api.debug = options_.debug;
  api.clock = options_.rt.clock;
  api.log = options_.log;
  api.crash = options_.crash;
  api.apiToken = *token;
  api.version = options_.version;
  api.process = this;
  options_.debug->SetCallLogging(false);
  api_ = apiserver::NewAPIServer(std::move(api));

  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_key_cert_pairs.push_back({pair->key, pair->cert});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::SslServerCredentials(ssl), &port);
  // gRPC shares a port by default: another listener on it would take a share of the
  // connections, callers' tokens included, and answer none. The port is ours alone or the
  // start fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(int(kMaxMessageSize));
  builder.SetMaxSendMessageSize(int(kMaxMessageSize));
  builder.SetMaxMessageSize(int(kMaxMessageSize));
  for (grpc::Service* s : api_->Services()) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    return errors::Errorf("listen tcp {}: cannot listen on this address", address);
  }
  address_ = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
  log::Printf("api.grpc.tls.active => {}", address_);

  if (Error err = daemon_->Start()) return err;
  started_ = true;
  if (options_.releaseChannel == "internal") profiling_.Setup();
  return {};
}

Error Service::Stop() {
  End();
  if (!started_) return {};
  Error err = daemon_->Stop();
  // A stream that waits for a change would otherwise hold the server's end for ever.
  api_->StopStreams();
  return err;
}

void WaitForTermination() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    // Without a pipe, fall back to sleeping until a signal ends the process by default.
    for (;;) ::pause();
  }
  struct sigaction sa {}, oldInt {}, oldTerm {};
  // The handler is installed only after the pipe exists, since it writes to it.
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  char c;
  // The signal can interrupt the read itself, so EINTR means read again; the handler's byte is
  // then waiting.
  while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  // The old handlers are back before the pipe closes, so OnSignal is no longer installed when its
  // descriptors go.
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
}

// A failed start returns at once, without the wait or Stop.
int Run(Service& service, const std::function<void()>& wait) {
  if (Error err = service.Start()) {
    log::Print(err.Message());
    return 1;
  }
  wait();
  if (Error err = service.Stop()) {
    log::Print(err.Message());
    return 1;
  }
  return 0;
}

}  // namespace qorsa::servicerun
