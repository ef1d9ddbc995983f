/*
 * Compares the record with a uname call made by the test itself, so the expected name and release
 * follow the running kernel.
 */
#include "pkg/system/ostype/ostype.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace qorsa::ostype {
namespace {
namespace ostype_test {

TEST(OSType, KernelNameAndRelease) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  OsInfo i = OSTypeAsProto();
  EXPECT_EQ(i.os(), u.sysname);
  EXPECT_EQ(i.version(), u.release);
  EXPECT_EQ(i.arch(), "amd64");
  EXPECT_EQ(i.version().find('\n'), std::string::npos);
}

}  // namespace ostype_test
}  // namespace
}  // namespace qorsa::ostype
