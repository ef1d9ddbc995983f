/*
 * Exercises the sequential dialler and the connection trace without a real name lookup: a fixed
 * resolver supplies the addresses, and a recorder notes each attempt before refusing it or passing
 * it to the system dialler. Listeners on loopback decide which attempts can succeed, and a
 * counting checker shows whether the IPv6 question was asked. The order tests compare the recorded
 * attempts with the expected ones, and one test sends HTTP requests through the same dialler. The
 * trace test drives a fake clock, so no test time passes while it waits for the log lines.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::httputil {
namespace {
namespace dial_test {

// A listening socket on a loopback address of one family, on a port of the system's choice.
class Listener {
 public:
  // Failures are kept in ok_ for the test to assert on, since a gtest ASSERT cannot be used in a
  // constructor.
  explicit Listener(const std::string& ip, int port = 0) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      int only = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(port));
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(uint16_t(port));
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // Nothing ever accepts: the kernel completes connections into the backlog, which is all a dial
    // needs to succeed.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 8) == 0;
    socklen_t got = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got);
    // With port 0 the system chooses the port at bind, so the real number has to be read back from
    // the socket.
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

struct Checker final : FamilyChecker {
  explicit Checker(bool answer) : answer(answer) {}
  bool CanUseIpv6() override {
    ++asked;
    return answer;
  }
  bool answer;
  // Lets a test tell "was not asked" from "answered no".
  int asked = 0;
};

// Records every attempt ("tcp4 127.0.0.1:80") before the system dials it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> attempts;
  bool refuseAll = false;
  // Refuses IPv4 without dialling: another test may listen on the same port on 127.0.0.1.
  bool refuseIpv4 = false;
  // The dialler captures this recorder by pointer, so the recorder must outlive every client or
  // options object that holds it.
  Dialer dialer() {
    return [this](const concurrent::Context& ctx, const std::string& network, const std::string& address) -> Result<int> {
      {
        // The lock covers only the note, not the dial, so a slow connect does not hold up another
        // attempt's entry.
        std::lock_guard lock(mu);
        attempts.push_back(network + " " + address);
      }
      if (refuseAll) return errors::Fail(errors::New("refused"));
      // JoinHostPort puts brackets only around a host with a colon, so an address without '[' is
      // an IPv4 one here.
      if (refuseIpv4 && address.find('[') == std::string::npos) return errors::Fail(errors::New("refused"));
      return SystemDial(ctx, network, address);
    };
  }
};

// Answers any host name with the same list, so names such as "service.test" never reach the
// system's resolver.
Resolver Fixed(std::vector<std::string> ips) {
  return [ips](const concurrent::Context&, const std::string&) -> Result<std::vector<std::string>> { return ips; };
}

TEST(SequentialDialer, OrderOfFamiliesOnLoopback) {
  // Only ::1 listens; every IPv4 attempt is refused.
  Listener six("::1");
  ASSERT_TRUE(six.ok()) << "no IPv6 loopback";
  const std::string p = std::to_string(six.port());
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    Family preferred;
    bool canUseIpv6;
    std::vector<std::string> want;
    // How often the checker must be asked: once for two addresses, not at all for one.
    int wantAsked;
  };
  const Case cases[] = {
      {"IPv4 first while the test refuses IPv6", {"::1", "127.0.0.1"}, Family::IPv4, false,
       {"tcp4 127.0.0.1:" + p, "tcp6 [::1]:" + p}, 1},
      {"IPv6 preferred", {"127.0.0.1", "::1"}, Family::IPv6, false, {"tcp6 [::1]:" + p}, 1},
      {"both allowed: the resolver's order on tcp", {"127.0.0.1", "::1"}, Family::IPv4, true,
       {"tcp 127.0.0.1:" + p, "tcp [::1]:" + p}, 1},
      {"one address is always sequential", {"::1"}, Family::IPv4, true, {"tcp6 [::1]:" + p}, 0},
      {"an IPv4 address in IPv6 form is IPv4", {"::1", "::ffff:127.0.0.1"}, Family::IPv4, false,
       {"tcp4 127.0.0.1:" + p, "tcp6 [::1]:" + p}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.refuseIpv4 = true;
    auto checker = std::make_shared<Checker>(c.canUseIpv6);
    // Shuffling is on in every case to show that it cannot disturb the expected order: each family
    // holds one address, and the pass over both families turns it off.
    DialOptions o{.Preferred = c.preferred, .ShuffleIPs = true, .Checker = checker, .Resolve = Fixed(c.ips),
                  .Dial = rec.dialer()};
    auto fd = NewSequentialDialer(o)(concurrent::Background(), "tcp", "service.test:" + p);
    ASSERT_TRUE(fd) << fd.error().Message();
    ::close(*fd);
    EXPECT_EQ(rec.attempts, c.want);
    EXPECT_EQ(checker->asked, c.wantAsked);
  }
}

// With everything refused, all five addresses must be tried, although the resolver mixes the
// families.
TEST(SequentialDialer, EveryIPv4AddressBeforeAnyIPv6AndTheLastFailureWrapped) {
  Recorder rec;
  rec.refuseAll = true;
  DialOptions o{.Checker = std::make_shared<Checker>(false),
                .Resolve = Fixed({"::2", "127.0.0.2", "::3", "127.0.0.3", "127.0.0.4"}),
                .Dial = rec.dialer()};
  auto fd = NewSequentialDialer(o)(concurrent::Background(), "tcp", "h.test:443");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "dial: all address families failed: refused");
  ASSERT_EQ(rec.attempts.size(), 5u);
  // The first three attempts must be the IPv4 addresses and the last two the IPv6 ones. Sets leave
  // the order within a family open, so the check holds with or without a shuffle.
  std::set<std::string> v4(rec.attempts.begin(), rec.attempts.begin() + 3);
  std::set<std::string> v6(rec.attempts.begin() + 3, rec.attempts.end());
  EXPECT_EQ(v4, (std::set<std::string>{"tcp4 127.0.0.2:443", "tcp4 127.0.0.3:443", "tcp4 127.0.0.4:443"}));
  EXPECT_EQ(v6, (std::set<std::string>{"tcp6 [::2]:443", "tcp6 [::3]:443"}));
}

// Errors from splitting the address and from the lookup come through unchanged; only a failure
// after the lookup gets the "all address families failed" prefix.
TEST(SequentialDialer, Failures) {
  struct Case {
    const char* name;
    std::string address;
    Resolver resolve;
    std::string want;
  };
  const Case cases[] = {
      {"no port", "h.test", Fixed({"127.0.0.1"}), "address h.test: missing port in address"},
      {"nothing resolved", "h.test:1", Fixed({}), "dial: all address families failed: dialFamilySeq: no IPs to try"},
      {"lookup fails", "h.test:1",
       [](const concurrent::Context&, const std::string& host) -> Result<std::vector<std::string>> {
         return errors::Fail(Error(std::make_shared<DnsErrorNode>(host, true)));
       },
       "lookup h.test: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions o{.Resolve = c.resolve};
    auto fd = NewSequentialDialer(o)(concurrent::Background(), "tcp", c.address);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message(), c.want);
  }
  // A real refusal on loopback names the address and the cause.
  int closed = 0;
  {
    // Binding and closing at once gives a port number on which this listener no longer answers.
    Listener gone("127.0.0.1");
    closed = gone.port();
  }
  // No dialler is set, so this goes through SystemDial, and the single IPv4 address makes the
  // network in the text "tcp4".
  DialOptions o{.Resolve = Fixed({"127.0.0.1"})};
  auto fd = NewSequentialDialer(o)(concurrent::Background(), "tcp", "h.test:" + std::to_string(closed));
  ASSERT_FALSE(fd);
  EXPECT_NE(fd.error().Message().find("dial tcp4 127.0.0.1:" + std::to_string(closed)), std::string::npos)
      << fd.error().Message();
}

// The client's connections come from the dialler: its order decides which address is used.
TEST(SequentialDialer, TheHttpClientDialsThroughIt) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud));
  cloud->Route("GET", "/echo", [](const fakecloud::RestRequest&, fakecloud::RestResponse& w) { w.Body = "ok"; });
  Recorder rec;
  auto checker = std::make_shared<Checker>(false);
  DialOptions o{.Preferred = Family::IPv6, .Checker = checker, .Resolve = Fixed({"127.0.0.1", "::1"}),
                .Dial = rec.dialer()};
  auto cli = NewHttpClient(o);
  // The counter is shared by the whole process, so the test compares a difference and not an
  // absolute number.
  const uint64_t before = ConnectionCount();
  Request r{.Url = cloud->RestBase() + "/echo"};
  auto res = Do(*cli, r);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Body, "ok");
  const std::string port = cloud->RestBase().substr(cloud->RestBase().rfind(':') + 1);
  // The fake listens on IPv4 only: the preferred IPv6 attempt is refused first.
  EXPECT_EQ(rec.attempts, (std::vector<std::string>{"tcp6 [::1]:" + port, "tcp4 127.0.0.1:" + port}));
  // Two attempts were made but one connected, and the count is expected to rise by one only.
  EXPECT_EQ(ConnectionCount() - before, 1u);
  // The next request reuses the connection: nothing is dialled again.
  Request again{.Url = cloud->RestBase() + "/echo"};
  ASSERT_TRUE(Do(*cli, again));
  EXPECT_EQ(rec.attempts.size(), 2u);

  // A dial that fails everywhere is the request's error, with the dialler's text.
  rec.refuseAll = true;
  // A new client has no open connection to reuse, so the request has to dial and meets the
  // refusal.
  auto fresh = NewHttpClient(o);
  Request failing{.Url = cloud->RestBase() + "/echo"};
  auto no = Do(*fresh, failing);
  ASSERT_FALSE(no);
  EXPECT_NE(no.error().Message().find("dial: all address families failed: refused"), std::string::npos)
      << no.error().Message();
  httputil::SetExtraRootsPem("");
}

TEST(ConnectionTrace, LogsTheCountEveryFiveSecondsUntilDestroyed) {
  concurrent::FakeClock clock;
  EXPECT_EQ(StartConnectionTrace(clock, nullptr), nullptr);
  EXPECT_EQ(StartConnectionTrace(clock, ""), nullptr);
  log::CapturedLog logs;
  auto trace = StartConnectionTrace(clock, "1");
  ASSERT_NE(trace, nullptr);
  // No connection is dialled during this test, so the count read here is also the one in the later
  // lines.
  const std::string line = "CONCOUNT: connections dialed: " + std::to_string(ConnectionCount());
  // Stops one millisecond short of the five seconds; the next step of one millisecond reaches
  // them.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(logs.Has("CONCOUNT")) << logs.lines();
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(logs.Has(line)) << logs.lines();
  clock.Advance(std::chrono::seconds(5));
  auto count = [&] {
    size_t n = 0;
    for (size_t at = logs.lines().find("CONCOUNT"); at != std::string::npos; at = logs.lines().find("CONCOUNT", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(), 2u);
  trace.reset();
  // Twenty seconds would bring four more lines if the timer were still armed, so the count staying
  // at two shows that destruction stopped it.
  clock.Advance(std::chrono::seconds(20));
  EXPECT_EQ(count(), 2u);
}

}  // namespace dial_test
}  // namespace
}  // namespace qorsa::httputil
