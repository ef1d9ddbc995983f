// The fake cloud as the client tests meet it: the account "alice" with the bearer token
// "tok-1", the fake's CA trusted by the HTTP client, and bytes for the files.
//
//   ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
//   ...
//   httputil::SetExtraRootsPem("");  // in TearDown
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::cloudtest {

inline constexpr const char* kUser = "alice";
inline constexpr const char* kToken = "tok-1";

// The account with its token; a test sets more of it before Start.
inline fakecloud::Account Alice() {
  fakecloud::Account a;
  a.Username = kUser;
  a.Tokens = {kToken};
  return a;
}

// Bytes that differ from position to position and from seed to seed, so a misplaced piece shows.
inline std::string Content(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// Starts the fake with the account and trusts its CA until httputil::SetExtraRootsPem(""); for
// programs other than tests (benchmarks), which have no fatal failure.
inline Result<std::unique_ptr<fakecloud::FakeCloud>> Started(const fakecloud::Account& account = Alice()) {
  auto c = fakecloud::FakeCloud::Start();
  if (!c) return c;
  httputil::SetExtraRootsPem((*c)->pki().CaCertPem);
  (*c)->state().AddAccount(account);
  return c;
}

// The same in a test: a fake that does not start fails the test fatally.
inline void Start(std::unique_ptr<fakecloud::FakeCloud>* cloud, const fakecloud::Account& account = Alice()) {
  auto c = Started(account);
  ASSERT_TRUE(c) << c.error().Message();
  *cloud = std::move(*c);
}

}  // namespace qorsa::cloudtest
