#include "pkg/system/system.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace qorsa::system {
namespace {
namespace system_test {

class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeEnv, GetHomeJoinsDataDirName) {
  setenv("HOME", "/home/ann/", 1);
  auto h = GetHome();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->String(), "/home/ann/.qorsad");
}

TEST_F(HomeEnv, GetHomeRefusesUnusableHome) {
  for (const char* v : {"", "relative/home"}) {
    setenv("HOME", v, 1);
    EXPECT_FALSE(GetHome().has_value()) << v;
  }
  unsetenv("HOME");
  EXPECT_FALSE(GetHome().has_value());
}

TEST(SystemTest, OSNameIsTheKernelsLowerCased) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string want = u.sysname;
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(OSName(), want);
  EXPECT_NE(OSName(), "freebsd");
  EXPECT_FALSE(Arch().empty());
}

}  // namespace system_test
}  // namespace
}  // namespace qorsa::system
