/*
 * Runs Ensure and Read against real files in a throwaway directory and checks the returned token
 * together with what lies on disk: modes, contents and leftovers. The last test swaps the plain
 * environment for a FaultEnv that halts after a chosen number of calls, then lets an ordinary
 * Ensure start over on what remains. WellFormed and Equal also get a test of their own that needs
 * no disk and no fixture.
 */
#include "pkg/rpc/apitoken/apitoken.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"

namespace qorsa::apitoken {
namespace {
namespace apitoken_test {

namespace fs = std::filesystem;

class ApiTokenTest : public ::testing::Test {
 protected:
  // The variable outranks the file in Read, so one set in the shell that runs the tests would hide
  // the file under test; it is cleared before and after each test.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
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
    // Drops the file type bits, leaving permissions to compare with values such as 0700.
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
  auto first = Ensure(fsenv::Default(), dir);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(WellFormed(*first)) << *first;
  EXPECT_EQ(Mode(dir), 0700u);
  const std::string file = dir + "/" + std::string(kFileName);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Slurp(file), *first + "\n");
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  auto again = Ensure(fsenv::Default(), dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  auto client = Read(fsenv::Default(), dir);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(*client, *first);
}

TEST_F(ApiTokenTest, TwoDataDirectoriesGetDifferentTokens) {
  auto a = Ensure(fsenv::Default(), root_ + "/a");
  auto b = Ensure(fsenv::Default(), root_ + "/b");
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
  auto token = Ensure(fsenv::Default(), dir);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(WellFormed(*token));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Slurp(file), *token + "\n");

  // Now the content is good and just the mode is loose: the token has to survive and the mode
  // alone change.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto again = Ensure(fsenv::Default(), dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(ApiTokenTest, ClientPrefersTheEnvironmentAndFailsWithoutAnyToken) {
  EXPECT_FALSE(Read(fsenv::Default(), root_ + "/nowhere"));

  const std::string fromEnv(64, 'a');
  ::setenv(kEnvVar, fromEnv.c_str(), 1);
  auto t = Read(fsenv::Default(), root_ + "/nowhere");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, fromEnv);

  ::setenv(kEnvVar, "short", 1);
  EXPECT_FALSE(Read(fsenv::Default(), root_ + "/nowhere"));
}

TEST(ApiTokenCompare, WellFormedAndEqual) {
  const std::string tok(64, 'b');
  // The differing digit sits once at the end and once at the start; the other false cases differ
  // in length.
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

// A crash at any step of the first start leaves no token file or a whole one; the next start
// then finds the token a finished start handed out.
TEST_F(ApiTokenTest, ACrashAtAnyStepOfTheFirstWriteLeavesNoHalfToken) {
  const std::string dir = root_ + "/data";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::size_t steps = 0;
  {
    faultenv::FaultEnv env(fsenv::Default());
    ASSERT_TRUE(Ensure(env, dir));
    // A full run counts the environment calls of a first start; its token is then removed so that
    // the loop begins without one.
    steps = env.Calls().size();
    fs::remove(dir + "/api.token");
  }
  // k equal to steps is included: there the halt comes after the last call of a complete start.
  for (std::size_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " calls");
    faultenv::FaultEnv env(fsenv::Default());
    env.HaltAfter(k);
    auto first = Ensure(env, dir);
    ASSERT_FALSE(env.Crash());
    if (fs::exists(dir + "/api.token")) {
      EXPECT_TRUE(WellFormed(Slurp(dir + "/api.token").substr(0, 64))) << Slurp(dir + "/api.token");
    }
    auto next = Ensure(fsenv::Default(), dir);
    ASSERT_TRUE(next) << next.error().Message();
    // A token that Ensure reported as made must outlast the crash; if Ensure failed, the next
    // start may pick another.
    if (first) {
      EXPECT_EQ(*next, *first);
    }
    fs::remove(dir + "/api.token");
    fs::remove(dir + "/api.token.tmp");
  }
}

}  // namespace apitoken_test
}  // namespace
}  // namespace qorsa::apitoken
