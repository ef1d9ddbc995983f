/*
 * Pins the exact text the writer produces, mostly through Marshal and MarshalIndent on small
 * values. Strings and floats run through tables of input and wanted text, while containers are
 * built by hand and compared as a whole. As stored records depend on this text byte for byte, a
 * changed expectation here means a changed format.
 */
#include "pkg/encode/gojson/gojson.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorsa::gojson {
namespace {
namespace gojson_test {

using nlohmann::ordered_json;

TEST(GoJSONString, EscapesLikeGo) {
  struct Case {
    // A std::string, so that a row can hold a NUL byte by giving its length.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form, an
      // encoded surrogate and a code point above U+10FFFF each become one \ufffd per byte.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    // A string at the top level makes Marshal return just what AppendString writes, quotes
    // included.
    EXPECT_EQ(Marshal(ordered_json(c.in)), c.want) << "input: " << c.in;
  }
}

// The rows sit on both sides of the switch in form: 0.000001 is still plain and 0.0000001 is not;
// 999999999999999868928, the last double below 1e21, is plain and 1e21 is not. Large plain values
// show the shortest digits padded with zeros, not the exact binary value.
TEST(GoJSONNumber, FloatsAsGoWritesFloat64) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e300, "-1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(ordered_json(c.in)), c.want) << "input: " << c.in;
  }
  // NaN and infinity remain floats inside the Json value, so the "null" comes from AppendFloat's
  // own check and not from the null case of Append.
  EXPECT_EQ(Marshal(ordered_json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(Marshal(ordered_json(std::numeric_limits<double>::infinity())), "null");
}

TEST(GoJSONNumber, IntegersInFull) {
  // The maximum uint64_t is stored as an unsigned number and the others as signed ones, so both
  // integer cases of Append are run. The minimum int64_t has no positive counterpart, so negating
  // it to print it would overflow.
  ordered_json v = ordered_json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<uint64_t>::max(), 0, -1});
  EXPECT_EQ(Marshal(v), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

TEST(GoJSONMarshal, CompactKeepsInsertionOrder) {
  ordered_json v;
  v["zeta"] = 1;
  // The array holds each literal JSON has: true, false and null.
  v["alpha"] = ordered_json::array({true, false, nullptr});
  v["mid"] = ordered_json::object();
  v["list"] = ordered_json::array();
  v["nested"] = {{"b", "x"}, {"a", 2.5}};
  EXPECT_EQ(Marshal(v), R"({"zeta":1,"alpha":[true,false,null],"mid":{},"list":[],"nested":{"b":"x","a":2.5}})");
  // Keys are escaped like any string.
  EXPECT_EQ(Marshal(ordered_json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(GoJSONMarshal, UnorderedObjectsSortKeysLikeGoMaps) {
  nlohmann::json v = {{"b", 1}, {"a", 2}, {"B", 3}};
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), whatever the order of
  // insertion.
  EXPECT_EQ(Marshal(v), R"({"B":3,"a":2,"b":1})");
}

TEST(GoJSONMarshal, BinaryAsBase64) {
  // The lengths cover no bytes, remainders of one and two, and a full group. The last row is a
  // full group plus one byte, and its high bits reach index 63, which is "/" in the standard
  // alphabet and "_" in the URL-safe one.
  for (auto [bytes, want] : {std::pair<std::vector<uint8_t>, std::string>{{}, R"("")"},
                             {{'f'}, R"("Zg==")"},
                             {{'f', 'o'}, R"("Zm8=")"},
                             {{'f', 'o', 'o'}, R"("Zm9v")"},
                             {{0xff, 0xfe, 0xfd, 0x00}, R"("//79AA==")"}}) {
    EXPECT_EQ(Marshal(ordered_json::binary(bytes)), want);
  }
}

TEST(GoJSONMarshalIndent, GoLayout) {
  ordered_json v;
  v["Files"] = 3;
  // The mixed elements keep this list an array, and its two empty containers must stay on their
  // own single lines within the indented layout.
  v["list"] = {1, "two", ordered_json::object(), ordered_json::array()};
  v["obj"] = {{"k", nullptr}};
  v["empty"] = ordered_json::object();
  EXPECT_EQ(MarshalIndent(v, "", " "),
            "{\n"
            " \"Files\": 3,\n"
            " \"list\": [\n"
            "  1,\n"
            "  \"two\",\n"
            "  {},\n"
            "  []\n"
            " ],\n"
            " \"obj\": {\n"
            "  \"k\": null\n"
            " },\n"
            " \"empty\": {}\n"
            "}");
  // The prefix starts every line but the first.
  EXPECT_EQ(MarshalIndent(ordered_json{{"a", {1}}}, ">", "\t"), "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
}

TEST(GoJSONMarshalIndent, ScalarsAndEmptyContainersStayOnOneLine) {
  // The visible prefix "p" would show up in the result if a line break were written, so its
  // absence proves that none was.
  EXPECT_EQ(MarshalIndent(ordered_json::object(), "p", "  "), "{}");
  EXPECT_EQ(MarshalIndent(ordered_json::array(), "p", "  "), "[]");
  EXPECT_EQ(MarshalIndent(ordered_json("a&b"), "p", "  "), R"("a\u0026b")");
  // Numbers take the same path as in Marshal, so the short exponent form must appear here too.
  EXPECT_EQ(MarshalIndent(ordered_json(1e-7), "", " "), "1e-7");
}

}  // namespace gojson_test
}  // namespace
}  // namespace qorsa::gojson
