/*
 * Compares masks by their short debug text, which shows field order as well as nesting, and checks
 * that bad paths end the process.
 */
#include "pkg/network/qftp/fieldmask.h"

#include <gtest/gtest.h>

namespace qorsa::qftp {
namespace {
namespace fieldmask_test {

std::string Show(const Mask& m) { return m.ShortDebugString(); }

TEST(FieldMask, PhotoMasks) {
  const std::string photo =
      "child_mask { includes { field_number: 4 } includes { field_number: 5 } includes { field_number: 6 } "
      "includes { field_number: 7 } includes { field_number: 8 } includes { field_number: 9 } "
      "includes { field_number: 2 } includes { field_number: 19 } }";
  EXPECT_EQ(Show(PhotoMaskWithComment()), "includes { field_number: 1 " + photo + " } includes { field_number: 2 }");
  EXPECT_EQ(Show(PhotoMaskWithoutComment()), "includes { field_number: 1 " + photo + " }");
}

TEST(FieldMask, NestedAndReplaced) {
  MaskBuilder b({3});
  // The last call replaces the whole mask under 3, so the 9 hung at {3, 2} goes with it and 7
  // alone is left.
  b.AddChildMask({3}, {1, 2}).AddChildMask({3, 2}, {9}).AddChildMask({3}, {7});
  EXPECT_EQ(Show(b.Build()), "includes { field_number: 3 child_mask { includes { field_number: 7 } } }");
}

TEST(FieldMaskDeathTest, UnknownPathStops) {
  EXPECT_DEATH(MaskBuilder({1}).AddChildMask({2}, {3}), "No such child 2");
  // Field 1 is there but has no child mask, so the walk stops before it looks for 4; the message
  // still prints the whole path.
  EXPECT_DEATH(MaskBuilder({1}).AddChildMask({1, 4}, {3}), "No such child 1 4");
  EXPECT_DEATH(MaskBuilder({1}).AddChildMask({}, {3}), "No such child");
}

}  // namespace fieldmask_test
}  // namespace
}  // namespace qorsa::qftp
