/*
 * Pins down the texts of the error records and the kinds that the error tests recognise. Res
 * stands in for a service answer, so no network is used; the other errors are built directly from
 * their node types. Several cases wrap an error in labels first, to show that the tests still find
 * the cause beneath. Others use a plain error with a matching text, to show that the text alone is
 * not enough.
 */
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/grpcerror.h"

#include <gtest/gtest.h>

#include "pkg/network/apierror/apierror.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::qftp {
namespace {
namespace errors_test {

// Every answer carries the header ID "HX", so a text showing "BX" proves that the body's xid won.
httputil::Response Res(int status, std::string body) {
  httputil::Response r{.StatusCode = status, .Body = std::move(body)};
  r.Header.Set("X-ID", "HX");
  return r;
}

// The table covers a full record, a record without a message, a body that is not JSON and a field
// of the wrong type. An empty 204 body is not a JSON object, so it reads "Error 204: " with
// nothing after the blank.
TEST(CheckForJSONError, StatusesAndBodies) {
  EXPECT_FALSE(CheckForJSONError(Res(200, "junk")));
  EXPECT_FALSE(CheckForJSONError(Res(202, "")));
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {201, "{}", "{}\nXID: HX (201)"},
      {204, "", "Error 204: "},
      {400, R"({"message":"bad","xid":"BX","errors":[{"code":7,"type":"T"},{"code":8,"type":"U"}]})",
       "bad\nXID: BX (400)\n\tError 7: T\n\tError 8: U"},
      {500, R"({"message":""})", "{\"message\":\"\"}\nXID: HX (500)"},
      {502, "<html>", "Error 502: <html>"},
      {400, R"({"errors":"x"})", "Error 400: {\"errors\":\"x\"}"},
  };
  for (const auto& c : cases) {
    Error e = CheckForJSONError(Res(c.status, c.body));
    // Stops the test here on an empty error, since the next lines use its node.
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e.Message(), c.text) << c.body;
    EXPECT_EQ(errors::As<V2Error>(e)->StatusCode, c.status);
  }
  Error withEncoded = CheckForJSONError(Res(409, R"({"message":"m","encodedError":"QUJD"})"));
  auto* v = errors::As<V2Error>(withEncoded);
  // The quotes belong to the expected value, as the field holds raw JSON rather than the decoded
  // string.
  EXPECT_EQ(v->EncodedError, "\"QUJD\"");
}

TEST(ParseError, XmlRecords) {
  Error ok = ParseError(404, "<error><code>44</code><message>m</message><reason>No such file</reason>"
                             "<cause>c</cause><x-id>X</x-id><hostname>h</hostname></error>");
  EXPECT_EQ(ok.Message(), "No such file");
  auto* p = errors::As<ParsedError>(ok);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Code_, 44);
  EXPECT_EQ(p->XId, "X");
  EXPECT_EQ(p->CauseText(), "c");
  // Each body fails one condition: a zero code, no reason, text that is not XML, an empty body,
  // and a code "x" that reads as 0.
  for (const char* bad : {"<error><code>0</code><reason>r</reason></error>", "<error><code>3</code></error>",
                          "not xml", "", "<error><code>x</code><reason>r</reason></error>"}) {
    EXPECT_EQ(ParseError(500, bad).Message(), "Invalid statuscode 500") << bad;
  }
}

// The two download cases share status 404 and differ in the body: "{}" counts as not found and "x"
// does not. The last case has the very text of ErrGrpcNotFound but is a separate error, so the
// answer is false.
TEST(ErrorIsNotFound, Kinds) {
  auto status = [](grpc::StatusCode c) { return Error(std::make_shared<rpcerror::StatusError>(c, "m")); };
  httputil::Response dl404 = Res(404, "{}");
  struct Case {
    std::string name;
    Error err;
    bool want;
  } cases[] = {
      {"nil", Error(), false},
      {"rest 404", errors::Wrap(CheckForJSONError(Res(404, "{}")), "get"), true},
      {"rest 410", CheckForJSONError(Res(410, "{}")), false},
      {"download 404", errors::Wrap(apierror::ParseDownloadError(dl404), "dl"), true},
      {"download plain 404", apierror::ParseDownloadError(Res(404, "x")), false},
      {"grpc 5 under labels", errors::Wrap(errors::Wrap(status(grpc::StatusCode::NOT_FOUND), "a"), "b"), true},
      {"grpc 7", status(grpc::StatusCode::PERMISSION_DENIED), false},
      {"fixed cause", errors::Wrap(NewGrpcError("x", ErrGrpcNotFound()), "page"), true},
      {"other", errors::New("grpc: Not found"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorIsNotFound(c.err), c.want) << c.name;
}

TEST(ErrorIsHostNotFound, LookupsOnly) {
  Error dns(std::make_shared<httputil::DnsErrorNode>("h.test", true));
  Error url(std::make_shared<httputil::UrlErrorNode>("Get", "https://h.test/", dns));
  // Two layers lie over the lookup error here: the label, removed by taking the cause, and the URL
  // error, opened by its type.
  EXPECT_EQ(ErrorIsHostNotFound(errors::Wrap(url, "l")), "h.test");
  EXPECT_EQ(ErrorIsHostNotFound(dns), "h.test");
  // The flag false marks a lookup that failed for another reason than an unknown host, so no name
  // is returned.
  EXPECT_FALSE(ErrorIsHostNotFound(Error(std::make_shared<httputil::DnsErrorNode>("h", false))));
  EXPECT_FALSE(ErrorIsHostNotFound(errors::New("lookup h.test: no such host")));
  EXPECT_FALSE(ErrorIsHostNotFound(Error()));
}

TEST(SizeChanged, TextAndTest) {
  Error e(std::make_shared<SizeChangedError>(10, 12, 7, localpath::NewFromAbsolute("/a/b")));
  EXPECT_EQ(e.Message(), "Size changed before upload: 10 => 12 for /a/b");
  // The wrapping error is a temporary, but e still holds the node that the pointer refers to.
  EXPECT_EQ(ErrIsSizeChange(errors::Wrap(e, "upload"))->NewSize, 12);
  EXPECT_EQ(ErrIsSizeChange(errors::New("x")), nullptr);
}

}  // namespace errors_test
}  // namespace
}  // namespace qorsa::qftp
