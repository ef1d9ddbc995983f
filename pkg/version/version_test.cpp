/*
 * Checks parsing with a table of texts and comparison with chosen pairs of versions. A failing
 * text is checked for its message and for the parts read before the failure, a good one for its
 * result.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

namespace qorsa::version {
namespace {
namespace version_test {

TEST(Version, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Version want;  // the result, or the parts read before the failure
    const char* error;
  } cases[] = {
      {"1.2.3", true, {1, 2, 3}, ""},
      {"1.2", true, {1, 2, 0}, ""},
      {"1.2.3.4", true, {1, 2, 3}, ""},
      {"+1.-2.3", true, {1, -2, 3}, ""},
      {"1", false, {}, "Invalid version format [1]"},
      {"1.x.3", false, {1, 0, 0}, "Version needs to be on format [x.y.z] not [1.x.3]"},
      {" 1.2.3", false, {}, "Version needs to be on format [x.y.z] not [ 1.2.3]"},
      {"1.2.", false, {1, 2, 0}, "Version needs to be on format [x.y.z] not [1.2.]"},
      {"1.2.3.z", false, {1, 2, 3}, "Version needs to be on format [x.y.z] not [1.2.3.z]"},
  };
  for (const auto& c : cases) {
    // Starts as 0.0.0, which is what "1" and " 1.2.3" expect, since they fail before any number is
    // stored.
    Version partial;
    auto r = ParseVersion(c.text, &partial);
    // Fatal on a mismatch, because *r and r.error() below each need the matching outcome.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(partial, c.want) << c.text;
    }
  }
}

TEST(Version, CompareAndString) {
  // Parts compare as numbers: 9 is less than 10, though "10" sorts before "9" as text.
  EXPECT_TRUE((Version{1, 9, 9}).LessThan({1, 10, 0}));
  // Major decides first, so the larger Minor and Build do not count.
  EXPECT_TRUE((Version{2, 0, 0}).GreaterThanOrEquals({1, 99, 99}));
  EXPECT_TRUE((Version{1, 2, 0}).GreaterThanOrEquals({1, 2, 0}));
  EXPECT_FALSE((Version{1, 2, 0}).LessThan({1, 2, 0}));
  EXPECT_TRUE((Version{1, 2, 0}).Equals({1, 2, 0}));
  EXPECT_EQ((Version{1, 2, 0}).String(), "1.2.0");
}

}  // namespace version_test
}  // namespace
}  // namespace qorsa::version
