/*
 * Checks the web hooks from message text to delivery: the exact JSON, the address rules, the list
 * with its file, and the posts. The posting tests run against FakeHookServer, which records each
 * request before it answers, so a test can look at what arrived even while the answer is held
 * back. Posts made on a Webhook run on the test's own task and can be checked at once; those made
 * through a Manager run on its worker, so the tests call Flush or WaitFor before they look. Short
 * time limits keep the hanging cases quick.
 */
#include "exe/qorsad/daemon/hook/hook.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"
#include "pkg/network/httputil/proxychoice_test.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::hook {
namespace {
namespace hook_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One request as the server saw it. Query joins the decoded parameters as "key=value;", so
// ?token=secret is kept as "token=secret;".
struct Received {
  std::string Method, Path, Query, UserAgent, ContentType, Body, ContentLength;
};

// The body as it arrived: this server reads no body of a GET, so there only its length is seen.
void ExpectBody(const Received& r, const std::string& want) {
  if (r.Method == "GET") {
    EXPECT_EQ(r.ContentLength, std::to_string(want.size())) << r.Path;
  } else {
    EXPECT_EQ(r.Body, want) << r.Path;
  }
}

// A hook server on loopback. Paths under /status/<code> answer that code with the body
// "answer-body"; /big answers 201 with a large body; /hang answers only once released.
class FakeHookServer {
 public:
  FakeHookServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends before the answer is made: a request held at /hang must not keep others
        // from being recorded.
        std::lock_guard lock(mu_);
        std::string query;
        for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
        received_.push_back({req.method, req.path, query, req.get_header_value("User-Agent"),
                             req.get_header_value("Content-Type"), req.body, req.get_header_value("Content-Length")});
      }
      // Sent before the answer, so WaitFor can see a request that is still hanging.
      cv_.notify_all();
      if (req.path == "/hang") {
        std::unique_lock lock(mu_);
        // Each new request wakes this wait as well; the condition sends it back to sleep until the
        // destructor sets released_.
        cv_.wait(lock, [&] { return released_; });
        return;
      }
      if (req.path == "/big") {
        res.status = 201;
        // 1 << 20 is 1,048,576 bytes, sixteen times the default cap on a response body.
        res.set_content(std::string(1 << 20, 'x'), "text/plain");
        return;
      }
      int status = 200;
      // "/status/" has 8 characters, so "/status/201" leaves "201". The rest must be a number, or
      // stoi throws.
      if (req.path.starts_with("/status/")) status = std::stoi(req.path.substr(8));
      res.status = status;
      res.set_content("answer-body", "text/plain");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    // The port is bound before the thread starts, so Url is already right when the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the server runs is ignored by the library, and the join would then wait
    // for ever: wait until it serves.
    (void)testsupport::Eventually([this] { return server_.is_running(); }, std::chrono::minutes(5));
  }
  ~FakeHookServer() {
    {
      // Hanging handlers are released before the stop; the server's thread would otherwise wait
      // for them and the join would not return. Setting the flag under the lock keeps a handler
      // that is about to wait from missing it.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }

  // Returns a copy, since handlers may still add to the list while the test reads it.
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until n requests for path have arrived; false after the limit.
  bool WaitFor(const std::string& path, std::chrono::milliseconds limit, std::ptrdiff_t n = 1) {
    std::unique_lock lock(mu_);
    // Counts all requests for the path since the server started, not those since the call. With a
    // limit of 0 ms it only tells whether they have already arrived.
    return cv_.wait_for(lock, limit, [&] {
      return std::ranges::count_if(received_, [&](const Received& r) { return r.Path == path; }) >= n;
    });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  bool released_ = false;
};

using log::CapturedLog;

// A limit short enough for tests in which a hook hangs until it runs out.
ClientOptions Quick() {
  ClientOptions o;
  o.Timeout = 300ms;
  return o;
}

// --- Messages ---------------------------------------------------------------------------------

TEST(MessageTest, JSON) {
  Message empty;
  Message divider;
  divider.AppendDivider();
  Message rich;
  rich.Username = "u";
  rich.Text = "t";
  rich.AppendHeader("Head");
  rich.AppendSection(TextObject{TextType::Markdown, "*m*"},
                     {TextObject{TextType::PlainText, "f1"}, TextObject{TextType::Markdown, "f2"}});
  rich.AppendDivider();
  rich.AppendAttachment("#ff0000", {AttachmentField{"T", "V", false}});
  // An attachment without fields must still write "fields":[], whereas a block without them leaves
  // the key out.
  rich.AppendAttachment("#36a64f", {});

  struct Case {
    std::string name;
    Message message;
    std::string want;
  };
  // The texts are compared byte for byte, so the order of the keys and the absence of blanks are
  // checked too.
  const Case cases[] = {
      {"empty", empty, R"({"username":"","text":""})"},
      {"plain with escapes", PlainMessage("a <b> & \"c\" => d\n"),
       R"({"username":"Qorsacloud Command-line Tool","text":"a \u003cb\u003e \u0026 \"c\" =\u003e d\n",)"
       R"("blocks":[{"type":"section","text":{"type":"plain_text","text":"a \u003cb\u003e \u0026 \"c\" =\u003e d\n"}}]})"},
      {"divider alone", divider, R"({"username":"","text":"","blocks":[{"type":"divider"}]})"},
      {"blocks and attachments", rich,
       R"({"username":"u","text":"t","blocks":[{"type":"header","text":{"type":"plain_text","text":"Head"}},)"
       R"({"type":"section","text":{"type":"mrkdwn","text":"*m*"},"fields":[{"type":"plain_text","text":"f1"},)"
       R"({"type":"mrkdwn","text":"f2"}]},{"type":"divider"}],)"
       R"("attachments":[{"color":"#ff0000","fields":[{"title":"T","value":"V","short":false}]},)"
       R"({"color":"#36a64f","fields":[]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.JSON(), c.want) << c.name;
}

// --- Validation -------------------------------------------------------------------------------

TEST(ValidateHookTest, Table) {
  struct Case {
    std::string url, method;
    bool ok;
  };
  // Several refused addresses contain "http" without being an absolute http address, so a plain
  // search for that word would not pass. Methods are compared with their case, and one with a line
  // break in it is refused.
  const Case cases[] = {
      {"http://example.com/hook", "POST", true},
      {"https://example.com/hook?x=1", "GET", true},
      {"  https://example.com  \n", "", true},
      {"HTTPS://Example.com/", "POST", true},
      {"http://127.0.0.1:8080", "POST", true},
      {"", "POST", false},
      {"   \t", "POST", false},
      {"ftp://x", "POST", false},
      {"file:///etc/passwd", "POST", false},
      {"xhttp", "POST", false},
      {"javascript:http", "POST", false},
      {"http://", "POST", false},
      {"/relative/http", "POST", false},
      {"http://exa mple.com/", "POST", false},
      {"http://example.com/", "PUT", false},
      {"http://example.com/", "post", false},
      {"http://example.com/", "GET\r\nX-Evil: 1", false},
  };
  for (const Case& c : cases) {
    Error e = ValidateHook(c.url, c.method);
    if (c.ok) {
      EXPECT_FALSE(e) << c.url << " " << c.method << ": " << e.Message();
    } else {
      EXPECT_EQ(e.Message(), "Invalid hook") << c.url << " " << c.method;
    }
  }
}

// --- List and file ----------------------------------------------------------------------------

class ManagerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/qorsa-hook-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Only the directory exists at this point; the hooks file is made by the test that needs it.
    path_ = localpath::NewFromAbsolute(root_ + "/hooks");
  }
  void TearDown() override { fs::remove_all(root_); }
  // A missing file reads as an empty text too, so a test that cares must check for the file
  // separately.
  std::string Read() {
    std::ifstream in(path_.String());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next Load.
  void Write(const std::string& text) { std::ofstream(path_.String()) << text; }

  std::string root_;
  localpath::LPath path_;
};

TEST_F(ManagerFileTest, AddRemoveList) {
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), ClientOptions{});
  m.Add("http://a", "POST");
  m.Add("http://b", "POST");
  m.Add("http://c", "");
  // Adding a known address keeps one hook for it, at the end, with the new method.
  m.Add("http://a", "GET");
  EXPECT_EQ(m.List(), (std::vector<std::string>{"http://b", "http://c", "http://a"}));
  ASSERT_FALSE(m.Save(fsenv::Default(), path_));
  // List shows only addresses, so the new method is looked up in the saved file.
  EXPECT_NE(Read().find(R"("Method": "GET",)" "\n" R"(  "Url": "http://a",)"), std::string::npos) << Read();

  EXPECT_EQ(m.Remove("http://nope").Message(), "Not found");
  EXPECT_EQ(m.Remove("http://B").Message(), "Not found");  // byte for byte
  EXPECT_FALSE(m.Remove("http://c"));
  EXPECT_EQ(m.List(), (std::vector<std::string>{"http://b", "http://a"}));
}

TEST_F(ManagerFileTest, SaveLayoutAndMode) {
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), ClientOptions{});
  m.Add("http://h/x?a=1&b=<2>", "POST");
  ASSERT_FALSE(m.Save(fsenv::Default(), path_));
  EXPECT_EQ(Read(), "[\n {\n  \"Method\": \"POST\",\n  \"Url\": \"http://h/x?a=1\\u0026b=\\u003c2\\u003e\",\n"
                    "  \"ExpectedStatusCode\": 200\n }\n]");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask leaves just the permission bits; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removing the only hook leaves an empty list in the file.
  ASSERT_FALSE(m.Remove("http://h/x?a=1&b=<2>"));
  ASSERT_FALSE(m.Save(fsenv::Default(), path_));
  EXPECT_EQ(Read(), "[]");
}

TEST_F(ManagerFileTest, LoadReadsLikeTheDecoder) {
  // The first entry has its keys in another case and one unknown key, and text follows the list;
  // none of it may fail the load.
  Write(R"([{"method":"GET","URL":"http://one","expectedstatuscode":204,"Extra":{"x":[1]}},)"
        R"( {"Method":"POST","Url":"http://two","ExpectedStatusCode":200}] trailing)");
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), ClientOptions{});
  m.Add("http://old", "POST");
  ASSERT_FALSE(m.Load(fsenv::Default(), path_));
  // The hook added before the load is gone: the file replaces the list and is not merged into it.
  EXPECT_EQ(m.List(), (std::vector<std::string>{"http://one", "http://two"}));
  ASSERT_FALSE(m.Save(fsenv::Default(), path_));
  // Saving writes the keys in their usual spelling and drops the unknown one, while the status 204
  // is kept.
  EXPECT_EQ(Read(), "[\n {\n  \"Method\": \"GET\",\n  \"Url\": \"http://one\",\n  \"ExpectedStatusCode\": 204\n },\n"
                    " {\n  \"Method\": \"POST\",\n  \"Url\": \"http://two\",\n  \"ExpectedStatusCode\": 200\n }\n]");

  // The list holds two hooks here, so an empty one afterwards shows that null was taken as a list
  // with no entries.
  Write("null");
  ASSERT_FALSE(m.Load(fsenv::Default(), path_));
  EXPECT_TRUE(m.List().empty());
}

TEST_F(ManagerFileTest, LoadFailuresKeepTheList) {
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), ClientOptions{});
  m.Add("http://keep", "POST");

  // No file has been written yet, so the open fails, and that error must still be recognisable as
  // not-exist.
  Error missing = m.Load(fsenv::Default(), path_);
  EXPECT_TRUE(errors::Is(missing, errors::ErrNotExist())) << missing.Message();

  // In turn: broken JSON, an object in place of the list, an address that is a number, a status
  // given as text, a status with a fraction, and an entry that is no object.
  for (const std::string bad : {"{not json", R"({"Url":"http://x"})", R"([{"Url":5}])",
                                R"([{"ExpectedStatusCode":"200"}])", R"([{"ExpectedStatusCode":200.5}])", "[1]"}) {
    Write(bad);
    EXPECT_TRUE(m.Load(fsenv::Default(), path_)) << bad;
    EXPECT_EQ(m.List(), std::vector<std::string>{"http://keep"}) << bad;
  }
}

TEST_F(ManagerFileTest, ResetLeavesAnEmptyFile) {
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), ClientOptions{});
  m.Add("http://a", "POST");
  ASSERT_FALSE(m.Save(fsenv::Default(), path_));
  ASSERT_FALSE(m.Reset(fsenv::Default(), path_));
  EXPECT_TRUE(m.List().empty());
  // Checked on its own because Read gives an empty text for a missing file as well.
  EXPECT_TRUE(fs::exists(path_.String()));
  EXPECT_EQ(Read(), "");
  // The empty file is no list: loading it is an error, and the list stays empty.
  Error e = m.Load(fsenv::Default(), path_);
  EXPECT_TRUE(errors::Is(e, errors::ErrEOF())) << e.Message();
  EXPECT_TRUE(m.List().empty());
}

// --- Posting ----------------------------------------------------------------------------------

TEST(WebhookPostTest, PlainMessageArrivesAsSpecified) {
  FakeHookServer server;
  Webhook post{"POST", server.Url("/p"), 200};
  ASSERT_FALSE(post.Post("hello <you>", Quick()));
  // An empty method posts as GET, still with the body.
  Webhook get{"", server.Url("/g"), 200};
  ASSERT_FALSE(get.Post("hello <you>", Quick()));

  auto r = server.received();
  // Post returns only after the request is over, so both are recorded here without any waiting.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Method, "POST");
  EXPECT_EQ(r[1].Method, "GET");
  for (const Received& x : r) {
    EXPECT_EQ(x.UserAgent, "QorsaCli webhook");
    EXPECT_EQ(x.ContentType, "application/json");
    ExpectBody(x, PlainMessage("hello <you>").JSON());
  }
}

TEST(WebhookPostTest, ProxyOfTheProcessChoice) {
  // A hook server plays the proxy: its handlers match any path, so it answers 200 to whatever
  // request is sent its way.
  FakeHookServer proxy;
  ClientOptions o = Quick();
  std::string asked;
  o.Proxies = std::make_shared<httputil::ChosenProxy>([&](std::string_view url) {
    // Keeps the address the choice was asked about. The lambda refers to locals of the test, which
    // outlive the posts below.
    asked = url;
    httputil::ProxyAddress p;
    p.Scheme = "http";
    p.Host = "127.0.0.1";
    p.Port = proxy.Port();
    p.User = "bob";
    p.Password = "s3cr:t";
    return std::optional(p);
  });
  // The hook's host does not resolve: only the proxy can carry the post.
  EXPECT_FALSE((Webhook{"POST", "http://hooks.qorsa.invalid/p", 200}.Post("x", o)));
  // The choice is given the hook's whole address, path included.
  EXPECT_EQ(asked, "http://hooks.qorsa.invalid/p");
  ASSERT_EQ(proxy.received().size(), 1u);

  // No proxy chosen: neither Proxy nor the environment is used.
  o.Proxy = "http://127.0.0.1:1";
  o.Proxies = std::make_shared<httputil::ChosenProxy>([](std::string_view) { return std::optional<httputil::ProxyAddress>(); });
  FakeHookServer server;
  // The post succeeds and reaches the server only if the address in Proxy was left aside.
  EXPECT_FALSE((Webhook{"POST", server.Url("/direct"), 200}.Post("x", o)));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(WebhookPostTest, StatusMismatchAndRefusedRequests) {
  FakeHookServer server;
  Error e = Webhook{"POST", server.Url("/status/201"), 200}.Post("x", Quick());
  // The error carries the received status and the answer's body, as the log line of a Manager must
  // not.
  EXPECT_EQ(e.Message(), "Invalid status code for webhook[201] answer-body");
  // A hook may expect another code than 200.
  EXPECT_FALSE((Webhook{"POST", server.Url("/status/204"), 204}.Post("x", Quick())));

  // A transport failure names the address only up to its port.
  Error refused = Webhook{"", "http://127.0.0.1:1/path?token=s", 200}.Post("x", Quick());
  // The empty method is shown as GET, the method it is posted with.
  EXPECT_TRUE(refused.Message().starts_with("GET \"http://127.0.0.1:1\": ")) << refused.Message();

  // The body read is capped.
  Error big = Webhook{"POST", server.Url("/big"), 200}.Post("x", Quick());
  // Exactly 65,536 of the 1,048,576 characters sent may appear.
  EXPECT_EQ(big.Message(), "Invalid status code for webhook[201] " + std::string(64 * 1024, 'x'));

  // Addresses and methods from a hooks file that must not be requested at all.
  const auto before = server.received().size();
  const std::string port = std::to_string(server.Port());
  // Three have a scheme other than http or https, the last a method with line breaks. Where the
  // address names a host it is the running server, so a request that did go out would be counted.
  for (const Webhook& w : {Webhook{"POST", "ftp://127.0.0.1:" + port + "/x", 200},
                           Webhook{"POST", "file:///etc/passwd", 200},
                           Webhook{"POST", "gopher://127.0.0.1:" + port + "/", 200},
                           Webhook{"GET /x HTTP/1.1\r\nX-Evil: 1\r\n", server.Url("/m"), 200}}) {
    EXPECT_TRUE(w.Post("x", Quick())) << w.Url;
  }
  EXPECT_EQ(server.received().size(), before);
}

TEST(ManagerPostTest, FailedHookIsLoggedRedactedAndTheNextStillReceives) {
  FakeHookServer server;
  CapturedLog log;
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), Quick());
  // The address carries a user, a password and a token, and its status fails, so each of them has
  // a chance to slip into the log.
  m.Add("http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/status/201?token=secret", "POST");
  m.Add(server.Url("/ok"), "POST");
  m.Add("http://127.0.0.1:1/refused?token=secret2", "POST");
  m.Add(server.Url("/last"), "GET");

  Message status = PlainMessage("Hostname: h");
  status.AppendDivider();
  status.AppendAttachment("#36a64f", {AttachmentField{"Sync", "1 files / 1.00KiB", false}});
  m.PostMessage(status);
  m.Post("qorsad is stopping on h");
  // The posts run on the worker; after a successful Flush both messages have been through all four
  // hooks.
  ASSERT_TRUE(m.Flush(5s));

  auto r = server.received();
  // Two messages times the three hooks that reach the server; the fourth is refused and leaves no
  // request.
  ASSERT_EQ(r.size(), 6u);
  // In order: message after message, hook after hook.
  EXPECT_EQ(r[0].Path, "/status/201");
  EXPECT_EQ(r[0].Query, "token=secret;");
  EXPECT_EQ(r[1].Path, "/ok");
  EXPECT_EQ(r[1].Body, status.JSON());
  EXPECT_EQ(r[2].Path, "/last");
  EXPECT_EQ(r[2].Method, "GET");
  ExpectBody(r[2], status.JSON());
  // Entries 0 to 2 belong to the first message and 3 to 5 to the second, so 4 is its second hook.
  EXPECT_EQ(r[4].Path, "/ok");
  EXPECT_EQ(r[4].Body, PlainMessage("qorsad is stopping on h").JSON());

  const std::string lines = log.lines();
  const std::string port = std::to_string(server.Port());
  // The address is cut to scheme, host and port, without the user and password in front of the
  // host.
  EXPECT_NE(lines.find("webhook[201] http://127.0.0.1:" + port + ": invalid status code\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("POST \"http://127.0.0.1:1\": "), std::string::npos) << lines;
  // "user" stands for the address's user, and it would also match "username" in the message, so
  // the posted body may not be logged either.
  for (const char* secret : {"secret", "answer-body", "pw@", "user", "/status/201", "/refused"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in " << lines;
  }
}

TEST(ManagerPostTest, HungHookDelaysNobody) {
  FakeHookServer server;
  // Held by pointer so that the test can end the manager at a chosen moment and time it.
  auto m = std::make_unique<Manager>(std::make_shared<httputil::DirectProxyChoice>(), Quick());
  m->Add(server.Url("/hang"), "POST");
  m->Add(server.Url("/after"), "POST");

  auto start = Clock::now();
  m->Post("one");
  EXPECT_LT(Clock::now() - start, 250ms);  // well inside the 300 ms that the hung hook holds
  // Makes sure the post is in flight before the short flush below.
  ASSERT_TRUE(server.WaitFor("/hang", 2s));
  // Still hanging: a short flush gives up.
  EXPECT_FALSE(m->Flush(20ms));

  // The hung post ends at the time limit and the next hook gets the message.
  start = Clock::now();
  EXPECT_TRUE(m->Flush(3s));
  // The hang lasts at most 300 ms, which leaves ample room for the second post.
  EXPECT_LT(Clock::now() - start, 1s);
  // No waiting is needed: once Flush has returned true, the request must already be there.
  EXPECT_TRUE(server.WaitFor("/after", 0ms));

  // Ending the manager while a post hangs takes no longer than the time limit: what is still
  // queued behind it is dropped.
  for (const char* text : {"two", "three", "four"}) m->Post(text);
  // Message "one" already left one request for /hang, so the second one shows that "two" is in
  // flight.
  ASSERT_TRUE(server.WaitFor("/hang", 2s, 2));
  start = Clock::now();
  m.reset();
  // Posting the queue to its end would take at least three hangs of 300 ms, 900 ms in all, and so
  // overrun this bound.
  EXPECT_LT(Clock::now() - start, 600ms);
}

TEST(ManagerPostTest, MessageGoesToTheHooksOfItsMoment) {
  FakeHookServer server;
  // The hung post holds for the whole time limit; a long one keeps the bound below far from a
  // busy machine's file write.
  ClientOptions slow = Quick();
  slow.Timeout = 2s;
  Manager m(std::make_shared<httputil::DirectProxyChoice>(), slow);
  m.Add(server.Url("/hang"), "POST");
  m.Add(server.Url("/first"), "POST");
  m.Post("before reset");
  ASSERT_TRUE(server.WaitFor("/hang", 2s));
  char tmpl[] = "/tmp/qorsa-hook-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  // Changing the list does not wait for the post in flight.
  auto start = Clock::now();
  ASSERT_FALSE(m.Reset(fsenv::Default(), localpath::NewFromAbsolute(root + "/hooks")));
  m.Add(server.Url("/second"), "POST");
  // Half the 2 s for which the hung post holds the worker: a Reset or Add that waited for it would
  // take longer.
  EXPECT_LT(Clock::now() - start, 1s);
  m.Post("after reset");
  // The limit has to cover the rest of the 2 s hang and the posts behind it.
  ASSERT_TRUE(m.Flush(5s));
  fs::remove_all(root);

  std::vector<std::string> got;
  for (const Received& r : server.received()) got.push_back(r.Path);
  // /first still gets the message queued before the reset, although the list was emptied before
  // its turn came. The later message goes to /second alone, so /hang appears once.
  EXPECT_EQ(got, (std::vector<std::string>{"/hang", "/first", "/second"}));
}

}  // namespace hook_test
}  // namespace
}  // namespace qorsa::hook
