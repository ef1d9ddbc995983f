/*
 * Checks sealing and opening with in-memory keys, then LoadKey against real files in a temporary
 * directory, where the mode, size and type of the key file are read back from the system.
 */
#include "pkg/auth/crypto/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace qorsa::crypto {
namespace {
namespace crypto_test {

// A directory of its own for each test, removed with all its contents when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "crypto.XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  fsenv::LPath Join(const std::string& name) const { return localpath::NewFromAbsolute(path_ + "/" + name); }

 private:
  std::string path_;
};

TEST(Key, SealsAndOpensWithAFreshNonceEachTime) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  auto a = key->Encrypt("secret table");
  auto b = key->Encrypt("secret table");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kNonceSize + 12 + kTagSize);
  EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));
  EXPECT_EQ(a->find("secret"), std::string::npos);
  auto back = key->Decrypt(*a);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "secret table");
}

TEST(Key, RefusesChangedBytesOtherKeysAndShortInput) {
  auto key = NewKey();
  auto other = NewKey();
  auto sealed = key->Encrypt("x");
  ASSERT_TRUE(sealed);
  // Flips one bit in each byte in turn. The 12 + 1 + 16 = 29 bytes cover nonce, ciphertext and
  // tag, so a change in any of the three must be noticed.
  for (size_t i = 0; i < sealed->size(); i++) {
    std::string bad = *sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(key->Decrypt(bad)) << "byte " << i;
  }
  EXPECT_FALSE(other->Decrypt(*sealed));
  auto shortErr = key->Decrypt("12345");
  ASSERT_FALSE(shortErr);
  EXPECT_EQ(shortErr.error().Message(), "ciphertext too short (5,32) [12] != [12]");
  // 20 bytes are enough for the nonce but not for a tag as well.
  EXPECT_FALSE(key->Decrypt(sealed->substr(0, 20)));
  EXPECT_FALSE(Key("short").Encrypt("x"));
}

TEST(LoadKey, MakesThePrivateFileOnceAndReadsItBack) {
  TempDir dir;
  auto path = dir.Join("nstore.key");
  auto first = LoadKey(fsenv::Default(), path);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto second = LoadKey(fsenv::Default(), path);
  ASSERT_TRUE(second);
  // Sealing with the first key and opening with the second shows that both calls gave the same
  // key.
  auto sealed = first->Encrypt("abc");
  EXPECT_EQ(*second->Decrypt(*sealed), "abc");
  EXPECT_FALSE(std::filesystem::exists(path.String() + ".tmp"));
}

TEST(LoadKey, WhatIsAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  TempDir dir;
  auto path = dir.Join("nstore.key");
  // A readable leftover and a link to another file: the key must reach neither.
  auto victim = dir.Join("victim");
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), victim, "keep", 0644));
  // Opening the temporary name for writing would follow this link and put the key into victim,
  // which is readable by others.
  ASSERT_EQ(symlink(victim.c_str(), (path.String() + ".tmp").c_str()), 0);
  auto key = LoadKey(fsenv::Default(), path);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*fsenv::ReadFile(fsenv::Default(), victim), "keep");
  struct stat st {};
  // lstat does not follow links, so a link left in the key's place would show up as one.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto other = dir.Join("other.key");
  // This time the leftover is a plain file with mode 0644. The key file must not inherit that mode
  // or the old content.
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), localpath::NewFromAbsolute(other.String() + ".tmp"), "old", 0644));
  ASSERT_TRUE(LoadKey(fsenv::Default(), other));
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(LoadKey, AFileWithoutAKeyIsAnErrorAndStays) {
  TempDir dir;
  auto path = dir.Join("nstore.key");
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), path, "not a key"));
  auto key = LoadKey(fsenv::Default(), path);
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().Message().find("holds 9 bytes"), std::string::npos);
  // The content must survive the error, as it may be the only copy of something the user needs.
  EXPECT_EQ(*fsenv::ReadFile(fsenv::Default(), path), "not a key");
}

}  // namespace crypto_test
}  // namespace
}  // namespace qorsa::crypto
