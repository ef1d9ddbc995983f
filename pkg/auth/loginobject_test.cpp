/*
 * Checks the login-token parser from the outside, by building tokens out of readable JSON and
 * comparing both the returned error and the fields left in the output object. One helper turns
 * text into the unpadded URL form, so most cases state only their JSON. Together the cases fix
 * which encodings are refused, how keys match, and what survives a failure.
 */
#include "pkg/auth/loginobject.h"

#include <gtest/gtest.h>

#include "pkg/encode/base64/base64.h"

namespace qorsa::auth {
namespace {
namespace loginobject_test {

// The unpadded URL form of text, as the sign-up page writes it.
std::string RawURL(std::string_view text) {
  std::string s = base64::Encode(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

TEST(ParseLoginObjectData, ReadsTheFourKeys) {
  // The token's "~~~" puts "-" into the URL form, a character the standard alphabet
  // lacks; the three text lengths leave zero, one and two characters of padding off.
  const std::string json =
      R"({"username":"ann@example.com","auth_token":"t~~~k","realm":"qorsa","well_known_link":"https://id.example/.well-known/x","other":1})";
  for (std::string extra : {"", " ", "  "}) {
    std::string data = RawURL(json + extra);
    ASSERT_EQ(data.find('='), std::string::npos);
    LoginObject got;
    Error err = ParseLoginObjectData(data, &got);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got.Username, "ann@example.com");
    EXPECT_EQ(got.AuthToken, "t~~~k");
    EXPECT_EQ(got.Realm, "qorsa");
    EXPECT_EQ(got.WellKnownLink, "https://id.example/.well-known/x");
  }
  // A three-byte group ending in "~" (0x7E) has 111110 as its last six bits, value 62, which is
  // "+" in the standard alphabet and "-" here. Three in a row put one at the end of a group
  // wherever the token starts.
  EXPECT_NE(RawURL(json).find('-'), std::string::npos) << "fixture lost its URL-alphabet character";
}

TEST(ParseLoginObjectData, KeysMatchWithoutRegardToCaseLaterWins) {
  LoginObject got;
  // Both spellings reach the same field, so the second assignment, "b", is what remains.
  ASSERT_FALSE(ParseLoginObjectData(RawURL(R"({"UserName":"a","username":"b","Realm":"r"})"), &got));
  EXPECT_EQ(got.Username, "b");
  EXPECT_EQ(got.Realm, "r");
}

TEST(ParseLoginObjectData, RefusesWhatIsNotUnpaddedURLBase64OrJSON) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"padded", base64::Encode(R"({"username":"a"})")},
      {"standard alphabet", "ab+/"},
      {"one character left", RawURL("{ }") + "e"},
      {"not JSON", RawURL("username=a")},
      {"empty", ""},
      {"JSON list", RawURL(R"(["a"])")},
  };
  for (const auto& c : cases) {
    LoginObject got;
    EXPECT_TRUE(ParseLoginObjectData(c.data, &got)) << c.name;
    EXPECT_EQ(got.Username, "") << c.name;
  }
}

TEST(ParseLoginObjectData, ARefusalQuotesNothingOfTheToken) {
  LoginObject got;
  Error err = ParseLoginObjectData(RawURL(R"({"auth_token":"plt-s3cret)"), &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not a valid login token: its content is not JSON");
}

TEST(ParseLoginObjectData, FieldsBeforeAWrongTypeStayBesideTheError) {
  LoginObject got;
  // The number 7 records the error, yet the loop goes on to auth_token; null is skipped without an
  // error of its own.
  Error err = ParseLoginObjectData(RawURL(R"({"username":"ann","realm":7,"auth_token":"tok","well_known_link":null})"), &got);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("realm"), std::string::npos) << err.Message();
  EXPECT_EQ(got.Username, "ann");
  EXPECT_EQ(got.AuthToken, "tok");
  EXPECT_EQ(got.Realm, "");
  EXPECT_EQ(got.WellKnownLink, "");
}

}  // namespace loginobject_test
}  // namespace
}  // namespace qorsa::auth
