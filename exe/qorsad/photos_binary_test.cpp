// The built qorsad against the fake cloud: the photos.Photos calls of its local API reach the
// cloud service's photo services through the daemon's one cloud client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/proto/photos/photos.grpc.pb.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/photos.h"

namespace qorsa {
namespace {

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(PhotosBinaryTest, SixPhotoCallsGoThroughTheDaemonToTheService) {
  struct Home {
    Home() {
      char tmpl[] = "/tmp/qorsad-photos-XXXXXX";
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
  a.Tokens = {"tok-1"};
  (*cloud)->state().AddAccount(a);
  (*cloud)->photos().AddPhoto("alice", {"0123456789abcdef0123456789abcdef", "IMG.JPG", 1682942400000000000, 10, "", false});

  const int port = FreePort();
  const std::string data = home + "/d";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("QORSAD_CONFIG_FILE", (*cloud)->EndpointsFile().c_str(), 1);
    std::string p = std::to_string(port);
    execl(QORSAD_BINARY, QORSAD_BINARY, "datadir", data.c_str(), "port", p.c_str(), nullptr);
    _exit(127);
  }
  std::string token;
  for (int i = 0; i < 200 && token.size() < 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token = Slurp(data + "/api.token");
  }
  ASSERT_GE(token.size(), 64u) << Slurp(data + "/qorsabackup.log");
  qorsadclient::DialOptions o;
  o.rootPem = Slurp(QORSAD_CERT_FILE);
  o.apiToken = token.substr(0, 64);
  auto cli = qorsadclient::Cli::NewCli("127.0.0.1:" + std::to_string(port), "0.17.159692", o);
  ASSERT_TRUE(cli.has_value()) << cli.error().Message();
  auto ctx = [&] { return (*cli)->NewContext(std::chrono::seconds(20)); };
  api::HelloResponse hello;  // waits until the daemon serves
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = api::Qorsa::NewStub((*cli)->channel())->Hello(ctx().get(), {}, &hello).ok();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << Slurp(data + "/qorsabackup.log");
  ASSERT_FALSE(hello.daemoninfo().loggedin());

  auto stub = photos::Photos::NewStub((*cli)->channel());
  photos::CollectionRef timeline;
  timeline.set_well_known_collection(photos::TIMELINE);
  std::map<std::string, grpc::Status> got;
  {
    photos::ListYearSegmentsRequest r;
    *r.mutable_collection_ref() = timeline;
    photos::ListYearSegmentsResponse res;
    got["ListYearSegments"] = stub->GetYears(ctx().get(), r, &res);
  }
  {
    photos::ListMonthSegmentsRequest r;
    *r.mutable_collection_ref() = timeline;
    r.set_year(2023);
    photos::ListMonthSegmentsResponse res;
    got["ListMonthSegments"] = stub->GetMonthsForYear(ctx().get(), r, &res);
  }
  {
    photos::ListCollectionsRequest r;
    r.set_type(photos::NORMAL_ALBUM);
    photos::ListCollectionsResponse res;
    got["GetCollections"] = stub->ListCollections(ctx().get(), r, &res);
  }
  {
    photos::ListCollectionPhotosRequest r;
    *r.mutable_collectionref() = timeline;
    photos::ListCollectionPhotosResponse res;
    got["GetCollectionPhotosMasked"] = stub->ListCollectionPhotos(ctx().get(), r, &res);
  }
  photos::PhotoRef ref;
  ref.set_md5("0123456789abcdef0123456789abcdef");
  {
    photos::GetPhotoRequest r;
    *r.mutable_ref() = ref;
    photos::GetPhotoResponse res;
    got["GetPhoto"] = stub->GetPhoto(ctx().get(), r, &res);
  }
  {
    photos::GetThumbRequest r;
    *r.mutable_ref() = ref;
    photos::GetThumbResponse res;
    got["GetThumb"] = stub->GetThumb(ctx().get(), r, &res);
  }
  // A checksum too short for the cache's folders is refused, and the daemon serves on. This
  // edition keeps no thumbnail cache, which it says instead of failing.
  {
    api::GetPhotoThumbRequest r;
    r.set_remotepath("/photos");
    r.set_checksum("ab");
    api::GetPhotoThumbResponse res;
    auto qorsa = api::Qorsa::NewStub((*cli)->channel());
    grpc::Status st = qorsa->GetPhotoThumbnail(ctx().get(), r, &res);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_TRUE(res.thumbnail().empty());
    EXPECT_TRUE(qorsa->Hello(ctx().get(), {}, &hello).ok());
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);

  // Nobody is logged in on a fresh data directory: every call reaches the service, which
  // refuses the missing token, and that answer comes back to the front end.
  std::map<std::string, int> calls;
  for (const auto& c : (*cloud)->log().Of("grpc")) {
    calls[c.Method.substr(c.Method.rfind('/') + 1)]++;
    EXPECT_EQ(c.Header("x-id").size(), 16u) << c.Method;
    EXPECT_EQ(c.Header("x-client-api-version"), "512650.518366") << c.Method;
  }
  for (const auto& [method, st] : got) {
    EXPECT_FALSE(st.ok()) << method;
    EXPECT_NE(st.error_message().find("invalid or missing token"), std::string::npos)
        << method << ": " << st.error_message();
    EXPECT_EQ(calls[method], 1) << method << " is not retried for this error";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qorsa
