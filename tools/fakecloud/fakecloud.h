// A stand-in for the cloud service on loopback, for tests and for runs by hand.
//
// It serves the REST APIs over TLS and the gRPC API (all sixteen services; every method
// answers UNIMPLEMENTED until it is given behaviour) with a CA and server certificate of its
// own, keeps accounts behind a C++ API, logs every call, and follows a fault script per route
// or method. Tests start it in-process on ephemeral ports; qorsa-fakecloud runs the same code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "tools/fakecloud/collectors.h"
#include "tools/fakecloud/idp.h"
#include "tools/fakecloud/netdiag.h"
#include "tools/fakecloud/pki.h"

namespace google::protobuf {
class Message;
}

namespace qorsa::fakecloud {

// One call as the fake saw it. Header names are lower case.
struct Call {
  std::string Kind;    // "rest" or "grpc"
  std::string Method;  // "GET", or the full gRPC method "/net.qorsa.openapi.auth.v2.AuthService/RegisterSession"
  std::string Path;    // REST path without the query; the gRPC method again
  std::string Query;
  std::multimap<std::string, std::string> Headers;
  size_t BodySize = 0;
  std::string ConnectionID;  // the peer's address and port: one per connection
  std::string Header(const std::string& name) const;
};

class CallLog {
 public:
  void Add(Call c);
  std::vector<Call> All() const;
  std::vector<Call> Of(const std::string& kind) const;
  // Distinct connection ids among the calls of a kind.
  size_t Connections(const std::string& kind) const;
  void Clear();
  // Keeps only the newest n calls from now on (0: all), so that a long run does not grow.
  void KeepAtMost(size_t n);

 private:
  mutable std::mutex mu_;
  std::deque<Call> calls_;
  size_t limit_ = 0;
};

// What to do to the next calls of one route ("GET /path") or gRPC method (full name).
struct Fault {
  int FailNext = 0;       // this many calls answer Status and Body instead
  int Status = 0;         // HTTP status, or gRPC code
  std::string Body;       // REST body, or gRPC status message
  int64_t CloseAfterBytes = -1;               // REST: send this many body bytes, then drop the connection
  std::chrono::milliseconds StallBeforeHeaders{0};
  std::chrono::milliseconds StallInBody{0};   // REST: after half the body
  std::chrono::milliseconds Delay{0};         // before anything else, for every call
  std::function<void()> OnStall;              // REST: called as a stall begins, so a test can time it
  std::function<void()> BeforeBody;           // REST bodies: called before the first byte is read (a test holds the call)
  // gRPC calls of the file and sharing services: called with the request before the call acts,
  // so that a test can change the account between a client's check and its change.
  std::function<void(const google::protobuf::Message& request)> BeforeCall;
};

class Faults {
 public:
  void Set(const std::string& route, Fault f);
  void Clear();
  // The fault that applies to this call (FailNext counted down), or none.
  std::optional<Fault> Take(const std::string& route);

 private:
  std::mutex mu_;
  std::map<std::string, Fault> faults_;
};

struct Session {
  std::string DeviceName, UserAgent, AppVersion, DeviceID, AppType, SessionID;
};

struct Account {
  std::string Username;
  std::vector<std::string> Tokens;
  net::qorsa::openapi::customer::v2::Customer Customer;
  std::vector<net::qorsa::openapi::device::v2::Device> Devices;
  std::map<int, std::map<std::string, std::string>> Files;  // module -> path -> content
  std::vector<Session> Sessions;
  net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse PaymentInfo;
  std::vector<int> PaymentLanguages;         // the language of each payment request, in order
  std::vector<std::string> FeatureToggles;   // active for the account; all are listed in every answer
};

// The open customer-change subscriptions (EventService.Subscribe), by user name. A test pushes
// server events into them and ends them.
class CustomerStreams {
 public:
  // A content reference event, a ping event, or the end of every open stream with a gRPC code
  // (0: an orderly end).
  void Change(const std::string& username);
  void Ping(const std::string& username);
  void End(const std::string& username, int code = 0, std::string message = "");
  size_t Open(const std::string& username) const;
  // Blocks until n streams of the user are open; false after the real time-out.
  bool WaitOpen(const std::string& username, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // For the service: one queue per open stream.
  struct Item {
    enum Kind { Ref, Ping, End } kind;
    int code = 0;
    std::string message;
  };
  struct Queue {
    std::string username;
    std::deque<Item> items;
  };
  std::shared_ptr<Queue> Register(const std::string& username);
  void Unregister(const std::shared_ptr<Queue>& q);
  // Waits up to timeout for the next item of q.
  std::optional<Item> Next(const std::shared_ptr<Queue>& q, std::chrono::milliseconds timeout);

 private:
  void Put(const std::string& username, Item item);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Queue>> queues_;
};

class State {
 public:
  // The account's customer record gets its username when it has none.
  void AddAccount(Account a);
  // A copy of the account that holds the token.
  std::optional<Account> ForToken(const std::string& token) const;
  std::optional<Account> Get(const std::string& username) const;
  std::vector<std::string> Usernames() const;
  // The user name that holds the token, without a copy of the account.
  std::optional<std::string> UserForToken(const std::string& token) const;
  // The display name of one of the user's devices.
  std::optional<std::string> DeviceName(const std::string& username, const std::string& deviceId) const;
  // Runs f on the account under the state's lock; false when there is no such account.
  bool Update(const std::string& username, const std::function<void(Account&)>& f);

 private:
  mutable std::mutex mu_;
  std::vector<Account> accounts_;
};

// Reads accounts from JSON: [{"username": "...", "tokens": ["..."], "email": "...",
// "full_name": "...", "brand_group": "..."}] (or one such object).
Result<std::vector<Account>> AccountsFromJson(const std::string& json);

// A REST exchange, without the HTTP library in the way.
struct RestRequest {
  std::string Method, Path, Query;
  std::multimap<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  std::string Header(const std::string& name) const;
  // The bearer token of the Authorization header, empty without one.
  std::string BearerToken() const;
};
struct RestResponse {
  int Status = 200;
  std::string ContentType = "application/json";
  std::map<std::string, std::string> Headers;
  std::string Body;
  // Send the status and headers, then close the connection without a body.
  bool DropConnection = false;
  // When set, sent in place of Body without a copy (big download bodies).
  std::shared_ptr<const std::string> SharedBody;
  // When set, the body is BodyLength bytes of this file from BodyFrom on, read as they are sent.
  std::string BodyFile;
  int64_t BodyFrom = 0, BodyLength = 0;
};
using RestHandler = std::function<void(const RestRequest&, RestResponse&)>;
// A request body that the handler reads itself, piece by piece: every piece goes to the
// receiver until the body ends or the receiver answers false. True when the body came whole.
using BodySource = std::function<bool(const std::function<bool(std::string_view)>& receiver)>;
// A handler of streamed bodies; the request it gets has an empty Body.
using StreamHandler = std::function<void(const RestRequest&, const BodySource&, RestResponse&)>;

// A failed gRPC call's status message in the service's JSON form: "message", "encodedError"
// (the detail as a protobuf Any, Base64 URL alphabet with padding) and "xid".
std::string EncodedErrorBody(const google::protobuf::Message& detail, const std::string& message,
                             const std::string& xid);
// The legacy form: "xid", "message" and "errors" [{"code", "type"}].
std::string LegacyErrorBody(const std::string& xid, const std::string& message,
                            const std::vector<std::pair<int, std::string>>& parts);
// A newer REST API error body: "message", "xid", "errors".
std::string RestErrorBody(const std::string& message, const std::string& xid,
                          const std::vector<std::pair<int, std::string>>& parts = {});

struct Options {
  // Where ca.pem and endpoints.ini go, and the file bodies (in "fakecloud-data", emptied at the
  // start and removed at the end); a fresh temporary directory, removed at the end, when empty.
  std::string Dir;
  int RestPort = 0;  // 0: ephemeral
  int GrpcPort = 0;
  std::string Host = "127.0.0.1";
  // What the update repository's version file holds.
  std::string ReleasedVersion = "0.17.159692";
  // Keeps the service's state in Dir when it stops and takes it up again when it starts there:
  // the same CA and certificates, ports (unless given), accounts, sessions, file trees and
  // shares, so that a restart is the same service to a client that carries on. Needs Dir.
  bool Persist = false;
};

class Files;
class Photos;
class FakeCloud;

// One change event of the push websocket, sent as {"EVENT": {...}}; the server gives it its
// identifier and time. Paths in the events' form: "/<user>/Qorsa/Sync/a", "/<user>/<device name>/x".
struct PushEvent {
  std::string Family = "PATH", Type, Actor, From, To, Md5, Xid, ActorDevice;
  int64_t Size = 0, ModifiedMs = 0;
  std::vector<std::string> Checksums;
};

// The push websocket at <Endpoints().Push>/ws/<user>/<token>, on a port of its own. It answers
// the first frame with the subscription answer and {"PING":"Ok"} with {"PONG":"ok"}.
class PushServer {
 public:
  // port 0: an ephemeral one.
  static Result<std::unique_ptr<PushServer>> Start(FakeCloud* cloud, const std::string& host, int port = 0);
  virtual ~PushServer() = default;
  virtual int Port() const = 0;
  // A text frame to every subscribed connection of the user.
  virtual void Send(const std::string& username, const std::string& frame) = 0;
  // Closes the user's connections without a closing handshake.
  virtual void Drop(const std::string& username) = 0;
  // The same once the frames sent before have gone out.
  virtual void End(const std::string& username) = 0;
  // Silent: pings get no answer.
  virtual void SetSilent(bool on) = 0;
  // The subscription answer as it is sent; none: {"SUBSCRIBE":{"PATH":"ALL","LAST_UUID":<last uuid>}},
  // the last uuid being that of the user's newest event, or the one set here when it is newer.
  virtual void SetAnswer(std::optional<std::string> frame) = 0;
  virtual void SetLastUuid(std::string uuid) = 0;
  // Sends the event to every subscribed connection of the user and makes it the user's newest;
  // gives its uuid.
  virtual std::string Publish(const std::string& username, const PushEvent& event) = 0;
  // The event frames published for the user, oldest first (the newest 10,000).
  virtual std::vector<std::string> Published(const std::string& username) const = 0;
  // The subscription answer goes out this long after the subscription (0: at once).
  virtual void SetAnswerDelay(std::chrono::milliseconds d) = 0;
  virtual size_t Open(const std::string& username) const = 0;
  virtual bool WaitOpen(const std::string& username, size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const = 0;
  // Every frame the user's connections sent, in order.
  virtual std::vector<std::string> Received(const std::string& username) const = 0;
  // Upgrades refused for an unknown user or token.
  virtual int Rejected() const = 0;
};

class GrpcServer;
class RestServer;

class FakeCloud {
 public:
  static Result<std::unique_ptr<FakeCloud>> Start(Options options = {});
  ~FakeCloud();

  std::string RestBase() const;    // "https://127.0.0.1:port"
  std::string GrpcTarget() const;  // "127.0.0.1:port"
  const Pki& pki() const { return pki_; }
  const std::string& CaFile() const { return caFile_; }
  const std::string& EndpointsFile() const { return endpointsFile_; }
  // The endpoints of this fake, as a client is configured with them.
  endpoints::Endpoints Endpoints() const;

  State& state() { return state_; }
  CallLog& log() { return log_; }
  CustomerStreams& customerStreams() { return customerStreams_; }
  PushServer& push() { return *push_; }
  Faults& faults() { return faults_; }
  // The accounts' file trees and what the file, sharing and chore services keep.
  Files& files() { return *files_; }
  // The accounts' photo libraries.
  Photos& photos() { return *photos_; }

  IdentityProvider& idp() { return *idp_; }

  // Publishes the event on the push websocket while it runs (push().Publish); nothing after Stop.
  void Publish(const std::string& username, const PushEvent& event);

  // The network diagnostics' share and upload endpoint.
  NetDiag& netdiag() { return *netdiag_; }
  // What the feedback and diagnostics log collectors received.
  Collectors& collectors() { return *collectors_; }
  // The bodies of the activity reports that the customer-messaging hook took, oldest first.
  std::vector<std::string> ActivityReports() const;
  void KeepActivityReport(std::string body);

  // Gives a REST route behaviour; exact method and path, or a path ending in "*" for every
  // path below it. Unrouted paths answer 404 with a REST error body.
  void Route(const std::string& method, const std::string& path, RestHandler handler);
  // A POST route for every path below prefix whose body the handler streams. The route's faults
  // are looked up as "POST <path>", then as "POST <prefix>*"; FailNext answers after the body
  // has been read, CloseAfterBytes reads that many body bytes and drops the connection,
  // StallInBody pauses once after half the body, StallBeforeHeaders before the answer.
  void StreamRoute(const std::string& prefix, StreamHandler handler);

  // Stops every server; with Persist, then writes the state to the folder.
  void Stop();

  // As a service stopped by SIGSTOP: while frozen, REST requests and gRPC calls that arrive,
  // and REST bodies between two pieces, wait and answer nothing. Stop thaws.
  void Freeze();
  void Thaw();
  // For the servers: returns once the service is not frozen; false when it stopped meanwhile.
  bool WaitThawed();

 private:
  FakeCloud() = default;
  Error WriteFiles(const std::string& dir);
  // persist.cpp: the file of the kept state; reading its certificates and ports (false when
  // there is none), the rest once the services exist, and writing it.
  static std::string StateFile(const std::string& dir);
  Result<bool> ReadSavedSetup(const std::string& dir, Options* options);
  Error LoadSavedState();
  Error SaveState();

  Pki pki_;
  std::string caFile_, endpointsFile_, host_;
  std::string ownedDir_;  // made for this fake, removed with it
  std::string persistDir_;  // where the state is kept; empty without Persist
  std::string saved_;       // the kept state read at start, until it is taken up
  int pushPort_ = 0, collectorsPort_ = 0;
  std::string diagnosticsShare_;
  bool stopped_ = false;
  State state_;
  CallLog log_;
  Faults faults_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Photos> photos_;
  std::unique_ptr<RestServer> rest_;
  std::unique_ptr<GrpcServer> grpc_;
  std::unique_ptr<IdentityProvider> idp_;
  CustomerStreams customerStreams_;
  std::mutex freezeMu_;
  std::condition_variable thawed_;
  bool frozen_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex pushMu_;  // guards push_ against Stop while a change is published
  std::unique_ptr<PushServer> push_;
  std::unique_ptr<NetDiag> netdiag_;
  std::unique_ptr<Collectors> collectors_;
  mutable std::mutex reportsMu_;
  std::vector<std::string> reports_;
};

// The customer-messaging hook (intercom.cpp).
void InstallIntercom(FakeCloud* cloud);

// A CONNECT proxy over TLS on loopback with basic authorisation, for proxy tests.
class ConnectProxy {
 public:
  // user empty: no authorisation asked.
  static Result<std::unique_ptr<ConnectProxy>> Start(const Pki& pki, std::string user, std::string password);
  ~ConnectProxy();
  int Port() const;
  // Answer every CONNECT with this status instead (0: normal behaviour).
  void ForceStatus(int status);
  // Tunnels opened, and the Proxy-Authorization values seen.
  int Tunnels() const;
  std::vector<std::string> Authorizations() const;

  struct Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorsa::fakecloud
