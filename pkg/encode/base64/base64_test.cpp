/*
 * Checks both directions on every length of final group, then what Decode tolerates and refuses.
 */
#include "pkg/encode/base64/base64.h"

#include <gtest/gtest.h>

namespace qorsa::base64 {
namespace {
namespace base64_test {

TEST(Base64, RoundTripsAndRefusesWhatIsNotStandard) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    auto back = Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  EXPECT_EQ(Decode("Zm9v\r\nYg=="), "foob") << "line breaks are skipped";
  // In order: missing or short padding, a space, the two URL-safe characters, too much padding,
  // and padding before the last group.
  for (const char* bad : {"Zg", "Zg=", "Zm9v Yg==", "Zm-v", "Zm_v", "Z===", "Zg==Zg=="}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

}  // namespace base64_test
}  // namespace
}  // namespace qorsa::base64
