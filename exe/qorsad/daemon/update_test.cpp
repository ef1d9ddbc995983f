/*
 * Runs the update check against a VersionServer that answers with a chosen status and body and
 * counts its requests. The tests cover where the address comes from, which proxy is used, how
 * version texts are read and compared, which certificates are accepted and how the time limit ends
 * a check. Some tests change process-wide state, such as the endpoints, the extra roots or an
 * environment variable, and put it back before their first ASSERT, because a failing ASSERT leaves
 * the test at once.
 */
#include "exe/qorsad/daemon/update.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/testversionserver.h"
#include "pkg/network/httputil/proxychoice_test.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon {
namespace {
namespace update_test {

using testing::VersionServer;

TEST(UpdateTest, AddressComesFromTheEndpoints) {
  EXPECT_EQ(UpdateUrl(endpoints::Endpoints{}), "https://download.qorsa.example/archives/VERSION");
  endpoints::Endpoints e;
  e.UpdateRepository = "https://mirror.qorsa.example/cli/";
  EXPECT_EQ(UpdateUrl(e), "https://mirror.qorsa.example/cli/VERSION");

  // Without an address of its own the check asks the process-wide endpoints' repository.
  VersionServer server(/*tls=*/false);
  server.Serve(200, "0.18.0");
  UpdateOptions o = server.Options();
  // Cuts "/VERSION" off the server's address, since UpdateUrl appends it again to the repository.
  e.UpdateRepository = o.Url.substr(0, o.Url.size() - std::string("/VERSION").size());
  endpoints::Endpoints saved = endpoints::Current();
  endpoints::Set(e);
  // An empty Url is what sends the check to endpoints::Current(), so the server's own address must
  // go.
  o.Url.clear();
  auto got = CheckForUpdate("0.17.200", o, httputil::ProcessProxyChoice());
  endpoints::Set(saved);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Remote.String(), "0.18.0");
  EXPECT_EQ(server.Requests(), 1);
}

TEST(UpdateTest, ProxyComesFromTheProcessChoiceAlone) {
  VersionServer server(/*tls=*/false);
  server.Serve(200, "0.18.0");
  // A proxy that nobody answers: the check must go there and fail.
  UpdateOptions o = server.Options();
  std::string asked;
  httputil::ChosenProxy viaUnanswered([&](std::string_view url) {
    // Records the address the check asks a proxy for, which has to be the version file's own.
    asked = url;
    httputil::ProxyAddress p;
    p.Scheme = "http";
    p.Host = "127.0.0.1";
    p.Port = 1;
    p.User = "bob";
    // The password holds '@' and ':', which would split a proxy address wrongly if they were
    // pasted into it unescaped.
    p.Password = "p@ss:word";
    return std::optional(p);
  });
  auto viaProxy = CheckForUpdate("0.17.200", o, viaUnanswered);
  ASSERT_FALSE(viaProxy.has_value());
  EXPECT_EQ(asked, server.Options().Url);
  EXPECT_EQ(viaProxy.error().Message().find("p@ss:word"), std::string::npos) << viaProxy.error().Message();
  // No request at the server shows that the check does not fall back to a direct connection.
  EXPECT_EQ(server.Requests(), 0);

  // No proxy chosen: the environment's proxy variables are not read a second time.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  httputil::ChosenProxy none([](std::string_view) { return std::optional<httputil::ProxyAddress>(); });
  auto direct = CheckForUpdate("0.17.200", o, none);
  // Removed before the ASSERT, so that a failure cannot leave the variable to later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(server.Requests(), 1);
}

TEST(UpdateTest, VersionFileForms) {
  VersionServer server(/*tls=*/true);
  struct Case {
    const char* running;
    int status;
    const char* body;
    bool ok;
    bool newer;
    // The exact text of the remote version when ok is true, otherwise a fragment that the error
    // message must contain.
    const char* remote_or_error;
  };
  // "  1.2 \n" is trimmed and read as 1.2.0, while a lone "1" is refused. The 404 row fails
  // because its page does not parse, not because of its status. In the last row the running
  // version is the bad one, so the check returns before it sends a request.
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
  UpdateOptions o = server.Options();
  o.UserAgent = "qorsa-update-test/1";
  for (const auto& c : cases) {
    server.Serve(c.status, c.body);
    auto got = CheckForUpdate(c.running, o, httputil::ProcessProxyChoice());
    // Must be an ASSERT: the lines below read either the value or the error according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.body << (got ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(got->Newer, c.newer) << c.body;
      EXPECT_EQ(got->Remote.String(), c.remote_or_error);
    } else {
      EXPECT_NE(got.error().Message().find(c.remote_or_error), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_EQ(server.agent_, "qorsa-update-test/1");
}

TEST(UpdateTest, UntrustedCertificateIsRefused) {
  VersionServer server(/*tls=*/true);
  server.Serve(200, "9.9.9");
  UpdateOptions o = server.Options();
  o.CaFile.clear();  // the system's certificates know nothing of this one
  // Loading every system root with sanitizers on a busy machine can take seconds of the limit.
  o.Timeout = std::chrono::seconds(60);
  EXPECT_FALSE(CheckForUpdate("0.17.200", o, httputil::ProcessProxyChoice()).has_value());
  // The TLS handshake fails before a request is sent, so the server counts none.
  EXPECT_EQ(server.Requests(), 0);
  // The endpoints' extra CA is trusted besides the system's roots.
  std::ifstream in(server.Options().CaFile);
  std::stringstream pem;
  pem << in.rdbuf();
  // With CaFile empty, non-empty extra roots make the check take its in-memory certificate branch.
  httputil::SetExtraRootsPem(pem.str());
  auto got = CheckForUpdate("0.17.200", o, httputil::ProcessProxyChoice());
  httputil::SetExtraRootsPem("");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Remote.String(), "9.9.9");
}

TEST(UpdateTest, SlowServerHitsTheDeadline) {
  VersionServer server(/*tls=*/true);
  server.Serve(200, "9.9.9");
  // The server holds the request until the check has returned: only the deadline can end it.
  server.Hold();
  UpdateOptions o = server.Options();
  o.Timeout = std::chrono::milliseconds(300);
  auto got = CheckForUpdate("0.17.200", o, httputil::ProcessProxyChoice());
  // Released before the assertions, so that a failing one does not leave the server holding the
  // request.
  server.Release();
  ASSERT_FALSE(got.has_value());
  // This is libcurl's own text for a timed-out operation, which the check puts into its error.
  EXPECT_NE(got.error().Message().find("Timeout was reached"), std::string::npos) << got.error().Message();
}

TEST(UpdateTest, ClosedPortIsAnError) {
  UpdateOptions o;
  // Nothing is expected to listen on this port, so the connection itself fails and must come back
  // as an error Result.
  o.Url = "http://127.0.0.1:1/VERSION";
  EXPECT_FALSE(CheckForUpdate("0.17.200", o, httputil::ProcessProxyChoice()).has_value());
}

}  // namespace update_test
}  // namespace
}  // namespace qorsa::daemon
