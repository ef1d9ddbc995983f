// Connections that a server drops or resets as soon as it has them, as a busy one does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/network/httputil/httputil.h"

namespace qorsa::httputil {
namespace {
namespace reset_test {

// What the server does with one connection.
enum class Act {
  ResetAtOnce,         // resets it as soon as it is accepted
  ResetAfterRequest,   // reads the request, then resets it without a word
  ResetInTheBody,      // answers the headers and part of the body, then resets it
  Answer,              // answers "ok"
  // answers "ok" and keeps the connection; resets it when the next request's headers are in,
  // without reading its body, as a server that restarted meanwhile has it reset
  AnswerThenResetTheNext,
  ResetWhenReleased,  // resets it once the test has released it
};

// A plain HTTP server on loopback that treats its connections in the order of a script; the
// last act goes on for the connections after the script.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Act> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  void Release() { release_.set_value(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const size_t i = size_t(accepted_++);
      Treat(c, script_[std::min(i, script_.size() - 1)]);
    }
  }

  static void Reset(int c) {
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
  }

  // Reads the request's headers and as much of its body as they announce.
  static void ReadRequest(int c) {
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    size_t want = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos) want = std::stoul(in.substr(at + 16));
    while (in.size() < end + 4 + want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
  }

  static void Write(int c, const std::string& s) { (void)!::write(c, s.data(), s.size()); }

  void Treat(int c, Act act) {
    switch (act) {
      case Act::ResetWhenReleased:
        while (!stop_ && released_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        }
        Reset(c);
        return;
      case Act::ResetAtOnce:
        Reset(c);
        return;
      case Act::ResetAfterRequest:
        ReadRequest(c);
        Reset(c);
        return;
      case Act::ResetInTheBody:
        ReadRequest(c);
        Write(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Reset(c);
        return;
      case Act::AnswerThenResetTheNext: {
        ReadRequest(c);
        Write(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, size_t(n));
        }
        Reset(c);
        return;
      }
      case Act::Answer:
        ReadRequest(c);
        Write(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::shutdown(c, SHUT_WR);
        ::close(c);
        return;
    }
  }

  std::vector<Act> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::promise<void> release_;
  std::future<void> released_ = release_.get_future();
  std::thread thread_;
};

// What one request gave: its answer's status and body, and why it failed, if it did.
struct Fetched {
  int status = 0;
  std::string body;
  std::string why;  // empty when the whole answer came
};

Fetched Fetch(Client& cli, Request& r, bool streamed) {
  Fetched f;
  if (!streamed) {
    auto res = Do(cli, r);
    if (!res) {
      f.why = res.error().Message();
      return f;
    }
    f.status = res->StatusCode;
    f.body = res->Body;
    return f;
  }
  auto res = DoStreamed(cli, r);
  if (!res) {
    f.why = res.error().Message();
    return f;
  }
  f.status = res->StatusCode;
  char buf[256];
  for (;;) {
    auto n = res->Body->Read(buf);
    if (!n) {
      f.why = n.error().Message();
      return f;
    }
    if (*n == 0) return f;
    f.body.append(buf, *n);
  }
}

struct Case {
  const char* name;
  std::string method;
  std::vector<Act> script;
  bool ok;       // the request ends with the answer
  int accepted;  // connections the server saw
};

// A request that can be sent twice is sent again, once and on a new connection, when its
// connection broke before any answer; one that cannot, or one whose answer had begun, fails.
const std::vector<Case> kCases = {
    {"GetResetAtOnce", "GET", {Act::ResetAtOnce, Act::Answer}, true, 2},
    {"GetResetAfterTheRequest", "GET", {Act::ResetAfterRequest, Act::Answer}, true, 2},
    {"HeadResetAfterTheRequest", "HEAD", {Act::ResetAfterRequest, Act::Answer}, true, 2},
    {"GetResetTwice", "GET", {Act::ResetAfterRequest, Act::ResetAfterRequest, Act::Answer}, false, 2},
    {"GetResetInTheAnswer", "GET", {Act::ResetInTheBody, Act::Answer}, false, 1},
    {"PostResetAfterTheRequest", "POST", {Act::ResetAfterRequest, Act::Answer}, false, 1},
    {"PutResetAfterTheRequest", "PUT", {Act::ResetAfterRequest, Act::Answer}, false, 1},
    {"GetAnswered", "GET", {Act::Answer}, true, 1},
};

TEST(ResetConnection, AnIdempotentRequestGetsOneFreshConnection) {
  for (bool streamed : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? " streamed" : ""));
      ScriptedServer server(c.script);
      ASSERT_GT(server.Port(), 0);
      auto cli = NewHttpClient();
      Request r{.Method = c.method, .Url = server.Url()};
      if (c.method == "POST" || c.method == "PUT") r.Body = "payload";
      const Fetched got = Fetch(*cli, r, streamed);
      const bool ok = got.why.empty() && got.status == 200 && got.body == (c.method == "HEAD" ? "" : "ok");
      EXPECT_EQ(ok, c.ok) << got.why;
      if (!c.ok) {
        EXPECT_NE(got.why, "");
      }
      EXPECT_EQ(server.Accepted(), c.accepted);
    }
  }
}

// The reset can come after the dial saw the socket connected and before libcurl takes it over:
// libcurl then finds the connect failed, and an idempotent request still gets its fresh one.
TEST(ResetConnection, AResetThatArrivesAsTheConnectEndsGetsOneFreshConnection) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    ScriptedServer server({Act::ResetWhenReleased, Act::Answer});
    ASSERT_GT(server.Port(), 0);
    std::atomic<int> dials{0};
    DialOptions o;
    // The first connection is handed over only once its reset is in.
    o.Dial = [&](const concurrent::Context& ctx, const std::string& network, const std::string& address) -> Result<int> {
      auto fd = SystemDial(ctx, network, address);
      if (dials++ == 0 && fd) {
        server.Release();
        pollfd p{*fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
          ::close(*fd);
          return errors::Fail(errors::New("no reset came"));
        }
      }
      return fd;
    };
    auto cli = NewHttpClient(o);
    Request r{.Method = "GET", .Url = server.Url()};
    const Fetched got = Fetch(*cli, r, streamed);
    EXPECT_EQ(got.status, 200) << got.why;
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(dials.load(), 2);
    EXPECT_EQ(server.Accepted(), 2);
  }
}

// A request of any method whose kept-alive connection the server had closed goes again once,
// on a new connection; a failure of that one is the answer, of the kind it is.
TEST(ResetConnection, ARequestThatCouldNotBeSentOnAKeptAliveConnectionGoesAgainOnce) {
  // Big enough that the reset comes while the body is still being written.
  const std::string big(8 << 20, 'x');
  struct Case {
    const char* name;
    std::vector<Act> script;
    bool ok;
    int accepted;
  } cases[] = {
      {"AnsweredOnTheNewConnection", {Act::AnswerThenResetTheNext, Act::Answer}, true, 2},
      {"ResetOnTheNewConnectionToo", {Act::AnswerThenResetTheNext, Act::ResetAtOnce}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_GT(server.Port(), 0);
    auto cli = NewHttpClient();
    Request first{.Method = "POST", .Url = server.Url(), .Body = std::string("small")};
    auto one = Do(*cli, first);
    ASSERT_TRUE(one) << one.error().Message();
    ASSERT_EQ(one->Body, "ok");
    Request second{.Method = "POST", .Url = server.Url(), .Body = big};
    auto two = Do(*cli, second);
    if (c.ok) {
      ASSERT_TRUE(two) << two.error().Message();
      EXPECT_EQ(two->Body, "ok");
    } else {
      EXPECT_FALSE(two);
    }
    EXPECT_EQ(server.Accepted(), c.accepted);
  }
}

}  // namespace reset_test
}  // namespace
}  // namespace qorsa::httputil
