// The fake against clients that are not ours: the HTTP library's client and the generated stubs.
#include "tools/fakecloud/fakecloud.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "net/qorsa/openapi/auth/v2/auth.v2.grpc.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "tools/fakecloud/files.h"

namespace qorsa::fakecloud {
namespace {
namespace fakecloud_test {

namespace oa = net::qorsa::openapi;

// Runs whole fakes in process and checks them from outside, through an HTTP client and gRPC stubs
// that trust the fake's own CA. The fixture starts a new instance for each test and seeds one
// account, alice with the token tok-1; a test then adds routes or faults, makes calls, and reads
// the call log and the account back. The log positions and connection counts expected depend on
// the order of the calls and on sharing one client or channel. The tests at the end do without the
// fixture: one parses accounts, the other restarts a fake in its folder.
class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Message();
    cloud_ = std::move(*c);
    Account a;
    a.Username = "alice";
    a.Tokens = {"tok-1"};
    a.Customer.set_email("alice@qorsa.example");
    cloud_->state().AddAccount(a);
  }

  std::shared_ptr<grpc::Channel> Channel() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = cloud_->pki().CaCertPem;
    return grpc::CreateChannel(cloud_->GrpcTarget(), grpc::SslCredentials(o));
  }

  std::unique_ptr<httplib::SSLClient> Rest() {
    // The port follows the last colon. A search from the front would stop at the one after
    // "https", and stoi would throw on what comes next.
    auto port = std::stoi(cloud_->RestBase().substr(cloud_->RestBase().rfind(':') + 1));
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(cloud_->CaFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    return c;
  }

  std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(FakeCloudTest, WritesCaAndEndpointsFile) {
  std::ifstream in(cloud_->EndpointsFile());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_TRUE(text.starts_with("[endpoints]\n")) << text;
  EXPECT_NE(text.find("grpc = " + cloud_->GrpcTarget() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("newer_rest = " + cloud_->RestBase() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ca_file = " + cloud_->CaFile() + "\n"), std::string::npos) << text;
}

TEST_F(FakeCloudTest, RestRoutesLogAndFaults) {
  cloud_->Route("GET", "/hello", [](const RestRequest& r, RestResponse& w) { w.Body = "hi " + r.BearerToken(); });
  auto c = Rest();
  auto r = c->Get("/hello?a=1", {{"Authorization", "Bearer tok-1"}, {"x-id", "X1"}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi tok-1");
  // The request's x-id comes back as a response header; the client looks header names up without
  // regard to case.
  EXPECT_EQ(r->get_header_value("X-ID"), "X1");

  auto missing = c->Get("/nope");
  ASSERT_TRUE(missing);
  // An unrouted path is still a complete exchange, so the result is set and the call is logged;
  // the count below includes it.
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("no such route: GET /nope"), std::string::npos);

  // FailNext counts down once per call: two calls get 503 and the third reaches the handler again.
  cloud_->faults().Set("GET /hello", Fault{.FailNext = 2, .Status = 503, .Body = "busy"});
  EXPECT_EQ(c->Get("/hello")->status, 503);
  EXPECT_EQ(c->Get("/hello")->status, 503);
  EXPECT_EQ(c->Get("/hello")->status, 200);

  auto calls = cloud_->log().Of("rest");
  // One call with the query, one to the unknown path and three under the fault make five: calls
  // answered by a fault are logged as well.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].Path, "/hello");
  EXPECT_EQ(calls[0].Query, "a=1");
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(cloud_->log().Connections("rest"), 1u);  // one kept-alive connection
}

TEST_F(FakeCloudTest, RestCloseAfterBytesCutsTheBody) {
  cloud_->Route("GET", "/big", [](const RestRequest&, RestResponse& w) { w.Body = std::string(1000, 'x'); });
  cloud_->faults().Set("GET /big", Fault{.CloseAfterBytes = 100});
  auto r = Rest()->Get("/big");
  // The cut may show as a failed result or as a short body, depending on the client, so the test
  // refuses only a whole body of 1000 bytes.
  EXPECT_FALSE(r && r->body.size() == 1000);
}

TEST_F(FakeCloudTest, GrpcStubsAnswerUnimplementedAndSessionNeedsToken) {
  auto ch = Channel();
  {
    auto files = oa::file::v2::FileService::NewStub(ch);
    grpc::ClientContext ctx;
    oa::file::v2::DownloadZipResponse res;
    // This call carries no token and still gets UNIMPLEMENTED, while RegisterSession below asks
    // for one and answers UNAUTHENTICATED.
    EXPECT_EQ(files->DownloadZip(&ctx, {}, &res).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  auto auth = oa::auth::v2::AuthService::NewStub(ch);
  oa::auth::v2::RegisterSessionRequest req;
  req.set_device_name("box");
  req.set_app_type("linux");
  {
    grpc::ClientContext ctx;
    oa::auth::v2::RegisterSessionResponse res;
    EXPECT_EQ(auth->RegisterSession(&ctx, req, &res).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer tok-1");
    oa::auth::v2::RegisterSessionResponse res;
    ASSERT_TRUE(auth->RegisterSession(&ctx, req, &res).ok());
    EXPECT_FALSE(res.session_id().empty());
  }
  auto a = cloud_->state().Get("alice");
  ASSERT_EQ(a->Sessions.size(), 1u);
  EXPECT_EQ(a->Sessions[0].DeviceName, "box");

  // gRPC faults are keyed by the full method name with its leading slash, and Status is a gRPC
  // code: 14 is UNAVAILABLE. With FailNext 1 the first turn of the loop fails and the second
  // reaches the service.
  cloud_->faults().Set("/net.qorsa.openapi.customer.v2.CustomerService/GetCustomer",
                       Fault{.FailNext = 1, .Status = 14, .Body = "down"});
  auto cust = oa::customer::v2::CustomerService::NewStub(ch);
  for (auto want : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::OK}) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer tok-1");
    oa::customer::v2::GetCustomerResponse res;
    auto s = cust->GetCustomer(&ctx, {}, &res);
    EXPECT_EQ(s.error_code(), want);
    if (s.ok()) {
      // The fixture set only an e-mail address on the customer record; AddAccount filled in the
      // username.
      EXPECT_EQ(res.customer().username(), "alice");
    }
  }
  auto calls = cloud_->log().Of("grpc");
  // DownloadZip, two RegisterSession and two GetCustomer calls, in that order: calls[1] is the
  // registration without a token, calls[2] the one with it.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].Method, "/net.qorsa.openapi.auth.v2.AuthService/RegisterSession");
  EXPECT_EQ(calls[2].Header("authorization"), "Bearer tok-1");
  EXPECT_GT(calls[2].BodySize, 0u);
  // Holds because every stub here was made from the one channel ch.
  EXPECT_EQ(cloud_->log().Connections("grpc"), 1u);
}

TEST(AccountsFromJson, ReadsListOrOneAndRefusesJunk) {
  auto list = AccountsFromJson(R"([{"username":"a","tokens":["t"],"brand_group":"Bøx"},{"username":"b"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Tokens, std::vector<std::string>{"t"});
  EXPECT_EQ((*list)[0].Customer.branding_info().customer_group_name(), "Bøx");
  EXPECT_EQ(AccountsFromJson(R"({"username":"c"})")->size(), 1u);
  // In turn: no text at all, a list element that is not an object, an account without a username,
  // and a bare JSON string.
  for (const char* bad : {"", "[1]", R"([{"tokens":[]}])", "\"x\""}) EXPECT_FALSE(AccountsFromJson(bad)) << bad;
}

// Kept in its folder, the fake starts again as the same service: its CA, ports, accounts and
// files; without Persist a fake in the same folder starts afresh.
TEST(PersistedFakeCloud, ARestartIsTheSameService) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/fakecloud-persist-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string ca, rest, grpcTarget, endpoints;
  {
    // The enclosing block ends this fake before the next one starts: its ports must be free and
    // its state written for the second to take them up.
    auto c = FakeCloud::Start({.Dir = dir, .Persist = true});
    ASSERT_TRUE(c) << c.error().Message();
    Account a;
    a.Username = "alice";
    a.Tokens = {"tok-1"};
    (*c)->state().AddAccount(a);
    (*c)->files().AddFile("alice", "/sync/docs/a.txt", "alpha");
    ca = (*c)->pki().CaCertPem;
    rest = (*c)->RestBase();
    grpcTarget = (*c)->GrpcTarget();
    std::ifstream in((*c)->EndpointsFile());
    std::stringstream ss;
    ss << in.rdbuf();
    endpoints = ss.str();
  }
  {
    auto c = FakeCloud::Start({.Dir = dir, .Persist = true});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->pki().CaCertPem, ca);
    EXPECT_EQ((*c)->RestBase(), rest);
    EXPECT_EQ((*c)->GrpcTarget(), grpcTarget);
    std::ifstream in((*c)->EndpointsFile());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), endpoints);
    EXPECT_EQ((*c)->state().UserForToken("tok-1").value_or(""), "alice");
    auto f = (*c)->files().Get("alice", "/sync/docs/a.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Content, "alpha");
  }
  {
    auto c = FakeCloud::Start({.Dir = dir});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_NE((*c)->pki().CaCertPem, ca);
    EXPECT_FALSE((*c)->files().Get("alice", "/sync/docs/a.txt"));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace fakecloud_test
}  // namespace
}  // namespace qorsa::fakecloud
