/*
 * Tests delivery to several front ends, the dropping of failed ones, identifiers and cancellation.
 * Streams block, so they run in std::async threads while the test thread calls Execute.
 */
#include "exe/qorsad/daemon/apiserver/commandproxy.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

namespace qorsa::apiserver {
namespace {
namespace commandproxy_test {

using namespace std::chrono_literals;

api::AwaitCommandResponse Command(const std::string& path) {
  api::AwaitCommandResponse c;
  c.set_path(path);
  return c;
}

// Needed before Execute, because a command sent before the streams have registered would be lost.
void WaitForStreams(const CommandProxy& p, size_t n) {
  (void)testsupport::Eventually([&] { return p.size() == n; }, 1s);
  ASSERT_EQ(p.size(), n);
}

// The deliveries run on the thread that calls Execute, here the test's own, so gotA and gotB can
// be read right after it without a lock.
TEST(CommandProxy, EveryFrontEndGetsTheCommandAndADepartedOneIsDropped) {
  CommandProxy p;
  std::vector<std::string> gotA, gotB;
  std::atomic<bool> aGone{false}, bGone{false};
  auto a = std::async(std::launch::async, [&] {
    return p.Stream([&](const api::AwaitCommandResponse& c) -> Error {
      if (aGone) return errors::New("a went away");
      gotA.push_back(c.path());
      return {};
    });
  });
  auto b = std::async(std::launch::async, [&] {
    return p.Stream([&](const api::AwaitCommandResponse& c) -> Error {
      if (bGone) return errors::New("client went away");
      gotB.push_back(c.path());
      return {};
    });
  });
  WaitForStreams(p, 2);
  p.Execute(Command("/x/one"));
  EXPECT_EQ(gotA, std::vector<std::string>{"/x/one"});
  EXPECT_EQ(gotB, std::vector<std::string>{"/x/one"});

  bGone = true;
  p.Execute(Command("/x/two"));
  // Execute has already dropped b, but b's thread still has to wake up and return the error.
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  Error err = b.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "client went away");
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(gotA, (std::vector<std::string>{"/x/one", "/x/two"}));
  EXPECT_EQ(a.wait_for(10ms), std::future_status::timeout) << "the other front end stopped waiting";

  p.Execute(Command("/x/three"));
  EXPECT_EQ(gotA.size(), 3u);
  EXPECT_EQ(gotB.size(), 1u);

  // The flag alone ends nothing: a notices it only when the next command is delivered, hence the
  // Execute that follows.
  aGone = true;
  p.Execute(Command("/x/four"));
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.get().Message(), "a went away");
  EXPECT_EQ(p.size(), 0u);
}

TEST(CommandProxy, NoFrontEndLosesTheCommandAndIdentifiersAreNotReused) {
  CommandProxy p;
  p.Execute(Command("/lost"));
  // Identifiers 1, 2 and 3 are given out; each delivery returns false, so the next command drops
  // all three.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(p.add([](const api::AwaitCommandResponse&) { return false; }), i);
  p.Execute(Command("/drops-all"));
  EXPECT_EQ(p.size(), 0u);
  // The map is empty again, yet the counter goes on from 3 to 4.
  EXPECT_EQ(p.add([](const api::AwaitCommandResponse&) { return true; }), 4);
}

TEST(CommandProxy, CancelledStreamEndsAndIsRemoved) {
  CommandProxy p;
  std::atomic<bool> cancelled{false};
  auto s = std::async(std::launch::async, [&] {
    // This send always succeeds, so only the cancellation, looked at every 5 ms, can end the
    // stream.
    return p.Stream([](const api::AwaitCommandResponse&) -> Error { return {}; }, [&] { return cancelled.load(); },
                    5ms);
  });
  WaitForStreams(p, 1);
  cancelled = true;
  ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s.get());
  // No waiting is needed: the entry is erased before Stream returns.
  EXPECT_EQ(p.size(), 0u);
}

}  // namespace commandproxy_test
}  // namespace
}  // namespace qorsa::apiserver
