/*
 * Pins down the counter's arithmetic, its printed form and the moments at which a path change is
 * reported, on a counter used from a single thread.
 */
#include "exe/qorsad/daemon/backup/counter.h"

#include <gtest/gtest.h>

namespace qorsa::backup {
namespace {
namespace counter_test {

TEST(RootCounter, CurrentPathReportsOnlyTheStartAndEndOfAWalk) {
  rootCounter c(localpath::NewFromAbsolute("/r"));
  EXPECT_TRUE(c.SetCurrentPath(relativepath::New("a")));
  EXPECT_FALSE(c.SetCurrentPath(relativepath::New("a", "b")));
  EXPECT_EQ(c.CurrentPath().String(), "/a/b");
  // Going back to the empty path ends the walk and reports true; setting it empty once more
  // changes nothing and reports false.
  EXPECT_TRUE(c.SetCurrentPath(relativepath::Path()));
  EXPECT_FALSE(c.SetCurrentPath(relativepath::Path()));
}

TEST(RootCounter, CountsMoveAndPrint) {
  rootCounter c(localpath::NewFromAbsolute("/r"));
  EXPECT_EQ(c.String(), "uploading[0 files 0 bytes] errors[0 files 0 bytes] total[0 files 0 bytes]");
  c.AddFiles(7, 120);
  c.AddUploading(2, 10);
  c.AddErrors(3, 30);
  c.ClearErrors(3, 30);
  EXPECT_EQ(c.String(), "uploading[2 files 10 bytes] errors[0 files 0 bytes] total[7 files 120 bytes]");
  c.ClearErrors(1, 5);  // more than was added: goes below zero
  EXPECT_EQ(c.Errors(), (measure::Count{-1, -5, 0}));
  // Negative amounts subtract: 7 files and 120 bytes become 6 and 100.
  c.AddFiles(-1, -20);
  EXPECT_EQ(c.Files(), (measure::Count{6, 100, 0}));
  c.ClearUploading();
  EXPECT_EQ(c.Uploading(), measure::Count{});
  // This resets the errors as well, which stood at -1 and -5.
  c.ClearFiles();
  EXPECT_EQ(c.Files(), measure::Count{});
  EXPECT_EQ(c.Errors(), measure::Count{});
}

}  // namespace counter_test
}  // namespace
}  // namespace qorsa::backup
