#include "exe/qorsad/daemon/update.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/testversionserver.h"

namespace qorsa::daemon {
namespace {

using testing::VersionServer;

TEST(UpdateTest, DefaultAddressIsHttps) {
  EXPECT_EQ(UpdateOptions().Url.rfind("https://", 0), 0u);
  EXPECT_NE(UpdateOptions().Url.find("/VERSION"), std::string::npos);
}

TEST(UpdateTest, VersionFileForms) {
  VersionServer server(/*tls=*/true);
  struct Case {
    const char* running;
    int status;
    const char* body;
    bool ok;
    bool newer;
    const char* remote_or_error;
  };
  const Case cases[] = {
      {"0.17.200", 200, "0.18.0\n", true, true, "0.18.0"},
      {"0.17.200", 200, "0.17.200", true, false, "0.17.200"},
      {"0.17.200", 200, "0.17.199", true, false, "0.17.199"},
      {"0.17.200", 200, "0.17.1000", true, true, "0.17.1000"},  // numbers, not texts
      {"0.17.200", 200, "  1.2 \n", true, true, "1.2.0"},
      {"0.17.200", 200, "1", false, false, "Invalid version format [1]"},
      {"0.17.200", 200, "1.x.3", false, false, "Version needs to be on format [x.y.z] not [1.x.3]"},
      {"0.17.200", 404, "404 page not found", false, false, "[404 page not found]"},
      {"not-a-version", 200, "0.18.0", false, false, "Invalid version format [not-a-version]"},
  };
  for (const auto& c : cases) {
    server.Serve(c.status, c.body);
    auto got = CheckForUpdate(c.running, server.Options());
    ASSERT_EQ(got.has_value(), c.ok) << c.body << (got ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(got->Newer, c.newer) << c.body;
      EXPECT_EQ(got->Remote.String(), c.remote_or_error);
    } else {
      EXPECT_NE(got.error().Message().find(c.remote_or_error), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_EQ(server.agent_, "QorsaCli");
}

TEST(UpdateTest, UntrustedCertificateIsRefused) {
  VersionServer server(/*tls=*/true);
  server.Serve(200, "9.9.9");
  UpdateOptions o = server.Options();
  o.CaFile.clear();  // the system's certificates know nothing of this one
  EXPECT_FALSE(CheckForUpdate("0.17.200", o).has_value());
  EXPECT_EQ(server.Requests(), 0);
}

TEST(UpdateTest, SlowServerHitsTheDeadline) {
  VersionServer server(/*tls=*/true);
  server.Serve(200, "9.9.9", std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto got = CheckForUpdate("0.17.200", server.Options());
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

TEST(UpdateTest, ClosedPortIsAnError) {
  UpdateOptions o;
  o.Url = "http://127.0.0.1:1/VERSION";
  EXPECT_FALSE(CheckForUpdate("0.17.200", o).has_value());
}

}  // namespace
}  // namespace qorsa::daemon
