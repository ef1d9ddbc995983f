// The built qorsad against the fake cloud: a user logs in with a personal token through the
// local API, downloads a remote folder and uploads a local one, and the transfers show in the
// listings. A state stream that its client left must not hold up the stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "tools/e2e/bodygate.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/idp.h"

namespace qorsa {
namespace {
namespace transfers_binary_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits for the exit of pid up to limit; false when it did not exit in time (it is then killed).
bool WaitExit(pid_t pid, int* status, std::chrono::seconds limit) {
  if (e2e::Eventually([&] { return waitpid(pid, status, WNOHANG) == pid; }, limit)) return true;
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

// The fake cloud with one account, and the built qorsad on a data directory of its own.
class TransfersBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorsad-transfers-XXXXXX";
    home = mkdtemp(tmpl);
    data = home + "/d";
    out = home + "/qorsad.out";
    fs::create_directories(home + "/cloud");
    auto c = fakecloud::FakeCloud::Start({.Dir = home + "/cloud"});
    ASSERT_TRUE(c) << c.error().Message();
    cloud = std::move(*c);
    fakecloud::Account a;
    a.Username = "alice";
    a.Customer.set_email("alice@qorsa.example");
    a.Customer.set_account_type(net::qorsa::openapi::customer::v2::AccountType(1));
    a.Customer.set_quota_bytes(1'000'000'000);
    a.Customer.mutable_branding_info()->set_brand_name("Qorsa");
    cloud->state().AddAccount(a);
  }
  void TearDown() override {
    Kill();
    stub.reset();
    cli.reset();
    cloud.reset();
    fs::remove_all(home);
  }

  // Starts qorsad and waits until its loop answers. The free port is only free when it was
  // picked: another test may take it before qorsad binds it, and then a new one is picked.
  void StartDaemon() {
    for (int attempt = 0;; ++attempt) {
      bool taken = false;
      ASSERT_NO_FATAL_FAILURE(StartDaemonOnce(&taken));
      if (!taken) return;
      ASSERT_LT(attempt, 2) << Log();
      Kill();
    }
  }
  void StartDaemonOnce(bool* taken) {
    const size_t seenLog = e2e::Slurp(data + "/qorsabackup.log").size(), seenOut = e2e::Slurp(out).size();
    auto portTaken = [&] {
      const std::string log = e2e::Slurp(data + "/qorsabackup.log"), o = e2e::Slurp(out);
      return (log.size() > seenLog && log.substr(seenLog).contains("Address already in use")) ||
             (o.size() > seenOut && o.substr(seenOut).contains("Address already in use"));
    };
    auto free = e2e::FreePort();
    ASSERT_TRUE(free) << free.error().Message();
    port = *free;
    auto spawned = e2e::Spawn({QORSAD_BINARY, "datadir", data, "port", std::to_string(port)}, home,
                              cloud->EndpointsFile(), out);
    ASSERT_TRUE(spawned) << spawned.error().Message();
    pid = *spawned;
    std::string token;
    // A sanitized daemon on a loaded machine takes seconds to write it and to serve.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    };
    (void)e2e::Eventually([&] {
      token = e2e::Slurp(data + "/api.token");
      return token.size() >= 64;
    }, left());
    ASSERT_GE(token.size(), 64u) << Log();
    qorsadclient::DialOptions o;
    o.rootPem = e2e::Slurp(QORSAD_CERT_FILE);
    o.apiToken = token.substr(0, 64);
    auto c = qorsadclient::Cli::NewCli("127.0.0.1:" + std::to_string(port), "0.17.159692", o);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cli = std::move(*c);
    stub = api::Qorsa::NewStub(cli->channel());
    api::HelloResponse hello;
    bool up = false;
    (void)e2e::Eventually([&] {
      up = stub->Hello(Ctx().get(), {}, &hello).ok();
      if (!up && portTaken()) *taken = true;
      return up || *taken;
    }, left());
    if (*taken) return;
    ASSERT_TRUE(up) << Log();
  }
  // SIGTERM; whether qorsad ended with exit code 0 within the limit.
  bool StopDaemon() {
    kill(pid, SIGTERM);
    int status = 0;
    bool exited = WaitExit(pid, &status, 30s);
    pid = -1;
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  void Login() {
    api::TokenLoginRequest login;
    login.set_username("alice");
    login.set_password(cloud->idp().IssueLoginToken("alice"));
    login.set_realm("qorsacloud");
    login.set_wellknownconfigurl(cloud->idp().DiscoveryUrl());
    api::TokenLoginResponse res;
    grpc::Status st = stub->TokenLogin(Ctx(60s).get(), login, &res);
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  }
  // The upload of the local folder into the remote one through its preparation stream; the
  // job's id.
  void UploadFolder(const std::string& local, const std::string& remote, std::string* id) {
    api::UploadFolderRequest r;
    r.set_localpath(local);
    r.set_remotepath(remote);
    auto c = Ctx(60s);
    auto stream = stub->UploadFolderToArchive(c.get(), r);
    api::UploadFolderResponse m;
    while (stream->Read(&m)) {
      if (!m.uploadid().empty()) *id = m.uploadid();
    }
    grpc::Status st = stream->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  }
  // Each of the files stored under the remote folder with its checksum.
  void ExpectStored(const std::map<std::string, std::string>& files, const std::string& remote) {
    for (const auto& [name, content] : files) {
      auto e = cloud->files().Get("alice", remote + "/" + name);
      ASSERT_TRUE(e) << name << "\n" << Log();
      EXPECT_EQ(e->Md5, md5::Checksum(content)) << name;
    }
  }
  std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::seconds limit = 30s) { return cli->NewContext(limit); }
  std::string Log() { return e2e::Slurp(data + "/qorsabackup.log") + e2e::Slurp(out); }

  std::string home, data, out;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  int port = 0;
  pid_t pid = -1;
  std::unique_ptr<qorsadclient::Cli> cli;
  std::unique_ptr<api::Qorsa::Stub> stub;
};

TEST_F(TransfersBinaryTest, DownloadAFolderAndUploadAFolderThroughTheLocalApi) {
  std::map<std::string, std::string> remote;
  for (int i = 0; i < 12; ++i) {
    std::string name = (i % 3 == 0 ? "deep/er/" : i % 3 == 1 ? "sub/" : "") + std::string("r") + std::to_string(i) + ".bin";
    remote[name] = cloudtest::Content(size_t(500 + i * 40'000), uint32_t(i + 1));
    cloud->files().AddFile("alice", "/sync/src/" + name, remote[name], 1700000000000 + i);
  }
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Login());
  auto ctx = [&](std::chrono::seconds limit = 30s) { return Ctx(limit); };
  auto daemonLog = [&] { return Log(); };
  grpc::Status st;

  // Download: prepare with its stream of counts, begin, wait.
  const std::string dest = home + "/downloaded";
  fs::create_directories(dest);
  std::string downloadID;
  int64_t found = 0;
  {
    api::PrepareDownloadRequest r;
    r.set_remotepath("/sync/src");
    r.set_localpath(dest);
    auto c = ctx(60s);
    auto stream = stub->PrepareDownload(c.get(), r);
    api::PrepareDownloadResponse m;
    while (stream->Read(&m)) {
      found = m.foundfiles();
      if (!m.downloadid().empty()) downloadID = m.downloadid();
    }
    st = stream->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << daemonLog();
  }
  ASSERT_EQ(downloadID.size(), 10u);
  EXPECT_EQ(found, int64_t(remote.size()));
  {
    api::BeginDownloadRequest r;
    r.set_downloadid(downloadID);
    r.set_localpath(dest);
    api::BeginDownloadResponse res;
    st = stub->BeginDownload(ctx().get(), r, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    api::WaitForDownloadRequest w;
    w.set_downloadid(downloadID);
    api::WaitForDownloadResponse done;
    st = stub->WaitForDownload(ctx(120s).get(), w, &done);
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << daemonLog();
  }
  for (const auto& [name, content] : remote) {
    EXPECT_EQ(md5::Checksum(e2e::Slurp(dest + "/" + name)), md5::Checksum(content)) << name;
  }
  {
    api::ListDownloadsResponse list;
    st = stub->ListDownloads(ctx().get(), {}, &list);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(list.completeddownloads_size(), 1);
    EXPECT_EQ(list.completeddownloads(0).id(), downloadID);
    EXPECT_EQ(list.completeddownloads(0).numerrors(), 0);
    EXPECT_EQ(list.completeddownloads(0).total().files(), int64_t(remote.size()));
  }

  // Upload of a local folder into the archive.
  const std::string src = home + "/to-archive";
  std::map<std::string, std::string> local{{"a.txt", "alpha"},
                                           {"inner/b.bin", cloudtest::Content(300'000, 77)},
                                           {"inner/deeper/c.bin", cloudtest::Content(5'000, 78)}};
  for (const auto& [name, content] : local) e2e::Spit(src + "/" + name, content);
  std::string uploadID;
  ASSERT_NO_FATAL_FAILURE(UploadFolder(src, "/archive/kept", &uploadID));
  ASSERT_EQ(uploadID.size(), 10u);
  {
    api::WaitForUploadRequest w;
    w.set_uploadid(uploadID);
    api::WaitForUploadResponse done;
    st = stub->WaitForUpload(ctx(120s).get(), w, &done);
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << daemonLog();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectStored(local, "/archive/kept"));
  {
    api::ListUploadsResponse list;
    st = stub->ListUploads(ctx().get(), {}, &list);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(list.completeduploads_size(), 1);
    EXPECT_EQ(list.completeduploads(0).id(), uploadID);
    EXPECT_EQ(list.completeduploads(0).numerrors(), 0);
  }

  // One file straight into the call's stream, and the identifiers for completion.
  {
    api::DownloadFileStreamRequest r;
    r.set_remotepath("/sync/src/sub/r4.bin");
    auto c = ctx(60s);
    auto stream = stub->DownloadFileStream(c.get(), r);
    std::string body;
    api::DownloadFileStreamResponse m;
    while (stream->Read(&m)) body += m.data();
    st = stream->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << daemonLog();
    EXPECT_EQ(md5::Checksum(body), md5::Checksum(remote["sub/r4.bin"]));
    r.set_remotepath("/sync/src/sub");
    auto fc = ctx();
    auto folder = stub->DownloadFileStream(fc.get(), r);
    while (folder->Read(&m)) {
    }
    EXPECT_NE(folder->Finish().error_message().find("cannot download folder into stdout"), std::string::npos);
  }
  {
    api::DownloadIDCompletionResponse d;
    ASSERT_TRUE(stub->DownloadIDCompletion(ctx().get(), {}, &d).ok());
    EXPECT_EQ(std::vector<std::string>(d.downloadids().begin(), d.downloadids().end()),
              std::vector<std::string>{downloadID});
    api::UploadIDCompletionResponse u;
    ASSERT_TRUE(stub->UploadIDCompletion(ctx().get(), {}, &u).ok());
    EXPECT_EQ(std::vector<std::string>(u.uploadids().begin(), u.uploadids().end()), std::vector<std::string>{uploadID});
  }

  // A state stream whose client goes away while nothing changes any more.
  {
    auto c = ctx(60s);
    auto stream = stub->StreamTransfersState(c.get(), {});
    // An idle stream sends nothing, so nothing shows that the call reached the daemon: a real
    // pause lets it, so that the leave comes to a call that waits.
    std::this_thread::sleep_for(200ms);
    c->TryCancel();
    api::StreamTransfersStateResponse m;
    while (stream->Read(&m)) {
    }
    (void)stream->Finish();
  }

  ASSERT_TRUE(StopDaemon()) << "qorsad did not stop\n" << daemonLog();
  EXPECT_NE(daemonLog().find("Batch transfer manager stopped"), std::string::npos);
}

// qorsad is killed in the middle of an upload; the next start finds the queue on disk and
// finishes the same transfer.
TEST_F(TransfersBinaryTest, AnUploadKilledMidwayFinishesAfterTheRestart) {
  std::map<std::string, std::string> local;
  // One small file that is stored long before the big ones, however many run at once.
  for (int i = 0; i < 6; ++i) {
    local["f" + std::to_string(i) + ".bin"] = cloudtest::Content(i == 0 ? 10'000 : 1'500'000, uint32_t(100 + i));
  }
  const std::string src = home + "/big";
  for (const auto& [name, content] : local) e2e::Spit(src + "/" + name, content);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Login());
  // One body goes through, the others wait unread until after the kill: however the machine
  // schedules the transfers, the kill lands with files still to go.
  e2e::BodyGate gate(1);
  cloud->faults().Set("POST /upload/*", {.BeforeBody = gate.Waiter()});
  std::string uploadID;
  ASSERT_NO_FATAL_FAILURE(UploadFolder(src, "/archive/big", &uploadID));
  ASSERT_EQ(uploadID.size(), 10u);
  auto stored = [&] {
    int n = 0;
    for (const auto& [name, _] : local) n += cloud->files().Get("alice", "/archive/big/" + name) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return stored() > 0; }, 60s)) << Log();
  Kill();
  ASSERT_LT(stored(), int(local.size())) << "the upload ended before the kill";
  ASSERT_TRUE(fs::exists(data + "/uploads/" + uploadID + "/db")) << "no queue left on disk";

  // The held calls of the killed daemon end on their dead connections.
  cloud->faults().Clear();
  gate.Release();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // The reloaded transfer may be done before a wait could name it: watch the history instead.
  api::ListUploadsResponse list;
  grpc::Status listed;
  (void)e2e::Eventually([&] {
    list.Clear();
    listed = stub->ListUploads(Ctx().get(), {}, &list);
    return !listed.ok() || list.completeduploads_size() > 0;
  }, 120s);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  ASSERT_EQ(list.completeduploads_size(), 1) << Log();
  EXPECT_EQ(list.completeduploads(0).id(), uploadID);
  EXPECT_EQ(list.completeduploads(0).numerrors(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectStored(local, "/archive/big"));
  EXPECT_FALSE(fs::exists(data + "/uploads/" + uploadID)) << "the finished queue stayed";

  // The transfers belong to the account: a logout leaves no history for the next one.
  api::LogoutRequest out;
  api::LogoutResponse loggedOut;
  grpc::Status st = stub->Logout(Ctx(60s).get(), out, &loggedOut);
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  list.Clear();
  ASSERT_TRUE(stub->ListUploads(Ctx().get(), {}, &list).ok());
  EXPECT_EQ(list.completeduploads_size(), 0) << list.ShortDebugString();
  EXPECT_TRUE(StopDaemon()) << Log();
}

}  // namespace transfers_binary_test
}  // namespace
}  // namespace qorsa
