// The built qorsad against the fake cloud: once logged in, the completion calls of its local API
// offer the remote folders' entries and the trash, through the client's own calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/idp.h"

namespace qorsa {
namespace {
namespace completion_binary_test {

TEST(CompletionBinaryTest, ALoggedInDaemonCompletesRemoteAndTrashPaths) {
  struct Home {
    Home() {
      char tmpl[] = "/tmp/qorsad-completion-XXXXXX";
      path = mkdtemp(tmpl);
    }
    ~Home() { std::filesystem::remove_all(path); }
    std::string path;
  } dir;
  const std::string& home = dir.path;
  auto cloud = fakecloud::FakeCloud::Start({.Dir = home});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  fakecloud::Account a;
  a.Username = "alice";
  a.Customer.set_email("alice@qorsa.example");
  a.Customer.set_account_type(net::qorsa::openapi::customer::v2::AccountType(1));
  a.Customer.set_quota_bytes(1000000);
  (*cloud)->state().AddAccount(a);
  (*cloud)->files().AddFolder("alice", "/sync/docs/a");
  (*cloud)->files().AddFile("alice", "/sync/docs/b.txt", "b");
  (*cloud)->files().AddFile("alice", "/sync/docs/My Notes (1).txt", "n");
  fakecloud::Entry gone;
  gone.Path = "/sync/gone.txt";
  gone.DeletedMs = 1700000000000;
  (*cloud)->files().Put("alice", gone);

  auto free = e2e::FreePort();
  ASSERT_TRUE(free) << free.error().Message();
  const int port = *free;
  const std::string data = home + "/d";
  auto spawned = e2e::Spawn({QORSAD_BINARY, "datadir", data, "port", std::to_string(port)}, home,
                            (*cloud)->EndpointsFile(), home + "/qorsad.out");
  ASSERT_TRUE(spawned) << spawned.error().Message();
  const pid_t pid = *spawned;
  e2e::Terminated stop{pid};
  std::string token;
  ASSERT_TRUE(e2e::Eventually([&] { return (token = e2e::Slurp(data + "/api.token")).size() >= 64; }, std::chrono::seconds(20)))
      << e2e::Slurp(home + "/qorsad.out");
  qorsadclient::DialOptions o;
  o.rootPem = e2e::Slurp(QORSAD_CERT_FILE);
  o.apiToken = token.substr(0, 64);
  auto cli = qorsadclient::Cli::NewCli("127.0.0.1:" + std::to_string(port), "0.17.159692", o);
  ASSERT_TRUE(cli.has_value()) << cli.error().Message();
  auto stub = api::Qorsa::NewStub((*cli)->channel());
  auto ctx = [&] { return (*cli)->NewContext(std::chrono::seconds(30)); };
  api::HelloResponse hello;
  ASSERT_TRUE(e2e::Eventually([&] { return stub->Hello(ctx().get(), {}, &hello).ok(); }, std::chrono::seconds(20)))
      << e2e::Slurp(home + "/qorsad.out");

  // Before the login the daemon refuses, and the refusal reaches the client.
  auto before = (*cli)->CompletePath("/sync/docs/", false);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().Message().find("Not logged in"), std::string::npos) << before.error().Message();

  api::TokenLoginRequest login;
  login.set_username("alice");
  login.set_password((*cloud)->idp().IssueLoginToken("alice"));
  login.set_realm("qorsacloud");
  login.set_wellknownconfigurl((*cloud)->idp().DiscoveryUrl());
  api::TokenLoginResponse loggedIn;
  grpc::Status st = stub->TokenLogin(ctx().get(), login, &loggedIn);
  // Until the transfers are wired into the service, their stand-in fails the last step of the
  // login, after the session stands.
  ASSERT_TRUE(st.ok() || st.error_message() == "transfer manager not available")
      << st.error_message() << e2e::Slurp(home + "/qorsad.out");

  Result<std::vector<std::string>> paths = std::vector<std::string>();
  ASSERT_TRUE(e2e::Eventually([&] { return (paths = (*cli)->CompletePath("/sync/docs/b", false)).has_value(); },
                         std::chrono::seconds(20)))
      << paths.error().Message() << e2e::Slurp(home + "/qorsad.out");
  EXPECT_EQ(*paths, (std::vector<std::string>{"/sync/docs/My Notes (1).txt", "/sync/docs/a/", "/sync/docs/b.txt"}));
  auto trash = (*cli)->CompleteTrashPath("/sync/g");
  ASSERT_TRUE(trash) << trash.error().Message();
  EXPECT_EQ(*trash, std::vector<std::string>{"/sync/gone.txt"});
  // No folder is backed up on a fresh data folder: no names, and no failure.
  auto backups = (*cli)->CompleteBackup();
  ASSERT_TRUE(backups) << backups.error().Message();
  EXPECT_TRUE(backups->empty());
}

}  // namespace completion_binary_test
}  // namespace
}  // namespace qorsa
