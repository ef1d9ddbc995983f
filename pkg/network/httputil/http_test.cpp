#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/concurrent/clock.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::httputil {
namespace {
namespace http_test {

// Get returns the first of the two fields added, and one Set under a third spelling replaces both
// of them.
TEST(Headers, NamesIgnoreCase) {
  Headers h;
  h.Add("X-Id", "a");
  h.Add("x-id", "b");
  EXPECT_EQ(h.Get("X-ID"), "a");
  EXPECT_EQ(h.Values("x-ID"), (std::vector<std::string>{"a", "b"}));
  h.Set("X-ID", "c");
  EXPECT_EQ(h.Values("x-id"), std::vector<std::string>{"c"});
  h.Del("x-Id");
  EXPECT_FALSE(h.Has("x-id"));
}

TEST(GenerateXID, SixteenBase64CharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string x = GenerateXID();
    ASSERT_EQ(x.size(), 16u);
    // Checks the Base64 alphabet without '=', so padding in an identifier would fail here.
    for (char c : x) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << x;
    seen.insert(x);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Each thread draws its own identifiers: none of them repeats another thread's.
TEST(GenerateXID, FreshAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own list. That is why no lock is needed; the lists are read only after the joins.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(GenerateXID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : drawn) seen.insert(list.begin(), list.end());
  // 4 threads with 5000 draws each give 20000 entries; a single repeat would make the set smaller.
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ(Redact("GET /a/tok/b?t=tok", "tok"), "GET /a/***/b?t=***");
  // An empty secret leaves the text as it is instead of matching between characters.
  EXPECT_EQ(Redact("nothing", ""), "nothing");
}

// Owns the fake server for one test. The echo route answers with the "x-id" the server received,
// so a test can read from the body which identifier was sent.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper; this macro also ends SetUp,
    // before cloud_ is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    cloud_->Route("GET", "/echo", [](const fakecloud::RestRequest& r, fakecloud::RestResponse& w) {
      w.Body = r.Header("x-id");
      w.Headers["X-Thing"] = "one";
    });
  }
  // The extra roots belong to the whole process, so they are cleared here lest the next test
  // inherit this server's.
  void TearDown() override { SetExtraRootsPem(""); }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
};

TEST_F(ClientTest, DoSetsAFreshXidOrKeepsTheCallersOwn) {
  auto cli = NewHttpClient();
  Request a{.Url = cloud_->RestBase() + "/echo"};
  Request b{.Url = cloud_->RestBase() + "/echo"};
  Request c{.Url = cloud_->RestBase() + "/echo"};
  c.Header.Set("X-Id", "mine");
  auto ra = Do(*cli, a), rb = Do(*cli, b), rc = Do(*cli, c);
  ASSERT_TRUE(ra && rb && rc) << (ra ? "" : ra.error().Message());
  // The echoed body is the identifier itself, so its length of 16 shows that one was generated for
  // a request that had none.
  EXPECT_EQ(ra->Body.size(), 16u);
  EXPECT_NE(ra->Body, rb->Body);
  EXPECT_EQ(rc->Body, "mine");
  EXPECT_EQ(ra->StatusCode, 200);
  EXPECT_EQ(ra->Status, "OK");
  EXPECT_EQ(ra->Header.Get("x-thing"), "one");
  for (const auto& call : cloud_->log().Of("rest")) EXPECT_EQ(call.Headers.count("x-id"), 1u);
}

// Any answer, an error status too, means the address is there; no answer is the error.
TEST_F(ClientTest, CanReachTakesAnyAnswerAndFailsWithoutOne) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means the address was
  // reached.
  EXPECT_FALSE(CanReach(cloud_->RestBase()));
  EXPECT_FALSE(CanReach(cloud_->RestBase() + "/no/such/route"));
  // Finds a port without a listener: binding with port 0 lets the kernel pick a free one,
  // getsockname reads the number back, and the socket is closed without ever listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  ::close(fd);  // bound and closed: nobody listens there
  Error err = CanReach("https://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
  EXPECT_TRUE(CanReach("not a url"));
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  auto cli = NewHttpClient();
  // The counter covers the whole process and other tests add to it, so only the difference from
  // here on counts.
  uint64_t before = ConnectionCount();
  for (int i = 0; i < 50; ++i) {
    Request r{.Url = cloud_->RestBase() + "/echo"};
    ASSERT_TRUE(Do(*cli, r));
  }
  // Reuse is seen from both ends, the server's log and the client's counter. The limit of 2 for 50
  // requests leaves room for one reconnect.
  EXPECT_LE(cloud_->log().Connections("rest"), 2u);
  EXPECT_LE(ConnectionCount() - before, 2u);
}

TEST_F(ClientTest, UntrustedServerFailsVerification) {
  // Must come before NewHttpClient, since a client takes the extra roots that are set when it is
  // made.
  SetExtraRootsPem("");
  auto cli = NewHttpClient();
  Request r{.Url = cloud_->RestBase() + "/echo"};
  auto res = Do(*cli, r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("xid: ")) << res.error().Message();
  // The handshake fails before any HTTP is sent, so the server has no request to log.
  EXPECT_TRUE(cloud_->log().Of("rest").empty());
}

TEST_F(ClientTest, CancelledRequestNamesXidOperationAddressAndCause) {
  std::atomic<bool> stalled{false};
  cloud_->faults().Set("GET /echo", fakecloud::Fault{.StallBeforeHeaders = std::chrono::milliseconds(3000),
                                                     .OnStall = [&stalled] { stalled = true; }});
  auto cli = NewHttpClient();
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  Request r{.Url = cloud_->RestBase() + "/echo?sig=secret", .Ctx = ctx};
  r.Header.Set("x-id", "XID1");
  // Cancelled while the request waits for its answer.
  std::jthread canceller([c = cancel, &stalled] {
    (void)testsupport::Eventually([&] { return stalled.load(); });
    c();
  });
  auto res = Do(*cli, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "xid: XID1: Get " + cloud_->RestBase() + "/echo?***: context canceled");
  EXPECT_TRUE(errors::Is(res.error(), concurrent::Canceled()));
}

// A service that says nothing ends a request with an idle limit as timed out; the next request
// on the same kept handle, without a limit, waits for its slow answer.
TEST_F(ClientTest, AnIdleLimitEndsASilentAnswerAndStaysWithItsRequest) {
  cloud_->faults().Set("GET /echo", fakecloud::Fault{.StallBeforeHeaders = std::chrono::milliseconds(2500)});
  auto cli = NewHttpClient();
  Request limited{.Url = cloud_->RestBase() + "/echo"};
  limited.IdleLimit = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  auto res = Do(*cli, limited);
  ASSERT_FALSE(res);
  // The server would answer after 2500 ms, so ending before 2300 ms means the 1000 ms limit ended
  // the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2300));
  const auto* net = errors::As<NetErrorNode>(res.error());
  ASSERT_NE(net, nullptr) << res.error().Message();
  EXPECT_TRUE(net->Timeout()) << res.error().Message();
  // This request waits out the same 2500 ms stall, so a 1000 ms limit left over on the handle
  // would fail it.
  Request patient{.Url = cloud_->RestBase() + "/echo"};
  auto slow = Do(*cli, patient);
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->StatusCode, 200);
}

TEST_F(ClientTest, RefusedConnectionIsASyscallErrorInTheChain) {
  auto cli = NewHttpClient();
  Request r{.Url = "https://127.0.0.1:1/x"};
  auto res = Do(*cli, r);
  ASSERT_FALSE(res);
  // The errno is found through the wrapping nodes, so callers can test for ECONNREFUSED without
  // matching text.
  EXPECT_EQ(errors::ErrnoOf(res.error()), ECONNREFUSED) << res.error().Message();
  EXPECT_NE(errors::As<UrlErrorNode>(res.error()), nullptr);
}


// Reads the body in pieces of the given size (small by default, so a test sees the body arrive
// in parts).
// Reads r to its end; progress, when given, holds how many bytes have been read so far.
std::pair<std::string, Error> ReadAll(io::Reader& r, size_t piece = 4096, std::atomic<size_t>* progress = nullptr) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, Error()};
    out.append(buf.data(), *n);
    if (progress) *progress = out.size();
  }
}

TEST_F(ClientTest, StreamedBodiesArriveWholeOrFailTheRead) {
  std::string big(3 << 20, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and i / 4096 shifts it by one per 4 KiB block:
  // byte 0 is 0, byte 4096 is 1. A block that is lost or swapped with its neighbour therefore
  // changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  cloud_->Route("GET", "/big", [&](const fakecloud::RestRequest&, fakecloud::RestResponse& w) {
    w.ContentType = "application/octet-stream";
    w.Body = big;
  });
  // Reads smaller than what arrives at once, and reads that take many arrivals.
  for (size_t piece : {size_t(4096), size_t(1 << 20) + 7}) {
    SCOPED_TRACE(piece);
    // A new client for each piece size starts without connections, which makes the count of
    // exactly 1 below hold for both passes.
    auto cli = NewHttpClient();
    uint64_t before = ConnectionCount();
    for (int i = 0; i < 2; ++i) {
      Request r{.Url = cloud_->RestBase() + "/big"};
      auto res = DoStreamed(*cli, r);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->StatusCode, 200);
      EXPECT_EQ(res->Header.Get("content-length"), std::to_string(big.size()));
      auto [got, err] = ReadAll(*res->Body, piece);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(got == big) << got.size();
      EXPECT_FALSE(res->Body->Close());
    }
    // A body read to its end gives its connection back.
    EXPECT_EQ(ConnectionCount() - before, 1u);

    // The server drops the connection after 1048576 of 3145728 body bytes. The headers are already
    // in by then, so DoStreamed succeeds and the failure appears in a later read, after the bytes
    // that did arrive.
    cloud_->faults().Set("GET /big", fakecloud::Fault{.CloseAfterBytes = 1 << 20});
    Request cut{.Url = cloud_->RestBase() + "/big"};
    auto res = DoStreamed(*cli, cut);
    ASSERT_TRUE(res) << res.error().Message();
    auto [part, err] = ReadAll(*res->Body, piece);
    EXPECT_TRUE(err);
    EXPECT_EQ(part.size(), size_t(1 << 20));
    EXPECT_TRUE(part == big.substr(0, 1 << 20));
    EXPECT_NE(errors::As<UrlErrorNode>(err), nullptr) << err.Message();
    // Without this the next piece size would have its full downloads cut as well.
    cloud_->faults().Clear();
  }
}

TEST_F(ClientTest, CancellingAStreamedRequestFailsTheWaitingRead) {
  std::string body(1 << 20, 'z');
  cloud_->Route("GET", "/slow", [&](const fakecloud::RestRequest&, fakecloud::RestResponse& w) { w.Body = body; });
  cloud_->faults().Set("GET /slow", fakecloud::Fault{.StallInBody = std::chrono::milliseconds(2000)});
  auto cli = NewHttpClient();
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  Request r{.Url = cloud_->RestBase() + "/slow", .Ctx = ctx};
  auto res = DoStreamed(*cli, r);
  ASSERT_TRUE(res) << res.error().Message();
  // Cancelled once the first half is read and the read waits for the rest.
  std::atomic<size_t> read{0};
  std::jthread canceller([c = cancel, &read, half = body.size() / 2] {
    (void)testsupport::Eventually([&] { return read.load() >= half; });
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto [got, err] = ReadAll(*res->Body, 4096, &read);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(errors::Is(err, concurrent::Canceled())) << err.Message();
  EXPECT_EQ(got.size(), body.size() / 2);
}

// A 404 is a response here too, and its text is read through the same body reader.
TEST_F(ClientTest, StreamedErrorAnswerStillHasItsBody) {
  Request r{.Url = cloud_->RestBase() + "/nowhere"};
  auto cli = NewHttpClient();
  auto res = DoStreamed(*cli, r);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 404);
  auto [got, err] = ReadAll(*res->Body);
  EXPECT_FALSE(err);
  EXPECT_NE(got.find("no such route"), std::string::npos) << got;
}

// Request bodies cross the TLS connection whole, one request after another on one client,
// whatever the sizes before them: bodies that leave with the headers in one write, ones just past
// what such a write holds, and ones sent in pieces; with small headers and big ones.
TEST_F(ClientTest, RequestBodiesCrossTheTlsConnectionWhole) {
  cloud_->Route("POST", "/echo", [](const fakecloud::RestRequest& r, fakecloud::RestResponse& w) {
    w.ContentType = "application/octet-stream";
    w.Body = r.Body;
    // Reports the header size the server saw, so a damaged or missing big header shows apart from
    // the body.
    w.Headers["X-Pad-Size"] = std::to_string(r.Header("x-pad").size());
  });
  // Held sends Body and reads a whole answer; Streamed sends through BodyReader instead;
  // AnswerStreamed sends Body but reads the answer in pieces.
  enum class Way { Held, Streamed, AnswerStreamed };
  auto cli = NewHttpClient();
  const uint64_t before = ConnectionCount();
  for (size_t pad : {size_t(0), size_t(6 * 1024)}) {
    // Sizes sit on both sides of the limits: 15 KiB fits one TLS record, which holds at most 16384
    // bytes, while 16385 does not; 65535, 65536 and 65537 surround 64 KiB. Size 0 still sets a
    // body, an empty one.
    for (size_t size : {0, 1, 15 * 1024, 16 * 1024 + 1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 300 * 1024}) {
      std::string body(size, '\0');
      for (size_t i = 0; i < size; ++i) body[i] = char(i * 13 + i / 251);
      for (Way way : {Way::Held, Way::Streamed, Way::AnswerStreamed}) {
        SCOPED_TRACE(testing::Message() << "pad " << pad << " size " << size << " way " << int(way));
        // Sending consumes the reader, so each request gets its own. The request holds only a
        // pointer to it, so it has to outlive the call.
        io::StringReader reader(body);
        Request r{.Method = "POST", .Url = cloud_->RestBase() + "/echo"};
        if (pad > 0) r.Header.Set("X-Pad", std::string(pad, 'p'));
        if (way == Way::Streamed) {
          r.BodyReader = &reader;
          r.BodyLength = int64_t(size);
        } else {
          r.Body = body;
        }
        std::string got;
        std::string padSize;
        if (way == Way::AnswerStreamed) {
          auto res = DoStreamed(*cli, r);
          ASSERT_TRUE(res) << res.error().Message();
          ASSERT_EQ(res->StatusCode, 200);
          padSize = res->Header.Get("x-pad-size");
          auto [all, err] = ReadAll(*res->Body);
          EXPECT_FALSE(err) << err.Message();
          got = std::move(all);
        } else {
          auto res = Do(*cli, r);
          ASSERT_TRUE(res) << res.error().Message();
          ASSERT_EQ(res->StatusCode, 200);
          padSize = res->Header.Get("x-pad-size");
          got = std::move(res->Body);
        }
        EXPECT_EQ(padSize, std::to_string(pad));
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == body);
      }
    }
  }
  // 2 paddings, 8 sizes and 3 ways make 48 requests, so a body that left its connection unusable
  // would soon exceed this limit.
  EXPECT_LE(ConnectionCount() - before, 2u);
}

}  // namespace http_test
}  // namespace
}  // namespace qorsa::httputil
