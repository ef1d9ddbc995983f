/*
 * Checks the home directory, the system name and the allocator settings against the live process.
 * The home tests change the real environment and rely on a fixture to restore it, while the
 * settings tests pass in a lookup over a map and leave the environment alone. The last test
 * applies the settings for real and measures resident memory around a burst of allocations in a
 * second thread.
 */
#include "pkg/system/system.h"

#include <stdlib.h>
#include <sys/utsname.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qorsa::system {
namespace {
namespace system_test {

// Saves HOME before each test and puts it back afterwards, since the environment is shared by the
// whole process. The optional keeps an unset HOME apart from an empty one.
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
  // The trailing slash checks that joining does not double it.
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
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(OSName(), want);
  EXPECT_NE(OSName(), "freebsd");
  EXPECT_FALSE(Arch().empty());
}

#if defined(__GLIBC__)
TEST(AllocatorTest, SettingsLeaveWhatTheUserSet) {
  struct Case {
    std::map<std::string, std::string> env;
    // The parameters expected to remain, in the order of the settings table, because the vectors
    // are compared element by element.
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {{}, {M_ARENA_MAX, M_TRIM_THRESHOLD, M_MMAP_THRESHOLD}},
      {{{"MALLOC_ARENA_MAX", "1"}}, {M_TRIM_THRESHOLD, M_MMAP_THRESHOLD}},
      {{{"MALLOC_TRIM_THRESHOLD_", "0"}, {"MALLOC_MMAP_THRESHOLD_", ""}}, {M_ARENA_MAX}},
      {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=4096"}},
       {M_ARENA_MAX, M_MMAP_THRESHOLD}},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, {M_TRIM_THRESHOLD, M_MMAP_THRESHOLD}},
      // A longer name that begins with a setting's is another setting.
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max_x=2:glibc.malloc.mmap_threshold"}},
       {M_ARENA_MAX, M_TRIM_THRESHOLD, M_MMAP_THRESHOLD}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const AllocatorSetting& s : AllocatorSettings([&](const char* name) -> const char* {
           auto it = c.env.find(name);
           // Null means unset, while an empty value still counts as the user's choice, as the
           // third case shows. The pointers stay valid because the cases outlive the call.
           return it == c.env.end() ? nullptr : it->second.c_str();
         })) {
      EXPECT_GT(s.value, 0);
      got.push_back(s.param);
    }
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    EXPECT_EQ(got, c.want) << env;
  }
}

// Resident anonymous memory of this process in kB, or -1 when the status file has no such entry.
long RssAnonKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kb = -1;
  while (in >> key) {
    if (key == "RssAnon:") in >> kb;
    // Skips the rest of the line so that the next word read is again a key.
    in.ignore(1 << 16, '\n');
  }
  return kb;
}

TEST(AllocatorTest, WhatAThreadFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  // Applied before the thread starts, so the thread allocates under the fixed thresholds from its
  // first block.
  TuneAllocator();
  long grew = 0;
  std::thread([&] {
    // A large block, freed: the C library's own thresholds would rise to its size and keep a
    // free top of the thread's arena below twice that.
    constexpr size_t kBig = size_t{16} << 20;
    auto big = std::make_unique<char[]>(kBig);
    // Writing to the pages makes them resident; untouched ones would not count.
    std::memset(big.get(), 1, kBig);
    big.reset();
    const long before = RssAnonKb();
    // 96 * 1024 pieces of 256 bytes make 24 MB. Each piece is far below the 128 kB mmap threshold,
    // so they come from an arena and not from mappings of their own.
    std::vector<std::unique_ptr<char[]>> pieces(96 * 1024);
    for (auto& p : pieces) {
      p = std::make_unique<char[]>(256);
      std::memset(p.get(), 2, 256);
    }
    pieces.clear();
    // clear destroys the pieces but keeps the pointer array, about 768 kB, which would otherwise
    // count as growth.
    pieces.shrink_to_fit();
    ReleaseFreeMemory();
    // Measured while the thread is still running, so its exit plays no part in the result.
    grew = RssAnonKb() - before;
  }).join();
  EXPECT_LT(grew, 4 * 1024) << "kB still resident of 24 MB freed";
}
#endif

}  // namespace system_test
}  // namespace
}  // namespace qorsa::system
