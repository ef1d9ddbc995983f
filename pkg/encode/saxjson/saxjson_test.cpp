#include "pkg/encode/saxjson/saxjson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/encode/saxjson/events.h"

namespace qorsa::saxjson {
namespace {

struct Read {
  Outcome outcome;
  std::vector<std::string> quick;      // the calls of Parse
  bool accepted = false;               // nlohmann's result
  std::vector<std::string> reference;  // nlohmann's calls
};

Read Both(std::string_view text, long refuseAt = -1) {
  Read r;
  Events quick(refuseAt), reference(refuseAt);
  r.outcome = Parse(text, quick);
  r.quick = quick.seen;
  r.accepted = nlohmann::json::sax_parse(text, &reference, nlohmann::json::input_format_t::json, true);
  r.reference = reference.seen;
  return r;
}

// Texts the quick reader takes whole: it must make nlohmann's calls, and stop where a refused
// call stops nlohmann.
TEST(SaxJson, TakesCommonFormsWithNlohmannsCalls) {
  const std::vector<std::string> texts = {
      "{}", "[]", "  {\n\t\"a\" :\r 1 , \"b\":[ ] }  ", R"({"a":{"b":[1,[2,{}],"c"]},"a":null})",
      R"([0,-0,7,-7,9223372036854775807,-9223372036854775808,9999999999999999999])",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u00C9","\ud83d\ude00","a\u0000b","\u003c\u0026\u003e"])",
      "[\"\xc3\xa9\",\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\",\"\xed\x9f\xbf\",\"\xef\xbf\xbd\",\"\xf4\x8f\xbf\xbf\"]",
      "true", "false", "null", "\"x\"", "42", "-1", R"({"":""})",
      R"({"generation":3,"path":"/a/b","files":[{"modified":1700000000000,"created":-5,"filename":"f.txt","size":12,"checksum":"d41d8cd98f00b204e9800998ecf8427e"}],"folders":["c","d"],"attrs":{"k":"v"}})",
  };
  for (const std::string& text : texts) {
    Read r = Both(text);
    EXPECT_EQ(r.outcome, Outcome::Done) << text;
    EXPECT_TRUE(r.accepted) << text;
    EXPECT_EQ(r.quick, r.reference) << text;
    for (long at = 0; at < static_cast<long>(r.reference.size()); ++at) {
      Read refused = Both(text, at);
      EXPECT_EQ(refused.outcome, Outcome::Stopped) << text << " refused at " << at;
      EXPECT_FALSE(refused.accepted) << text << " refused at " << at;
      EXPECT_EQ(refused.quick, refused.reference) << text << " refused at " << at;
    }
  }
}

// Texts it leaves to nlohmann, whether nlohmann takes them (fractions, long numbers, a byte-order
// mark) or not (every kind of syntax error): it must not claim to have read them.
TEST(SaxJson, LeavesRarerFormsAndErrorsToNlohmann) {
  const std::vector<std::string> texts = {
      "1.5", "1e3", "[1E-2]", "-0.0", "18446744073709551615", "[12345678901234567890]", "-9223372036854775809",
      "\xef\xbb\xbf{}", "",  "   ", "01", "-", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "{\"a\":1}x",
      "[1 2]", "tru", "nul", "truex", "[\"abc", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"a\tb\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf5\x80\x80\x80\"",
      "\"\xe2\x82\"", "\"\x80\"", "[", "{", "{\"a\":", "]", "[1]]", "{}{}", "[/*c*/1]",
  };
  for (const std::string& text : texts) {
    Read r = Both(text);
    EXPECT_EQ(r.outcome, Outcome::Unsure) << text;
  }
}

}  // namespace
}  // namespace qorsa::saxjson
