#include "exe/qorsad/daemon/intercom/intercom.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::intercom {
namespace {
namespace intercom_test {

using namespace std::chrono_literals;

// Stands in for a login: it adds a fixed bearer token, or refuses while fail is set, which lets a
// test break and restore authorization on the same reporter.
class BearerAuth : public Authorizer {
 public:
  explicit BearerAuth(std::string token) : token_(std::move(token)) {}
  Error Authorize(httputil::Request& req) override {
    if (fail) return errors::New("not logged in");
    req.Header.Set("Authorization", "Bearer " + token_);
    return {};
  }
  std::atomic<bool> fail{false};

 private:
  std::string token_;
};

class IntercomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    // Every answer counts: the report reads nothing from it.
    cloud_->Route("POST", "/hooks/intercom/user", [this](const fakecloud::RestRequest& r, fakecloud::RestResponse& w) {
      std::lock_guard lock(mu_);
      bodies_.push_back(r.Body);
      w.Status = status_;
    });
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }
  Reporter Make() {
    return Reporter(httputil::NewHttpClient(), clock_, identity_,
                    Options{.LegacyBase = cloud_->RestBase(), .OS = "Linux 6.1 amd64"});
  }
  size_t Sent() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  concurrent::FakeClock clock_;
  std::shared_ptr<qftp::Identity> identity_ = std::make_shared<qftp::Identity>("1.2.3", false);
  std::mutex mu_;
  std::vector<std::string> bodies_;
  int status_ = 500;
};

TEST_F(IntercomTest, AtMostOnceAnHourAndAgainAfterAFailure) {
  Reporter r = Make();
  BearerAuth auth("tok");
  // An error status still counts as sent.
  EXPECT_FALSE(r.Report("alice", "1.2.3", false, auth));
  EXPECT_FALSE(r.Report("alice", "1.2.3", false, auth));
  EXPECT_EQ(Sent(), 1u);
  clock_.Advance(59min);
  EXPECT_FALSE(r.Report("alice", "1.2.3", false, auth));
  EXPECT_EQ(Sent(), 1u);
  clock_.Advance(1min);
  auth.fail = true;
  EXPECT_TRUE(r.Report("alice", "1.2.3", false, auth));
  EXPECT_EQ(Sent(), 1u);
  auth.fail = false;
  // The answer breaks off: a transport failure, and the next call sends again.
  cloud_->faults().Set("POST /hooks/intercom/user",
                       {.FailNext = 1, .Status = 200, .Body = "truncated answer", .CloseAfterBytes = 2});
  EXPECT_TRUE(r.Report("alice", "1.2.3", false, auth));
  EXPECT_EQ(Sent(), 1u);
  cloud_->faults().Clear();
  EXPECT_FALSE(r.Report("alice", "1.2.3", false, auth));
  EXPECT_EQ(Sent(), 2u);
  auto calls = cloud_->log().Of("rest");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Header("authorization"), "Bearer tok");
  EXPECT_EQ(calls.back().Header("content-type"), "application/json");
  EXPECT_EQ(calls.back().Header("accept"), "application/json");
  EXPECT_EQ(calls.back().Header("user-agent"), identity_->UserAgent());
}

TEST_F(IntercomTest, ConcurrentReportsSendOnce) {
  Reporter r = Make();
  BearerAuth auth("tok");
  auto a = std::async(std::launch::async, [&] { return r.Report("alice", "1", true, auth); });
  auto b = std::async(std::launch::async, [&] { return r.Report("alice", "1", true, auth); });
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(Sent(), 1u);
}

TEST(IntercomBodyTest, EditionsNameTheirOwnKeys) {
  for (bool desktop : {false, true}) {
    std::string body = Body("alice", "1.2.3", desktop, "Linux 6.1 amd64", 1700000000);
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["user_id"], "alice");
    EXPECT_EQ(j["last_request_at"], 1700000000);
    const std::string mine = desktop ? "desktop_" : "cli_", other = desktop ? "cli_" : "desktop_";
    const auto& attrs = j["custom_attributes"];
    EXPECT_EQ(attrs[mine + "last_seen_at"], 1700000000);
    EXPECT_EQ(attrs[mine + "version"], "1.2.3");
    EXPECT_EQ(attrs[mine + "os"], "Linux 6.1 amd64");
    // Keys of the other edition must be absent, not merely empty.
    EXPECT_FALSE(attrs.contains(other + "version")) << body;
    // The pattern is a line break, one blank and the key, so it fails for compact output as well
    // as for an indent of two.
    EXPECT_NE(body.find("\n \"user_id\""), std::string::npos) << "one blank per level: " << body;
  }
}

}  // namespace intercom_test
}  // namespace
}  // namespace qorsa::intercom
