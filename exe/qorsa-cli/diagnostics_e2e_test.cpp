// The built qorsa-cli and qorsad against the fake cloud: the user's upload of the diagnostics
// to the collector and their export as a zip archive, with sync set up and without, an upload
// while the collector is down, and the network diagnostics.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/file/ziparchive/ziptest/ziptest.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/rpc.h"

namespace qorsa {
namespace {
namespace diagnostics_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of the parts of one tree post, in the order they came.
std::vector<std::string> PartNames(const fakecloud::CollectorPost& post) {
  std::vector<std::string> names;
  for (const auto& p : post.Parts) names.push_back(p.Get("name"));
  return names;
}

class DiagnosticsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(local_.Path().empty());
    ASSERT_FALSE(world_->StartDaemon());
    Error err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
  }

  // `sync diag`, then the one tree post it made.
  fakecloud::CollectorPost Upload() {
    const size_t before = world_->Cloud().collectors().Trees().size();
    e2e::Outcome o = world_->Cli({"sync", "diag"});
    EXPECT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
    EXPECT_TRUE(o.Out.empty()) << Show(o);
    auto trees = world_->Cloud().collectors().Trees();
    EXPECT_EQ(trees.size(), before + 1) << world_->DaemonLog();
    return trees.size() > before ? trees.back() : fakecloud::CollectorPost{};
  }

  grpc::Status Export(const std::string& path) {
    auto stub = api::Qorsa::NewStub(world_->Channel());
    auto ctx = world_->Context(60s);
    api::ExportLogsRequest req;
    req.set_localzippath(path);
    api::ExportLogsResponse resp;
    return stub->ExportLogs(ctx.get(), req, &resp);
  }

  // The archive's member names; a test failure when it does not read back.
  std::vector<std::string> Members(const std::string& path) {
    auto members = ziptest::Read(e2e::Slurp(path));
    EXPECT_TRUE(members) << path << ": " << members.error().Message();
    std::vector<std::string> names;
    if (members) {
      for (const auto& m : *members) names.push_back(m.name);
    }
    return names;
  }

  std::unique_ptr<e2e::World> world_;
  e2e::LocalFolder local_;
};

TEST_F(DiagnosticsE2eTest, UploadAndExportWithoutSync) {
  fakecloud::CollectorPost post = Upload();
  std::vector<std::string> names = PartNames(post);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "err.json");
  EXPECT_TRUE(Holds(names, "settings.dat")) << testing::PrintToString(names);
  EXPECT_FALSE(Holds(names, "database")) << "no sync, no sync database";
  EXPECT_FALSE(post.Header("apikey").empty());
  EXPECT_EQ(post.Header("x-report-username"), "alice");
  const auto& record = post.Parts.front();
  EXPECT_NE(record.Content.find("user initiated upload of diagnostic data @ "), std::string::npos) << record.Content;
  EXPECT_EQ(record.Get("username"), "alice");
  EXPECT_EQ(record.Get("size"), std::to_string(record.Content.size()));

  // Missing parent folders are made; the archive is the user's alone.
  const std::string zip = (fs::path(local_.Path()) / "exports" / "new" / "logs.zip").string();
  grpc::Status s = Export(zip);
  ASSERT_TRUE(s.ok()) << s.error_message() << world_->DaemonLog();
  const std::vector<std::string> members = Members(zip);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.front(), "err.json");
  EXPECT_TRUE(Holds(members, "settings.dat")) << testing::PrintToString(members);
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(zip + ".partial"));

  // An export that cannot be written is an error, and leaves nothing.
  const std::string blocked = (fs::path(local_.Path()) / "file-not-folder").string();
  e2e::Spit(blocked, "x");
  s = Export(blocked + "/logs.zip");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.error_message().empty());
  s = Export("");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_message().find("LocalZipPath is required"), std::string::npos) << s.error_message();
}

TEST_F(DiagnosticsE2eTest, UploadAndExportCarryTheSyncFilesOnceSyncIsSetUp) {
  const fs::path root = fs::path(local_.Path()) / "Sync";
  e2e::Spit((root / "docs" / "a.txt").string(), "alpha");
  e2e::Outcome setup = world_->Cli({"sync", "setup", "--root", root.string(), "--default-everything"});
  ASSERT_EQ(setup.Code, 0) << Show(setup) << world_->DaemonLog();
  e2e::Outcome trigger = world_->Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << Show(trigger) << world_->DaemonLog();

  fakecloud::CollectorPost post = Upload();
  std::vector<std::string> names = PartNames(post);
  EXPECT_TRUE(Holds(names, "err.json")) << testing::PrintToString(names);
  EXPECT_TRUE(Holds(names, "database")) << testing::PrintToString(names);
  EXPECT_TRUE(Holds(names, "settings.dat")) << testing::PrintToString(names);

  const std::string zip = (fs::path(local_.Path()) / "logs.zip").string();
  e2e::Spit(zip, "an older export");
  grpc::Status s = Export(zip);
  ASSERT_TRUE(s.ok()) << s.error_message() << world_->DaemonLog();
  const std::vector<std::string> members = Members(zip);
  EXPECT_EQ(members.front(), "err.json");
  EXPECT_TRUE(Holds(members, "database")) << testing::PrintToString(members);
  EXPECT_TRUE(Holds(members, "settings.dat")) << testing::PrintToString(members);
  for (const auto& m : members) EXPECT_EQ(m.find('/'), std::string::npos) << m << ": the archive has no folders";
}

TEST_F(DiagnosticsE2eTest, AnUploadWhileTheCollectorIsDownFailsWithWhatToDo) {
  world_->Cloud().collectors().Stop();
  e2e::Outcome o = world_->Cli({"sync", "diag"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_NE(o.Err.find("could not upload the diagnostics"), std::string::npos) << Show(o);
  EXPECT_NE(o.Err.find("check the network connection"), std::string::npos) << Show(o);
  EXPECT_EQ(o.Err.find("not implemented"), std::string::npos) << Show(o);
}

// The network diagnostics measure the connection to the service over both address families with
// four sizes, upload each test file and then the results into the service's diagnostics share,
// and show the results. A machine whose "localhost" has no IPv6 address gets a failed result for
// that family, and the diagnostics go on.
TEST_F(DiagnosticsE2eTest, TheNetworkDiagnosticsMeasureBothFamiliesAndUploadTheResults) {
  e2e::Outcome o = world_->Cli({"debug"});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  const nlohmann::json shown = nlohmann::json::parse(o.Out, nullptr, false);
  ASSERT_TRUE(shown.is_array()) << Show(o);
  ASSERT_EQ(shown.size(), 8u) << Show(o);
  const std::vector<int64_t> sizes = {1 << 20, 5 << 20, 15 << 20, 50 << 20};
  std::vector<std::pair<std::string, int64_t>> measured;  // family, size
  for (size_t i = 0; i < shown.size(); ++i) {
    const nlohmann::json& r = shown[i];
    SCOPED_TRACE(r.dump().substr(0, 400));
    const std::string family = i % 2 == 0 ? "v4" : "v6";
    EXPECT_EQ(r.value("ip_family", ""), family);
    EXPECT_EQ(r.value("payload_bytes", int64_t{0}), sizes[i / 2]);
    EXPECT_EQ(r.value("method", ""), "POST");
    if (r.value("err", "") == "") {
      EXPECT_EQ(r.value("status", 0), 200);
      EXPECT_EQ(r["tcp"].value("network", ""), "tcp" + family.substr(1));
      EXPECT_GT(r["tcp"].value("bytes_sent", int64_t{0}), sizes[i / 2]);
      EXPECT_TRUE(r["tls"].is_object());
      measured.emplace_back(family, sizes[i / 2]);
    } else {
      EXPECT_EQ(family, "v6") << "IPv4 loopback is always there";
      EXPECT_TRUE(r["tls"].is_null());
      EXPECT_EQ(r.value("status", -1), 0);
    }
  }

  const auto uploads = world_->Cloud().netdiag().Uploads();
  ASSERT_EQ(uploads.size(), measured.size() + 1) << world_->DaemonLog();
  for (size_t i = 0; i < measured.size(); ++i) {
    SCOPED_TRACE(uploads[i].Path);
    EXPECT_EQ(uploads[i].Family, measured[i].first);
    EXPECT_EQ(uploads[i].Size, measured[i].second);
    EXPECT_TRUE(uploads[i].ChecksumMatches);
    // The fake's upload address is on "localhost", none of the service's configured hosts: the
    // account's token stays home.
    EXPECT_FALSE(uploads[i].Authorized);
    EXPECT_NE(uploads[i].Path.find("/NetworkDiagnostics/a/al/alice/"), std::string::npos);
  }
  EXPECT_TRUE(uploads.back().Path.ends_with("/Result.json")) << uploads.back().Path;
  EXPECT_EQ(uploads.back().ContentType, "application/json");
  EXPECT_EQ(nlohmann::json::parse(uploads.back().Content, nullptr, false), shown) << uploads.back().Content;
}

}  // namespace diagnostics_e2e_test
}  // namespace
}  // namespace qorsa
