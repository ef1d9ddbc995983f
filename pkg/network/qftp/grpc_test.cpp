/*
 * Exercises the client set built by NewClients over real gRPC and REST calls to a fake cloud, and
 * checks results from both ends: what the caller gets back, and what the cloud's call log and
 * state recorded. The base fixture builds the cloud first and the clients from its endpoints; the
 * derived one adds an authenticating CONNECT proxy, which stays unused until a test selects it.
 * Connection ids and tunnel counts show which calls share a connection. Streams block their
 * caller, so those that must stay open run on a second thread while the test drives the cloud.
 */
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/grpcerror.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/proto/settings/settings.pb.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::qftp {
namespace {
namespace grpc_test {

// The full method path serves both to pick calls out of the log and as the key under which a fault
// is set.
constexpr const char* kGetCustomer = "/net.qorsa.openapi.customer.v2.CustomerService/GetCustomer";

class GrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper. The wrapper makes SetUp return too,
    // before cloud_ is used on the next lines.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    auth_ = std::make_shared<TestAuth>(cloudtest::kToken);
    api_ = NewClients(auth_, cloud_->Endpoints(), concurrent::RealClock(), identity_);
  }
  void TearDown() override {
    (void)httputil::SetManualProxy(nullptr);
    httputil::SetExtraRootsPem("");
  }

  // Every call's metadata, each call with an x-id of its own.
  void ExpectMetadataWithFreshXids(const std::vector<fakecloud::Call>& calls) {
    // The set collapses duplicates, so equal sizes at the end mean that no id was repeated: two
    // calls sharing one id would give 1 against 2.
    std::set<std::string> xids;
    for (const auto& c : calls) {
      EXPECT_EQ(c.Header("authorization"), "Bearer tok-1");
      EXPECT_EQ(c.Header("x-client-api-version"), "512650.518366");
      // Only the start is compared, because gRPC appends its own library text to the user agent it
      // is given.
      EXPECT_TRUE(c.Header("user-agent").starts_with(identity_->UserAgent())) << c.Header("user-agent");
      EXPECT_EQ(c.Header("x-id").size(), 16u);
      xids.insert(c.Header("x-id"));
    }
    EXPECT_EQ(xids.size(), calls.size());
  }

  // Members are destroyed in reverse order, so the clients go before the cloud they talk to.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  // Shared with the clients, which lets a test change the token after they are built.
  std::shared_ptr<TestAuth> auth_;
  std::shared_ptr<Identity> identity_ = TestIdentity();
  Clients api_;
};

TEST_F(GrpcTest, CallsCarryMetadataWithAFreshXid) {
  for (int i = 0; i < 2; ++i) {
    auto c = api_.account->GetCustomer();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->username(), "alice");
  }
  auto calls = cloud_->log().Of("grpc");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.Method, kGetCustomer);
  ExpectMetadataWithFreshXids(calls);
}

// Both calls are held at a common gate and then released together, so they compete to set up the
// first connection. Two calls but one connection in the log means that neither made a second one.
TEST_F(GrpcTest, TwoSimultaneousFirstCallsOfTwoAreasMakeOneConnection) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto customer = [&] {
    start.wait();
    return api_.account->GetCustomer().has_value();
  };
  auto ping = [&] {
    start.wait();
    return !api_.push->Ping();
  };
  // The explicit async policy matters: a deferred task would run only inside get(), making the two
  // calls one after the other and removing the race.
  auto a = std::async(std::launch::async, customer), b = std::async(std::launch::async, ping);
  go.set_value();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(cloud_->log().Of("grpc").size(), 2u);
  EXPECT_EQ(cloud_->log().Connections("grpc"), 1u);
  auto g1 = api_.connection->Grpc(), g2 = api_.connection->Grpc();
  EXPECT_EQ(*g1, *g2);
}

constexpr const char* kSubscribe = "/net.qorsa.openapi.event.v1.EventService/Subscribe";

// Keeps the order of the log, so index 0 is the earliest call of that method.
std::vector<fakecloud::Call> CallsOf(fakecloud::FakeCloud& cloud, const std::string& method) {
  std::vector<fakecloud::Call> out;
  for (auto& c : cloud.log().Of("grpc")) {
    if (c.Method == method) out.push_back(std::move(c));
  }
  return out;
}

// The change stream waits on a connection of its own, with every call's metadata; the fetches
// after its events, and the other calls, stay on the shared one. A stream opened again after
// its end takes the kept connection.
TEST_F(GrpcTest, TheChangeStreamWaitsOnAConnectionOfItsOwn) {
  ASSERT_TRUE(api_.account->GetCustomer());
  // Atomic because the callback increments it on the stream's thread while the test thread reads
  // it.
  std::atomic<int> changes{0};
  auto open = [&](const concurrent::Context& ctx) {
    // ctx is copied into the task, since the reference parameter ends when open returns and the
    // task runs on. The rest is captured by reference and lives in the test body.
    return std::async(std::launch::async, [&, ctx] {
      return api_.account->StreamCustomerChanges(ctx, [&](const auto&, const auto&) { ++changes; });
    });
  };
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto first = open(ctx);
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cloud_->customerStreams().Change("alice");
  (void)testsupport::Eventually([&] { return changes >= 1; }, std::chrono::seconds(5));
  // A wait that timed out shows up here as 0, and a change already delivered twice as 2.
  ASSERT_EQ(changes, 1);
  ASSERT_TRUE(api_.account->GetCustomer());
  cancel();
  EXPECT_TRUE(errors::Is(first.get(), concurrent::Canceled()));
  // Waits until the cloud has dropped the cancelled stream. Otherwise the next wait for one open
  // stream could be met by the old one.
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 0));

  auto again = open(concurrent::Background());
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cloud_->customerStreams().End("alice");
  // A stream ended by the service without a status returns no error, unlike the cancelled one
  // above.
  EXPECT_FALSE(again.get());

  auto streams = CallsOf(*cloud_, kSubscribe), customers = CallsOf(*cloud_, kGetCustomer);
  ASSERT_EQ(streams.size(), 2u);
  // Three fetches: the one before the stream, the one the stream made after the change, and the
  // one made while it was open.
  ASSERT_EQ(customers.size(), 3u);
  EXPECT_EQ(streams[0].ConnectionID, streams[1].ConnectionID);
  for (const auto& c : customers) {
    EXPECT_EQ(c.ConnectionID, customers[0].ConnectionID);
    EXPECT_NE(c.ConnectionID, streams[0].ConnectionID);
  }
  ExpectMetadataWithFreshXids(streams);
  EXPECT_EQ(cloud_->log().Connections("grpc"), 2u);
}

// The token is changed after the clients were built, so the header also shows that it is read for
// each call and not fixed at construction.
TEST_F(GrpcTest, EmptyTokenStillSendsTheKeyAndFailsUnauthenticated) {
  auth_->Set("");
  auto c = api_.account->GetCustomer();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("grpc.GetCustomer: ")) << c.error().Message();
  EXPECT_TRUE(apierror::IsGrpcUnauthenticated(c.error()));
  // at() throws if nothing was logged, so a call that never left the client fails the test rather
  // than reading past the end.
  EXPECT_EQ(cloud_->log().Of("grpc").at(0).Header("authorization"), "Bearer ");
}

TEST_F(GrpcTest, PushVersionUpdateRegistersTheSession) {
  // This call reports no error yet sends nothing, so the single session found below comes from the
  // second call alone.
  EXPECT_FALSE(api_.devices->PushVersionUpdate("", "dev", "1.2.3"));
  EXPECT_TRUE(cloud_->log().Of("grpc").empty());
  ASSERT_FALSE(api_.devices->PushVersionUpdate("box", "0123456789abcdef0123456789abcdef", "1.2.3"));
  auto a = cloud_->state().Get("alice");
  ASSERT_EQ(a->Sessions.size(), 1u);
  EXPECT_EQ(a->Sessions[0].DeviceName, "box");
  EXPECT_EQ(a->Sessions[0].AppType, "linux");
  EXPECT_EQ(a->Sessions[0].AppVersion, "1.2.3");
  EXPECT_EQ(a->Sessions[0].UserAgent, identity_->UserAgent());
}

TEST_F(GrpcTest, ServiceFaultsReachTheCaller) {
  // FailNext of 1 covers one call: the first GetCustomer gets status 5, gRPC's NOT_FOUND, and the
  // next one succeeds.
  cloud_->faults().Set(kGetCustomer, fakecloud::Fault{.FailNext = 1, .Status = 5, .Body = "gone"});
  auto c = api_.account->GetCustomer();
  ASSERT_FALSE(c);
  EXPECT_TRUE(ErrorIsNotFound(c.error()));
  EXPECT_TRUE(api_.account->GetCustomer());
  // The ping works before its fault is set, which ties the later status 12, UNIMPLEMENTED, to the
  // fault.
  EXPECT_FALSE(api_.push->Ping());
  cloud_->faults().Set("/net.qorsa.openapi.event.v1.EventService/Ping", fakecloud::Fault{.FailNext = 1, .Status = 12});
  EXPECT_EQ(apierror::GrpcCode(api_.push->Ping()), 12u);
}

TEST_F(GrpcTest, UnreachableServiceIsUnavailableAtTheFirstCall) {
  // A copy, so only the gRPC address is replaced and the fixture's cloud keeps its own endpoints.
  endpoints::Endpoints e = cloud_->Endpoints();
  e.Grpc = "127.0.0.1:1";
  auto api = NewClients(auth_, e, concurrent::RealClock(), TestIdentity());
  auto g = api.connection->Grpc();
  ASSERT_TRUE(g);  // making the connection does not dial
  // 14 is gRPC's UNAVAILABLE. The failed dial surfaces here, at the first call, and not from
  // Grpc() above.
  EXPECT_EQ(apierror::GrpcCode(api.push->Ping()), 14u);
}

// The proxy's user name and password contain '@' and ':', which are delimiters in a URL's user
// part, so credentials pasted unescaped into a proxy URL would be split in the wrong place.
class GrpcProxyTest : public GrpcTest {
 protected:
  void SetUp() override {
    // The base goes first because the proxy is started with the cloud's pki.
    GrpcTest::SetUp();
    auto p = fakecloud::ConnectProxy::Start(cloud_->pki(), "u@ser", "pa:ss@");
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  // Makes the running proxy the manual one. The password is a parameter so that a test can also
  // present a wrong one. Callers that must stop on failure wrap it, as its assertion only leaves
  // this function.
  void Use(const std::string& password) {
    settings::ProxySettings s;
    s.set_host("127.0.0.1");
    s.set_port(proxy_->Port());
    s.set_username("u@ser");
    s.set_password(password);
    ASSERT_FALSE(httputil::SetManualProxy(&s));
  }
  std::unique_ptr<fakecloud::ConnectProxy> proxy_;
};

TEST_F(GrpcProxyTest, CallGoesThroughTheTunnelWithBasicAuth) {
  Use("pa:ss@");
  auto c = api_.account->GetCustomer();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(proxy_->Tunnels(), 1);
  // REST through the same proxy.
  cloud_->Route("GET", "/r", [](const fakecloud::RestRequest&, fakecloud::RestResponse& w) { w.Body = "ok"; });
  httputil::Request r{.Url = cloud_->RestBase() + "/r"};
  auto res = api_.connection->transport()->Do(r);
  ASSERT_TRUE(res) << res.error().Message();
  // The REST request opens a second tunnel instead of sharing the one that carries gRPC.
  EXPECT_EQ(proxy_->Tunnels(), 2);
}

// The calls go straight to the service until a manual proxy is set, and through it while it is
// set, also on a connection made before it.
TEST_F(GrpcProxyTest, AProxySetOrClearedAfterTheFirstCallAppliesToTheCallsAfterIt) {
  struct Step {
    const char* name;
    bool manual;
    int wantTunnels;  // since the start
  };
  // The rows build on each other and must stay in this order. The second opens the only tunnel,
  // the third goes direct and leaves the count at 1, and the fourth finds that tunnel still open,
  // so the count stays at 1 again.
  const Step steps[] = {
      {"no proxy", false, 0},
      {"manual proxy set", true, 1},
      {"cleared again", false, 1},
      {"set again: its connection is still open", true, 1},
  };
  size_t calls = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.manual) {
      ASSERT_NO_FATAL_FAILURE(Use("pa:ss@"));
    } else {
      ASSERT_FALSE(httputil::SetManualProxy(nullptr));
    }
    auto c = api_.account->GetCustomer();
    ASSERT_TRUE(c) << c.error().Message();
    // The log is not cleared between steps, so the expected size grows by exactly one each time.
    EXPECT_EQ(cloud_->log().Of("grpc").size(), ++calls);
    EXPECT_EQ(proxy_->Tunnels(), s.wantTunnels);
  }
}

// Under a manual proxy the change stream's connection is a tunnel of its own too.
TEST_F(GrpcProxyTest, TheChangeStreamTakesATunnelOfItsOwn) {
  Use("pa:ss@");
  ASSERT_TRUE(api_.account->GetCustomer());
  EXPECT_EQ(proxy_->Tunnels(), 1);
  auto stream = std::async(std::launch::async, [&] { return api_.account->StreamCustomerChanges(concurrent::Background(), nullptr); });
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  EXPECT_EQ(proxy_->Tunnels(), 2);
  // 16 is gRPC's UNAUTHENTICATED; the status the service ends the stream with becomes the stream's
  // return value.
  cloud_->customerStreams().End("alice", 16, "token expired");
  EXPECT_TRUE(apierror::IsGrpcUnauthenticated(stream.get()));
  auto streams = CallsOf(*cloud_, kSubscribe);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].Header("authorization"), "Bearer tok-1");
}

// The language a payment request named before a manual proxy was set is the one that the change
// stream's payment requests, now through the proxy, ask in.
TEST_F(GrpcProxyTest, TheChangeStreamKeepsTheLanguageWhenAProxyIsSet) {
  ASSERT_TRUE(api_.account->GetPaymentInfo("de"));
  Use("pa:ss@");
  // A promise can be fulfilled only once, which fits the single change raised below.
  std::promise<void> changed;
  auto stream = std::async(std::launch::async, [&] {
    return api_.account->StreamCustomerChanges(concurrent::Background(),
                                               [&](const auto&, const auto&) { changed.set_value(); });
  });
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cloud_->customerStreams().Change("alice");
  ASSERT_EQ(changed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  cloud_->customerStreams().End("alice");
  EXPECT_FALSE(stream.get());
  // One entry comes from the direct request and one from the stream's own request after the
  // change; equal values show that the language carried over.
  EXPECT_EQ(cloud_->state().Get("alice")->PaymentLanguages, (std::vector<int>{7, 7}));
}

// A stream whose connection failed begins again as soon as the service can be reached, without
// waiting out the connection's back-off.
TEST_F(GrpcProxyTest, AChangeStreamAfterAFailedConnectionDoesNotWaitOutTheBackOff) {
  Use("pa:ss@");
  // Opens the shared connection while the proxy still accepts tunnels, so the forced status meets
  // only the stream's separate connection.
  ASSERT_TRUE(api_.account->GetCustomer());
  proxy_->ForceStatus(503);
  // Called on the test thread, since a refused stream returns at once. The later one stays open
  // until End and therefore needs a thread.
  Error refused = api_.account->StreamCustomerChanges(concurrent::Background(), nullptr);
  EXPECT_EQ(apierror::GrpcCode(refused), 14u) << refused.Message();
  EXPECT_NE(refused.Message().find("503"), std::string::npos) << refused.Message();
  proxy_->ForceStatus(0);
  auto stream = std::async(std::launch::async, [&] { return api_.account->StreamCustomerChanges(concurrent::Background(), nullptr); });
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cloud_->customerStreams().End("alice");
  EXPECT_FALSE(stream.get());
}

TEST_F(GrpcProxyTest, ProxyRefusalNamesTheProxyAndStatus) {
  Use("wrong-sekrit");
  auto c = api_.account->GetCustomer();
  ASSERT_FALSE(c);
  std::string text = c.error().Message();
  EXPECT_NE(text.find("proxy server 127.0.0.1:" + std::to_string(proxy_->Port()) +
                      " returned 407 Proxy Authentication Required"),
            std::string::npos)
      << text;
  // The wrong password contains this word, so finding it would mean that the error text leaks the
  // password.
  EXPECT_EQ(text.find("sekrit"), std::string::npos);
  EXPECT_EQ(apierror::GrpcCode(c.error()), 14u);
  EXPECT_TRUE(cloud_->log().Of("grpc").empty());
}

// The proxy under test carries both listings; the daemon's own proxy choice is never touched.
TEST_F(GrpcProxyTest, TestProxyListsTheSyncRootThroughTheGivenProxy) {
  const std::string kGetPath = "/net.qorsa.openapi.file.v2.FileService/GetPath";
  int closedPort = 0;
  {
    // Starts a second proxy just to learn a free port, then destroys it at the end of the block,
    // leaving a port on which nothing listens.
    auto gone = fakecloud::ConnectProxy::Start(cloud_->pki(), "", "");
    ASSERT_TRUE(gone);
    closedPort = (*gone)->Port();
  }
  struct Case {
    const char* name;
    std::string host;
    int port;  // 0: the running proxy's
    std::string password;
    bool grpcRefused;
    bool ok;
    const char* wantError;  // a part of the failure's text
    // Counted for this case alone: 2 when the REST and the gRPC listing each open a tunnel, 0 when
    // none opens.
    int wantTunnels;
    const char* wantLog;
  };
  const Case cases[] = {
      {"through the proxy", "127.0.0.1", 0, "pa:ss@", false, true, "", 2, "proxy OK"},
      {"wrong password", "127.0.0.1", 0, "wrong-sekrit", false, false, "returned 407 Proxy Authentication Required",
       0, "http.ERROR"},
      {"nothing listens", "127.0.0.1", closedPort, "pa:ss@", false, false, "127.0.0.1", 0, "http.ERROR"},
      {"not a proxy address", "bad host", 0, "pa:ss@", false, false, "", 0, ""},
      {"gRPC listing refused", "127.0.0.1", 0, "pa:ss@", true, false, "denied", 2, "grpc.ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->log().Clear();
    // The log can be cleared between cases but the tunnel count runs on, so the difference is
    // taken. The last case, for example, goes from 2 to 4.
    const int tunnelsBefore = proxy_->Tunnels();
    // Only the gRPC listing is refused, so the REST one still completes and both tunnels and both
    // calls are seen. The case's single gRPC call uses up the fault, 7 being PERMISSION_DENIED.
    if (c.grpcRefused) cloud_->faults().Set(kGetPath, fakecloud::Fault{.FailNext = 1, .Status = 7, .Body = "denied"});
    settings::ProxySettings s;
    s.set_host(c.host);
    s.set_port(c.port ? c.port : proxy_->Port());
    s.set_username("u@ser");
    s.set_password(c.password);
    // Created anew in each case, just before the call, so it holds no lines of earlier cases.
    log::CapturedLog logged;
    Error err = api_.files->TestProxy(s);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.wantError), std::string::npos) << err.Message();
      EXPECT_EQ(err.Message().find("sekrit"), std::string::npos);
    }
    EXPECT_EQ(proxy_->Tunnels() - tunnelsBefore, c.wantTunnels);
    if (*c.wantLog) {
      EXPECT_TRUE(logged.Has(c.wantLog)) << logged.lines();
    }
    // Both the wrong and the right password are looked for, since the cases use one or the other.
    EXPECT_EQ(logged.lines().find("sekrit"), std::string::npos);
    EXPECT_EQ(logged.lines().find("pa:ss@"), std::string::npos);
    // What reached the service came through the tunnels only when they opened.
    auto rest = cloud_->log().Of("rest");
    auto grpc = cloud_->log().Of("grpc");
    if (c.wantTunnels > 0) {
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0].Path, "/files/v2/get_path");
      ASSERT_EQ(grpc.size(), 1u);
      EXPECT_EQ(grpc[0].Method, kGetPath);
    } else {
      EXPECT_TRUE(rest.empty());
      EXPECT_TRUE(grpc.empty());
    }
  }
  // None of the tried proxies has become the manual one.
  EXPECT_FALSE(httputil::ManualProxy());
}

TEST(GrpcError, TextAndNotFound) {
  Error e = NewGrpcError("abc", ErrGrpcNotFound());
  EXPECT_EQ(e.Message(), "grpc: Not found xid:abc");
  // Wrapping with a label must keep the cause recognisable, as callers test errors that were
  // wrapped on the way up.
  EXPECT_TRUE(ErrorIsNotFound(errors::Wrap(e, "label")));
  // Without a cause the result is no error at all, and the xid does not turn it into one.
  EXPECT_EQ(NewGrpcError("x", Error()).Message(), "<nil>");
  EXPECT_FALSE(ErrorIsNotFound(NewGrpcError("x", ErrGrpcAccessDenied())));
}

}  // namespace grpc_test
}  // namespace
}  // namespace qorsa::qftp
