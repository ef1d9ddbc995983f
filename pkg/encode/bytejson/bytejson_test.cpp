/*
 * Checks the byte-preserving JSON text by what goes in and comes out: values pass through Marshal
 * or MarshalIndent and back through Parse, and hand-written texts go straight to Parse. Output for
 * valid UTF-8 is also compared with gojson's, so a layout change in just one of the two writers
 * fails here.
 */
#include "pkg/encode/bytejson/bytejson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "pkg/encode/gojson/gojson.h"

namespace qorsa::bytejson {
namespace {
namespace bytejson_test {

TEST(ByteJSON, StringsOfAnyBytesReadBackUnchanged) {
  const std::string cases[] = {
      "",
      "plain.txt",
      "caf\xC3\xA9",                       // valid two-byte sequence
      "latin1 caf\xE9.txt",                // a lone byte of another encoding
      "\xFF\xFE",                          // nothing valid at all
      "\xED\xB2\x80",                      // an encoded surrogate is not valid UTF-8 either
      "trunc\xE2\x82",                     // a cut-off sequence
      "quote\" back\\ tab\t nl\n <&>",     // escapes
      std::string("nul\0byte", 8),
      "\xF0\x9F\x98\x80 emoji",
  };
  for (const auto& s : cases) {
    // The bytes sit both in an object member and in a nested array; {s, s} becomes an array
    // because its elements are plain strings, not key and value pairs.
    Json v = {{"Name", s}, {"List", {s, s}}};
    for (const auto& text : {Marshal(v), MarshalIndent(v, "", " ")}) {
      auto back = Parse(text);
      ASSERT_TRUE(back) << back.error().Message() << " in " << text;
      EXPECT_EQ((*back)["Name"].get<std::string>(), s) << text;
      EXPECT_EQ((*back)["List"][1].get<std::string>(), s) << text;
    }
  }
}

TEST(ByteJSON, InvalidBytesBecomeLowSurrogateEscapes) {
  // Byte 0xE9 is written as 0xDC00 + 0xE9 = 0xDCE9. The literal is split because "\xE9b" would be
  // read as one longer hex escape.
  EXPECT_EQ(Marshal(Json("a\xE9" "b")), R"("a\udce9b")");
  // The same text as Go writes for valid UTF-8.
  Json v = Json::parse(R"({"a":[1,2.5,"x<y"],"b":{},"c":[],"d":null,"e":true})");
  EXPECT_EQ(MarshalIndent(v, "", " "), gojson::MarshalIndent(v, "", " "));
  EXPECT_EQ(Marshal(v), gojson::Marshal(v));
}

TEST(ByteJSON, ReadsStandardEscapes) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},  // a lone high surrogate
      {R"("\udc10")", "\xEF\xBF\xBD"},  // a low surrogate no writer of ours makes
      {R"("\/\b\f\r")", "/\b\f\r"},
      {"\"raw \xE9 byte\"", "raw \xE9 byte"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
  }
}

TEST(ByteJSON, NumbersKeepTheirKind) {
  auto v = Parse(R"([0, -12, 9223372036854775807, 18446744073709551615, 1.5, 1e3])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1].get<int64_t>(), -12);
  EXPECT_EQ((*v)[2].get<int64_t>(), INT64_MAX);
  // This number is past INT64_MAX, so a signed integer cannot hold it and a double would round it.
  EXPECT_TRUE((*v)[3].is_number_unsigned());
  EXPECT_DOUBLE_EQ((*v)[4].get<double>(), 1.5);
  // 1e3 is a whole number, but its exponent makes it a float.
  EXPECT_TRUE((*v)[5].is_number_float());
}

TEST(ByteJSON, RefusesMalformedText) {
  // 1e400 is well formed and fails because it exceeds the range of a double.
  const std::string bad[] = {
      "", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "\"unterminated", "\"ctl\x01\"", "01", "-", "1.", "1e",
      "tru", "nul", "1e400", "\"\\x\"", "\"\\u12\"", "{} {}", "[1 2]", "{1:2}",
  };
  for (const auto& s : bad) EXPECT_FALSE(Parse(s)) << s;
  // The brackets balance, so depth alone makes 600 levels fail while 500 pass.
  EXPECT_FALSE(Parse(std::string(600, '[') + std::string(600, ']')));
  EXPECT_TRUE(Parse(std::string(500, '[') + std::string(500, ']')));
}

}  // namespace bytejson_test
}  // namespace
}  // namespace qorsa::bytejson
