/*
 * Runs the client against a fake collector and inspects what arrived there: form parts, headers
 * and bodies, and which answers turn into errors. The fixture starts the collector for each test
 * and captures the log lines, while Source plays the part of an opened file. The test of limits
 * and cancellation runs posts on other threads and waits until the collector holds the request
 * before it acts. The last two tests cover names and addresses and need no collector.
 */
#include "remote-log-server/client/client.h"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::client {
namespace {

// A reader that records whether it was read and closed.
class Source final : public io::ReadCloser {
 public:
  explicit Source(std::string data, bool* read, bool* closed) : data_(std::move(data)), read_(read), closed_(closed) {}
  Result<size_t> Read(std::span<char> buf) override {
    *read_ = true;
    // Hands out at most what is left, then 0. "only this" has 9 bytes, so a buffer of 4 gives 4,
    // 4, 1 and 0.
    size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t at_ = 0;
  // Point to flags in the test, which outlive this object: the client takes the files over, so the
  // source itself can no longer be asked after the upload.
  bool *read_, *closed_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside Start leaves just Start; the wrapper makes SetUp stop as well instead
    // of going on without a collector.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    log::SetOutput([this](std::string_view line) {
      // Pairs with the lock in Logged, since some posts run on threads of their own and may log
      // from there.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The callback captures this, so it has to be taken out before the fixture is destroyed.
    log::SetOutput(nullptr);
    httputil::SetExtraRootsPem("");
  }
  // Timeout is not set here, so the clients keep the default limit of five minutes.
  Client Make(concurrent::Clock* clock = &concurrent::RealClock()) {
    return Client(Options{.Http = httputil::NewHttpClient(), .Clock = clock, .UserAgent = "agent/1", .ApiKey = "KEY0123456789abcdefg",
                          .Username = "alice", .Base = cloud_->Endpoints().Diagnostics});
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ClientTest, UploadsTreesAsFormPartsWithoutDispositionAndSkipsEmptyOnes) {
  bool read = false, closed = false;
  std::vector<File> files(3);
  // The file's user differs from the client's, so the header check below can tell which of the two
  // is sent.
  files[0] = File{.Username = "someone-else", .Size = 4, .Name = "local.tree", .Checksum = md5::Checksum("tree"), .Data = "tree"};
  // Has neither Data nor a Reader, which is what makes UploadTrees skip it.
  files[1] = File{.Name = "empty.json"};
  const std::string big = cloudtest::Content(300 * 1024);
  // Without Data the content has to come from the reader, so this file covers the other branch of
  // UploadTrees.
  files[2].Reader = std::make_unique<Source>(big, &read, &closed);
  files[2].Size = int64_t(big.size());
  files[2].Name = "database";
  files[2].Checksum = md5::Checksum(big);

  ASSERT_FALSE(Make().UploadTrees(concurrent::Background(), std::move(files)));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Logged("report.send.skip: empty.json (empty)"));

  auto posts = cloud_->collectors().Trees();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("apikey"), "KEY0123456789abcdefg");
  EXPECT_EQ(posts[0].Header("user-agent"), "agent/1");
  EXPECT_EQ(posts[0].Header("x-report-username"), "alice");
  // Three files went in and two parts arrive, because the empty one is left out.
  ASSERT_EQ(posts[0].Parts.size(), 2u);
  const auto& first = posts[0].Parts[0];
  std::vector<std::pair<std::string, std::string>> want = {
      {"md5", md5::Checksum("tree")}, {"name", "local.tree"}, {"size", "4"}, {"username", "alice"}};
  EXPECT_EQ(first.Header, want);  // exactly these four, in this order: the client's user, not the file's
  EXPECT_EQ(first.Content, "tree");
  EXPECT_EQ(posts[0].Parts[1].Content, big);
}

TEST_F(ClientTest, DataWinsOverAReaderWhichIsStillClosed) {
  bool read = false, closed = false;
  std::vector<File> files(1);
  files[0] = File{.Size = 4, .Name = "a.tree", .Data = "data"};
  files[0].Reader = std::make_unique<Source>("reader", &read, &closed);
  ASSERT_FALSE(Make().UploadTrees(concurrent::Background(), std::move(files)));
  // Data is not empty, so the part is never given the reader. It is still closed, because closing
  // goes over the files and not over the parts.
  EXPECT_FALSE(read);
  EXPECT_TRUE(closed);
  ASSERT_EQ(cloud_->collectors().Trees().size(), 1u);
  EXPECT_EQ(cloud_->collectors().Trees()[0].Parts[0].Content, "data");
}

TEST_F(ClientTest, AReaderShorterThanItsSizeFailsBeforeTheCollectorKeepsAnything) {
  bool read = false, closed = false;
  std::vector<File> files(1);
  // Size announces 100 bytes while the reader holds 9, so the body cannot reach its stated length.
  files[0] = File{.Size = 100, .Name = "a.tree"};
  files[0].Reader = std::make_unique<Source>("only this", &read, &closed);
  EXPECT_TRUE(Make().UploadTrees(concurrent::Background(), std::move(files)));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(cloud_->collectors().Trees().empty());
}

TEST_F(ClientTest, AnswersOtherThanSuccessAreErrors) {
  Client c = Make();
  // 201 tells the strict rule from a 2xx rule: UploadTrees accepts 200 alone.
  cloud_->collectors().AnswerNext("tree", 1, 201);
  std::vector<File> files(1);
  files[0] = File{.Size = 1, .Name = "a.tree", .Data = "x"};
  Error tree = c.UploadTrees(concurrent::Background(), std::move(files));
  EXPECT_EQ(tree.Message(), "invalid code: 201");

  cloud_->collectors().AnswerNext("message", 1, 503);
  EXPECT_EQ(c.Messagef(concurrent::Background(), "k", 5).Message(), "invalid statusCode: 503");

  // This call accepts the whole 2xx range, so the case uses an answer outside it.
  cloud_->collectors().AnswerNext("missing", 1, 500);
  EXPECT_EQ(c.ReportMissingFile(concurrent::Background(), {"/a", "alice", "c"}).Message(), "invalid code: 500");
}

TEST_F(ClientTest, MessageAndMissingFileBodies) {
  Client c = Make();
  ASSERT_FALSE(c.Messagef(concurrent::Background(), "k", 5));
  ASSERT_FALSE(c.ReportMissingFile(concurrent::Background(), {"/backup/d/a", "alice", "0cc175b9c0f1b6a831c399e269772661"}));

  auto messages = cloud_->collectors().Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The whole text is compared, so the key order and the indent of one blank per level are part of
  // what is checked.
  EXPECT_EQ(messages[0].Body, "{\n \"remote-log-object\": {\n  \"Key\": \"k\",\n  \"Value\": 5\n },\n \"username\": \"alice\"\n}");
  EXPECT_EQ(messages[0].Header("apikey"), "KEY0123456789abcdefg");

  auto missing = cloud_->collectors().MissingFiles();
  ASSERT_EQ(missing.size(), 1u);
  // Compact form, with the keys in the order they were inserted and not sorted.
  EXPECT_EQ(missing[0].Body, R"({"Path":"/backup/d/a","Username":"alice","Checksum":"0cc175b9c0f1b6a831c399e269772661"})");
  // Sent without the client's own stamping.
  EXPECT_EQ(missing[0].Header("apikey"), "");
  EXPECT_EQ(missing[0].Header("x-report-username"), "");
  EXPECT_EQ(missing[0].Header("content-type"), "application/json");
}

TEST_F(ClientTest, APostEndsAtItsTimeLimitAndOnCancellation) {
  concurrent::FakeClock clock;
  Client c = Make(&clock);
  std::atomic<bool> stalled = false;
  cloud_->collectors().AnswerNext("message", 1, 200, std::chrono::seconds(2), [&] { stalled = true; });
  // Messagef blocks until its post ends, so it runs on another thread while this one moves the
  // clock.
  auto late = std::async(std::launch::async, [&] { return c.Messagef(concurrent::Background(), "k", 1); });
  // Once the request is stalled at the collector, Send has already set its limit. Moving the clock
  // sooner could come before the limit existed, and the limit would then count from the later
  // time.
  ASSERT_TRUE(testsupport::Eventually([&] { return stalled.load(); }));
  // Exactly the default Timeout, so the limit is reached without any real waiting.
  clock.Advance(std::chrono::minutes(5));
  Error err = late.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, concurrent::DeadlineExceeded())) << err.Message();

  stalled = false;
  cloud_->collectors().AnswerNext("missing", 1, 200, std::chrono::seconds(2), [&] { stalled = true; });
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // The init-capture gives the task its own copy of the context, while cancel stays with this
  // thread.
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return c.ReportMissingFile(ctx, {"/a", "u", "c"}); });
  ASSERT_TRUE(testsupport::Eventually([&] { return stalled.load(); }));
  // The clock does not move in this half, so the time limit cannot be what ends the post.
  cancel();
  err = cancelled.get();
  EXPECT_TRUE(errors::Is(err, concurrent::Canceled())) << err.Message();
}

// Bare suffixes such as ".tree" are accepted, while "tree" lacks the dot and is refused, as is the
// empty name.
TEST(File, ValidMapsNamesToTypes) {
  struct Case {
    std::string name;
    int type;  // 0: refused
  } cases[] = {{".tree", 1}, {"remote.tree", 1}, {"db", 2}, {"database", 2}, {"x.json", 3}, {".json", 3},
               {"tree", 0},  {"a.sqlite", 0},    {"a.txt", 0}, {"", 0}};
  for (const auto& c : cases) {
    File f{.Name = c.name};
    Error err = f.Valid();
    if (c.type == 0) {
      EXPECT_EQ(err.Message(), "f.Name does not map to any known filetype [" + c.name + "]");
    } else {
      EXPECT_FALSE(err) << c.name;
      EXPECT_EQ(f.FileType, c.type) << c.name;
    }
  }
  EXPECT_EQ((File{.Username = "u", .Size = 3, .Name = "n", .Checksum = "c"}).String(), "u n (3) c");
}

TEST(Client, OverridehostPointsEveryAddressAtTheCollectorPort) {
  // Needs no HTTP client or clock: the constructor just builds addresses, and nothing is posted.
  Client c(Options{.Base = "https://diag.qorsa.example"});
  EXPECT_EQ(c.treeurl(), "https://diag.qorsa.example/remotelog/upload/tree");
  // The new host replaces the whole base, scheme included, in all three addresses.
  c.Overridehost("http://10.0.0.1");
  EXPECT_EQ(c.treeurl(), "http://10.0.0.1:13423/remotelog/upload/tree");
  EXPECT_EQ(c.messageurl(), "http://10.0.0.1:13423/remotelog/message");
  EXPECT_EQ(c.missingurl(), "http://10.0.0.1:13423/remotelog/reportmissingfile");
}

}  // namespace
}  // namespace qorsa::client
