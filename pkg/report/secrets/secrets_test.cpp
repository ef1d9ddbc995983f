#include "pkg/report/secrets/secrets.h"

#include <gtest/gtest.h>

namespace qorsa::secrets {
namespace {
namespace secrets_test {

TEST(Secrets, RedactMasksEveryOccurrence) {
  EXPECT_EQ(Redact("nothing registered here"), "nothing registered here");
  Add("s3cr3t");
  Add("");  // ignored: it would match everywhere
  EXPECT_EQ(Redact("user:s3cr3t@host and s3cr3ts3cr3t"), "user:***@host and ******");
  EXPECT_EQ(Redact("plain"), "plain");
}

}  // namespace secrets_test
}  // namespace
}  // namespace qorsa::secrets
