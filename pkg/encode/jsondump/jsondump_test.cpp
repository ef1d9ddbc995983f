/*
 * Feeds malformed UTF-8 to both Text overloads and compares the exact JSON text, first for lone
 * strings, then for an indented record that is parsed again.
 */
#include "pkg/encode/jsondump/jsondump.h"

#include <gtest/gtest.h>

namespace qorsa::jsondump {
namespace {

TEST(JsonDump, BytesThatAreNotUtf8BecomeReplacementCharactersAndTheRestStays) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff name", "\"bad\xef\xbf\xbd name\""},
      {"cut \xc3", "\"cut \xef\xbf\xbd\""},
      {"\xed\xa0\x80 surrogate", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate\""},
  };
  // A sequence cut off after C3 costs one U+FFFD, while the encoded surrogate ED A0 80 costs
  // three, one for each byte.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(nlohmann::json(c.in)), c.out) << c.in;
    EXPECT_EQ(Text(nlohmann::ordered_json(c.in)), c.out) << c.in;
  }
  // Inside a record, indented, the record is whole and reads back.
  nlohmann::ordered_json rec{{"error", "upload of /x\xfe.txt failed"}, {"n", 1}};
  std::string text = Text(rec, 1);
  EXPECT_EQ(text, "{\n \"error\": \"upload of /x\xef\xbf\xbd.txt failed\",\n \"n\": 1\n}");
  EXPECT_EQ(nlohmann::json::parse(text)["n"], 1);
}

}  // namespace
}  // namespace qorsa::jsondump
