/*
 * Runs the diagnostics against a fake cloud inside the process and checks the results, the log
 * lines and what the server received. The fixture starts the cloud, makes the clients from its
 * endpoints, and builds the DebugInfo and allocator that a whole run takes. Tests of a single
 * request skip the allocator and get their address from the fake server directly. Name lookups go
 * through stub resolvers that return loopback addresses, so both families reach the same server.
 * The tests of texts, JSON and dump paths use no server at all.
 */
#include "tools/network_debugger/network_debugger.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::network_debugger {
namespace {
namespace network_debugger_test {

// The zero time as the JSON shows it, which stands for a moment that did not happen.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// localhost on both families, whatever the machine's hosts file says.
Result<std::vector<std::string>> BothLoopbacks(const std::string& host, int family) {
  // Other names fail here, so a request that strays to another host shows up as an error instead
  // of leaving the machine.
  if (host != "localhost") return errors::Fail(errors::New("no such host"));
  return std::vector<std::string>{family == AF_INET6 ? "::1" : "127.0.0.1"};
}

// Fails the IPv6 lookup while IPv4 still works, so one run holds a good and a failed result side
// by side.
Result<std::vector<std::string>> NoIpv6(const std::string& host, int family) {
  if (family == AF_INET6) return errors::Fail(errors::New("no such host"));
  return BothLoopbacks(host, family);
}

// Holds one cloud, one account and one set of clients for each test. The functions that Info and
// Allocate return keep a pointer to the fixture, so they must not be used after it is gone.
class NetworkDebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"tok-1"};
    // A failure inside Start has to end SetUp as well, because the lines below use cloud_ at once.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    auth_ = std::make_shared<qftp::TestAuth>("tok-1");
    api_ = qftp::NewClients(auth_, cloud_->Endpoints(), concurrent::RealClock());
    // Comes after Start because it reads the cloud's endpoints and port. Tests about the token
    // switch it off again.
    SetDiagnosticsIsServiceHost(true);
  }
  void TearDown() override {
    httputil::SetExtraRootsPem("");
    // The endpoints are shared by the whole process. Without this reset the next test would begin
    // with addresses of a cloud that has stopped.
    endpoints::Set(endpoints::Endpoints{});
  }

  // The share's upload host is a configured service host, or not.
  void SetDiagnosticsIsServiceHost(bool on) {
    // Starts from the cloud's own endpoints on each call, so switching off drops the address an
    // earlier call put in. The setting decides whether AddHttpHeader adds the token, not where
    // uploads go.
    endpoints::Endpoints e = cloud_->Endpoints();
    if (on) e.Diagnostics = "https://localhost:" + std::to_string(cloud_->netdiag().Port());
    endpoints::Set(e);
  }

  DebugInfo Info() {
    DebugInfo d;
    d.Username = "alice";
    d.ShareID = cloud_->netdiag().ShareId();
    d.Xid = "xid-diag-0000001";
    d.UserAgent = "qorsa-test-agent/1";
    // Goes through the test's auth object at the time of the request, and is reached only when the
    // address may see the token.
    d.Authorize = [this](httputil::Request& r) { return auth_->Authorize(r); };
    return d;
  }

  // Wraps the real upload client, so a run's allocations cross the cloud's API and can be made to
  // fail or be counted there.
  Allocator Allocate() {
    return [this](const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& md5, int64_t size) {
      return api_.uploads->AllocateDebug(ctx, p, md5, size);
    };
  }

  // Registers an upload with the fake server without the API call. The checksum and size are those
  // of this payload, so the address suits no other body, though both families may post the same
  // body to it.
  std::string UploadUrl(const std::string& payload) {
    auto url = cloud_->netdiag().Allocate("alice", "/x/t.dat", md5::Checksum(payload), int64_t(payload.size()));
    return url ? *url : "";
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<qftp::TestAuth> auth_;
  qftp::Clients api_;
};

// Each number goes through both functions, so a cipher number also serves as an unknown version
// and the other way round. Hex comes without padding: 0x0301 is "0x301" as a cipher and 0x000A is
// "0xa" in both.
TEST(TlsTexts, KnownNumbersByNameOthersInLowerCaseHex) {
  struct Case {
    uint16_t n;
    const char* version;
    const char* cipher;
  } cases[] = {
      {0x0301, "TLS1.0", "0x301"},
      {0x0303, "TLS1.2", "0x303"},
      {0x0304, "TLS1.3", "0x304"},
      {0x1301, "0x1301", "TLS_AES_128_GCM_SHA256"},
      {0x1303, "0x1303", "TLS_CHACHA20_POLY1305_SHA256"},
      {0xC02F, "0xc02f", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC030, "0xc030", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xCCA9, "0xcca9", "0xcca9"},
      {0x000A, "0xa", "0xa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tlsVersionString(c.n), c.version) << c.n;
    EXPECT_EQ(tlsCipherString(c.n), c.cipher) << c.n;
  }
}

// Compares the whole text, so a renamed, missing or reordered key fails the test. Fields left
// unset show their defaults: zero times, empty strings, zeros and null.
TEST(ResultJson, KeysTimesAndNullsAsWritten) {
  HTTPResult r;
  // Half a second is written as ".5" and, further down, 120 nanoseconds as ".00000012": trailing
  // zeros are dropped and the rest is kept to the nanosecond.
  r.When = datetime::Time::FromUnix(1700000000, 500000000);
  r.Xid = "x1";
  r.Target = "https://h/u";
  r.IPFamily = "v6";
  r.Proto = "HTTP/2.0";
  r.Status = 200;
  r.PayloadBytes = 7;
  r.Timing.DNSDone = datetime::Time::FromUnix(1700000001, 120);
  // A link-local address with a zone, to show that the zone stays in its own key and is not joined
  // to the address.
  r.Timing.DNSDoneAddrs = std::vector<IPAddr>{{"fe80::1", "eth0"}};
  r.TCP.Network = "tcp6";
  r.TCP.BytesSent = 9;
  const std::string want = std::string(R"({"when":"2023-11-14T22:13:20.5Z","xid":"x1","target":"https://h/u","ip_family":"v6",)") +
                           R"("method":"POST","proto":"HTTP/2.0","status":200,"err":"","payload_bytes":7,"tls":null,)" +
                           R"("timing":{"dns_start":"0001-01-01T00:00:00Z","dns_done":"2023-11-14T22:13:21.00000012Z",)" +
                           R"("dns_done_addrs":[{"IP":"fe80::1","Zone":"eth0"}],"dns_done_coalesced":false,)" +
                           R"("connect_start":"0001-01-01T00:00:00Z","connect_done":"0001-01-01T00:00:00Z",)" +
                           R"("tls_start":"0001-01-01T00:00:00Z","tls_done":"0001-01-01T00:00:00Z",)" +
                           R"("wrote_request":"0001-01-01T00:00:00Z","first_byte":"0001-01-01T00:00:00Z",)" +
                           R"("end":"0001-01-01T00:00:00Z"},"tcp":{"network":"tcp6","local_addr":"","remote_addr":"",)" +
                           R"("bytes_sent":9,"bytes_recv":0,"pmtu":0,"rtt_usec":0,"rto_usec":0,"send_cwnd":0,)" +
                           R"("platform_data":null}})";
  EXPECT_EQ(ToJSON(r).dump(), want);
  // The values follow the order of TLSInfo's fields. With a value set, "tls" turns from null into
  // an object.
  r.TLS = TLSInfo{"TLS1.3", "TLS_AES_128_GCM_SHA256", "h2", "h", 2};
  EXPECT_EQ(ToJSON(r)["tls"].dump(),
            R"({"version":"TLS1.3","cipher_suite":"TLS_AES_128_GCM_SHA256","alpn":"h2","server_name":"h","peer_certs":2})");
  // A list with a one-space indent.
  EXPECT_EQ(ResultsJSON({r}).substr(0, 12), "[\n {\n  \"when");
  // An empty list stays on one line in spite of the indent. A run with no sizes gives exactly this
  // text.
  EXPECT_EQ(ResultsJSON({}), "[]");
}

// The minimum length counts bytes while the folder names count characters. "al" has two bytes and
// falls back to the common folder. The two-character name of six bytes passes, and its
// two-character prefix is already the whole name, so the last two parts are equal.
TEST(DumpPath, ShareThenInitialsOfTheUserName) {
  struct Case {
    const char* user;
    const char* want;
  } cases[] = {{"alice", "/S/NetworkDiagnostics/a/al/alice"},
               {"abc", "/S/NetworkDiagnostics/a/ab/abc"},
               {"al", "/S/NetworkDiagnostics/unknown-username"},
               // Cut by characters: "é" is two bytes, "日" three.
               {"\xc3\xa9mile", "/S/NetworkDiagnostics/\xc3\xa9/\xc3\xa9m/\xc3\xa9mile"},
               {"\xe6\x97\xa5\xe6\x9c\xac", "/S/NetworkDiagnostics/\xe6\x97\xa5/\xe6\x97\xa5\xe6\x9c\xac/\xe6\x97\xa5\xe6\x9c\xac"},
               {"", "/S/NetworkDiagnostics/unknown-username"}};
  for (const auto& c : cases) {
    DebugInfo d;
    d.ShareID = "S";
    d.Username = c.user;
    EXPECT_EQ(d.DumpPath().Module(), remotepath::PublicShare);
    EXPECT_EQ(d.DumpPath().Path(), c.want) << c.user;
  }
}

// Follows one payload over IPv4 and IPv6 and compares three views of it: the returned results, the
// JSON lines and the uploads the server recorded.
TEST_F(NetworkDebuggerTest, BothFamiliesMeasureTheWholeExchange) {
  const std::string payload(200000, 'p');
  std::vector<std::string> lines;
  HttpTestOptions o;
  o.Target = UploadUrl(payload);
  o.PayloadSize = int64_t(payload.size());
  // The option is only a view, so the payload string has to outlive the call.
  o.Payload = payload;
  o.Xid = "xid-1";
  o.Output = [&](std::string_view l) { lines.emplace_back(l); };
  o.Resolve = BothLoopbacks;
  o.Prepare = [](httputil::Request& r) {
    r.Header.Set("x-id", "xid-1");
    return Error{};
  };
  auto results = RunHttpTest(o);
  // These two checks stop the test, since the loop below indexes both lists.
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(lines.size(), 2u);
  const char* families[] = {"v4", "v6"};
  const char* addrs[] = {"127.0.0.1", "::1"};
  const std::string port = std::to_string(cloud_->netdiag().Port());
  for (size_t i = 0; i < 2; ++i) {
    const HTTPResult& r = results[i];
    SCOPED_TRACE(families[i]);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.IPFamily, families[i]);
    EXPECT_EQ(r.Status, 200);
    // The server answers in HTTP/1.1 although the options still attempt HTTP/2, so a fallback must
    // not count as an error.
    EXPECT_EQ(r.Proto, "HTTP/1.1");
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Xid, "xid-1");
    EXPECT_EQ(r.PayloadBytes, int64_t(payload.size()));
    ASSERT_TRUE(r.TLS);
    // Either version will do, as the choice is left to the handshake between client and server.
    EXPECT_TRUE(r.TLS->Version == "TLS1.3" || r.TLS->Version == "TLS1.2") << r.TLS->Version;
    // A text beginning with "0x" would mean that the negotiated cipher has no name in
    // tlsCipherString.
    EXPECT_FALSE(r.TLS->CipherSuite.starts_with("0x")) << r.TLS->CipherSuite;
    EXPECT_EQ(r.TLS->ServerName, "localhost");
    EXPECT_GE(r.TLS->PeerCerts, 1);
    ASSERT_TRUE(r.Timing.DNSDoneAddrs);
    ASSERT_EQ(r.Timing.DNSDoneAddrs->size(), 1u);
    EXPECT_EQ((*r.Timing.DNSDoneAddrs)[0].IP, addrs[i]);
    // Every moment happened, in the order of the exchange.
    const datetime::Time moments[] = {r.When,
                                      r.Timing.DNSStart,
                                      r.Timing.DNSDone,
                                      r.Timing.ConnectStart,
                                      r.Timing.ConnectDone,
                                      r.Timing.TLSHandshakeStart,
                                      r.Timing.TLSHandshakeDone,
                                      r.Timing.WroteRequest,
                                      r.Timing.FirstResponseByte,
                                      r.Timing.End};
    // Begins at 1 because each moment is compared with the one before it. Equal moments pass,
    // since two steps may fall on the same clock reading; a step backwards fails.
    for (size_t k = 1; k < std::size(moments); ++k) {
      EXPECT_FALSE(moments[k].IsZero()) << k;
      EXPECT_FALSE(moments[k].Before(moments[k - 1])) << k;
    }
    EXPECT_EQ(r.TCP.Network, i == 0 ? "tcp4" : "tcp6");
    // An IPv6 address stands in brackets so that its colons cannot be mistaken for the one before
    // the port.
    EXPECT_EQ(r.TCP.RemoteAddr, i == 0 ? "127.0.0.1:" + port : "[::1]:" + port);
    EXPECT_TRUE(r.TCP.LocalAddr.starts_with(i == 0 ? "127.0.0.1:" : "[::1]:")) << r.TCP.LocalAddr;
    // The body and the headers in TLS records, and at least the handshake back.
    EXPECT_GT(r.TCP.BytesSent, int64_t(payload.size()));
    // Allows 20000 bytes for headers, handshake and record framing. For 200000 bytes of payload
    // the count must stay below 220000, so a body counted twice would be noticed.
    EXPECT_LT(r.TCP.BytesSent, int64_t(payload.size()) + 20000);
    EXPECT_GT(r.TCP.BytesRecv, 500);
    // The line handed to Output must describe the same measurement as the returned result, down to
    // the byte count.
    auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line["ip_family"], families[i]);
    EXPECT_EQ(line["tcp"]["bytes_sent"], r.TCP.BytesSent);
  }
  auto got = cloud_->netdiag().Uploads();
  // One upload per family, in the order tested. The server's own view of the family shows that the
  // second request really went over IPv6.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Family, "v4");
  EXPECT_EQ(got[1].Family, "v6");
  for (const auto& u : got) {
    EXPECT_TRUE(u.ChecksumMatches);
    EXPECT_EQ(u.ContentType, "application/octet-stream");
    EXPECT_EQ(u.Xid, "xid-1");
  }
}

// Takes three failures in turn: a lookup for one family, an address that cannot be parsed, and a
// refused preparation. The blocks share one cloud, so the upload count at the end includes the
// first block's upload.
TEST_F(NetworkDebuggerTest, FailuresStillGiveResults) {
  const std::string payload = "abc";
  // No IPv6 for the name: the second result tells so, without connection or handshake.
  {
    HttpTestOptions o;
    o.Target = UploadUrl(payload);
    o.Payload = payload;
    o.PayloadSize = 3;
    o.Output = [](std::string_view) {};
    o.Resolve = NoIpv6;
    auto results = RunHttpTest(o);
    // The IPv6 failure neither shortens the list nor touches the IPv4 result before it.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Err, "");
    EXPECT_NE(results[1].Err, "");
    // The error has to name the step and the host, as the result holds no connection details to
    // tell where it stopped.
    EXPECT_NE(results[1].Err.find("lookup localhost"), std::string::npos) << results[1].Err;
    EXPECT_FALSE(results[1].TLS);
    EXPECT_EQ(results[1].TCP.Network, "");
    EXPECT_EQ(results[1].TCP.BytesSent, 0);
    EXPECT_EQ(results[1].Status, 0);
  }
  // A target that does not parse: every moment stays zero and the line is still written.
  {
    std::vector<std::string> lines;
    HttpTestOptions o;
    o.Target = "htp:/%zz";
    // A single family, so exactly one result and one line are expected.
    o.Mode = "v4";
    o.Output = [&](std::string_view l) { lines.emplace_back(l); };
    auto results = RunHttpTest(o);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].Err, "");
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    for (const auto& [k, v] : j["timing"].items()) {
      // Passes over the two entries that are not times: the address list, which is null without a
      // lookup, and the coalesced flag, which is a boolean.
      if (v.is_string()) {
        EXPECT_EQ(v, kZero) << k;
      }
    }
    EXPECT_TRUE(j["tls"].is_null());
  }
  // A failing preparation ends the test before anything is sent, and writes no line.
  {
    // Starts capturing before the run, because the failures are looked up in the log afterwards.
    log::CapturedLog logged;
    std::vector<std::string> lines;
    HttpTestOptions o;
    o.Target = UploadUrl(payload);
    o.Payload = payload;
    o.Output = [&](std::string_view l) { lines.emplace_back(l); };
    o.Resolve = BothLoopbacks;
    o.Prepare = [](httputil::Request&) { return errors::New("not logged in"); };
    auto results = RunHttpTest(o);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Err, "not logged in");
    // Differs from the address that does not parse, which still gives a line. Here the failure is
    // found in the result and in the log.
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(logged.Has("Error for IP v4 test: not logged in"));
    EXPECT_TRUE(logged.Has("Error for IP v6 test: not logged in"));
    EXPECT_EQ(cloud_->netdiag().Uploads().size(), 1u);  // only the first block's v4 body
  }
}

// Tries three outcomes in turn: 200, another success status, and a preparation that refuses. A
// null client makes PostResults build its own.
TEST_F(NetworkDebuggerTest, PostResultsSucceedsOnlyOn200) {
  const std::string json = "[]";
  auto prep = [](httputil::Request& r) {
    r.Header.Set("x-id", "xid-post");
    return Error{};
  };
  EXPECT_FALSE(PostResults(concurrent::Background(), json, UploadUrl(json), prep, concurrent::RealClock(), nullptr));
  // 201 would pass a check for any 2xx status, so it shows that only 200 is accepted. The setting
  // covers one answer.
  cloud_->netdiag().AnswerNext(1, 201);
  Error e = PostResults(concurrent::Background(), json, UploadUrl(json), prep, concurrent::RealClock(), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "bad status code: 201");
  // The preparation's error comes back unchanged, and the request is never sent.
  Error refused = PostResults(concurrent::Background(), json, UploadUrl(json), [](httputil::Request&) { return errors::New("no token"); },
                              concurrent::RealClock(), nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "no token");
  auto got = cloud_->netdiag().Uploads();
  // The upload answered with 201 is recorded too, since its body did arrive. The refused one is
  // missing, which makes two and not three.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ContentType, "application/json");
  EXPECT_EQ(got[0].Xid, "xid-post");
  EXPECT_EQ(got[0].Content, json);
}

// A whole run with two small sizes: two sizes over two families give four results, and the result
// file makes a fifth upload.
TEST_F(NetworkDebuggerTest, RunUploadsEachSizeOverBothFamiliesThenTheResults) {
  log::CapturedLog logged;
  RunOptions o;
  o.Clock = &concurrent::RealClock();
  o.Sizes = {1000, 3000};
  o.Resolve = BothLoopbacks;
  auto json = RunNetworkDiagnostics(concurrent::Background(), Info(), Allocate(), o);
  ASSERT_TRUE(json) << json.error().Message();
  auto list = nlohmann::json::parse(*json);
  ASSERT_EQ(list.size(), 4u);
  // Results come size by size with IPv4 before IPv6, so an odd index is always an IPv6 result.
  const int64_t sizes[] = {1000, 1000, 3000, 3000};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]["payload_bytes"], sizes[i]);
    EXPECT_EQ(list[i]["ip_family"], i % 2 ? "v6" : "v4");
    EXPECT_EQ(list[i]["status"], 200) << list[i]["err"];
    EXPECT_EQ(list[i]["xid"], "xid-diag-0000001");
  }
  auto got = cloud_->netdiag().Uploads();
  ASSERT_EQ(got.size(), 5u);
  // The folder ends in the clock's seconds, which the test cannot know beforehand. It is taken
  // from the first upload and required of the others.
  const std::string folder = got[0].Path.substr(0, got[0].Path.rfind('/'));
  // The server gives paths inside the share, so the share's ID that DumpPath puts in front is
  // absent here.
  EXPECT_TRUE(folder.starts_with("/NetworkDiagnostics/a/al/alice/")) << folder;
  EXPECT_EQ(got[0].Path, folder + "/test.1000bytes.dat");
  // 3000 divided by 1024 is 2.93, hence "2.93KiB"; 1000 is below one KiB and stays in bytes. Index
  // 2 is the first upload of the second size.
  EXPECT_EQ(got[2].Path, folder + "/test.2.93KiB.dat");
  for (const auto& u : got) {
    EXPECT_TRUE(u.ChecksumMatches) << u.Path;
    EXPECT_EQ(u.Xid, "xid-diag-0000001");
    EXPECT_EQ(u.UserAgent, "qorsa-test-agent/1");
    EXPECT_TRUE(u.Authorized) << u.Path;
  }
  EXPECT_EQ(got[4].Path, folder + "/Result.json");
  // The caller gets the same bytes that were uploaded, so the two copies can be compared directly.
  EXPECT_EQ(got[4].Content, *json);
  EXPECT_TRUE(logged.Has("Test: starting network diagnostics"));
  EXPECT_TRUE(logged.Has("Test: 2/2 starting with data of len: 3000 checksum: "));
  EXPECT_TRUE(logged.Has("Test: 2 finished"));
}

// Everything but the clock is set, so the missing clock alone can explain the refusal.
TEST_F(NetworkDebuggerTest, ARunWithoutAClockIsRefusedBeforeAnyRequest) {
  RunOptions o;
  o.Sizes = {100};
  o.Resolve = BothLoopbacks;
  auto json = RunNetworkDiagnostics(concurrent::Background(), Info(), Allocate(), o);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Message(), "network diagnostics: no clock");
  EXPECT_TRUE(cloud_->netdiag().Uploads().empty());
}

// With the upload host no longer a service host, AddHttpHeader leaves the token out and still
// succeeds. The run completes: one size over two families and the result file make three uploads,
// none authorised.
TEST_F(NetworkDebuggerTest, TokenGoesOnlyToServiceHosts) {
  SetDiagnosticsIsServiceHost(false);
  RunOptions o;
  o.Clock = &concurrent::RealClock();
  o.Sizes = {100};
  o.Resolve = BothLoopbacks;
  auto json = RunNetworkDiagnostics(concurrent::Background(), Info(), Allocate(), o);
  ASSERT_TRUE(json) << json.error().Message();
  auto got = cloud_->netdiag().Uploads();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& u : got) EXPECT_FALSE(u.Authorized) << u.Path;
}

TEST_F(NetworkDebuggerTest, WithoutShareNothingIsAllocatedOrUploaded) {
  DebugInfo info = Info();
  info.ShareID.clear();
  RunOptions o;
  o.Clock = &concurrent::RealClock();
  o.Resolve = BothLoopbacks;
  // This path was never allocated, so the server answers 404. That still counts as a finished
  // measurement, since the exchange itself took place.
  o.LocalTarget = "https://localhost:" + std::to_string(cloud_->netdiag().Port()) + "/diagnostics/none";
  // Empties the cloud's log so that the check for gRPC calls below sees those of the run alone.
  cloud_->log().Clear();
  auto json = RunNetworkDiagnostics(concurrent::Background(), info, Allocate(), o);
  ASSERT_TRUE(json) << json.error().Message();
  auto list = nlohmann::json::parse(*json);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ip_family"], "v4");
  EXPECT_EQ(list[1]["ip_family"], "v6");
  EXPECT_EQ(list[1]["status"], 404);
  EXPECT_EQ(list[1]["payload_bytes"], 0);
  EXPECT_TRUE(cloud_->netdiag().Uploads().empty());
  EXPECT_TRUE(cloud_->log().Of("grpc").empty());

  // With neither a share nor a local address there is nothing to measure, and the run fails
  // instead of returning an empty list.
  o.LocalTarget.clear();
  EXPECT_FALSE(RunNetworkDiagnostics(concurrent::Background(), info, Allocate(), o));
}

// The two halves mark the line between fatal and tolerated failures: a test file that cannot be
// announced ends the run, while a result file that cannot be uploaded is only logged.
TEST_F(NetworkDebuggerTest, AllocationFailureFailsTheRunResultFailureOnlyLogs) {
  cloud_->faults().Set("/net.qorsa.openapi.file.v2.FileService/Allocate",
                       fakecloud::Fault{.FailNext = 1, .Status = 8, .Body = "slow down"});
  RunOptions o;
  o.Clock = &concurrent::RealClock();
  o.Sizes = {100};
  o.Resolve = BothLoopbacks;
  auto failed = RunNetworkDiagnostics(concurrent::Background(), Info(), Allocate(), o);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("slow down"), std::string::npos) << failed.error().Message();
  EXPECT_TRUE(cloud_->netdiag().Uploads().empty());

  log::CapturedLog logged;
  // Without sizes the loop is skipped and the result file is the only upload, so the 201 set below
  // is bound to hit it.
  o.Sizes = {};
  cloud_->netdiag().AnswerNext(1, 201);
  auto json = RunNetworkDiagnostics(concurrent::Background(), Info(), Allocate(), o);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, "[]");
  EXPECT_TRUE(logged.Has("Test: error uploading test results: bad status code: 201"));
}

// A listener that takes connections into its backlog and never answers.
struct SilentListener {
  // The zeroed address asks for port 0, which lets the kernel pick a free port; getsockname then
  // reads it back. Nothing calls accept: the kernel completes the connection from the backlog, so
  // a client connects and then waits for an answer.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor cannot use the fatal assertions, which return from the function, so the
      // failure is only recorded.
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A caller that gives up ends a measurement that waits on a silent peer long before its own
// minute, and nothing after it runs.
TEST_F(NetworkDebuggerTest, ARunEndsSoonAfterItsCallerLeaves) {
  SilentListener silent;
  DebugInfo info = Info();
  info.ShareID.clear();
  RunOptions o;
  o.Clock = &concurrent::RealClock();
  // Plain HTTP to a numeric address needs no TLS handshake, so the wait falls on the missing
  // response.
  o.LocalTarget = "http://127.0.0.1:" + std::to_string(silent.port) + "/diagnostics/none";
  auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), std::chrono::milliseconds(300),
                                               concurrent::RealClock());
  const auto start = std::chrono::steady_clock::now();
  auto json = RunNetworkDiagnostics(ctx, info, Allocate(), o);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(json);
  // The run wraps the context's error in its own text, so the cause is looked for inside the error
  // and not compared directly.
  EXPECT_TRUE(errors::Is(json.error(), concurrent::DeadlineExceeded())) << json.error().Message();
  // Five seconds leave room for a slow machine, well above the 300 milliseconds of the caller and
  // well below the 60 seconds a single test may take by default.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(NetworkDebuggerTest, ACallerThatLeftDuringAnAllocationGetsNoUploads) {
  RunOptions o;
  o.Clock = &concurrent::RealClock();
  // Two sizes, so that a run which carried on would show up as a second allocation.
  o.Sizes = {100, 200};
  o.Resolve = BothLoopbacks;
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  int allocations = 0;
  Allocator allocate = [&, next = Allocate()](const concurrent::Context& c, const remotepath::RPath& p,
                                               const std::string& md5, int64_t size) {
    ++allocations;
    auto url = next(c, p, md5, size);
    // Cancels after the allocation has succeeded. The run then holds a usable address and must
    // still stop, which shows that it asks the context again before uploading.
    cancel();
    return url;
  };
  auto json = RunNetworkDiagnostics(ctx, Info(), allocate, o);
  ASSERT_FALSE(json);
  EXPECT_TRUE(errors::Is(json.error(), concurrent::Canceled())) << json.error().Message();
  EXPECT_EQ(allocations, 1);
  EXPECT_TRUE(cloud_->netdiag().Uploads().empty());
}

}  // namespace network_debugger_test
}  // namespace
}  // namespace qorsa::network_debugger
