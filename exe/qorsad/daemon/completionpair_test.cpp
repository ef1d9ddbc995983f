// The client's completers against the daemon's completion calls: the local API server in the
// middle, the remote listing over the fake cloud, and the backup manager's status from a fake.
// The thumbnail call rides along over the same server.
#include <filesystem>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"

#include "pkg/file/fsenv/fsenv.h"

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/root.h"
#include "exe/qorsad/daemon/apiserver/apiserver.h"
#include "exe/qorsad/daemon/apiserver/testing.h"
#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/cloudtest_test.h"
#include "exe/qorsad/daemon/completioncalls.h"
#include "exe/qorsad/daemon/thumbnailcalls.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/iconcache/cloudsource.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/fakecloud/photos.h"
#include "pkg/auth/port.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::daemon {
namespace {
namespace completionpair_test {

// The server options and both sets of client dial options take this one constant, so the two ends
// of every connection agree on the token.
const std::string kToken(64, 'a');
// Checksum of the one seeded photo. The thumbnail test finds it again in the reply and in the fake
// cloud's request list.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// Answers from a public field, so a test changes what the next completion sees by editing
// backup_.status while the server runs. The bool argument has no effect here.
class StatusBackup final : public backupapp::Unavailable {
 public:
  status::BackupStatus Status(bool) override { return status; }
  status::BackupStatus status;
};

class NoTree final : public cmd::Tree {
 public:
  std::optional<std::string> Usage(const std::vector<std::string>&) const override { return std::nullopt; }
  std::vector<Page> Pages() const override { return {}; }
};

class CompletionPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    cloud_->files().AddFolder("alice", "/sync/docs/a");
    cloud_->files().AddFile("alice", "/sync/docs/b.txt", "b");
    cloud_->files().AddFile("alice", "/sync/docs/My Notes (1).txt", "n");
    cloud_->files().AddFile("alice", "/sync/my folder/inside.txt", "i");
    fakecloud::Entry gone;
    gone.Path = "/sync/docs/gone.txt";
    gone.DeletedMs = 1700000000000;
    cloud_->files().Put("alice", gone);
    cloud_->photos().AddPhoto("alice", {kMd5, "IMG.JPG", 1682942400000000000, 10, "", false});

    auto api = LoggedInApi(*cloud_);
    lister_ = remote::testing::NewLister(remote::NewCloudFiles(api.files, api.devices), concurrent::RealClock(),
                                         loggedIn_.feed);
    calls_ = std::make_unique<CompletionCalls>(lister_.get(), &backup_);
    char tmpl[] = "/tmp/completionpair_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto cache = iconcache::Cache::New(fsenv::Default(), localpath::NewFromAbsolute(dir_, "iconcache"), iconcache::NewCloudSource(api.photos));
    ASSERT_TRUE(cache) << cache.error().Message();
    thumbs_ = std::make_unique<ThumbnailCalls>(&lister_->translator(), std::move(*cache));

    apiserver::Options ao;
    ao.backends.completion = calls_.get();
    ao.backends.thumbnails = thumbs_.get();
    ao.apiToken = kToken;
    ao.clock = &concurrent::RealClock();
    ao.debug = &debug_;
    ao.process = &process_;
    server_ = apiserver::NewAPIServer(std::move(ao));
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : server_->Services()) b.RegisterService(s);
    grpc_ = b.BuildAndStart();
    ASSERT_TRUE(grpc_);

    env_.clock = &concurrent::RealClock();
    env_.fs = &fsenv::Default();
    env_.in = &in_;
    env_.out = &out_;
    env_.err = &err_;
    env_.dialOptions = [] {
      return Result<qorsadclient::DialOptions>(qorsadclient::DialOptions{.tls = false, .apiToken = kToken});
    };
    run_ = std::make_unique<cmd::Run>(cmd::Run{env_, tree_});
    auto cli = qorsadclient::Cli::NewCli("127.0.0.1:" + std::to_string(port_), "0.17.159692",
                                         qorsadclient::DialOptions{.tls = false, .apiToken = kToken});
    ASSERT_TRUE(cli) << cli.error().Message();
    run_->daemonClient = std::move(*cli);
  }
  void TearDown() override {
    run_.reset();
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    httputil::SetExtraRootsPem("");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // One request of the shell's completion script, as the client's program runs it.
  std::string Request(std::vector<std::string> words) {
    // Request({"rem", ""}) runs as: __completeNoDesc --port <port_> rem "". The last word is the
    // one being completed, so an empty one asks for everything.
    words.insert(words.begin(), {"__completeNoDesc", "--port", std::to_string(port_)});
    out_.str("");
    err_.str("");
    int code = cmd::Execute(words, env_);
    EXPECT_EQ(code, 0) << err_.str();
    return out_.str();
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  remote::testing::LoginSwitch loggedIn_;
  StatusBackup backup_;
  std::unique_ptr<remote::Lister> lister_;
  std::unique_ptr<CompletionCalls> calls_;
  std::string dir_;
  std::unique_ptr<ThumbnailCalls> thumbs_;
  debugstate::DebugState debug_;
  apiserver::testing::FakeProcess process_;
  // Holds raw pointers to calls_, thumbs_ and debug_ and must stay declared after them.
  std::unique_ptr<apiserver::APIServer> server_;
  int port_ = 0;
  // Serves the services that server_ owns without owning them, so it must be destroyed before
  // server_.
  std::unique_ptr<grpc::Server> grpc_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  cmd::Environment env_;
  NoTree tree_;
  std::unique_ptr<cmd::Run> run_;
};

TEST_F(CompletionPairTest, RemotePathsOfTheTypedFolderComeBackEscapedWithoutSpaceOrFiles) {
  struct {
    const char* typed;
    std::vector<std::string> want;
  } cases[] = {
      // The client asks for the folder up to the last "/"; the shell narrows by the rest.
      {"/sync/docs/b", {"/sync/docs/My\\ Notes\\ \\(1\\).txt", "/sync/docs/a/", "/sync/docs/b.txt"}},
      {"/sync/", {"/sync/docs/", "/sync/my\\ folder/"}},
      // What the shell typed with an escaped blank reaches the daemon as the blank.
      {"/sync/my\\ folder/in", {"/sync/my\\ folder/inside.txt"}},
      // The top level offers the module titles, which lead on when taken.
      {"Sy", {"Archive/", "Backup/", "Photos/", "Sync/", "Trash/"}},
      {"Sync/d", {"Sync/docs/", "Sync/my\\ folder/"}},
      {"/sync/nothing/", {}},
  };
  // Candidates are expected in byte order, which puts "My Notes" before "a/" because capitals sort
  // before small letters. The deleted gone.txt must not appear.
  for (const auto& c : cases) {
    completion::Result got = cmd::completeRemotePath(*run_, {}, c.typed);
    EXPECT_EQ(got.candidates, c.want) << c.typed;
    EXPECT_EQ(got.directive, completion::NoSpace | completion::NoFileComp) << c.typed;
  }
  // A refusal of the daemon offers nothing, and the shell's files neither.
  loggedIn_.Set(false);
  // Both this and the empty folder "/sync/nothing/" give no candidates; the missing NoSpace is
  // what tells a refusal apart.
  completion::Result refused = cmd::completeRemotePath(*run_, {}, "/sync/");
  EXPECT_TRUE(refused.candidates.empty());
  EXPECT_EQ(refused.directive, completion::NoFileComp);
}

TEST_F(CompletionPairTest, TrashPathsAndTheTrashListingReachTheDeletedEntry) {
  completion::Result all = cmd::completeTrashPath(*run_, {}, "");
  // Stops the test here on an empty list, before candidates[0] is read.
  ASSERT_EQ(all.candidates.size(), 1u);
  EXPECT_NE(all.candidates[0].find("gone.txt"), std::string::npos) << all.candidates[0];
  EXPECT_EQ(all.directive, completion::NoSpace | completion::NoFileComp);

  // The listing's trash view asks for deleted entries of the folder and names them under Trash.
  completion::Result listed = cmd::completeListingPath(*run_, "/sync/docs/", "docs", true);
  // The trash view keeps the folder's live entries and adds gone.txt, all under the Trash/docs/
  // prefix.
  EXPECT_EQ(listed.candidates,
            (std::vector<std::string>{"Trash/docs/My\\ Notes\\ \\(1\\).txt", "Trash/docs/a/", "Trash/docs/b.txt",
                                      "Trash/docs/gone.txt"}));
  EXPECT_EQ(listed.directive, completion::NoSpace | completion::NoFileComp);
}

TEST_F(CompletionPairTest, BackupNamesThroughTheRequestCommand) {
  EXPECT_EQ(Request({"rem", ""}), ":0\n") << "no backups, no candidates";
  // The running server reads this same object through backup_, so the new paths show in the next
  // request without a restart.
  auto* on = backup_.status.mutable_enabled();
  for (const char* p : {"/home/u/Pictures", "/home/u/My Docs (old)"}) on->add_backups()->set_path(p);
  EXPECT_EQ(Request({"rem", ""}), "/home/u/My\\ Docs\\ \\(old\\)\n/home/u/Pictures\n:0\n");
  EXPECT_EQ(Request({"pause", "--backup", ""}), "/home/u/My\\ Docs\\ \\(old\\)\n/home/u/Pictures\n:0\n");
  EXPECT_EQ(Request({"rem", "/home/u/Pictures", ""}), ":6\n") << "one name is all rem takes";
}

TEST_F(CompletionPairTest, ThumbnailsAndTheirFailuresReachTheClient) {
  auto stub = api::Qorsa::NewStub(run_->daemonClient->channel());
  auto ask = [&](const std::string& path, const std::string& checksum, api::GetPhotoThumbResponse* out) {
    api::GetPhotoThumbRequest r;
    r.set_remotepath(path);
    r.set_checksum(checksum);
    // The temporary that NewContext returns lives until the end of the full expression, so the
    // context outlasts the blocking call.
    return stub->GetPhotoThumbnail(run_->daemonClient->NewContext(std::chrono::seconds(20)).get(), r, out);
  };
  api::GetPhotoThumbResponse got;
  grpc::Status ok = ask("/photos", kMd5, &got);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(got.thumbnail(), "thumb:" + kMd5 + ":.s");

  // The missing image leaves as its coded record; a two-character checksum is one of them, and
  // the server answers on.
  for (const char* checksum : {"ab", "ffffffffffffffffffffffffffffffff"}) {
    api::GetPhotoThumbResponse none;
    grpc::Status st = ask("/photos", checksum, &none);
    auto rec = rpcerror::ToQerror(rpcerror::FromStatus(st));
    ASSERT_TRUE(rec) << checksum << ": " << st.error_message();
    EXPECT_EQ(rec->code(), 0) << checksum;
    EXPECT_EQ(rec->message(), "No thumbnail for file") << checksum;
  }
  api::GetPhotoThumbResponse bad;
  EXPECT_EQ(ask("/nomodule", kMd5, &bad).error_message(), "no valid module for path /nomodule");
  grpc::Status again = ask("/photos", kMd5, &got);
  EXPECT_TRUE(again.ok()) << again.error_message();
  // Two successful requests for the same checksum left a single entry, so the second was answered
  // from the cache.
  EXPECT_EQ(cloud_->photos().ThumbRequests(), std::vector<std::string>{kMd5 + ".s"});
}

}  // namespace completionpair_test
}  // namespace
}  // namespace qorsa::daemon
