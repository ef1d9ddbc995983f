// Connections that a server drops or resets as soon as it has them, as a busy one does, and
// requests as a plain server reads them off the wire.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/network/httputil/httputil.h"
#include "tools/testsupport/eventually.h"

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
  // Every request the answering acts read, as it came, headers and body.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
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

  // Reads the request's headers and as much of its body as they announce; what it read.
  static std::string ReadRequest(int c) {
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, size_t(n));
    }
    size_t want = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos) want = std::stoul(in.substr(at + 16));
    while (in.size() < end + 4 + want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, size_t(n));
    }
    return in;
  }

  static void Write(int c, const std::string& s) { (void)!::write(c, s.data(), s.size()); }
  // Whether the client's side has taken in (acknowledged) every byte written to c.
  static bool Delivered(int c) {
    int unacked = 0;
    return ::ioctl(c, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  }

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
        // The head has reached the client before the reset, which would drop what was still sent.
        (void)testsupport::Eventually([&] { return Delivered(c); }, std::chrono::seconds(10));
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
      case Act::Answer: {
        std::string in = ReadRequest(c);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(in));
        }
        Write(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::shutdown(c, SHUT_WR);
        ::close(c);
        return;
      }
    }
  }

  std::vector<Act> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::promise<void> release_;
  std::future<void> released_ = release_.get_future();
  std::mutex mu_;
  std::vector<std::string> requests_;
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

// Hands out its text in pieces of at most `piece` bytes, then fails with `after`, or ends.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string text, size_t piece, Error after = {})
      : text_(std::move(text)), piece_(piece), after_(std::move(after)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (at_ == text_.size()) {
      if (after_) return errors::Fail(after_);
      return size_t(0);
    }
    const size_t n = std::min({buf.size(), piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t piece_;
  Error after_;
  size_t at_ = 0;
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char(i * 7 % 251);
  return s;
}

// A request of any method whose kept-alive connection the server had closed goes again once,
// on a new connection, whole; a failure of that one is the answer, of the kind it is. A body
// streamed from a reader but small enough to be read before it is sent is at hand like a held one.
TEST(ResetConnection, ARequestThatCouldNotBeSentOnAKeptAliveConnectionGoesAgainOnce) {
  struct Case {
    const char* name;
    std::vector<Act> script;
    bool ok;
    int accepted;
    size_t streamed;  // a body of this size from a reader; none: a held one big enough that the
                      // reset comes while it is still being written
  } cases[] = {
      {"AnsweredOnTheNewConnection", {Act::AnswerThenResetTheNext, Act::Answer}, true, 2, 0},
      {"ResetOnTheNewConnectionToo", {Act::AnswerThenResetTheNext, Act::ResetAtOnce}, false, 2, 0},
      {"SmallStreamedAnsweredOnTheNewConnection", {Act::AnswerThenResetTheNext, Act::Answer}, true, 2, 1024},
      {"SmallStreamedResetOnTheNewConnectionToo", {Act::AnswerThenResetTheNext, Act::ResetAtOnce}, false, 2, 1024},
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
    const std::string body = c.streamed > 0 ? Pattern(c.streamed) : std::string(8 << 20, 'x');
    PieceReader reader(body, 4096);
    Request second{.Method = "POST", .Url = server.Url()};
    if (c.streamed > 0) {
      second.BodyReader = &reader;
      second.BodyLength = int64_t(body.size());
    } else {
      second.Body = body;
    }
    auto two = Do(*cli, second);
    if (c.ok) {
      ASSERT_TRUE(two) << two.error().Message();
      EXPECT_EQ(two->Body, "ok");
      const std::vector<std::string> seen = server.Requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].ends_with("\r\n\r\n" + body));
    } else {
      EXPECT_FALSE(two);
    }
    EXPECT_EQ(server.Accepted(), c.accepted);
  }
}

// A body streamed from a reader goes out byte for byte as the same body held in the request,
// headers and all: one small enough to be read before it is sent, and one streamed as it goes.
TEST(RequestBody, AStreamedBodyGoesOutAsTheSameBodyHeld) {
  struct Case {
    size_t size;
    bool callerLength;  // the caller sets Content-Length itself, as the uploader does
  } cases[] = {{0, false}, {5, true}, {64 * 1024 - 1, false}, {64 * 1024 - 1, true}, {64 * 1024, true},
               {300 * 1024, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.callerLength ? " with the caller's length" : ""));
    const std::string body = Pattern(c.size);
    ScriptedServer server({Act::Answer});
    ASSERT_GT(server.Port(), 0);
    auto cli = NewHttpClient();
    for (bool streamed : {false, true}) {
      PieceReader reader(body, 7000);
      Request r{.Method = "POST", .Url = server.Url()};
      r.Header.Set("Content-Type", "application/octet-stream");
      r.Header.Set("X-Id", "fixed");
      if (c.callerLength) r.Header.Set("Content-Length", std::to_string(c.size));
      if (streamed) {
        r.BodyReader = &reader;
        r.BodyLength = int64_t(c.size);
      } else {
        r.Body = body;
      }
      auto res = cli->Send(r);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Body, "ok");
    }
    const std::vector<std::string> seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1] == seen[0]) << "held:\n" << seen[0].substr(0, 400) << "\nstreamed:\n" << seen[1].substr(0, 400);
    EXPECT_TRUE(seen[1].ends_with("\r\n\r\n" + body));
    EXPECT_NE(seen[1].find("\r\nContent-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos);
  }
}

// A body that cannot be read whole fails the request with the reader's own failure, or with
// "unexpected EOF" when it ends early, or with the context's end when that came first; a small
// body as a big one.
TEST(RequestBody, AnUnreadableBodyFailsTheRequestWithItsCause) {
  struct Case {
    const char* name;
    size_t size, has;
    Error after;
    bool cancelled;
    std::string want;
  } cases[] = {
      {"SmallFails", 100, 10, errors::New("disk gone"), false, "disk gone"},
      {"SmallEndsEarly", 100, 10, {}, false, "unexpected EOF"},
      {"SmallEndsEarlyWithTheContextDone", 100, 10, {}, true, "context canceled"},
      {"BigFails", 200 * 1024, 100 * 1024, errors::New("disk gone"), false, "disk gone"},
      {"BigEndsEarly", 200 * 1024, 100 * 1024, {}, false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Act::ResetAfterRequest});
    ASSERT_GT(server.Port(), 0);
    auto cli = NewHttpClient();
    PieceReader reader(Pattern(c.has), 4096, c.after);
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    if (c.cancelled) cancel();
    Request r{.Method = "POST", .Url = server.Url(), .Ctx = ctx};
    r.BodyReader = &reader;
    r.BodyLength = int64_t(c.size);
    auto res = cli->Send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "Post \"" + server.Url() + "\": " + c.want);
  }
}

// A client's handles serve one request after another: each request goes out exactly as it would
// from a client that never sent anything, whatever the request before it set.
TEST(RequestBody, EachRequestGoesOutAsFromAFreshClient) {
  const std::string big = Pattern(100 * 1024);
  struct Step {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    size_t streamedSize = 0;  // a body read from a reader, of this size
    bool answerStreamed = false;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Step> steps = {
      {"PostWithABodyAndHeaders", "POST", std::string("abc"), 0, false, {{"X-A", "1"}, {"Content-Type", "text/plain"}}},
      {"Get", "GET", std::nullopt},
      {"Head", "HEAD", std::nullopt},
      {"PostStreamedBig", "POST", std::nullopt, big.size(), false, {{"Content-Type", "application/octet-stream"}}},
      {"DeleteWithoutABody", "DELETE", std::nullopt},
      {"PostWithoutABody", "POST", std::nullopt},
      {"PutStreamedSmall", "PUT", std::nullopt, 10},
      {"GetAnsweredStreamed", "GET", std::nullopt, 0, true, {{"X-B", ""}}},
      {"GetAgain", "GET", std::nullopt},
  };
  ScriptedServer server({Act::Answer});
  ASSERT_GT(server.Port(), 0);
  auto reused = NewHttpClient();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (bool fresh : {true, false}) {
      auto cli = fresh ? NewHttpClient() : reused;
      PieceReader reader(big.substr(0, s.streamedSize), 5000);
      Request r{.Method = s.method, .Url = server.Url(), .Body = s.body};
      r.Header.Set("X-Id", "fixed");
      for (const auto& [name, value] : s.headers) r.Header.Set(name, value);
      if (s.streamedSize > 0) {
        r.BodyReader = &reader;
        r.BodyLength = int64_t(s.streamedSize);
      }
      if (s.answerStreamed) {
        auto res = cli->SendStreamed(r);
        ASSERT_TRUE(res) << res.error().Message();
        char buf[16];
        auto n = res->Body->Read(buf);
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(std::string(buf, *n), "ok");
      } else {
        auto res = cli->Send(r);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->Body, s.method == "HEAD" ? "" : "ok");
      }
    }
    const std::vector<std::string> seen = server.Requests();
    ASSERT_GE(seen.size(), 2u);
    const std::string& fromFresh = seen[seen.size() - 2];
    const std::string& fromReused = seen.back();
    EXPECT_TRUE(fromReused == fromFresh) << "fresh:\n" << fromFresh.substr(0, 300) << "\nreused:\n" << fromReused.substr(0, 300);
    EXPECT_TRUE(fromFresh.starts_with(s.method + " /x HTTP/1.1\r\n")) << fromFresh.substr(0, 300);
    // Every header of the caller's, in its order, and no "Expect" of libcurl's.
    size_t at = 0;
    for (const auto& [name, value] : s.headers) {
      const std::string line = "\r\n" + name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
      const size_t found = fromFresh.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << fromFresh.substr(0, 300);
      if (found != std::string::npos) at = found + 2;
    }
    EXPECT_NE(fromFresh.find("\r\nX-Id: fixed\r\n"), std::string::npos);
    EXPECT_EQ(fromFresh.find("Expect"), std::string::npos);
  }
}

}  // namespace reset_test
}  // namespace
}  // namespace qorsa::httputil
