#include "pkg/network/qftp/uploader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/testsupport/asleep.h"
#include "tools/testsupport/eventually.h"

#include "pkg/crypto/md5/md5.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/report/trace/trace.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::qftp {
namespace {
namespace uploader_test {

constexpr const char* kAllocate = "/net.qorsa.openapi.file.v2.FileService/Allocate";

// Moves a fake clock on by a second every few milliseconds, so that the pipeline's ticks and
// pauses pass quickly.
class ClockPump {
 public:
  explicit ClockPump(concurrent::FakeClock& c) : t_([this, &c](std::stop_token st) {
    while (!st.stop_requested()) {
      c.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }) {}

 private:
  std::jthread t_;
};

using testsupport::Eventually;

std::string Content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7919 % 251));
  return s;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"tok-1"};
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    api_ = NewClients(std::make_shared<TestAuth>("tok-1"), cloud_->Endpoints(), concurrent::RealClock(), TestIdentity());
    char tmpl[] = "/tmp/uploadtest.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    uploader_.reset();
    std::filesystem::remove_all(dir_);
    httputil::SetExtraRootsPem("");
  }

  UploaderDeps Deps() {
    UploaderDeps d;
    d.visible = throttler::NewThrottler(30);
    d.upload = throttler::NewSimpleThrottler(4);
    d.checksum = throttler::NewSimpleThrottler(4);
    d.transport = api_.connection->transport();
    d.allocate = [uploads = api_.uploads](const AllocateFileRequest& r) { return uploads->Allocate(r); };
    d.reuploadBase = cloud_->Endpoints().Reupload;
    d.clock = &concurrent::RealClock();
    d.env = &fsenv::Default();
    d.stats = &stats_;
    // Idle bodies are timed in real seconds, whatever clock a test drives.
    d.timeouts = &realTimeouts_;
    return d;
  }
  void Start(UploaderDeps d) { uploader_ = newUploader(std::move(d)); }
  void Start() { Start(Deps()); }

  localpath::LPath Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return localpath::NewFromAbsolute(p);
  }

  std::unique_ptr<UploadFileRequest> Req(const std::string& remote, const std::string& name, const std::string& content) {
    auto r = std::make_unique<UploadFileRequest>();
    r->RemotePath = remotepath::RPath(remotepath::Sync, remote);
    r->Size = int64_t(content.size());
    r->ModifiedAt = 2000;
    r->LocalPath = Write(name, content);
    return r;
  }

  // n requests for /<dir>/f<i>.txt with the bodies body(i); those for which given(i) holds have
  // their checksum given.
  struct Batch {
    std::vector<std::unique_ptr<UploadFileRequest>> reqs;
    std::vector<std::string> bodies;
  };
  Batch Requests(const std::string& dir, size_t n, const std::function<std::string(size_t)>& body,
                 const std::function<bool(size_t)>& given) {
    Batch b;
    for (size_t i = 0; i < n; ++i) {
      b.bodies.push_back(body(i));
      b.reqs.push_back(Req(fmt::format("/{}/f{}.txt", dir, i), fmt::format("{}_{}.txt", dir, i), b.bodies.back()));
      if (given(i)) {
        b.reqs.back()->Checksum = md5::Checksum(b.bodies.back());
        b.reqs.back()->KnownChecksum = true;
      }
    }
    return b;
  }

  std::vector<fakecloud::Call> Calls(const std::string& method, const std::string& prefix = "") {
    std::vector<fakecloud::Call> out;
    for (auto& c : cloud_->log().All()) {
      if (c.Method == method && c.Path.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  // Uploads every request at once, each on a task of its own; each must succeed.
  void UploadAll(const std::vector<std::unique_ptr<UploadFileRequest>>& reqs) {
    std::vector<std::future<Error>> outcomes;
    for (auto& r : reqs) {
      outcomes.push_back(std::async(std::launch::async, [&, p = r.get()] { return uploader_->Upload(*p, false); }));
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_EQ(outcomes[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << "upload " << i;
      Error e = outcomes[i].get();
      EXPECT_FALSE(e) << e.Message();
    }
  }
  size_t Allocations() { return Calls(kAllocate).size(); }
  std::vector<fakecloud::Call> Posts() { return Calls("POST", "/upload/"); }
  std::optional<std::string> Stored(const std::string& path) {
    auto e = cloud_->files().Get("alice", path);
    if (!e || e->Folder) return std::nullopt;
    return e->Content;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  Clients api_;
  std::string dir_;
  // For the tests on a fake clock: it outlives the uploader, whose loop keeps arming timers on
  // it until TearDown stops it.
  concurrent::FakeClock clock_;
  iostats::IOStats stats_{clock_};
  timeout::TimeoutLoop realTimeouts_{concurrent::RealClock(), trace::NewDevnullTracer()};
  std::shared_ptr<Uploader> uploader_;
};

TEST_F(UploaderTest, UploadsTheBodyUnderTheAllocationsId) {
  Start();
  std::string body = Content(3 * 1024 * 1024 + 17, 'a');
  auto r = Req("/docs/big.bin", "big.bin", body);
  ASSERT_FALSE(uploader_->Upload(*r, false));
  EXPECT_EQ(r->GetChecksum(), md5::Checksum(body));
  EXPECT_EQ(Stored("/sync/docs/big.bin"), body);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("content-type"), "application/octet-stream");
  EXPECT_EQ(posts[0].Header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(posts[0].Header("range"), "");
  EXPECT_EQ(posts[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(posts[0].Header("x-id"), Calls(kAllocate).at(0).Header("x-id"));

  // The same content again: the service has it, nothing is posted.
  auto again = Req("/docs/copy.bin", "copy.bin", body);
  ASSERT_FALSE(uploader_->Upload(*again, true));
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Stored("/sync/docs/copy.bin"), body);
}

// The benchmarks' counting sink answers on a host of its own; uploads through it, one after
// another on the kept connection, complete as the service would report them.
TEST_F(UploaderTest, SunkUploadsCompleteOnTheBareUploadHost) {
  cloud_->files().SinkUploads(true);
  Start();
  std::string big = Content(3 * 1024 * 1024 + 17, 's');
  std::string small = Content(100, 't');
  auto a = Req("/sink/big.bin", "big.bin", big);
  auto b = Req("/sink/small.bin", "small.bin", small);
  auto empty = Req("/sink/empty.bin", "empty.bin", "");
  ASSERT_FALSE(uploader_->Upload(*a, false));
  ASSERT_FALSE(uploader_->Upload(*b, false));
  ASSERT_FALSE(uploader_->Upload(*empty, false));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].BodySize, big.size());
  EXPECT_EQ(posts[0].Header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(posts[0].Header("x-id"), Calls(kAllocate).at(0).Header("x-id"));
  EXPECT_EQ(posts[1].BodySize, small.size());
  EXPECT_EQ(posts[0].ConnectionID, posts[1].ConnectionID);
  EXPECT_EQ(posts[2].BodySize, 0u);
  for (const auto& [path, content] : {std::pair{"/sync/sink/big.bin", &big}, {"/sync/sink/small.bin", &small}}) {
    auto e = cloud_->files().Get("alice", path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(e->Size, int64_t(content->size()));
    EXPECT_EQ(e->Md5, md5::Checksum(*content));
  }
  // The bare host answers like the service's own: a range that does not continue the upload is refused.
  auto stranger = httputil::NewHttpClient(httputil::DefaultDialOptions());
  auto c = Req("/sink/late.bin", "late.bin", small + "x");
  c->Checksum = md5::Checksum(small + "x");
  auto alloc = api_.uploads->Allocate(*c);
  ASSERT_TRUE(alloc) << alloc.error().Message();
  EXPECT_FALSE(alloc->GetUploadURL().starts_with(cloud_->RestBase() + "/"));
  httputil::Request req;
  req.Method = "POST";
  req.Url = alloc->GetUploadURL();
  req.Header.Set("Range", "bytes=5-100");
  req.Body = std::string(96, 'x');
  auto refused = stranger->Send(req);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->StatusCode, 416);
}

TEST_F(UploaderTest, ResumesAfterADroppedConnection) {
  Start();
  const int64_t cut = 1024 * 1024;
  std::string body = Content(2 * 1024 * 1024 + 5, 'r');
  cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.CloseAfterBytes = cut});
  auto r = Req("/resume.bin", "resume.bin", body);
  Error first = uploader_->Upload(*r, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.Message().starts_with("upload: upload request failed to start after")) << first.Message();
  cloud_->faults().Clear();

  ASSERT_FALSE(uploader_->Upload(*r, false));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].Header("range"), fmt::format("bytes={}-{}", cut, body.size() - 1));
  EXPECT_EQ(posts[1].Header("content-length"), std::to_string(body.size() - cut));
  EXPECT_EQ(posts[1].BodySize, body.size() - cut);
  auto stored = Stored("/sync/resume.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(md5::Checksum(*stored), md5::Checksum(body));
}

TEST_F(UploaderTest, ResumePositionOutsideTheFileStartsOver) {
  for (int64_t bad : {int64_t(-1), int64_t(1) << 40}) {
    UploaderDeps d = Deps();
    d.allocate = [uploads = api_.uploads, bad](const AllocateFileRequest& r) -> Result<AllocateFileResponse> {
      auto a = uploads->Allocate(r);
      if (a) a->ResumePosition = bad;
      return a;
    };
    Start(std::move(d));
    std::string body = Content(1000, char('0' + (bad & 7)));
    std::string path = fmt::format("/odd{}.bin", bad < 0 ? 0 : 1);
    auto r = Req(path, "odd.bin", body);
    ASSERT_FALSE(uploader_->Upload(*r, false)) << bad;
    EXPECT_EQ(Posts().back().Header("range"), "");
    EXPECT_EQ(Posts().back().BodySize, body.size());
    EXPECT_EQ(Stored("/sync" + path), body);
  }
}

TEST_F(UploaderTest, AnswersOfTheUploadService) {
  concurrent::FakeClock& clock = clock_;
  ClockPump pump(clock);
  UploaderDeps d = Deps();
  d.clock = &clock;
  Start(std::move(d));
  struct Case {
    std::string name;
    int status;
    std::string body;
    int failNext;
    size_t posts;
    int retries;
    std::string err;  // "" for success; the end of the text otherwise
  } cases[] = {
      {"in progress every time", 409, "", 100, 6, 5, "upload: upload is already in progress or done"},
      {"too old twice", 400, R"({"message":"Allocation object is too old. You must re-allocate before trying again."})", 2,
       3, 2, ""},
      {"empty message", 400, R"({"message":""})", 1, 1, 0, "upload: "},
      {"not json", 400, "<html/>", 1, 1, 0, "upload: Got status code 400"},
      {"incomplete", 420, "", 1, 1, 0, "upload: Got status code 420"},
      {"accepted", 202, "", 1, 1, 0, "upload: Got status code 202"},
      {"service error", 500, fakecloud::RestErrorBody("disk on fire", "X9"), 1, 1, 0, "disk on fire"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->log().Clear();
    cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.FailNext = c.failNext, .Status = c.status, .Body = c.body});
    std::string body = Content(5000, char('A' + n));
    auto r = Req(fmt::format("/answers/{}.bin", n), fmt::format("a{}.bin", n), body);
    ++n;
    int retries = 0;
    r->onRetry = [&](AllocateFileRequest&) { ++retries; };
    Error e = uploader_->Upload(*r, false);
    cloud_->faults().Clear();
    EXPECT_EQ(Posts().size(), c.posts);
    EXPECT_EQ(retries, c.retries);
    EXPECT_EQ(Allocations(), c.posts);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(Stored("/sync" + r->RemotePath.Path()), body);
    } else {
      ASSERT_TRUE(e);
      if (c.err == "upload: ") {
        EXPECT_EQ(e.Message(), c.err);
      } else {
        EXPECT_NE(e.Message().find(c.err), std::string::npos) << e.Message();
      }
      if (c.status == 500) {
        EXPECT_NE(errors::As<V2Error>(e), nullptr);
      }
    }
  }
}

TEST_F(UploaderTest, RetryAfterHoldsBackEveryAllocationUntilItsDeadline) {
  concurrent::FakeClock& clock = clock_;
  UploaderDeps d = Deps();
  d.clock = &clock;
  Start(std::move(d));
  cloud_->files().RetryAfterNext(1, 3000);
  // A group per request, so that each one's hold can be seen.
  std::vector<std::shared_ptr<observe::TransferGroup>> groups;
  std::vector<std::unique_ptr<UploadFileRequest>> reqs;
  for (int i = 0; i < 3; ++i) {
    groups.push_back(observe::NewGroup(
        {.Type = observe::GroupType::SyncUpload, .Name = fmt::format("g{}", i), .IsUpload = true}, clock_));
    reqs.push_back(Req(fmt::format("/held{}.txt", i), fmt::format("h{}.txt", i), Content(100, char('a' + i))));
    reqs.back()->TransferGroup = groups.back();
  }
  auto allHeld = [&] {
    return std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g->GetRateLimited(); });
  };
  std::vector<std::future<Error>> outcomes;
  outcomes.push_back(std::async(std::launch::async, [&] { return uploader_->Upload(*reqs[0], false); }));
  ASSERT_TRUE(Eventually([&] { return Allocations() == 1 && groups[0]->GetRateLimited(); }));
  for (int i = 1; i < 3; ++i) {
    outcomes.push_back(std::async(std::launch::async, [&, i] { return uploader_->Upload(*reqs[i], false); }));
  }
  // The two newcomers are checksummed and held back at their allocation without asking the cloud.
  ASSERT_TRUE(Eventually(allHeld));
  EXPECT_EQ(Allocations(), 1u);
  for (int s = 0; s < 2; ++s) {
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an early allocation would be sent by now
    EXPECT_EQ(Allocations(), 1u) << "after " << s + 1 << " s";
    EXPECT_TRUE(allHeld()) << "after " << s + 1 << " s";
  }
  // The third second reaches the deadline; the clock then moves on only while an upload waits.
  clock.Advance(std::chrono::seconds(1));
  for (auto& o : outcomes) {
    while (o.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.Advance(std::chrono::seconds(1));
    Error e = o.get();
    EXPECT_FALSE(e) << e.Message();
  }
  EXPECT_EQ(Allocations(), 4u);
  for (auto& g : groups) {
    SCOPED_TRACE(g->Info().Name);
    EXPECT_FALSE(g->GetRateLimited());
    EXPECT_EQ(g->Completed().Files, 1);
  }
}

// More files than allocation claims, on a clock that never moves: every claim is handed on
// without a timer, whether the allocation leads to an upload or finds the content known.
TEST_F(UploaderTest, ManyUploadsCompleteOnAStoppedClock) {
  UploaderDeps d = Deps();
  d.clock = &clock_;
  Start(std::move(d));
  for (const char* round : {"first", "copy"}) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<UploadFileRequest>> reqs;
    for (int i = 0; i < 20; ++i) {
      reqs.push_back(Req(fmt::format("/{}/f{}.txt", round, i), fmt::format("{}{}.txt", round, i),
                         Content(64, char('A' + i))));
    }
    ASSERT_NO_FATAL_FAILURE(UploadAll(reqs));
  }
  EXPECT_EQ(Allocations(), 40u);
  EXPECT_EQ(Posts().size(), 20u);
  EXPECT_EQ(Stored("/sync/copy/f7.txt"), Content(64, char('A' + 7)));
}

// More files than allocation claims, each allocation slow enough that they overlap: workers
// whose upload has ended take the next allocation themselves, and still never more run at once
// than the uploader's six claims; every file is allocated and sent once.
TEST_F(UploaderTest, AllocationsTakenByFinishingWorkersStayWithinTheClaims) {
  constexpr int kClaims = 6, kFiles = 40;
  UploaderDeps d = Deps();
  auto running = std::make_shared<std::atomic<int>>(0), most = std::make_shared<std::atomic<int>>(0);
  d.allocate = [inner = d.allocate, running, most](const AllocateFileRequest& r) {
    const int now = ++*running;
    for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // slow, so that the allocations overlap
    auto out = inner(r);
    --*running;
    return out;
  };
  Start(std::move(d));
  std::vector<std::unique_ptr<UploadFileRequest>> reqs;
  for (int i = 0; i < kFiles; ++i) {
    reqs.push_back(Req(fmt::format("/claims/f{}.txt", i), fmt::format("claims{}.txt", i), Content(64, char('a' + i))));
  }
  ASSERT_NO_FATAL_FAILURE(UploadAll(reqs));
  EXPECT_LE(most->load(), kClaims);
  EXPECT_EQ(Allocations(), size_t(kFiles));
  EXPECT_EQ(Posts().size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Stored(fmt::format("/sync/claims/f{}.txt", i)), Content(64, char('a' + i))) << i;
}

TEST_F(UploaderTest, LockedAccountStopsWorkAtTheChecksum) {
  Start();
  cloud_->files().SetWriteLocked("alice", true);
  auto first = Req("/l1.txt", "l1.txt", "one");
  Error e = uploader_->Upload(*first, false);
  ASSERT_TRUE(e);
  EXPECT_TRUE(apierror::IsLockError(e)) << e.Message();
  EXPECT_TRUE(e.Message().starts_with("allocate: ")) << e.Message();

  // The file need not exist: the held lock error ends the request before anything is read.
  UploadFileRequest missing;
  missing.RemotePath = remotepath::RPath(remotepath::Sync, "/l2.txt");
  missing.Size = 5;
  missing.LocalPath = localpath::NewFromAbsolute(dir_ + "/nothing-here");
  Error held = uploader_->Upload(missing, false);
  ASSERT_TRUE(held);
  EXPECT_TRUE(apierror::IsLockError(held)) << held.Message();
  EXPECT_EQ(held.Message().find("files.Open"), std::string::npos) << held.Message();
  EXPECT_EQ(Allocations(), 1u);

  cloud_->files().SetWriteLocked("alice", false);
  uploader_->ClearLockError();
  auto third = Req("/l3.txt", "l3.txt", "three");
  EXPECT_FALSE(uploader_->Upload(*third, false));
  EXPECT_EQ(Stored("/sync/l3.txt"), "three");
}

// A refusal inside another user's share is the owner's lock: it holds back nothing else.
TEST_F(UploaderTest, LockedShareOwnerHoldsBackNoOtherUpload) {
  Start();
  cloud_->files().MountShare("alice", "/sync/Team", "bob");
  cloud_->files().SetWriteLocked("bob", true);
  for (const char* name : {"t1.txt", "t2.txt"}) {
    auto team = Req(std::string("/Team/") + name, name, "team");
    team->OthersShare = true;
    Error e = uploader_->Upload(*team, false);
    ASSERT_TRUE(e) << name;
    EXPECT_TRUE(apierror::IsLockError(e)) << e.Message();
  }
  // Each one asked the service.
  EXPECT_EQ(Allocations(), 2u);
  auto mine = Req("/mine.txt", "mine.txt", "mine");
  EXPECT_FALSE(uploader_->Upload(*mine, false));
  EXPECT_EQ(Stored("/sync/mine.txt"), "mine");

  // The same refusal of the user's own account is held as before.
  cloud_->files().SetWriteLocked("alice", true);
  auto own = Req("/own.txt", "own.txt", "own");
  ASSERT_TRUE(uploader_->Upload(*own, false));
  cloud_->files().SetWriteLocked("alice", false);
  auto held = Req("/own2.txt", "own2.txt", "own two");
  Error h = uploader_->Upload(*held, false);
  ASSERT_TRUE(h);
  EXPECT_TRUE(apierror::IsLockError(h)) << h.Message();
  EXPECT_EQ(Allocations(), 4u);
}

TEST_F(UploaderTest, ContentGuardLetsOneUploadOfAContentRunAtATime) {
  Start();
  struct Case {
    std::string name;
    bool firstFails;
    size_t posts;
  } cases[] = {{"first succeeds", false, 1}, {"first fails", true, 2}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->log().Clear();
    std::string body = Content(64 * 1024, char('k' + n));
    // The first body's answer comes late, so that the second request is checksummed meanwhile.
    fakecloud::Fault f{.StallBeforeHeaders = std::chrono::milliseconds(800)};
    if (c.firstFails) {
      f.FailNext = 1;
      f.Status = 500;
      f.Body = fakecloud::RestErrorBody("first only", "X1");
    }
    cloud_->faults().Set("POST /upload/*", f);
    auto a = Req(fmt::format("/guard/a{}.bin", n), fmt::format("ga{}", n), body);
    auto b = Req(fmt::format("/guard/b{}.bin", n), fmt::format("gb{}", n), body);
    ++n;
    auto fa = std::async(std::launch::async, [&] { return uploader_->Upload(*a, false); });
    ASSERT_TRUE(Eventually([&] { return Allocations() == 1; }));
    auto fb = std::async(std::launch::async, [&] { return uploader_->Upload(*b, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second allocation would be sent by now
    EXPECT_EQ(Allocations(), 1u) << "the second request waits behind the first";
    if (!c.firstFails) cloud_->faults().Clear();
    Error ea = fa.get();
    cloud_->faults().Clear();
    Error eb = fb.get();
    EXPECT_EQ(bool(ea), c.firstFails) << ea.Message();
    EXPECT_FALSE(eb) << eb.Message();
    EXPECT_EQ(Posts().size(), c.posts);
    EXPECT_EQ(Stored("/sync" + b->RemotePath.Path()), body);
  }
}

TEST_F(UploaderTest, UploadAddressOnAnotherHostGetsNoToken) {
  Start();
  cloud_->files().SetUploadHost("localhost");
  auto r = Req("/foreign.txt", "foreign.txt", "to a foreign host");
  ASSERT_FALSE(uploader_->Upload(*r, false));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("authorization"), "");
  EXPECT_EQ(Calls(kAllocate).at(0).Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(Stored("/sync/foreign.txt"), "to a foreign host");
}

TEST_F(UploaderTest, FileOfAnotherSizeThanDeclared) {
  concurrent::FakeClock& clock = clock_;
  ClockPump pump(clock);
  UploaderDeps d = Deps();
  d.clock = &clock;
  Start(std::move(d));
  struct Case {
    std::string content;
    int64_t declared, found;
  } cases[] = {{"123456789", 10, 9},
               // One byte more than declared, below and at the size of a checksum read.
               {"1234", 3, 4},
               {std::string(1024 * 1024, 'f'), 1024 * 1024 - 1, 1024 * 1024},
               {std::string(3 * 1024 * 1024, 'g'), 1000, 3 * 1024 * 1024},
               // Big enough for the reads to run ahead of the hashing: a file that grew, one that shrank.
               {std::string(5 * 1024 * 1024 + 3, 'h'), 3 * 1024 * 1024, 5 * 1024 * 1024 + 3},
               {std::string(2 * 1024 * 1024 + 1, 'i'), 4 * 1024 * 1024, 2 * 1024 * 1024 + 1}};
  for (const auto& c : cases) {
    auto r = Req("/size.txt", "size.txt", c.content);
    r->Size = c.declared;
    Error e = uploader_->Upload(*r, false);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with("checksum: Size changed before upload: ")) << e.Message();
    const SizeChangedError* s = ErrIsSizeChange(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->PrevSize, c.declared);
    EXPECT_EQ(s->NewSize, c.found);
  }
  EXPECT_EQ(Allocations(), 0u);
}

// The checksum reads a file in pieces no larger than the file; whatever the size against those
// pieces, the sum is that of the whole content and the whole content goes up.
TEST_F(UploaderTest, TheChecksumCoversTheWholeFileAtEverySize) {
  Start();
  const size_t block = 1024 * 1024;
  for (size_t n : {size_t(1), size_t(4095), size_t(4096), block - 1, block, block + 1, 2 * block - 1, 2 * block,
                   2 * block + 1}) {
    SCOPED_TRACE(n);
    const std::string body = Content(n, char('a' + n % 7));
    const std::string name = "sized" + std::to_string(n);
    auto r = Req("/" + name, name, body);
    Error e = uploader_->Upload(*r, false);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(r->GetChecksum(), md5::Checksum(body));
    EXPECT_EQ(Stored("/sync/" + name), body);
  }
}

TEST_F(UploaderTest, EmptyFilesAreNeverHeldBack) {
  Start();
  auto a = Req("/e1.txt", "e1", ""), b = Req("/e2.txt", "e2", "");
  auto fa = std::async(std::launch::async, [&] { return uploader_->Upload(*a, false); });
  auto fb = std::async(std::launch::async, [&] { return uploader_->Upload(*b, false); });
  EXPECT_FALSE(fa.get());
  EXPECT_FALSE(fb.get());
  EXPECT_EQ(a->GetChecksum(), kEmptyChecksum);
  EXPECT_EQ(Stored("/sync/e1.txt"), "");
  EXPECT_EQ(Stored("/sync/e2.txt"), "");
}

TEST_F(UploaderTest, CancelledRequestEndsAbortedWithoutASlot) {
  UploaderDeps d = Deps();
  auto visible = d.visible;
  Start(std::move(d));
  auto r = Req("/c.txt", "c.txt", "never");
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  r->Ctx = ctx;
  cancel();
  EXPECT_TRUE(uploader_->Upload(*r, false).SameAs(aborterror::ErrAborted()));
  EXPECT_TRUE(uploader_->ForceUpload(*r).SameAs(aborterror::ErrAborted()));
  EXPECT_EQ(visible->FreeSlots(), 30);
  EXPECT_EQ(Allocations(), 0u);
}

// Uploads started together wait for their visible slots with no task of the caller held: each
// start returns at once, every outcome comes from the pipeline's own tasks, and all end.
TEST_F(UploaderTest, StartedUploadsWaitForTheirSlotsWithoutATaskEach) {
  UploaderDeps d = Deps();
  auto visible = d.visible;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(visible->TryClaim(signal::NewSignal(), false));
  Start(std::move(d));
  constexpr int kN = 200;
  std::vector<std::unique_ptr<UploadFileRequest>> reqs;
  std::vector<std::string> bodies;
  for (int i = 0; i < kN; ++i) {
    bodies.push_back(Content(100 + i, char('a' + i % 20)));
    reqs.push_back(Req(fmt::format("/many/f{}.txt", i), fmt::format("f{}.txt", i), bodies.back()));
  }
  std::mutex mu;
  std::set<std::thread::id> endedOn;
  std::vector<std::string> failures;
  int ended = 0;
  auto all = std::make_shared<std::promise<void>>();
  for (int i = 0; i < kN; ++i) {
    uploader_->Start(*reqs[i], i % 2 == 0, [&, all](const Error& err) {
      std::lock_guard lock(mu);
      endedOn.insert(std::this_thread::get_id());
      if (err) failures.push_back(err.Message());
      if (++ended == kN) all->set_value();
    });
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, 0);
  }
  for (int i = 0; i < 30; ++i) visible->Release();
  ASSERT_EQ(all->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(endedOn.count(std::this_thread::get_id()));
  EXPECT_EQ(visible->FreeSlots(), 30);
  for (int i : {0, 57, kN - 1}) EXPECT_EQ(Stored(fmt::format("/sync/many/f{}.txt", i)), bodies[i]) << i;
}

// The outcomes of started uploads, each request's counted: a second outcome of one is a fault.
class Outcomes {
 public:
  explicit Outcomes(size_t n) : errs_(n), told_(n, 0) {}
  UploadDone For(size_t i) {
    return [this, i](const Error& err) {
      std::lock_guard lock(mu_);
      errs_[i] = err;
      if (++told_[i] == 1) ++ended_;
      cv_.notify_all();
    };
  }
  bool WaitAll(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_ == errs_.size(); });
  }
  size_t Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  Error Err(size_t i) {
    std::lock_guard lock(mu_);
    return errs_[i];
  }
  int Told(size_t i) {
    std::lock_guard lock(mu_);
    return told_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errs_;
  std::vector<int> told_;
  size_t ended_ = 0;
};

// A gate that holds the calls passing it until it is opened, counting those it has seen.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++seen_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitSeen(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_ >= n; });
  }
  int Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  bool open_ = false;
};

// Started uploads with their checksums given, more than the visible slots, allocations and
// upload slots hold, some of one content: every request ends once with its own outcome, what
// waits behind a content goes up after it, and every slot is free again at the end.
TEST_F(UploaderTest, ManyStartedUploadsOfGivenChecksumsEndOnceEach) {
  for (int slots : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} upload slots", slots));
    cloud_->log().Clear();
    UploaderDeps d = Deps();
    d.upload = throttler::NewSimpleThrottler(slots);
    d.checksum = throttler::NewSimpleThrottler(0);  // a given checksum needs none
    auto visible = d.visible;
    auto upload = d.upload;
    Start(std::move(d));
    constexpr size_t kN = 150;
    // Every tenth has the content of the one before.
    auto body = [slots](size_t i) {
      const size_t of = i % 10 == 9 ? i - 1 : i;
      return Content(200 + of, char('a' + of % 23)) + std::to_string(slots);
    };
    auto [reqs, bodies] = Requests(fmt::format("given{}", slots), kN, body, [](size_t) { return true; });
    Outcomes outcomes(kN);
    for (size_t i = 0; i < kN; ++i) uploader_->Start(*reqs[i], i % 3 == 0, outcomes.For(i));
    ASSERT_TRUE(outcomes.WaitAll(std::chrono::seconds(60))) << outcomes.Ended() << " of " << kN << " ended";
    for (size_t i = 0; i < kN; ++i) {
      EXPECT_EQ(outcomes.Told(i), 1) << i;
      Error e = outcomes.Err(i);
      EXPECT_FALSE(e) << i << ": " << e.Message();
      EXPECT_EQ(Stored(fmt::format("/sync/given{}/f{}.txt", slots, i)), bodies[i]) << i;
    }
    EXPECT_EQ(Posts().size(), kN - kN / 10) << "a shared content goes up once";
    EXPECT_TRUE(Eventually([&] { return upload->FreeSlots() == slots && visible->FreeSlots() == 30; }))
        << upload->FreeSlots() << " upload slots, " << visible->FreeSlots() << " visible slots free";
    uploader_.reset();
  }
}

// A request cancelled while it waits for the upload slot another holds ends aborted once the slot
// comes to it, without being sent; the slot then goes on to the next, and is free at the end.
TEST_F(UploaderTest, CancelledRequestWaitingForAnUploadSlotEndsAborted) {
  UploaderDeps d = Deps();
  d.upload = throttler::NewSimpleThrottler(1);
  auto upload = d.upload;
  Start(std::move(d));
  auto gate = std::make_shared<Gate>();
  cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.BeforeBody = [gate] { gate->Pass(); }});
  auto [reqs, bodies] = Requests("slot", 3, [](size_t i) { return Content(500 + i, char('p' + i)); },
                                 [](size_t) { return true; });
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  reqs[1]->Ctx = ctx;
  Outcomes outcomes(3);
  uploader_->Start(*reqs[0], false, outcomes.For(0));
  ASSERT_TRUE(gate->WaitSeen(1));
  uploader_->Start(*reqs[1], false, outcomes.For(1));
  uploader_->Start(*reqs[2], false, outcomes.For(2));
  // Both are allocated and wait for the one slot.
  ASSERT_TRUE(Eventually([&] { return Allocations() == 3; }));
  cancel();
  EXPECT_EQ(outcomes.Ended(), 0u);
  gate->Open();
  ASSERT_TRUE(outcomes.WaitAll(std::chrono::seconds(30)));
  EXPECT_FALSE(outcomes.Err(0)) << outcomes.Err(0).Message();
  EXPECT_TRUE(errors::Is(outcomes.Err(1), aborterror::ErrAborted())) << outcomes.Err(1).Message();
  EXPECT_FALSE(outcomes.Err(2)) << outcomes.Err(2).Message();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcomes.Told(i), 1) << i;
  EXPECT_EQ(Stored("/sync/slot/f0.txt"), bodies[0]);
  EXPECT_FALSE(Stored("/sync/slot/f1.txt"));
  EXPECT_EQ(Stored("/sync/slot/f2.txt"), bodies[2]);
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return upload->FreeSlots() == 1; })) << upload->FreeSlots();
}

// The uploader stopped while uploads are on the wire and more wait behind them: every request
// ends once, those whose body was under way with their real outcome, and a success is a file
// the service holds.
TEST_F(UploaderTest, StoppingMidUploadEndsEveryRequestOnceAndKeepsTheirOutcomes) {
  UploaderDeps d = Deps();
  d.upload = throttler::NewSimpleThrottler(2);
  Start(std::move(d));
  auto gate = std::make_shared<Gate>();
  cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.BeforeBody = [gate] { gate->Pass(); }});
  constexpr size_t kN = 60;
  auto [reqs, bodies] = Requests("stop", kN, [](size_t i) { return Content(300 + i, char('A' + i % 40)); },
                                 [](size_t i) { return i % 2 == 0; });
  Outcomes outcomes(kN);
  for (size_t i = 0; i < kN; ++i) uploader_->Start(*reqs[i], false, outcomes.For(i));
  ASSERT_TRUE(gate->WaitSeen(2));
  // The gate opens while the uploader stops (once the stop waits): the bodies under way go on to
  // their answers.
  const pid_t stopper = testsupport::ThreadId();
  std::atomic<bool> stopping{false};
  std::thread opener([gate, stopper, &stopping] {
    (void)Eventually([&] { return stopping.load() && testsupport::Asleep(stopper); });
    gate->Open();
  });
  stopping = true;
  uploader_.reset();
  opener.join();
  ASSERT_TRUE(outcomes.WaitAll(std::chrono::seconds(30))) << outcomes.Ended() << " of " << kN << " ended";
  size_t succeeded = 0;
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(outcomes.Told(i), 1) << i;
    Error e = outcomes.Err(i);
    if (e) continue;
    ++succeeded;
    EXPECT_EQ(Stored(fmt::format("/sync/stop/f{}.txt", i)), bodies[i]) << i;
  }
  EXPECT_GE(succeeded, 2u) << "the bodies under way when it stopped";
  EXPECT_LT(succeeded, kN);
}

// A local-file index that notes what it learns and can hold an Add, as a commit to disk does.
class NotingIndex final : public localfiles::LocalFileDB {
 public:
  Error Add(const std::string& checksum, const localpath::LPath& path) override {
    std::unique_lock lock(mu_);
    if (path.Base() == holdName) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdName.size(); });
    }
    added.emplace_back(checksum, path.Base());
    return {};
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Let() {
    std::lock_guard lock(mu_);
    holdName.clear();
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> Added() {
    std::lock_guard lock(mu_);
    return added;
  }
  Error AddRoot(const localpath::LPath&) override { return {}; }
  Error Close() override { return {}; }
  Error Reopen() override { return {}; }
  Result<std::vector<localpath::LPath>> Find(const std::string&) override { return std::vector<localpath::LPath>{}; }
  Error FindChecksums(const std::set<std::string>&, const localfiles::ChecksumVisitor&) override { return {}; }
  Error ForceFlush() override { return {}; }
  Error Remove(const std::string&, const localpath::LPath&) override { return {}; }
  Error RemoveRoot(const localpath::LPath&) override { return {}; }
  Error MoveRoot(const localpath::LPath&, const localpath::LPath&) override { return {}; }
  std::unique_ptr<localfiles::Lock> WaitForLock(const localpath::LPath& path) override {
    return locks_.WaitForLock(path);
  }

  std::string holdName;  // an Add of a file of this name waits for Let

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::vector<std::pair<std::string, std::string>> added;
  localfiles::PathLocker locks_;
};

// The index learns a taken checksum once it is taken, a given one only once the upload found the
// bytes to be its; and an Add that takes its time, as the commit every 51st entry does, holds up
// no other upload.
TEST_F(UploaderTest, TheLocalFileIndexLearnsWhatWentUpAndItsCommitsHoldNoOtherUpload) {
  auto index = std::make_shared<NotingIndex>();
  UploaderDeps d = Deps();
  d.localFileDB = index;
  Start(std::move(d));
  struct Case {
    const char* name;
    bool given;
    bool changed;  // the file changed after its checksum was given
    bool refused;  // the upload service refuses the body
    bool learnt;
    bool fails;
  } cases[] = {
      {"taken", false, false, false, true, false},
      {"taken, upload refused", false, false, true, true, true},
      {"given", true, false, false, true, false},
      {"given, file changed", true, true, false, false, true},
      {"given, upload refused", true, false, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("ix{}.bin", n);
    const std::string body = Content(3000, char('a' + n++));
    auto r = Req("/index/" + name, name, c.changed ? body + "more" : body);
    if (c.given) {
      r->Size = int64_t(body.size());
      r->Checksum = md5::Checksum(body);
      r->KnownChecksum = true;
    }
    if (c.refused) {
      cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.FailNext = 1, .Status = 500,
                                                              .Body = fakecloud::RestErrorBody("disk on fire", "X9")});
    }
    const size_t before = index->Added().size();
    Error e = uploader_->Upload(*r, false);
    cloud_->faults().Clear();
    EXPECT_EQ(bool(e), c.fails) << e.Message();
    const auto added = index->Added();
    ASSERT_EQ(added.size(), before + (c.learnt ? 1 : 0));
    if (c.learnt) {
      EXPECT_EQ(added.back(), std::make_pair(md5::Checksum(body), name));
    }
  }

  index->holdName = "slow.bin";
  auto slow = Req("/index/slow.bin", "slow.bin", Content(3000, 'S'));
  auto ended = std::make_shared<std::promise<Error>>();
  uploader_->Start(*slow, false, [ended](const Error& err) { ended->set_value(err); });
  ASSERT_TRUE(Eventually([&] { return index->Holding(); }));
  auto other = Req("/index/other.bin", "other.bin", Content(3000, 'O'));
  auto otherDone = std::async(std::launch::async, [&] { return uploader_->Upload(*other, false); });
  const bool passed = otherDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  index->Let();
  ASSERT_TRUE(passed) << "an upload waited for another's index entry";
  EXPECT_FALSE(otherDone.get());
  auto slowDone = ended->get_future();
  ASSERT_EQ(slowDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(slowDone.get());
  EXPECT_EQ(Stored("/sync/index/slow.bin"), Content(3000, 'S'));
}

// A start cancelled while it waits for its visible slot ends at once as aborted, and the slot
// it never took goes to the next in line.
TEST_F(UploaderTest, ACancelledStartLeavesTheQueueForItsSlot) {
  UploaderDeps d = Deps();
  d.visible = throttler::NewThrottler(1);
  auto visible = d.visible;
  Start(std::move(d));
  ASSERT_TRUE(visible->TryClaim(signal::NewSignal(), false));
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  const std::string body = Content(4000, 'b');
  auto a = Req("/c/a.txt", "a.txt", Content(3000, 'a'));
  a->Ctx = ctx;
  auto b = Req("/c/b.txt", "b.txt", body);
  auto pa = std::make_shared<std::promise<Error>>();
  auto pb = std::make_shared<std::promise<Error>>();
  uploader_->Start(*a, true, [pa](const Error& err) { pa->set_value(err); });
  uploader_->Start(*b, false, [pb](const Error& err) { pb->set_value(err); });
  auto fa = pa->get_future(), fb = pb->get_future();
  EXPECT_EQ(fa.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Error ea = fa.get();
  EXPECT_TRUE(errors::Is(ea, aborterror::ErrAborted())) << ea.Message();
  visible->Release();
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Error eb = fb.get();
  EXPECT_FALSE(eb) << eb.Message();
  EXPECT_EQ(Stored("/sync/c/b.txt"), body);
  EXPECT_FALSE(Stored("/sync/c/a.txt"));
  EXPECT_EQ(Allocations(), 1u);
  EXPECT_EQ(visible->FreeSlots(), 1);
}

TEST_F(UploaderTest, ForcedUploadRunsWithEveryUploadSlotTaken) {
  UploaderDeps d = Deps();
  d.upload = throttler::NewSimpleThrottler(0);
  Start(std::move(d));
  auto r = Req("/shot.png", "shot.png", "pixels");
  ASSERT_FALSE(uploader_->ForceUpload(*r));
  EXPECT_EQ(Stored("/sync/shot.png"), "pixels");
  auto again = Req("/shot2.png", "shot2.png", "pixels");
  ASSERT_FALSE(uploader_->ForceUpload(*again));
  EXPECT_EQ(Posts().size(), 1u);  // the second was complete at its allocation
}

TEST_F(UploaderTest, StalledUploadIsCancelledByTheIdleLimit) {
  concurrent::FakeClock clock;
  timeout::TimeoutLoop loop(clock, trace::NewDevnullTracer());
  UploaderDeps d = Deps();
  d.timeouts = &loop;
  Start(std::move(d));
  // Shared, since the fake's thread may still be in its stall when the test ends.
  auto stalling = std::make_shared<std::atomic<bool>>(false);
  cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.StallBeforeHeaders = std::chrono::seconds(3),
                                                          .OnStall = [stalling] { *stalling = true; }});
  auto r = Req("/stall.txt", "stall.txt", Content(10000, 's'));
  auto f = std::async(std::launch::async, [&] { return uploader_->Upload(*r, false); });
  // The request's own limit is armed once it has reached the fake; other timers of the uploader
  // may be pending long before, and moving the clock past them proves nothing.
  ASSERT_TRUE(Eventually([&] { return stalling->load(); }, std::chrono::seconds(60)));
  for (int i = 0; i < 62 && f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
    clock.Advance(std::chrono::seconds(1));
  }
  // The cancel has to travel through the HTTP library's transfer, which may take a while on a
  // loaded machine with sanitizers.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Error e = f.get();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("upload: upload request failed to start after")) << e.Message();
}

// A given checksum takes the checksum stage's place (here it has no slot to run in): the bytes
// sent are checked against it, and content that is not the checksum's is never completed.
TEST_F(UploaderTest, GivenChecksumIsCheckedOnTheBytesSent) {
  ClockPump pump(clock_);
  UploaderDeps d = Deps();
  d.clock = &clock_;
  d.checksum = throttler::NewSimpleThrottler(0);
  Start(std::move(d));
  using Change = std::function<std::string(std::string)>;
  const Change same = [](std::string s) { return s; };
  auto flip = [](long at) -> Change {
    return [at](std::string s) {
      size_t i = at < 0 ? s.size() - size_t(-at) : size_t(at);
      s[i] = char(s[i] ^ 1);
      return s;
    };
  };
  enum Outcome { Uploaded, Changed, SizeChanged };
  // Each case's content is its own, so that none is content the account already holds.
  struct Case {
    std::string name;
    size_t size;  // of what the checksum was taken of
    Change onDisk;
    Outcome want;
  } cases[] = {
      {"unchanged", 4096, same, Uploaded},
      {"unchanged, read in many pieces", 3 * 1024 * 1024 + 5, same, Uploaded},
      {"empty", 0, same, Uploaded},
      {"same size, first byte differs", 4096, flip(0), Changed},
      {"same size, last byte differs", 4096, flip(-1), Changed},
      {"same size, a late piece differs", 3 * 1024 * 1024 + 5, flip(-2), Changed},
      {"grew after its checksum", 4096, [](std::string s) { return s + "tail"; }, Changed},
      {"shrank after its checksum", 4096, [](std::string s) { return s.substr(0, 4000); }, Changed},
      {"empty, then written", 0, [](std::string) { return std::string("now with content"); }, SizeChanged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planned = Content(c.size, char('A' + n));
    const std::string onDisk = c.onDisk(planned);
    const std::string path = fmt::format("/given/{}.bin", n++);
    auto r = Req(path, path.substr(7), onDisk);
    r->Size = int64_t(planned.size());
    r->Checksum = md5::Checksum(planned);
    r->KnownChecksum = true;
    Error e = uploader_->Upload(*r, false);
    EXPECT_EQ(r->GetChecksum(), md5::Checksum(planned));
    switch (c.want) {
      case Uploaded:
        EXPECT_FALSE(e) << e.Message();
        EXPECT_EQ(Stored("/sync" + path), onDisk);
        break;
      case Changed:
        EXPECT_TRUE(errors::Is(e, ErrContentChanged())) << e.Message();
        EXPECT_EQ(Stored("/sync" + path), std::nullopt);
        break;
      case SizeChanged:
        // Empty content is held already, so the service placed it at once: only the error tells.
        EXPECT_NE(ErrIsSizeChange(e), nullptr) << e.Message();
        break;
    }
  }
}

// Where no whole body goes up (a resumed upload, content the account holds already), a given
// checksum is checked on the file itself.
TEST_F(UploaderTest, GivenChecksumOfABodyNotSentWholeIsCheckedOnTheFile) {
  Start();
  auto given = [](UploadFileRequest& r, const std::string& planned) {
    r.Checksum = md5::Checksum(planned);
    r.KnownChecksum = true;
  };
  {
    SCOPED_TRACE("resumed");
    const int64_t cut = 1024 * 1024;
    const std::string body = Content(2 * 1024 * 1024 + 5, 'r');
    cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.CloseAfterBytes = cut});
    auto r = Req("/given-resume.bin", "given-resume.bin", body);
    given(*r, body);
    ASSERT_TRUE(uploader_->Upload(*r, false));
    cloud_->faults().Clear();
    std::string changed = body;
    changed[10] = char(changed[10] ^ 1);  // before the cut: a resumed body would not show it
    Write("given-resume.bin", changed);
    EXPECT_TRUE(errors::Is(uploader_->Upload(*r, false), ErrContentChanged()));
    EXPECT_EQ(Stored("/sync/given-resume.bin"), std::nullopt);
    Write("given-resume.bin", body);
    Error e = uploader_->Upload(*r, false);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(Posts().back().Header("range"), fmt::format("bytes={}-{}", cut, body.size() - 1));
    EXPECT_EQ(Stored("/sync/given-resume.bin"), body);
  }
  {
    SCOPED_TRACE("held by the account");
    const std::string held = Content(5000, 'h');
    auto first = Req("/held/a.bin", "held-a", held);
    ASSERT_FALSE(uploader_->Upload(*first, false));
    const size_t posts = Posts().size();
    auto same = Req("/held/b.bin", "held-b", held);
    given(*same, held);
    Error e = uploader_->Upload(*same, false);
    EXPECT_FALSE(e) << e.Message();
    auto other = Req("/held/c.bin", "held-c", Content(5000, 'o'));
    given(*other, held);
    EXPECT_TRUE(errors::Is(uploader_->Upload(*other, false), ErrContentChanged()));
    EXPECT_EQ(Posts().size(), posts);
  }
}

TEST_F(UploaderTest, ReuploadSucceedsOnlyWhenAccepted) {
  Start();
  std::string body = Content(200000, 'z');
  localpath::LPath p = Write("lost.bin", body);
  std::string sum = md5::Checksum(body);
  ASSERT_FALSE(uploader_->Reupload(sum, p));
  auto got = cloud_->files().Reuploads("alice");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Md5, sum);
  EXPECT_EQ(got[0].FileSizeHeader, std::to_string(body.size()));
  EXPECT_EQ(got[0].Content, body);

  cloud_->faults().Set("POST /opin/reupload/*",
                       fakecloud::Fault{.FailNext = 1, .Status = 500, .Body = fakecloud::RestErrorBody("gone", "X")});
  Error failed = uploader_->Reupload(sum, p);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("gone"), std::string::npos) << failed.Message();

  log::CapturedLog captured;
  Error missing = uploader_->Reupload(sum, localpath::NewFromAbsolute(dir_ + "/nope"));
  EXPECT_TRUE(errors::Is(missing, errors::ErrNotExist()));
  EXPECT_FALSE(captured.Has("Unable to open file"));
  EXPECT_EQ(cloud_->files().Reuploads("alice").size(), 1u);
}

}  // namespace uploader_test
}  // namespace
}  // namespace qorsa::qftp
