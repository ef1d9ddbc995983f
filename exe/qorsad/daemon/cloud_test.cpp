/*
 * Checks that requests carry the facade's current token, first on a bare request and then through
 * the real clients against a fake cloud. TokenAuth is the facade whose token or error a test can
 * change between calls, which shows that the adapter keeps no copy of its own.
 */
#include "exe/qorsad/daemon/cloud.h"

#include <mutex>

#include <gtest/gtest.h>

#include "pkg/network/qftp/clients.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::daemon {
namespace {
namespace cloud_test {

// The lock covers token and error together, so a reader on another thread sees a matching pair.
class TokenAuth final : public auth::Unavailable {
 public:
  Result<std::string> GetAccessToken() override {
    std::lock_guard lock(mu_);
    if (!err_.empty()) return errors::Fail(errors::New(err_));
    return token_;
  }
  std::string Username() override { return "alice"; }
  // Leaving out err also clears an earlier error, since a stored error wins over the token.
  void Set(std::string token, std::string err = "") {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    err_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::string token_, err_;
};

TEST(CloudAuthTest, AuthorisesWithTheCurrentToken) {
  auto facade = std::make_shared<TokenAuth>();
  auto a = NewCloudAuth(facade);
  EXPECT_EQ(a->Username(), "alice");

  facade->Set("tok-1");
  httputil::Request req;
  ASSERT_FALSE(a->Authorize(req));
  EXPECT_EQ(req.Header.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(a->Token(), "tok-1");

  // A refreshed token replaces the old one on the next request.
  facade->Set("tok-2");
  ASSERT_FALSE(a->Authorize(req));
  // The same request is authorised twice. Asking for all values proves that the second token
  // replaced the first and was not added beside it.
  EXPECT_EQ(req.Header.Values("Authorization"), std::vector<std::string>{"Bearer tok-2"});

  // Without a token nothing is sent as authorisation.
  for (auto [token, err] : {std::pair<std::string, std::string>{"", ""}, {"", "session expired"}}) {
    // Both ways of having no token are covered: success with an empty one, and an error. Each must
    // leave the header unset.
    facade->Set(token, err);
    httputil::Request none;
    EXPECT_TRUE(a->Authorize(none)) << err;
    EXPECT_FALSE(none.Header.Has("Authorization")) << err;
    EXPECT_EQ(a->Token(), "");
  }
  EXPECT_TRUE(NewCloudAuth(auth::NewUnavailable())->Authorize(req));
}

TEST(CloudAuthTest, ClientReachesTheFakeWithTheFacadesToken) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  fakecloud::Account acc = cloudtest::Alice();
  acc.Customer.set_email("alice@qorsa.example");
  // A fatal failure inside Start ends only Start itself; this check ends the test as well, before
  // cloud is used.
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud, acc));

  auto facade = std::make_shared<TokenAuth>();
  facade->Set("tok-1");
  auto api = qftp::NewClients(NewCloudAuth(facade), cloud->Endpoints(), concurrent::RealClock());
  auto customer = api.account->GetCustomer();
  ASSERT_TRUE(customer) << customer.error().Message();
  EXPECT_EQ(customer->email(), "alice@qorsa.example");
  auto calls = cloud->log().Of("grpc");
  // Exactly one call must be logged, so that the header read from the first entry surely belongs
  // to GetCustomer.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer tok-1");

  // The set-up call of the settings import goes through the same connection.
  std::shared_ptr<qftp::Devices> devices = api.devices;
  // An unknown code is used because the server's own message in the error proves that the call
  // reached it.
  auto setup = devices->GetAutoSetupData("no-such-code");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().Message(), "Response from server: Invalid installation code");
  auto listed = devices->ListDevices();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  httputil::SetExtraRootsPem("");
}

}  // namespace cloud_test
}  // namespace
}  // namespace qorsa::daemon
