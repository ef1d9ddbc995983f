/*
 * Runs the network writer against real sockets on the loopback interface and matches the received
 * bytes with patterns. Listener supplies the receiving end and its address, Dial connects to it,
 * and ReadSome fetches what arrived. UDP is checked for the full frame, TCP for the separation of
 * messages, and Dial for its error paths.
 */
#include "pkg/system/syslog/syslog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace qorsa::syslog {
namespace {
namespace syslog_test {

// A listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  explicit Listener(int type) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The zeroed address asked for port 0, so the kernel picked a free one; getsockname tells
    // which.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) listen(fd, 4);
  }
  ~Listener() { close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int fd;
  int port;
};

// Waits at most five seconds and returns an empty text on timeout, error or end of stream, so a
// lost message fails the test instead of hanging it.
std::string ReadSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return {};
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SyslogTest, UDPMessagesAreFramedAndTagged) {
  Listener l(SOCK_DGRAM);
  auto w = Dial("udp", l.Addr(), LOG_INFO, "qorsad");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // An Error converts to true when it holds a failure, so false means the write succeeded.
  ASSERT_FALSE((*w)->Write("pid:1 2024/01/02 03:04:05 hello => ok\n"));
  std::string got = ReadSome(l.fd);
  EXPECT_TRUE(RE2::FullMatch(got, R"(<6>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \S+ qorsad\[(\d+)\]: pid:1 2024/01/02 03:04:05 hello => ok\n)"))
      << got;
}

TEST(SyslogTest, TCPSeparatesMessagesByLineFeed) {
  Listener l(SOCK_STREAM);
  auto w = Dial("tcp", l.Addr(), LOG_WARNING, "qorsad");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  int conn = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_FALSE((*w)->Write("one"));
  ASSERT_FALSE((*w)->Write("two\n"));
  std::string got;
  // TCP keeps no message borders: both lines may come in one read or in pieces, so reading goes on
  // until two line feeds have arrived.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    std::string s = ReadSome(conn);
    if (s.empty()) break;
    got += s;
  }
  close(conn);
  EXPECT_TRUE(RE2::FullMatch(got, R"(<4>\S+ \S+ qorsad\[\d+\]: one\n<4>\S+ \S+ qorsad\[\d+\]: two\n)")) << got;
}

TEST(SyslogTest, DialFailures) {
  Listener l(SOCK_STREAM);
  int port = l.port;
  close(l.fd);
  // The destructor closes fd again; -1 keeps it from hitting a descriptor number that has since
  // been reused.
  l.fd = -1;
  // Nothing listens on the port any more, so the connection is refused.
  EXPECT_FALSE(Dial("tcp", "127.0.0.1:" + std::to_string(port), LOG_INFO, "qorsad").has_value());
  EXPECT_FALSE(Dial("carrier-pigeon", "127.0.0.1:1", LOG_INFO, "qorsad").has_value());
  EXPECT_FALSE(Dial("udp", "127.0.0.1", LOG_INFO, "qorsad").has_value());
}

}  // namespace syslog_test
}  // namespace
}  // namespace qorsa::syslog
