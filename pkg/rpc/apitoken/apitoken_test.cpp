#include "pkg/rpc/apitoken/apitoken.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qorsa::apitoken {
namespace {
namespace apitoken_test {

namespace fs = std::filesystem;

class ApiTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/apitoken-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::unsetenv(kEnvVar);
  }
  void TearDown() override {
    ::unsetenv(kEnvVar);
    fs::remove_all(root_);
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
};

TEST_F(ApiTokenTest, FirstStartCreatesPrivateFileAndLaterStartsReuseIt) {
  const std::string dir = root_ + "/data";
  auto first = Ensure(dir);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(WellFormed(*first)) << *first;
  EXPECT_EQ(Mode(dir), 0700u);
  const std::string file = dir + "/" + std::string(kFileName);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Slurp(file), *first + "\n");
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  auto again = Ensure(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  auto client = Read(dir);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(*client, *first);
}

TEST_F(ApiTokenTest, TwoDataDirectoriesGetDifferentTokens) {
  auto a = Ensure(root_ + "/a");
  auto b = Ensure(root_ + "/b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(ApiTokenTest, LooseModesAreTightenedAndABrokenFileIsReplaced) {
  const std::string dir = root_ + "/data";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/" + std::string(kFileName);
  {
    std::ofstream(file) << "not a token\n";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto token = Ensure(dir);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(WellFormed(*token));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Slurp(file), *token + "\n");

  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto again = Ensure(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(ApiTokenTest, ClientPrefersTheEnvironmentAndFailsWithoutAnyToken) {
  EXPECT_FALSE(Read(root_ + "/nowhere"));

  const std::string fromEnv(64, 'a');
  ::setenv(kEnvVar, fromEnv.c_str(), 1);
  auto t = Read(root_ + "/nowhere");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, fromEnv);

  ::setenv(kEnvVar, "short", 1);
  EXPECT_FALSE(Read(root_ + "/nowhere"));
}

TEST(ApiTokenCompare, WellFormedAndEqual) {
  const std::string tok(64, 'b');
  struct Case {
    std::string presented;
    bool equal;
  } cases[] = {
      {tok, true},
      {std::string(63, 'b') + "c", false},
      {"c" + std::string(63, 'b'), false},
      {std::string(63, 'b'), false},
      {tok + "b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Equal(c.presented, tok), c.equal) << c.presented;

  EXPECT_TRUE(WellFormed(std::string(64, 'f')));
  EXPECT_FALSE(WellFormed(std::string(64, 'F')));
  EXPECT_FALSE(WellFormed(std::string(64, 'g')));
  EXPECT_FALSE(WellFormed(std::string(65, '0')));
}

}  // namespace apitoken_test
}  // namespace
}  // namespace qorsa::apitoken
