#include "pkg/encode/encode.h"

#include <gtest/gtest.h>

namespace qorsa::encode {
namespace {
namespace encode_test {

TEST(EncodeIsNFD, TrueOnlyForDecomposedTextThatComposes) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"e\xCC\x81", true},                       // e + combining acute
      {"/docs/caf" "e\xCC\x81" "/x", true},
      {"\xC3\xA9", false},                       // already composed
      {"caf\xC3\xA9 e\xCC\x81", false},          // mixed: not NFD as a whole
      {"plain ascii", false},
      {"", false},
      {"\xE2\x82\xAC", false},                   // no decomposition at all
      {std::string("e\xCC\x81\xFF"), false},     // invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(IsNFD(c.in), c.want) << c.in;
}

}  // namespace encode_test
}  // namespace
}  // namespace qorsa::encode
