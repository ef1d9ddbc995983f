/*
 * Checks the folder functions by rewriting HOME in the process environment, covering a trailing
 * slash and an empty, a relative and an unset value.
 */
#include "pkg/path/systempath/systempath.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qorsa::systempath {
namespace {
namespace systempath_test {

TEST(SystemPath, FoldersFromHome) {
  // Copied into a string because setenv below may invalidate getenv's pointer.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(ProgramData()->String(), "/var/lib");
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(UserHome()->String(), "/home/u");
  EXPECT_EQ(UserConfig()->String(), "/home/u/.config");
  for (const char* bad : {"", "relative/home"}) {
    setenv("HOME", bad, 1);
    EXPECT_FALSE(UserConfig()) << bad;
  }
  unsetenv("HOME");
  EXPECT_FALSE(UserHome());
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace systempath_test
}  // namespace
}  // namespace qorsa::systempath
