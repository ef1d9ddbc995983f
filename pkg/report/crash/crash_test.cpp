#include "pkg/report/crash/crash.h"
#include "pkg/report/secrets/secrets.h"

#include <httplib.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/testsupport/eventually.h"

namespace qorsa::crash {

// Outside the anonymous namespace so that its name is in the dynamic symbol table.
[[gnu::noinline]] std::string StackFromHere() { return CurrentStack(); }

namespace {
namespace crash_test {

using namespace std::chrono_literals;

// A crash-report collector on 127.0.0.1 with an ephemeral port. A holding one takes a report in
// only once told to Answer (or after 10 s, later than any limit of the tests).
class FakeCollector {
 public:
  explicit FakeCollector(bool holding = false) {
    server_.Post(R"(/api/(\d+)/store/)", [this, holding](const httplib::Request& req, httplib::Response& res) {
      if (holding) (void)answer_.wait_for(10s);
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      keys_.push_back(req.get_header_value("X-Qorsa-Report-Key"));
      bodies_.push_back(nlohmann::json::parse(req.body));
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the server runs is ignored by the library, and the join would then wait
    // for ever: wait until it serves.
    (void)testsupport::Eventually([this] { return server_.is_running(); }, std::chrono::minutes(5));
  }
  ~FakeCollector() {
    Answer();  // the server's stop waits for the posts it holds
    server_.stop();
    thread_.join();
  }
  std::string DSN() const { return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/4"; }
  std::vector<nlohmann::json> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void Answer() { std::call_once(answered_, [this] { release_.set_value(); }); }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> answer_ = release_.get_future().share();
  std::once_flag answered_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
  std::vector<std::string> paths_, keys_;
};

std::shared_ptr<Hub> NewHub(const std::string& dsn, std::chrono::milliseconds timeout = 5000ms) {
  Options o;
  o.dsn = dsn;
  o.environment = "qorsa-cli";
  o.release = "0.17.159692";
  o.send_timeout = timeout;
  auto c = Client::New(o);
  EXPECT_TRUE(c.has_value());
  return std::make_shared<Hub>(*c);
}

TEST(CrashTest, MessageWithScopeReachesTheCollector) {
  FakeCollector fc;
  auto hub = NewHub(fc.DSN());
  hub->SetTag("component", "daemon");
  hub->AddBreadcrumb({"daemon", "login started", "info"});
  std::string id = hub->CaptureMessage("hello");
  // Sixteen bytes in hex give 32 characters; an event that was not queued would give an empty
  // string.
  ASSERT_EQ(id.size(), 32u);
  // Flush also returns true for an event that was given up, so the number of bodies is checked
  // separately.
  ASSERT_TRUE(hub->Flush(5s));
  auto bodies = fc.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto& e = bodies[0];
  EXPECT_EQ(e["event_id"], id);
  EXPECT_EQ(e["message"], "hello");
  EXPECT_EQ(e["release"], "0.17.159692");
  EXPECT_EQ(e["environment"], "qorsa-cli");
  EXPECT_EQ(e["tags"]["component"], "daemon");
  ASSERT_EQ(e["breadcrumbs"].size(), 1u);
  EXPECT_EQ(e["breadcrumbs"][0]["category"], "daemon");
  EXPECT_EQ(e["breadcrumbs"][0]["message"], "login started");
  EXPECT_TRUE(e["stacktrace"].is_string());  // attached to every event
  EXPECT_EQ(fc.Paths(), std::vector<std::string>{"/api/4/store/"});
  EXPECT_EQ(fc.Keys(), std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
}

TEST(CrashTest, ExceptionsAndCrashesCarryTypeValueAndStack) {
  FakeCollector fc;
  auto hub = NewHub(fc.DSN());
  hub->CaptureException(std::runtime_error("boom"));
  hub->CaptureCrash("segmentation fault", "frame one\nframe two\n");
  std::string here = StackFromHere();
  ASSERT_TRUE(hub->Flush(5s));
  auto bodies = fc.Bodies();
  // One worker sends from the front of the queue, so the bodies stand in the order of the
  // captures.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["exception"]["type"], "std::runtime_error");
  EXPECT_EQ(bodies[0]["exception"]["value"], "boom");
  EXPECT_EQ(bodies[1]["level"], "fatal");
  EXPECT_EQ(bodies[1]["exception"]["value"], "segmentation fault");
  EXPECT_EQ(bodies[1]["stacktrace"], "frame one\nframe two\n");
  EXPECT_NE(here.find("qorsa::crash::StackFromHere"), std::string::npos) << here;
}

TEST(CrashTest, ClonedScopesStayApartAndBreadcrumbsAreBounded) {
  FakeCollector fc;
  Options o;
  o.dsn = fc.DSN();
  o.max_breadcrumbs = 3;
  auto hub = std::make_shared<Hub>(Client::New(o).value());
  hub->SetTag("a", "1");
  auto child = hub->Clone();
  child->SetTag("component", "daemon");
  // Five breadcrumbs against a limit of 3: b0 and b1 are dropped from the front, which leaves b2
  // as the first.
  for (int i = 0; i < 5; ++i) child->AddBreadcrumb({"daemon", "b" + std::to_string(i)});
  hub->CaptureMessage("parent");
  child->CaptureMessage("child");
  ASSERT_TRUE(hub->Flush(5s));
  auto bodies = fc.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& e : bodies) {
    // Tag "a" was set before Clone and so shows in both events; what the child added afterwards
    // must not show in the parent's.
    if (e["message"] == "parent") {
      EXPECT_EQ(e["tags"], nlohmann::json({{"a", "1"}}));
      EXPECT_TRUE(e["breadcrumbs"].empty());
    } else {
      EXPECT_EQ(e["tags"], nlohmann::json({{"a", "1"}, {"component", "daemon"}}));
      ASSERT_EQ(e["breadcrumbs"].size(), 3u);
      EXPECT_EQ(e["breadcrumbs"][0]["message"], "b2");
    }
  }
}

TEST(CrashTest, ATaggedReportKeepsItsTagToItself) {
  FakeCollector fc;
  auto hub = NewHub(fc.DSN());
  hub->SetTag("component", "daemon");
  HubReporter reporter(hub);
  // The tag is set on a clone of the hub, so the message captured next must carry "component"
  // alone.
  reporter.CaptureTagged("dirty-mark-fail", "/data/x", "disk full", "");
  hub->CaptureMessage("after");
  ASSERT_TRUE(reporter.Flush(5s));
  auto bodies = fc.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["exception"]["value"], "disk full");
  EXPECT_EQ(bodies[0]["level"], "error");
  EXPECT_EQ(bodies[0]["tags"], nlohmann::json({{"component", "daemon"}, {"dirty-mark-fail", "/data/x"}}));
  EXPECT_EQ(bodies[1]["tags"], nlohmann::json({{"component", "daemon"}}));
}

TEST(CrashTest, SecretsNeverLeaveTheProcess) {
  FakeCollector fc;
  auto hub = NewHub(fc.DSN());
  // The secret has to be registered before the captures, as redaction happens when an event is
  // queued. It is then placed in a tag, a breadcrumb and the message, and the whole body is
  // searched for it.
  secrets::Add("pr0xyPass");
  hub->SetTag("proxy", "bob:pr0xyPass@h:1");
  hub->AddBreadcrumb({"daemon", "using pr0xyPass"});
  hub->CaptureMessage("dial failed for bob:pr0xyPass@h:1");
  ASSERT_TRUE(hub->Flush(5s));
  auto bodies = fc.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  std::string all = bodies[0].dump();
  EXPECT_EQ(all.find("pr0xyPass"), std::string::npos) << all;
  EXPECT_EQ(bodies[0]["message"], "dial failed for bob:***@h:1");
}

TEST(CrashTest, EmptyDSNSendsNothing) {
  FakeCollector fc;
  auto hub = NewHub("");
  EXPECT_EQ(hub->CaptureMessage("x"), "");
  EXPECT_TRUE(hub->Flush(10ms));
  EXPECT_TRUE(fc.Bodies().empty());
  // The other early return of Capture: this hub has no client at all, as no test here calls Init,
  // while the one above has a client without an endpoint.
  EXPECT_EQ(CurrentHub()->CaptureMessage("before init"), "");
}

TEST(CrashTest, InvalidDSNsAreRefused) {
  for (const char* dsn : {"ftp://k@h/4", "file:///etc/passwd", "http://h/4", "http://k@h", "http://k@h/", "k@h/4"}) {
    Options o;
    o.dsn = dsn;
    EXPECT_FALSE(Client::New(o).has_value()) << dsn;
  }
}

TEST(CrashTest, FlushHonoursItsTimeLimit) {
  FakeCollector slow(/*holding=*/true);
  auto hub = NewHub(slow.DSN());
  hub->CaptureMessage("slow");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub->Flush(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  slow.Answer();
  EXPECT_TRUE(hub->Flush(5s));
  EXPECT_EQ(slow.Bodies().size(), 1u);
}

TEST(CrashTest, DeliveryHasItsOwnTimeLimit) {
  FakeCollector slow(/*holding=*/true);
  auto hub = NewHub(slow.DSN(), 100ms);
  hub->CaptureMessage("slow");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub->Flush(5s));  // given up after the send limit, not after the server's delay
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

}  // namespace crash_test
}  // namespace
}  // namespace qorsa::crash
