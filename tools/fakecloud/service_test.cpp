// The fake as the service it stands for, met through clients that are not ours: the browser
// login, what file operations refuse, upload bodies, quota, revisions, the push events of every
// change and the bodies kept in the data folder.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <google/protobuf/any.pb.h>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "net/qorsa/openapi/chore/v1/chore.v1.grpc.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.grpc.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files_state.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/pushclient.h"

namespace qorsa::fakecloud {
namespace {
namespace service_test {

namespace oa = net::qorsa::openapi;
namespace fv2 = oa::file::v2;
using json = nlohmann::json;

// The digest's base64 text loses its padding and takes the URL-safe letters, as an S256 challenge
// needs: 32 bytes encode to 44 characters, and 43 remain once the one '=' is gone. The result can
// stand in a query string without further escaping, which AuthorizationUrl relies on.
std::string Url64(std::string_view bytes) {
  std::string b = base64::Encode(bytes);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

std::string FormEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: a negative char would be undefined input to isalnum and would
  // index before the start of the hex table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of one query key of an address.
std::string QueryValue(const std::string& url, const std::string& key) {
  // The search is for the text "key=" alone, so the key must not be the tail of a key that comes
  // earlier in the address. The value comes back still percent-encoded, and an absent key looks
  // the same as an empty value.
  auto at = url.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  // The length is what lies between the '=' and the next '&', or the rest of the address for the
  // last key. For "?state=ab&code=xy" and "state", at is 1 and end is 9, so the value starts at 7
  // and is 9 - 1 - 5 - 1 = 2 characters long.
  return url.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// A push client of the user through the fake's push address.
class Push : public PushClient {
 public:
  // The authority's certificate and the push address both come from the running fake, so a Push
  // can only be made after SetUp has started it.
  Push(const FakeCloud& cloud, const std::string& user, const std::string& token)
      : PushClient(cloud.pki().CaCertPem, cloud.Endpoints().Push, user, token) {}
};

// Gives each test a fake of its own, in its own temporary folder, with the single account alice
// and her token tok-1. The helpers reach it over real TLS connections, while cloud_ lets a test
// read or change the server's state directly. Most helpers return the status or result instead of
// asserting, so that a test can expect a refusal.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable array
    // and must end in them.
    char tmpl[] = "/tmp/fakecloud-service.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // A fatal failure here ends SetUp, and the test framework then skips the test's body but still
    // runs TearDown, which copes with cloud_ being null.
    auto c = FakeCloud::Start({.Dir = dir_});
    ASSERT_TRUE(c) << c.error().Message();
    cloud_ = std::move(*c);
    Account a;
    a.Username = "alice";
    // This is the token that Authorize and Post send by default, so the three must change
    // together.
    a.Tokens = {"tok-1"};
    cloud_->state().AddAccount(a);
  }
  void TearDown() override {
    // The fake goes first: it keeps bodies below dir_, and the folder may only be removed once
    // nothing is left that could still use it.
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Tests call it from several client threads at once.
  std::shared_ptr<grpc::Channel> Channel() {
    // The lock covers both the check and the creation. Without it two threads making their first
    // call could write channel_ at the same time.
    std::lock_guard lock(channelMu_);
    if (!channel_) {
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = cloud_->pki().CaCertPem;
      channel_ = grpc::CreateChannel(cloud_->GrpcTarget(), grpc::SslCredentials(o));
    }
    return channel_;
  }
  // A stub is made for each call, but all of them share the one channel and so its connection.
  std::unique_ptr<fv2::FileService::Stub> Files() { return fv2::FileService::NewStub(Channel()); }
  // A ClientContext serves one call only, so each call makes its own and passes it here. gRPC
  // requires metadata keys in lower case.
  static void Authorize(grpc::ClientContext* ctx, const std::string& token = "tok-1") {
    ctx->AddMetadata("authorization", "Bearer " + token);
    ctx->AddMetadata("x-id", "XID0123456789abc");
  }

  // Each call returns a new client with its own connection, so that threads can post at the same
  // time without sharing one. A test that needs a kept connection must hold on to the client it
  // gets.
  std::unique_ptr<httplib::SSLClient> Rest() {
    // The port follows the last colon. Searching from the front would stop at the one in "https:".
    auto port = std::stoi(cloud_->RestBase().substr(cloud_->RestBase().rfind(':') + 1));
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(cloud_->CaFile().c_str());
    c->enable_server_certificate_verification(true);
    // The library's 5 s would end a body that a test holds in the server while another call
    // runs, or any call on a busy machine.
    c->set_read_timeout(60, 0);
    c->set_write_timeout(60, 0);
    return c;
  }

  // Sends the times 1000 and 2000 with each allocation. Tests rely on them: the modified time of a
  // pushed upload reads two seconds after the epoch, and a file that takes the request's times is
  // checked against both numbers.
  grpc::Status Allocate(const std::string& path, const std::string& md5, int64_t size, fv2::AllocateResponse* res,
                        fv2::AllocateConflictHandler handler = fv2::CREATE_NEW_REVISION) {
    fv2::AllocateRequest req;
    req.set_path(path);
    req.set_md5(md5);
    req.set_size(size);
    req.set_created_at_millis(1000);
    req.set_modified_at_millis(2000);
    req.set_conflict_handler(handler);
    grpc::ClientContext ctx;
    Authorize(&ctx);
    return Files()->Allocate(&ctx, req, res);
  }
  // An existing folder is reused, so calling this twice with one path succeeds both times.
  grpc::Status CreateFolder(const std::string& path, fv2::CreateFolderResponse* res) {
    fv2::CreateFolderRequest req;
    req.set_path(path);
    req.set_conflict_handler(fv2::CreateFolderRequest::REUSE_EXISTING_FOLDER);
    grpc::ClientContext ctx;
    Authorize(&ctx);
    return Files()->CreateFolder(&ctx, req, res);
  }
  grpc::Status Move(const std::string& from, const std::string& to) {
    fv2::MoveRequest req;
    req.set_from_path(from);
    req.set_to_path(to);
    grpc::ClientContext ctx;
    Authorize(&ctx);
    fv2::MoveResponse res;
    return Files()->Move(&ctx, req, &res);
  }
  // Posts a body to an upload address as the upload protocol does.
  httplib::Result Post(const std::string& url, const std::string& body, int64_t from, int64_t size) {
    std::string path = url.substr(url.find('/', 8));
    httplib::Headers h{{"Authorization", "Bearer tok-1"}};
    // A Range names its last byte inclusively, hence size - 1: resuming at 5 of 12 bytes sends
    // "bytes=5-11". From 0 no Range is sent and size goes unused, so a body shorter than announced
    // can be posted as if it were whole.
    if (from > 0) h.emplace("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(size - 1));
    return Rest()->Post(path, h, body, "application/octet-stream");
  }
  // Allocates and uploads content whole; the entry's path.
  std::string Upload(const std::string& path, const std::string& content) {
    // The checks below are EXPECTs because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    fv2::AllocateResponse a;
    auto st = Allocate(path, md5::Checksum(content), int64_t(content.size()), &a);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // A completed allocation has nothing left to upload, as when the content is already stored.
    // Posting a body is then neither needed nor expected.
    if (a.state() == fv2::COMPLETED) return a.path();
    auto r = Post(a.upload_url(), content, 0, int64_t(content.size()));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
    return a.path();
  }

  // The detail of a failed call in the service's error form.
  template <class Detail>
  static Detail DetailOf(const grpc::Status& st) {
    // Whatever step fails below, the caller gets this empty detail back, so a test that looks for
    // a field in it fails with an ordinary mismatch and not with an exception.
    Detail d;
    // With exceptions turned off a message that is not JSON parses to a discarded value, which the
    // object check on the next line rejects.
    json j = json::parse(st.error_message(), nullptr, false);
    if (!j.is_object() || !j.contains("encodedError")) return d;
    std::string enc = j["encodedError"];
    // Turns the URL-safe letters back into the standard alphabet, the reverse of the swap in
    // Url64.
    for (char& c : enc) c = c == '-' ? '+' : c == '_' ? '/' : c;
    google::protobuf::Any any;
    // UnpackTo checks the type named in the Any. If the server packed another message than Detail,
    // d stays empty.
    if (auto bytes = base64::Decode(enc); bytes && any.ParseFromString(*bytes)) any.UnpackTo(&d);
    return d;
  }

  // Set by SetUp once the folder exists and removed with all its contents by TearDown. Tests read
  // it to look at the bodies on disk.
  std::string dir_;
  std::unique_ptr<FakeCloud> cloud_;
  // Guards channel_, which stays null until the first gRPC call of a test.
  std::mutex channelMu_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The authorization request as a desktop client builds it: keys sorted, spaces as %20, PKCE.
std::string AuthorizationUrl(const FakeCloud& cloud, const std::string& method, const std::string& challenge,
                             const std::string& state) {
  // The address begins with RestBase, which callers cut off by its length to get the path for a
  // client of Rest. Challenge and state are inserted as they are, so they must already be
  // URL-safe.
  return cloud.RestBase() + IdentityProvider::kRealm + "/protocol/openid-connect/auth?client_id=qorsacli" +
         "&code_challenge=" + challenge + "&code_challenge_method=" + method +
         "&redirect_uri=http%3A%2F%2Flocalhost%3A40111%2Fcallback&response_type=code" +
         "&scope=openid%20offline_access&state=" + state;
}

// Walks the login twice, once for each challenge method: the authorization request yields a
// redirect with a code, the code and verifier yield tokens, and the access token must then open
// the customer's session. Alice is the only account, so the server redirects at once without
// asking who logs in.
TEST_F(ServiceTest, BrowserLoginWithPkceWorksEndToEnd) {
  // 64 characters lie within the 43 to 128 that PKCE allows for a verifier.
  const std::string verifier(64, 'v');
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // The length is passed explicitly because a digest may hold zero bytes, at which a plain C
  // string would end. sizeof gives 32 here since d is an array and not a pointer.
  const std::string s256 = Url64(std::string(reinterpret_cast<char*>(d), sizeof d));
  // With "plain" the challenge is the verifier itself, with "S256" its encoded hash. The same
  // verifier therefore has to succeed in both rounds.
  for (auto [method, challenge] : {std::pair<std::string, std::string>{"S256", s256}, {"plain", verifier}}) {
    SCOPED_TRACE(method);
    std::string state(32, 's');
    std::string url = AuthorizationUrl(*cloud_, method, challenge, state);
    // The HTTP client does not follow redirects unless told to, so the 302 itself is seen here and
    // nothing needs to listen on port 40111.
    auto r = Rest()->Get(url.substr(cloud_->RestBase().size()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302) << r->body;
    std::string loc = r->get_header_value("Location");
    EXPECT_TRUE(loc.starts_with("http://localhost:40111/callback?")) << loc;
    // The state must return unchanged, since a client uses it to match the redirect with the
    // request it made.
    EXPECT_EQ(QueryValue(loc, "state"), state);
    std::string code = QueryValue(loc, "code");
    ASSERT_FALSE(code.empty()) << loc;

    // The route starts with "POST ", the form in which faults name it too. Dropping those five
    // characters leaves the path.
    std::string token = IdentityProvider::TokenRoute().substr(5);
    // The redirect address is repeated exactly as in the authorization request. Only the verifier
    // varies, so the same code can be tried more than once.
    auto exchange = [&](const std::string& v) {
      return Rest()->Post(token,
                          "grant_type=authorization_code&client_id=qorsacli&code=" + code +
                              "&redirect_uri=" + FormEscape("http://localhost:40111/callback") +
                              "&code_verifier=" + v,
                          "application/x-www-form-urlencoded");
    };
    auto t = exchange(verifier);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->status, 200) << t->body;
    json tokens = json::parse(t->body);
    auto customer = Rest()->Get("/session/v1/customer", {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}});
    ASSERT_TRUE(customer);
    EXPECT_EQ(customer->status, 200);
    EXPECT_EQ(json::parse(customer->body)["username"], "alice");
    // Everything in this request is as it was in the one that succeeded, so the only reason left
    // for a refusal is that the code has been used.
    EXPECT_EQ(exchange(verifier)->status, 400) << "a code is good once";
  }

  // A wrong verifier gets no tokens.
  std::string loc = Rest()->Get(AuthorizationUrl(*cloud_, "S256", s256, "st").substr(cloud_->RestBase().size()))
                        ->get_header_value("Location");
  // This code is fresh and the other fields are right. The verifier has a proper length too, but
  // its hash is not the challenge that was sent, so only the PKCE check can fail.
  auto t = Rest()->Post(IdentityProvider::TokenRoute().substr(5),
                        "grant_type=authorization_code&client_id=qorsacli&code=" + QueryValue(loc, "code") +
                            "&redirect_uri=" + FormEscape("http://localhost:40111/callback") + "&code_verifier=" +
                            std::string(64, 'w'),
                        "application/x-www-form-urlencoded");
  EXPECT_EQ(t->status, 400);
  EXPECT_NE(t->body.find("PKCE verification failed"), std::string::npos) << t->body;
}

// With a second account the server cannot tell who is logging in and answers with a page instead
// of a redirect. The choice is then posted to the same address, and the login goes on as with one
// account.
TEST_F(ServiceTest, TheLoginPageAsksWhichAccountWhenThereAreSeveral) {
  Account b;
  b.Username = "bob";
  cloud_->state().AddAccount(b);
  std::string url = AuthorizationUrl(*cloud_, "plain", std::string(64, 'c'), "st1");
  auto page = Rest()->Get(url.substr(cloud_->RestBase().size()));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("value=\"bob\""), std::string::npos) << page->body;
  // The form repeats every parameter of the original query and adds the chosen name, so the
  // challenge and state of the first request carry over.
  std::string form = url.substr(url.find('?') + 1) + "&username=bob";
  auto chosen = Rest()->Post(std::string(IdentityProvider::kRealm) + "/protocol/openid-connect/auth", form,
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 302) << chosen->body;
  EXPECT_EQ(QueryValue(chosen->get_header_value("Location"), "state"), "st1");

  // Requests a desktop client never sends are still refused.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"client_id=qorsacli", "client_id=other"},
           {"response_type=code", "response_type=token"},
           {"redirect_uri=http%3A%2F%2Flocalhost", "redirect_uri=http%3A%2F%2Fevil.example"},
           {"code_challenge_method=plain", "code_challenge_method=S512"}}) {
    // One parameter is changed at a time in an address that was accepted above, so a refusal can
    // only come from that parameter. Each text must occur in url, or find returns npos and replace
    // throws.
    std::string bad = url;
    bad.replace(bad.find(from), from.size(), to);
    EXPECT_EQ(Rest()->Get(bad.substr(cloud_->RestBase().size()))->status, 400) << to;
  }
}

// Both ways of having no session must give the same status and the same phrase, so that a client
// needs a single check to know it has to log in again.
TEST_F(ServiceTest, ARefreshOfAnUnknownOrEndedSessionIsLoggedOut) {
  // The password grant below takes this issued login token in the place of a password.
  std::string login = cloud_->idp().IssueLoginToken("alice");
  std::string token = IdentityProvider::TokenRoute().substr(5);
  auto grant = [&](const std::string& form) { return Rest()->Post(token, form, "application/x-www-form-urlencoded"); };
  auto r = grant("grant_type=password&client_id=qorsacli&username=alice&password=" + login);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string refresh = json::parse(r->body)["refresh_token"];
  // The phrases by which the service says that a session is gone.
  auto description = [](const httplib::Result& res) {
    return json::parse(res->body, nullptr, false).value("error_description", std::string());
  };
  auto unknown = grant("grant_type=refresh_token&client_id=qorsacli&refresh_token=rt-never-issued");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(description(unknown), "Offline user session not found");
  // The logout address is the token address with its last segment replaced.
  ASSERT_EQ(Rest()->Post(token.substr(0, token.rfind('/')) + "/logout", "client_id=qorsacli&refresh_token=" + refresh,
                         "application/x-www-form-urlencoded")
                ->status,
            200);
  auto ended = grant("grant_type=refresh_token&client_id=qorsacli&refresh_token=" + refresh);
  EXPECT_EQ(ended->status, 400);
  EXPECT_EQ(description(ended), "Offline user session not found");
}

TEST_F(ServiceTest, UnsoundPathsAndSizesAreRefused) {
  // The last path is built with its length, 9, to keep the zero byte in the middle. Without the
  // length it would end at "/sync/a", which is a sound path. The others cover a missing or unknown
  // module, a module root alone, dot segments and an empty segment.
  const std::vector<std::string> bad = {"",          "/",         "nomodule",   "/nomodule/x", "/resources/x",
                                        "/trash/x",  "/sync",     "/sync/.",    "/sync/a/..",  "/sync/a//b",
                                        "/sync/../x", std::string("/sync/a\0b", 9)};
  // Each path goes through two different calls, so that neither of them can skip the check. The
  // allocation is otherwise valid, which leaves the path as the only cause.
  for (const auto& path : bad) {
    SCOPED_TRACE(testing::PrintToString(path));
    fv2::CreateFolderResponse res;
    EXPECT_EQ(CreateFolder(path, &res).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

    fv2::AllocateResponse a;
    auto st = Allocate(path, md5::Checksum("x"), 1, &a);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(DetailOf<fv2::AllocateResponse::AllocateErrorMessage>(st).has_invalid_path_error());
  }
  // The count also shows that no parent folder, such as "/sync/a" of "/sync/a/..", was made before
  // a refusal. It has to change if an account gets another module root.
  EXPECT_EQ(cloud_->files().Count("alice"), 7u) << "nothing was made, the module roots stand alone";

  fv2::AllocateResponse a;
  // The path is sound here, so the negative size alone must be what is refused.
  EXPECT_EQ(Allocate("/sync/neg", md5::Checksum(""), -1, &a).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // What is sound is made, and answered with a path of its module.
  fv2::CreateFolderResponse res;
  // The module is asked for in lower case and answered in its own spelling. dev1 was never
  // created, which does not stop the call.
  ASSERT_TRUE(CreateFolder("/backup/dev1/Docs", &res).ok());
  EXPECT_EQ(res.folder().path(), "/Backup/dev1/Docs");

  // Nor may a move make such a name.
  cloud_->files().AddFile("alice", "/sync/a.txt", "a");
  // The source must still be there after the refusal: the target has to be checked before the file
  // is taken from its old place.
  EXPECT_FALSE(Move("/sync/a.txt", "/sync/..").ok());
  EXPECT_TRUE(cloud_->files().Get("alice", "/sync/a.txt"));
}

// Follows two uploads that fail and are then put right. A short body leaves its bytes behind and
// resumes after them, while a body of the right length with the wrong checksum has to be sent
// again from the start.
TEST_F(ServiceTest, AShortOrWrongBodyIsAnErrorAndTheBodyIsKeptInTheDataFolder) {
  const std::string body = "hello, world";
  fv2::AllocateResponse a;
  ASSERT_TRUE(Allocate("/sync/h.txt", md5::Checksum(body), int64_t(body.size()), &a).ok());
  EXPECT_EQ(a.state(), fv2::ADDED);
  // Five of the twelve bytes are sent without a Range, so the server can tell that the body is
  // short only from the size given at the allocation.
  auto shortBody = Post(a.upload_url(), body.substr(0, 5), 0, int64_t(body.size()));
  ASSERT_TRUE(shortBody);
  EXPECT_EQ(shortBody->status, 420) << "upload incomplete";
  EXPECT_FALSE(cloud_->files().Get("alice", "/sync/h.txt"));

  ASSERT_TRUE(Allocate("/sync/h.txt", md5::Checksum(body), int64_t(body.size()), &a).ok());
  EXPECT_EQ(a.state(), fv2::INCOMPLETE);
  // The position equals the five bytes that arrived. The next post sends the remaining seven as
  // "bytes=5-11".
  EXPECT_EQ(a.resume_position(), 5);
  auto rest = Post(a.upload_url(), body.substr(5), 5, int64_t(body.size()));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200) << rest->body;
  EXPECT_EQ(cloud_->files().Get("alice", "/sync/h.txt")->Content, body);
  // A stored body is named by its checksum, not by the path of the file that holds it.
  std::ifstream kept(dir_ + "/fakecloud-data/bodies/" + md5::Checksum(body), std::ios::binary);
  // The extra parentheses keep the compiler from reading this line as the declaration of a
  // function.
  std::string onDisk((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, body) << "the body lies in the data folder";

  // A whole body with another checksum than announced.
  ASSERT_TRUE(Allocate("/sync/bad.txt", md5::Checksum("abc"), 3, &a).ok());
  // The length is right, so the upload gets as far as the comparison of checksums and must fail
  // there.
  auto wrong = Post(a.upload_url(), "xyz", 0, 3);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_NE(json::parse(wrong->body, nullptr, false).value("message", std::string()).find("checksum"),
            std::string::npos)
      << wrong->body;
  EXPECT_FALSE(cloud_->files().Get("alice", "/sync/bad.txt"));
  ASSERT_TRUE(Allocate("/sync/bad.txt", md5::Checksum("abc"), 3, &a).ok());
  // Unlike an incomplete upload, a corrupt one keeps none of its bytes: all three are sent again
  // below.
  EXPECT_EQ(a.state(), fv2::CORRUPT);
  EXPECT_EQ(a.resume_position(), 0);
  EXPECT_EQ(Post(a.upload_url(), "abc", 0, 3)->status, 200);
  EXPECT_EQ(cloud_->files().Get("alice", "/sync/bad.txt")->Content, "abc");
}

// Only a new revision may replace another file at the path, whether that file stood there at
// the allocation or took the path while the body was on its way.
TEST_F(ServiceTest, OnlyANewRevisionReplacesAFileAtItsPath) {
  // One conflict handler, and whether it may put new content in the place of a file that is
  // already there.
  struct Case {
    fv2::AllocateConflictHandler handler;
    bool replaces;
  };
  for (const Case& c : {Case{fv2::REJECT_CONFLICTS, false}, Case{fv2::CREATE_NEW_FILE, false},
                        Case{fv2::CREATE_NEW_REVISION, true}}) {
    SCOPED_TRACE(fv2::AllocateConflictHandler_Name(c.handler));
    const std::string dir = "/sync/" + fv2::AllocateConflictHandler_Name(c.handler);
    // Both contents carry the folder's name and so differ from case to case. If one were already
    // stored by an earlier case, the allocation would complete without a body and the race below
    // could not be played.
    const std::string mine = "mine " + dir, theirs = "theirs " + dir;

    // Already there at the allocation.
    cloud_->files().AddFile("alice", dir + "/before.txt", theirs);
    fv2::AllocateResponse a;
    grpc::Status st = Allocate(dir + "/before.txt", md5::Checksum(mine), int64_t(mine.size()), &a, c.handler);
    if (c.handler == fv2::REJECT_CONFLICTS) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
      EXPECT_EQ(DetailOf<fv2::AllocateResponse::AllocateErrorMessage>(st).allocate_error(),
                fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FILE);
    } else {
      ASSERT_TRUE(st.ok()) << st.error_message();
      // The name is kept exactly when the file is to be replaced. CREATE_NEW_FILE succeeds as
      // well, but under another name.
      EXPECT_EQ(a.name() == "before.txt", c.replaces) << a.name();
    }
    // The same content is no conflict.
    EXPECT_TRUE(Allocate(dir + "/before.txt", md5::Checksum(theirs), int64_t(theirs.size()), &a, c.handler).ok());

    // Taken after the allocation, before the body arrived.
    ASSERT_TRUE(Allocate(dir + "/after.txt", md5::Checksum(mine), int64_t(mine.size()), &a, c.handler).ok());
    // The allocation for before.txt was never followed by a body, so the content is still unknown
    // to the store and a body is expected here.
    ASSERT_EQ(a.state(), fv2::ADDED);
    // Writes straight into the store, as another device would while this client is still sending.
    cloud_->files().AddFile("alice", dir + "/after.txt", theirs);
    auto r = Post(a.upload_url(), mine, 0, int64_t(mine.size()));
    ASSERT_TRUE(r);
    // The conflict is judged again when the body has arrived. Judging it only at the allocation
    // would let the upload overwrite the file that came in between.
    EXPECT_EQ(r->status, c.replaces ? 200 : 409) << r->body;
    EXPECT_EQ(cloud_->files().Get("alice", dir + "/after.txt")->Content, c.replaces ? mine : theirs);
    if (!c.replaces) {
      // The client allocates again, and the rule now meets the file that came.
      st = Allocate(dir + "/after.txt", md5::Checksum(mine), int64_t(mine.size()), &a, c.handler);
      // CREATE_NEW_FILE now gets a name beside the file, while REJECT_CONFLICTS is refused as it
      // would have been from the start.
      EXPECT_EQ(st.ok(), c.handler == fv2::CREATE_NEW_FILE) << st.error_message();
      if (st.ok()) {
        EXPECT_NE(a.name(), "after.txt");
      }
    }
  }
}

// A client that sends the content a file already holds, as after a change of its times alone,
// makes no revision; a new revision gives the file the request's times, the other handlers
// leave it as it was.
TEST_F(ServiceTest, ANewRevisionOfTheContentAlreadyThereTakesItsTimes) {
  // One conflict handler, and whether it passes the request's times on to a file whose content
  // stays the same.
  struct Case {
    fv2::AllocateConflictHandler handler;
    bool takesTimes;
  };
  for (const Case& c : {Case{fv2::CREATE_NEW_REVISION, true}, Case{fv2::CREATE_NEW_FILE, false},
                        Case{fv2::REJECT_CONFLICTS, false}}) {
    SCOPED_TRACE(fv2::AllocateConflictHandler_Name(c.handler));
    const std::string path = "/sync/" + fv2::AllocateConflictHandler_Name(c.handler) + "/t.txt";
    const std::string content = "same bytes " + path;
    // The file starts with a modified time of 500, which differs from the 2000 that Allocate
    // sends, so the two outcomes can be told apart.
    cloud_->files().AddFile("alice", path, content, 500);
    const auto before = cloud_->files().Get("alice", path);
    ASSERT_TRUE(before);

    fv2::AllocateResponse a;
    grpc::Status st = Allocate(path, md5::Checksum(content), int64_t(content.size()), &a, c.handler);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(a.state(), fv2::COMPLETED);
    EXPECT_EQ(a.name(), "t.txt");
    const auto after = cloud_->files().Get("alice", path);
    ASSERT_TRUE(after);
    // An equal count shows that the times changed in place, without a new revision that would hold
    // the same bytes again.
    EXPECT_EQ(after->Revisions.size(), before->Revisions.size());
    EXPECT_EQ(after->Content, content);
    EXPECT_EQ(after->ModifiedMs, c.takesTimes ? 2000 : 500);
    EXPECT_EQ(after->CreatedMs, c.takesTimes ? 1000 : before->CreatedMs);
  }
}

TEST_F(ServiceTest, QuotaIsCountedAndEnforced) {
  // Sam starts with 100 of 1000 bytes used although no file of his exists, so the figures below
  // are this starting value plus what is stored.
  Account small;
  small.Username = "sam";
  small.Tokens = {"tok-sam"};
  small.Customer.set_quota_bytes(1000);
  small.Customer.set_usage_bytes(100);
  cloud_->state().AddAccount(small);
  // The fixture's Allocate always acts for alice, so sam needs a call that carries his own token.
  auto allocate = [&](const std::string& path, const std::string& md5, int64_t size, fv2::AllocateResponse* res) {
    fv2::AllocateRequest req;
    req.set_path(path);
    req.set_md5(md5);
    req.set_size(size);
    req.set_conflict_handler(fv2::CREATE_NEW_REVISION);
    grpc::ClientContext ctx;
    Authorize(&ctx, "tok-sam");
    return Files()->Allocate(&ctx, req, res);
  };
  // Asks over gRPC each time and not in the server's state, so that it is the answer a client sees
  // which is checked.
  auto usage = [&] {
    grpc::ClientContext ctx;
    Authorize(&ctx, "tok-sam");
    oa::customer::v2::GetCustomerResponse res;
    EXPECT_TRUE(oa::customer::v2::CustomerService::NewStub(Channel())->GetCustomer(&ctx, {}, &res).ok());
    return std::pair(res.customer().usage_bytes(), res.customer().quota_bytes());
  };
  EXPECT_EQ(usage(), (std::pair<int64_t, int64_t>(100, 1000)));

  const std::string body(600, 'q');
  fv2::AllocateResponse a;
  ASSERT_TRUE(allocate("/sync/q.bin", md5::Checksum(body), 600, &a).ok());
  httplib::Headers h{{"Authorization", "Bearer tok-sam"}};
  // The Post helper would send alice's token, so the body is posted by hand with sam's.
  ASSERT_EQ(Rest()->Post(a.upload_url().substr(a.upload_url().find('/', 8)), h, body, "application/octet-stream")->status,
            200);
  // The 100 bytes of the start and the 600 just uploaded.
  EXPECT_EQ(usage().first, 700) << "usage grows with what is stored";

  // 700 used and 301 more make 1001, one byte over the quota.
  auto full = allocate("/sync/more.bin", md5::Checksum(std::string(301, 'm')), 301, &a);
  EXPECT_EQ(full.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(DetailOf<fv2::AllocateResponse::AllocateErrorMessage>(full).file_system_error(), fv2::INSUFFICIENT_CAPACITY);
  // 700 and 300 make exactly 1000, which is still allowed. No body follows, and an allocation
  // alone does not count as usage, so 700 remains the figure for the next check.
  EXPECT_TRUE(allocate("/sync/fits.bin", md5::Checksum(std::string(300, 'm')), 300, &a).ok());
  // A new revision counts the bytes it replaces; the same content where it stands costs nothing.
  EXPECT_TRUE(allocate("/sync/q.bin", md5::Checksum(std::string(900, 'r')), 900, &a).ok());
  // The revision of 900 bytes fitted because 700 - 600 + 900 is exactly 1000. Its body was never
  // sent, so q.bin still holds the 600 bytes named here and the allocation completes at once.
  EXPECT_EQ(allocate("/sync/q.bin", md5::Checksum(body), 600, &a).error_code(), grpc::StatusCode::OK);
  EXPECT_EQ(a.state(), fv2::COMPLETED);

  // An account whose record names no quota holds the default 100 GiB.
  EXPECT_EQ(Allocate("/sync/huge", md5::Checksum("h"), int64_t{1} << 62, &a).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  // One GiB is well within the default. The checksum does not belong to a body of this size, which
  // matters only if a body is posted.
  EXPECT_TRUE(Allocate("/sync/big", md5::Checksum("h"), int64_t{1} << 30, &a).ok());
}

// Both uploads go to one path with the default handler, which makes the second a new revision.
// Each revision has an address of its own, and the list runs from the oldest to the newest.
TEST_F(ServiceTest, AnOldRevisionStillDownloads) {
  Upload("/sync/r.txt", "first");
  Upload("/sync/r.txt", "second");
  grpc::ClientContext ctx;
  Authorize(&ctx);
  fv2::ListRevisionsRequest req;
  req.set_path("/sync/r.txt");
  fv2::ListRevisionsResponse res;
  ASSERT_TRUE(Files()->ListRevisions(&ctx, req, &res).ok());
  ASSERT_EQ(res.revisions_size(), 2);
  std::vector<std::string> got;
  for (const auto& r : res.revisions()) {
    auto d = Rest()->Get(r.url().substr(r.url().find('/', 8)), {{"Authorization", "Bearer tok-1"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200) << r.url();
    got.push_back(d->body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  // Both ends of a Range count, so 1-3 takes the second to the fourth letter of "first".
  auto part = Rest()->Get(res.revisions(0).url().substr(res.revisions(0).url().find('/', 8)),
                          {{"Authorization", "Bearer tok-1"}, {"Range", "bytes=1-3"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "irs");
}

// A file another device writes where a trashed one stands is a live file of its own: listed,
// with only its own revision, and no longer restorable as the old one.
TEST_F(ServiceTest, AFileWrittenOverATrashedOneIsLive) {
  cloud_->files().AddFile("alice", "/sync/t.txt", "old");
  grpc::ClientContext del;
  Authorize(&del);
  fv2::DeleteRequest dreq;
  dreq.set_path("/sync/t.txt");
  fv2::DeleteResponse dres;
  ASSERT_TRUE(Files()->Delete(&del, dreq, &dres).ok());
  // A trashed file can still be looked up by its path. A test that wants to know whether a file is
  // live must look at DeletedMs, not just at whether there is an entry.
  ASSERT_NE(cloud_->files().Get("alice", "/sync/t.txt")->DeletedMs, 0);

  cloud_->files().AddFile("alice", "/sync/t.txt", "new");
  auto e = cloud_->files().Get("alice", "/sync/t.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DeletedMs, 0);
  EXPECT_EQ(e->Content, "new");
  // Two revisions here would mean that the new file had inherited the history of the trashed one.
  ASSERT_EQ(e->Revisions.size(), 1u);
  EXPECT_EQ(e->Revisions[0].Md5, md5::Checksum("new"));
  // Once a live file has taken the path there is nothing in the trash to bring back, so the
  // request is refused.
  auto restored = Rest()->Post("/files/v2/restore", {{"Authorization", "Bearer tok-1"}},
                               json{{"path", "/sync/t.txt"}}.dump(), "application/json");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 400) << restored->body;
}

// A test's hook sees the request, and what it changes is what the call meets.
TEST_F(ServiceTest, TheHookBeforeAFileCallRunsBeforeTheCallActs) {
  cloud_->files().AddFile("alice", "/sync/h.txt", "planned");
  std::string seen;
  Fault f;
  // The hook runs in the server while Delete blocks this thread, so the captured locals need no
  // lock. They must live until the call has returned.
  f.BeforeCall = [&](const google::protobuf::Message& req) {
    // The cast to a reference throws if the request is of another type, so a hook set on the wrong
    // method cannot go unnoticed.
    seen = dynamic_cast<const fv2::DeleteRequest&>(req).path();
    cloud_->files().AddFile("alice", "/sync/h.txt", "came meanwhile");
  };
  // gRPC calls are named by their full method path, while REST routes start with their HTTP
  // method.
  cloud_->faults().Set("/net.qorsa.openapi.file.v2.FileService/Delete", f);
  grpc::ClientContext ctx;
  Authorize(&ctx);
  fv2::DeleteRequest req;
  req.set_path("/sync/h.txt");
  fv2::DeleteResponse res;
  ASSERT_TRUE(Files()->Delete(&ctx, req, &res).ok());
  EXPECT_EQ(seen, "/sync/h.txt");
  auto e = cloud_->files().Get("alice", "/sync/h.txt");
  ASSERT_TRUE(e);
  EXPECT_NE(e->DeletedMs, 0);
  // The content written by the hook is what ended up in the trash, so the call looked at the file
  // after the hook and not before.
  EXPECT_EQ(e->Content, "came meanwhile");
}

// A kept-alive client reads each answer up to its length: without one it would wait for the
// connection to end, which the server keeps open, and the read limit below ends the call.
TEST_F(ServiceTest, EveryDownloadBodyCarriesItsLengthTheEmptyOneToo) {
  cloud_->files().AddFile("alice", "/sync/empty.txt", "");
  cloud_->files().AddFile("alice", "/sync/full.txt", "full");
  // One client is kept for every request of this test. Its limit of 5 seconds replaces the 60 that
  // Rest sets, so a missing length shows up quickly as a failed read.
  auto rest = Rest();
  rest->set_keep_alive(true);
  rest->set_read_timeout(5, 0);
  const httplib::Headers auth{{"Authorization", "Bearer tok-1"}};
  // A stored content and the Range asked of it, if there is one, with the status, length and body
  // that must come back.
  struct Case {
    std::string content;
    httplib::Headers extra;
    int status;
    std::string length, body;
  };
  // Empty answers stand between full ones, so that a client left waiting at an empty body would
  // fail before the next request. No range can be met in an empty file, hence 416 with a length of
  // 0. Bytes 1-2 of "full" are "ul".
  const std::vector<Case> cases = {
      {"", {}, 200, "0", ""},
      {"full", {}, 200, "4", "full"},
      {"", {}, 200, "0", ""},
      {"", {{"Range", "bytes=0-"}}, 416, "0", ""},
      {"full", {{"Range", "bytes=1-2"}}, 206, "2", "ul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("content \"" + c.content + "\", status " + std::to_string(c.status));
    httplib::Headers h = auth;
    h.insert(c.extra.begin(), c.extra.end());
    // Downloads are addressed by the checksum of the content. The empty content has one as well.
    auto d = rest->Get("/dl/" + md5::Checksum(c.content), h);
    ASSERT_TRUE(d) << httplib::to_string(d.error());
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->get_header_value("Content-Length"), c.length);
    EXPECT_EQ(d->body, c.body);
  }
  // The count covers the whole life of this fake, so any further call through a new client in this
  // test would raise it.
  const size_t connections = cloud_->log().Connections("rest");
  EXPECT_EQ(connections, 1u) << "each answer ended where its length said, on one connection";
}

TEST_F(ServiceTest, EveryChangeIsPushedToEveryConnectionOfTheUser) {
  // Events name a device by its display name where paths use its id, so "/backup/dev1/Pictures" is
  // expected below as "/alice/Laptop/Pictures".
  cloud_->state().Update("alice", [](Account& a) {
    oa::device::v2::Device d;
    d.set_id("dev1");
    d.set_display_name("Laptop");
    a.Devices.push_back(d);
  });
  // Both connections are made before the first change, since each is to receive the whole
  // sequence.
  Push one(*cloud_, "alice", "tok-1"), other(*cloud_, "alice", "tok-1");
  // This is the answer while the user has had no event yet.
  ASSERT_EQ(json::parse(one.answer())["SUBSCRIBE"]["LAST_UUID"], "uuid-0");

  fv2::CreateFolderResponse res;
  auto create = [&](const std::string& path) { return CreateFolder(path, &res); };
  ASSERT_TRUE(create("/sync/Docs").ok());
  ASSERT_TRUE(create("/sync/Docs").ok()) << "reused: no change, no event";
  Upload("/sync/Docs/a.txt", "alpha");
  ASSERT_TRUE(Move("/sync/Docs/a.txt", "/sync/Docs/b.txt").ok());
  {
    fv2::DeleteRequest del;
    del.set_path("/sync/Docs");
    // Tells the server that this client can cope with a deletion carried out as a background job.
    del.set_supports_background_jobs(true);
    grpc::ClientContext ctx;
    Authorize(&ctx);
    fv2::DeleteResponse deleted;
    ASSERT_TRUE(Files()->Delete(&ctx, del, &deleted).ok());
  }
  ASSERT_TRUE(create("/backup/dev1/Pictures").ok());
  Upload("/backup/dev1/Pictures/p.jpg", "picture");

  // The kind of an event and its two paths. An event that concerns one path only leaves the second
  // empty.
  struct Want {
    std::string type, from, to;
  };
  // The order is that of the calls above. Deleting Docs gives a single event for the folder and
  // none for the file inside it, and the folder directly below the device is announced as
  // CREATE_MP and not as CREATE_DIR.
  const std::vector<Want> want = {
      {"CREATE_DIR", "/alice/Qorsa/Sync/Docs", ""},
      {"NEW_UPLOAD", "/alice/Qorsa/Sync/Docs/a.txt", ""},
      {"MOVE_FILE", "/alice/Qorsa/Sync/Docs/a.txt", "/alice/Qorsa/Sync/Docs/b.txt"},
      {"DELETE_DIR", "/alice/Qorsa/Sync/Docs", ""},
      {"CREATE_MP", "/alice/Laptop/Pictures", ""},
      {"NEW_UPLOAD", "/alice/Laptop/Pictures/p.jpg", ""},
  };
  std::string last;
  for (Push* c : {&one, &other}) {
    for (const auto& w : want) {
      json ev = c->NextEvent();
      ASSERT_TRUE(ev.is_object()) << "no event for " << w.type;
      EXPECT_EQ(ev["T"], "PATH");
      EXPECT_EQ(ev["ST"], w.type);
      EXPECT_EQ(ev["U"], "alice");
      EXPECT_EQ(ev["D"]["FROM"], w.from) << w.type;
      EXPECT_EQ(ev["D"]["TO"], w.to) << w.type;
      EXPECT_FALSE(ev["uuid"].get<std::string>().empty());
      last = ev["uuid"];
      // The details are compared for this one upload, whose content is known here as five letters.
      // The size is sent as text, and the time comes from the 2000 milliseconds that Allocate
      // gives.
      if (w.type == "NEW_UPLOAD" && w.from.ends_with("a.txt")) {
        EXPECT_EQ(ev["D"]["md5"], md5::Checksum("alpha"));
        EXPECT_EQ(ev["D"]["size"], "5");
        EXPECT_EQ(ev["D"]["modified"], "1970-01-01-T00:00:02Z");
      }
    }
    // The wait is short because the other events have all been read. A second event for one of the
    // changes, or one for the reused folder, would turn up here.
    EXPECT_FALSE(c->Next(std::chrono::milliseconds(100))) << "one event per change";
  }
  // A connection made later learns the newest event from its subscription answer.
  Push late(*cloud_, "alice", "tok-1");
  // The value last was taken from the final event of the second connection, which is also the
  // newest one of the user.
  EXPECT_EQ(json::parse(late.answer())["SUBSCRIBE"]["LAST_UUID"], last);
  EXPECT_EQ(cloud_->push().Published("alice").size(), want.size());
}

// The frame is written without building a JSON object first: it must still be the text a dump
// of that object gives, for names that need escapes and ones that do not.
TEST_F(ServiceTest, APushFrameIsTheDumpOfItsEvent) {
  // A path to put in the event, and the checksums that go with it.
  struct Case {
    std::string from;
    std::vector<std::string> checksums;
  };
  // The paths hold quotes, backslashes, control bytes and letters beyond ASCII. One literal is
  // split in two because a 'b' straight after a hex escape would be read as one more digit of it.
  const std::vector<Case> cases = {
      {"/alice/Qorsa/Sync/plain.txt", {}},
      {"/alice/Qorsa/Sync/a \"quoted\" \\ back\\slash.txt", {"c1", "c2"}},
      {"/alice/Qorsa/Sync/tab\tnew\nline\x01\x1f\x7f.txt", {"only"}},
      {"/alice/Qorsa/Sync/bl\xc3\xa5" "b\xc3\xa6r \xe2\x82\xac.txt", {}},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the order in which the fields are declared. The time of
    // 2500 milliseconds lets the check below show that a part of a second is dropped.
    PushEvent e{.Type = "NEW_UPLOAD", .Actor = "alice", .From = c.from, .To = "", .Md5 = "m\"d5", .Xid = "x-1",
                .ActorDevice = "dev\\1", .Size = 42, .ModifiedMs = 2500, .Checksums = c.checksums};
    cloud_->Publish("alice", e);
    const std::string frame = cloud_->push().Published("alice").back();
    const json parsed = json::parse(frame);
    // The JSON type sorts its keys and dumps without spaces, so the frame must have its keys in
    // that order, no spaces and the same escapes. A field added to the frame has to go in its
    // sorted place.
    EXPECT_EQ(parsed.dump(), frame) << c.from;
    const json& ev = parsed["EVENT"];
    EXPECT_EQ(ev["T"], "PATH");
    EXPECT_EQ(ev["ST"], "NEW_UPLOAD");
    EXPECT_EQ(ev["U"], "alice");
    EXPECT_EQ(ev["A"], "alice");
    EXPECT_TRUE(ev["TS"].is_number_integer());
    EXPECT_EQ(ev["D"]["FROM"], c.from);
    EXPECT_EQ(ev["D"]["TO"], "");
    EXPECT_EQ(ev["D"]["md5"], "m\"d5");
    EXPECT_EQ(ev["D"]["x-id"], "x-1");
    EXPECT_EQ(ev["D"]["actorDevice"], "dev\\1");
    EXPECT_EQ(ev["D"]["size"], "42");
    EXPECT_EQ(ev["D"]["modified"], "1970-01-01-T00:00:02Z");
    // An event without checksums carries null and not an empty list.
    EXPECT_EQ(ev["D"]["checksums"], c.checksums.empty() ? json(nullptr) : json(c.checksums));
  }
}

TEST_F(ServiceTest, LostContentIsAnnouncedUntilReuploadedAndACheckResultEndsItsOrder) {
  namespace chore = oa::chore::v1;
  auto stub = chore::ChoreService::NewStub(Channel());
  // Asks the service anew each time, so that the list is seen as a client would get it after every
  // step.
  auto missing = [&] {
    grpc::ClientContext ctx;
    Authorize(&ctx);
    chore::GetMissingChecksumsTaskResponse res;
    EXPECT_TRUE(stub->GetMissingChecksums(&ctx, {}, &res).ok());
    std::vector<std::string> out;
    for (const auto& c : res.checksums()) out.push_back(c.checksum());
    return out;
  };
  // The connection must be there before the loss is reported, since its event is the first one
  // read below.
  Push push(*cloud_, "alice", "tok-1");
  const std::string sum = md5::Checksum("lost body");
  cloud_->files().ReportChecksumsMissing("alice", {sum});
  json ev = push.NextEvent();
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["T"], "META");
  EXPECT_EQ(ev["ST"], "MISSING_CHECKSUMS");
  EXPECT_EQ(ev["D"]["checksums"], json::array({sum}));
  EXPECT_EQ(missing(), std::vector<std::string>{sum});

  // A body that does not match stays missing; the right one takes the checksum off the list.
  httplib::Headers h{{"Authorization", "Bearer tok-1"}};
  // The address names the user and the checksum that is missing. The body has to hash to that
  // checksum, and the refused one leaves the list as it was.
  auto bad = Rest()->Post("/opin/reupload/alice/" + sum, h, "other body", "application/octet-stream");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(missing().size(), 1u);
  auto good = Rest()->Post("/opin/reupload/alice/" + sum, h, "lost body", "application/octet-stream");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_TRUE(missing().empty());

  {
    // A report about the search as a whole: what was looked for, what was found and which errors
    // came up. The store keeps it as it was sent.
    chore::ReportMissingChecksumsTaskResultRequest req;
    req.mutable_report()->set_device_id("dev1");
    req.mutable_report()->set_looked_for(2);
    req.mutable_report()->set_found(1);
    req.mutable_report()->add_errors("e1");
    grpc::ClientContext ctx;
    Authorize(&ctx);
    chore::ReportMissingChecksumsTaskResultResponse res;
    ASSERT_TRUE(stub->ReportMissingChecksumsTaskResult(&ctx, req, &res).ok());
    auto reports = cloud_->files().MissingChecksumsReports("alice");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].DeviceId, "dev1");
    EXPECT_EQ(reports[0].LookedFor, 2);
    EXPECT_EQ(reports[0].Found, 1);
    EXPECT_EQ(reports[0].Errors, std::vector<std::string>{"e1"});
  }

  auto report = [&](const std::string& id) {
    chore::ReportBackupDeviceCheckTaskResultRequest req;
    req.set_id(id);
    // Looking up the folder in the map creates its entry, which is then filled through the
    // reference.
    auto& c = (*req.mutable_report()->mutable_folder_result())["/home/alice/a"];
    c.set_files(3);
    c.set_deleted_bytes(7);
    grpc::ClientContext ctx;
    Authorize(&ctx);
    chore::ReportBackupDeviceCheckTaskResultResponse res;
    return stub->ReportBackupDeviceCheckResult(&ctx, req, &res);
  };
  EXPECT_EQ(report("chk-1").error_code(), grpc::StatusCode::NOT_FOUND) << "nothing ordered";
  cloud_->files().SetDeviceCheck("alice", "chk-1", 1);
  // A result with the wrong id is refused and leaves the order standing, as the success right
  // after it shows.
  EXPECT_EQ(report("other").error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(report("chk-1").ok());
  auto results = cloud_->files().DeviceCheckResults("alice");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Id, "chk-1");
  EXPECT_EQ(results[0].Folders.at("/home/alice/a").Files, 3);
  EXPECT_EQ(results[0].Folders.at("/home/alice/a").DeletedBytes, 7);
  grpc::ClientContext ctx;
  Authorize(&ctx);
  chore::GetBackupDeviceCheckTaskRequest req;
  req.set_device_id("dev1");
  chore::GetBackupDeviceCheckTaskResponse task;
  ASSERT_TRUE(stub->GetBackupDeviceCheckTask(&ctx, req, &task).ok());
  EXPECT_TRUE(task.has_none()) << "the order ended with its result";
}

// First many small uploads run side by side and are checked against the store. Then two bodies for
// the same allocation meet, with a fault holding the first one in the middle so that the overlap
// is certain and not a matter of luck.
TEST_F(ServiceTest, ConcurrentUploadsAllLandAndOneBodyAtATime) {
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every fifth file holds content that others hold too.
        std::string content = i % 5 == 0 ? "shared" : "file " + std::to_string(t) + "/" + std::to_string(i);
        Upload("/sync/t" + std::to_string(t) + "/f" + std::to_string(i), content);
      }
    });
  }
  // The store is read only after all threads have ended, so each file must be there by now.
  for (auto& th : threads) th.join();
  int64_t bytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string content = i % 5 == 0 ? "shared" : "file " + std::to_string(t) + "/" + std::to_string(i);
      // The files are looked up in capitals although they were written in lower case: paths are
      // found whatever their case.
      auto e = cloud_->files().Get("alice", "/SYNC/T" + std::to_string(t) + "/F" + std::to_string(i));
      ASSERT_TRUE(e) << t << "/" << i;
      EXPECT_EQ(e->Content, content);
      bytes += int64_t(content.size());
    }
  }
  // Content held by several files counts once for each of them. "shared" is uploaded for i = 0, 5
  // and 10 by four threads, so it makes up 12 * 6 = 72 bytes of the sum.
  EXPECT_EQ(cloud_->files().Usage("alice"), bytes);

  // Two bodies for one allocation at once: the second is told that one is under way.
  const std::string big(4 << 20, 'b');
  fv2::AllocateResponse a;
  ASSERT_TRUE(Allocate("/sync/big.bin", md5::Checksum(big), int64_t(big.size()), &a).ok());
  // The first body stops halfway until the second has had its answer.
  std::mutex mu;
  // mu guards stalls and released. The hook uses cv to say that the first body has stalled, and
  // the test uses it to let that body go on.
  std::condition_variable cv;
  int stalls = 0;
  bool released = false;
  // The fault is set on the exact address of this upload, written as method, space and path.
  std::string route = "POST " + a.upload_url().substr(a.upload_url().find('/', 8));
  cloud_->faults().Set(route, Fault{.StallInBody = std::chrono::milliseconds(1), .OnStall = [&] {
                                      std::unique_lock lock(mu);
                                      // Only the first body to stall is held. A later one must
                                      // pass, or it would wait for a release that comes only after
                                      // its own answer.
                                      if (stalls++ > 0) return;
                                      cv.notify_all();
                                      // The wait gives up mu, so that the test can see the stall
                                      // and later set released. Its limit keeps a failed test from
                                      // hanging forever.
                                      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
                                    }});
  std::thread first([&] { Post(a.upload_url(), big, 0, int64_t(big.size())); });
  // The outcome is only noted here and asserted after the join. Leaving the test earlier would
  // destroy a running thread, which ends the program, and would take away the locals that the hook
  // still uses.
  bool started;
  {
    std::unique_lock lock(mu);
    started = cv.wait_for(lock, std::chrono::seconds(60), [&] { return stalls > 0; });
  }
  std::optional<httplib::Result> second;
  // The second body is sent only if the first one is known to be stalled. Otherwise its answer
  // would prove nothing.
  if (started) second.emplace(Post(a.upload_url(), big, 0, int64_t(big.size())));
  {
    std::lock_guard lock(mu);
    // Set under the lock, so that the waiting hook cannot check the old value and then miss the
    // notification.
    released = true;
  }
  cv.notify_all();
  first.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->status, 409);
  EXPECT_EQ(json::parse((*second)->body)["message"], "upload is already in progress or done");
  // The refusal of the second body did not disturb the first, which went on to store all 4 MiB.
  EXPECT_EQ(cloud_->files().Get("alice", "/sync/big.bin")->Size, int64_t(big.size()));
}

// A body held before its first byte: the upload neither starts nor lands until it is let go.
TEST_F(ServiceTest, AHeldBodyIsNotReadUntilLetGo) {
  const std::string content(1 << 20, 'h');
  fv2::AllocateResponse a;
  ASSERT_TRUE(Allocate("/sync/held.bin", md5::Checksum(content), int64_t(content.size()), &a).ok());
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false;
  // The pattern covers every upload address. The hook reports that it is holding and then waits,
  // so the post below has no answer until the test lets it go.
  cloud_->faults().Set("POST /upload/*", Fault{.BeforeBody = [&] {
                                               std::unique_lock lock(mu);
                                               holding = true;
                                               cv.notify_all();
                                               cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
                                             }});
  // Filled by the posting thread and read only after the join, so it needs no lock.
  std::optional<httplib::Result> answer;
  std::thread post([&] { answer.emplace(Post(a.upload_url(), content, 0, int64_t(content.size()))); });
  bool held;
  {
    std::unique_lock lock(mu);
    held = cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; });
  }
  // The state of the upload is taken while the body is held, but judged further down: a failed
  // assertion at this point would leave the thread unjoined.
  auto during = cloud_->files().UploadFor("/sync/held.bin", md5::Checksum(content));
  const bool stored = cloud_->files().Get("alice", "/sync/held.bin").has_value();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  post.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(during);
  // Nothing had been read of the body, so not even a part of it was counted.
  EXPECT_EQ(during->Have, 0);
  EXPECT_FALSE(stored);
  // The first check is that the thread stored a result, the second that the result holds a
  // response and not a connection error.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->status, 200) << (*answer)->body;
  EXPECT_EQ(cloud_->files().Get("alice", "/sync/held.bin")->Content, content);
}

// Files are found through indexes by path and by content, which must change along with the tree.
// Each step here alters the tree in another way and then asks through the indexes.
TEST_F(ServiceTest, IndexesFollowMovesAndTreeEdits) {
  Upload("/sync/Dir/Name.txt", "n");
  // The folder is named in another case than it was created in, and the move must find it all the
  // same.
  ASSERT_TRUE(Move("/sync/dir", "/sync/Other").ok());
  EXPECT_FALSE(cloud_->files().Get("alice", "/sync/dir/name.txt"));
  auto moved = cloud_->files().Get("alice", "/sync/other/NAME.TXT");
  ASSERT_TRUE(moved);
  // The lookup ignores case, but the stored path keeps the spelling of the move's target and that
  // of the file's own name.
  EXPECT_EQ(moved->Path, "/sync/Other/Name.txt");

  // A test's own edit of the tree: the entry gone is gone from the indexes too.
  cloud_->files().WithTree("alice", [](std::map<std::string, Entry>& t) { t.erase("/sync/Other/Name.txt"); });
  EXPECT_FALSE(cloud_->files().Get("alice", "/sync/other/name.txt"));
  EXPECT_EQ(cloud_->files().Usage("alice"), 0);
  fv2::AllocateResponse a;
  // The content was uploaded before, but the only file that held it has been erased. Treating it
  // as known would give a completed file without a body behind it.
  ASSERT_TRUE(Allocate("/sync/again.txt", md5::Checksum("n"), 1, &a).ok());
  EXPECT_EQ(a.state(), fv2::ADDED) << "content no entry holds is uploaded again";
}

// Moves, deletions and folder creations step over what they touch, never over the rest of the
// account: each costs the same beside ten other files as beside twenty thousand.
TEST_F(ServiceTest, ChangesCostWhatTheyTouchWhateverTheSizeOfTheStore) {
  auto deleteAt = [&](const std::string& path) {
    fv2::DeleteRequest req;
    req.set_path(path);
    grpc::ClientContext ctx;
    Authorize(&ctx);
    fv2::DeleteResponse res;
    return Files()->Delete(&ctx, req, &res);
  };
  // The order matters: the third change deletes the folder that the second one moved. The list
  // runs once for each size of the store.
  const std::vector<std::pair<const char*, std::function<grpc::Status()>>> changes = {
      {"move a file", [&] { return Move("/sync/work/a.txt", "/sync/work/b.txt"); }},
      {"move a folder", [&] { return Move("/sync/work/dir", "/sync/moved"); }},
      {"delete a folder", [&] { return deleteAt("/sync/moved"); }},
      {"create a folder", [&] {
         fv2::CreateFolderResponse res;
         return CreateFolder("/sync/work/new", &res);
       }},
  };
  // Rebuilds the same working files beside the given number of others, then returns how many
  // entries each change stepped over.
  auto visits = [&](int others) {
    cloud_->files().WithTree("alice", [](std::map<std::string, Entry>& t) {
      // The slash at the end of the prefix spares the module root itself, as well as everything in
      // other modules.
      std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("/sync/"); });
    });
    for (int i = 0; i < others; ++i) {
      Entry e;
      e.Path = "/sync/other/f" + std::to_string(i);
      e.Size = 1;
      e.Md5 = md5::Checksum(std::to_string(i));
      // These entries are put in by their size and checksum alone, without a body, which keeps the
      // large store cheap to build.
      cloud_->files().Put("alice", e);
    }
    // A shared folder beside the moved ones: the move's refusal rules look for shares.
    cloud_->files().MountShare("alice", "/sync/other/team", "bob");
    for (const char* p : {"/sync/work/a.txt", "/sync/work/dir/x", "/sync/work/dir/y", "/sync/work/dir/sub/z"}) {
      cloud_->files().AddFile("alice", p, p);
    }
    std::vector<uint64_t> out;
    for (const auto& [name, change] : changes) {
      // Only the difference is kept, so what the setup and the earlier changes added to the
      // counter does not matter.
      const uint64_t before = cloud_->files().state().visited;
      grpc::Status st = change();
      EXPECT_TRUE(st.ok()) << name << ": " << st.error_message();
      out.push_back(cloud_->files().state().visited - before);
    }
    return out;
  };
  // The small store is measured first, so the checks at the end see what the run with 20000 files
  // left behind.
  const std::vector<uint64_t> small = visits(10), large = visits(20000);
  for (size_t i = 0; i < changes.size(); ++i) {
    // The counts must be equal, not merely close: one step for each file elsewhere would put them
    // 19990 apart.
    EXPECT_EQ(small[i], large[i]) << changes[i].first;
  }
  EXPECT_TRUE(cloud_->files().Get("alice", "/sync/work/b.txt"));
  auto trashed = cloud_->files().Get("alice", "/sync/moved/sub/z");
  ASSERT_TRUE(trashed);
  EXPECT_NE(trashed->DeletedMs, 0);
}

// Events of a burst from several threads, each handed to the connection's writer with those
// still waiting: none is lost or reordered, and those sent before the connection is ended go
// out before it closes.
TEST_F(ServiceTest, ABurstOfEventsArrivesWholeInOrderBeforeAnEnd) {
  Push client(*cloud_, "alice", "tok-1");
  // The subscription has been answered before the first event is published, so this connection is
  // due all of them.
  ASSERT_FALSE(client.answer().empty());
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string from = "/alice/Qorsa/Sync/t" + std::to_string(t) + "/" + std::to_string(i);
        cloud_->Publish("alice", PushEvent{.Type = "NEW_UPLOAD", .Actor = "alice", .From = from});
      }
    });
  }
  // The threads are joined before the connection is ended, which puts every event ahead of the
  // end.
  for (auto& th : threads) th.join();
  cloud_->push().End("alice");
  std::vector<int> next(kThreads, 0);
  std::set<std::string> uuids;
  int got = 0;
  // The loop stops when no further frame comes, whether because the connection closed or because
  // nothing arrived for 10 seconds. The count after it shows whether anything was lost.
  while (auto frame = client.Next(std::chrono::seconds(10))) {
    json ev = json::parse(*frame)["EVENT"];
    const std::string from = ev["D"]["FROM"];
    const size_t slash = from.rfind('/');
    // The path ends in the thread and the event's number: "t2/17" gives t = 2 and i = 17. Only one
    // digit is read for the thread, so kThreads may not exceed 10.
    const int t = from[slash - 1] - '0', i = std::stoi(from.substr(slash + 1));
    // The threads' events may mix in any way, but those of one thread must arrive in the order it
    // published them. A lost event shows up here as well, as a gap in the numbers.
    ASSERT_EQ(i, next[size_t(t)]) << "thread " << t << "'s events out of order";
    ++next[size_t(t)];
    uuids.insert(ev["uuid"].get<std::string>());
    ++got;
  }
  EXPECT_EQ(got, kThreads * kEach);
  // An event delivered twice, or an identifier given to two events, would make the set smaller
  // than the count.
  EXPECT_EQ(uuids.size(), size_t(kThreads * kEach));
}

// A client with a few calls in flight: the calls are served by threads that stay, not by one
// made for each call.
TEST_F(ServiceTest, ConcurrentCallsAreServedByThreadsThatStay) {
  std::mutex mu;
  std::set<pid_t> servers;
  cloud_->faults().Set("/net.qorsa.openapi.file.v2.FileService/Allocate",
                       Fault{.BeforeCall = [&](const google::protobuf::Message&) {
                         // The hook runs on several server threads at once, so the set needs a
                         // lock.
                         std::lock_guard lock(mu);
                         // The kernel's thread id tells which server thread is handling the call,
                         // since the hook runs on that thread.
                         servers.insert(pid_t(::syscall(SYS_gettid)));
                       }});
  constexpr int kClients = 6, kEach = 50;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        fv2::AllocateResponse a;
        // Each content is different, so no allocation can be completed from a stored body and all
        // of them take the same path through the server.
        const std::string content = std::to_string(c) + "/" + std::to_string(i);
        auto st = Allocate("/sync/c" + content, md5::Checksum(content), int64_t(content.size()), &a);
        EXPECT_TRUE(st.ok()) << st.error_message();
        EXPECT_EQ(a.state(), fv2::ADDED);
      }
    });
  }
  for (auto& t : clients) t.join();
  std::lock_guard lock(mu);
  EXPECT_GE(servers.size(), 1u);
  // As many threads as calls at once, and a few that the library keeps polling.
  EXPECT_LE(servers.size(), size_t(kClients + 8)) << "threads for " << kClients * kEach << " calls";
}

// The bare upload host that counts bodies: an upload completes with its announced checksum,
// the answer carries the request's identifier, the call is logged with its headers and the
// change is pushed; a range that is not where the upload stands is refused.
TEST_F(ServiceTest, TheCountingUploadHostAnswersLogsAndPushes) {
  // Switched on before the allocation, because the upload address given out there must already
  // name the bare host.
  cloud_->files().SinkUploads(true);
  Push client(*cloud_, "alice", "tok-1");
  const std::string content(5000, 's');
  fv2::AllocateResponse a;
  ASSERT_TRUE(Allocate("/sync/sunk.bin", md5::Checksum(content), int64_t(content.size()), &a).ok());
  ASSERT_EQ(a.state(), fv2::ADDED);
  // The path still follows the port, but stoi stops at the first character that is not a digit.
  const int port = std::stoi(a.upload_url().substr(a.upload_url().rfind(':') + 1));
  // Makes sure that the bare host is really the one under test and not the REST server.
  ASSERT_NE(std::to_string(port), cloud_->RestBase().substr(cloud_->RestBase().rfind(':') + 1));
  // Rest always connects to the REST server's port, so this host needs a client of its own.
  httplib::SSLClient c("127.0.0.1", port);
  c.set_ca_cert_path(cloud_->CaFile().c_str());
  c.enable_server_certificate_verification(true);
  const std::string path = a.upload_url().substr(a.upload_url().find('/', 8));

  // Nothing has arrived yet, so the upload stands at 0 and a body that starts at byte 10 does not
  // fit. The refusal must still carry the request's identifier.
  auto wrong =
      c.Post(path, {{"Range", "bytes=10-4999"}, {"x-id", "XR"}}, content.substr(10), "application/octet-stream");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 416);
  EXPECT_EQ(wrong->get_header_value("X-ID"), "XR");

  auto r = c.Post(path, {{"x-id", "XS"}, {"Authorization", "Bearer tok-1"}}, content, "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("X-ID"), "XS");
  auto e = cloud_->files().Get("alice", "/sync/sunk.bin");
  ASSERT_TRUE(e);
  // Only the checksum and the size are compared, since this host counts the bytes of a body.
  EXPECT_EQ(e->Md5, md5::Checksum(content));
  EXPECT_EQ(e->Size, int64_t(content.size()));

  std::vector<Call> posts;
  // Calls to the bare host are logged under the same name as those of the REST server, so the path
  // picks out the ones meant here.
  for (const Call& call : cloud_->log().Of("rest")) {
    if (call.Path == path) posts.push_back(call);
  }
  // The refused post is logged as well, and ahead of the one that succeeded.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Header("x-id"), "XR");
  EXPECT_EQ(posts[1].Method, "POST");
  EXPECT_EQ(posts[1].Header("x-id"), "XS");
  EXPECT_EQ(posts[1].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(posts[1].BodySize, content.size());

  json ev = client.NextEvent();
  EXPECT_EQ(ev["ST"], "NEW_UPLOAD");
  EXPECT_EQ(ev["D"]["FROM"], "/alice/Qorsa/Sync/sunk.bin");
  EXPECT_EQ(ev["D"]["md5"], md5::Checksum(content));
  // The first event already carries the identifier of the successful post, so the refused one
  // pushed nothing.
  EXPECT_EQ(ev["D"]["x-id"], "XS");
}

// An upload into a folder another user shared counts against that user's account, whatever
// the account's own state; beside it, the account's own uploads count against itself.
TEST_F(ServiceTest, AnUploadIntoASharedFolderCountsAgainstItsOwner) {
  cloud_->files().MountShare("alice", "/sync/Team", "bob");
  // Allocates the path with its own text as content and reduces the answer to a word: "full" only
  // for a lack of capacity, "other" for any other refusal, so that a failure for another reason is
  // not taken for a full account.
  auto state = [&](const std::string& path) {
    fv2::AllocateResponse a;
    auto st = Allocate(path, md5::Checksum(path), int64_t(path.size()), &a);
    return st.ok() ? "ok" : DetailOf<fv2::AllocateResponse::AllocateErrorMessage>(st).file_system_error() ==
                                    fv2::INSUFFICIENT_CAPACITY
                                ? "full"
                                : "other";
  };
  // Bob is full and alice is not, so the result depends only on whose folder the path lies in.
  cloud_->files().SetFull("bob", true);
  EXPECT_STREQ(state("/sync/Team/a.txt"), "full");
  EXPECT_STREQ(state("/sync/team/Deep/b.txt"), "full") << "found whatever the case of the path";
  EXPECT_STREQ(state("/sync/own.txt"), "ok");
  cloud_->files().SetFull("bob", false);
  // The roles are now reversed. Checking both ways shows that exactly one account is asked for
  // each path, and not both.
  cloud_->files().SetFull("alice", true);
  EXPECT_STREQ(state("/sync/Team/a.txt"), "ok");
  EXPECT_STREQ(state("/sync/own2.txt"), "full");
}

}  // namespace service_test
}  // namespace
}  // namespace qorsa::fakecloud
