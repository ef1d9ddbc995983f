/*
 * Tests HookOps against a real hooks file in a temporary directory, with a guard that records its
 * calls and a manager that collects texts instead of posting them. The cases cover the list texts,
 * the guard's part in each API call, saving and reloading, and the start greeting.
 */
#include "exe/qorsad/daemon/hookops.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/portfakes_test.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::daemon {
namespace {
namespace hookops_test {

// Overrides just the text Post, so adding, listing, saving and loading run the real Manager code
// while no plain text goes out to the network.
struct Hooks final : hook::Manager {
  void Post(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class HookOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qorsa-hookops-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  HookOps Make() {
    return HookOps(guard_, HookOpsDeps{&hooks_, localpath::NewFromAbsolute(dir_, "hooks"), "testhost", &fsenv::Default()});
  }
  Result<api::WebhookAddResponse> Add(HookOps& ops, const std::string& url) {
    api::WebhookAddRequest r;
    r.set_url(url);
    r.set_method("POST");
    return ops.WebhookAdd(r);
  }
  std::string dir_;
  Hooks hooks_;
  // The flag of each guard check, in call order.
  std::vector<bool> guarded_;
  std::shared_ptr<testing::FakeGuard> guard_ =
      std::make_shared<testing::FakeGuard>([this](bool used) { guarded_.push_back(used); });
};

TEST_F(HookOpsTest, ListTexts) {
  struct Case {
    std::vector<std::string> hooks;
    std::string want;
  } cases[] = {
      {{}, "No webhooks :("},
      {{"https://a.example/h"}, "Listing 1 webhooks:\nhttps://a.example/h"},
      {{"https://a.example/h", "https://b.example/h"}, "Listing 2 webhooks:\nhttps://a.example/h\nhttps://b.example/h"},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so hooks of one case do not show up in the next.
    Hooks hooks;
    for (const auto& h : c.hooks) hooks.Add(h, "POST");
    HookOps ops(std::make_shared<testing::FakeGuard>(),
                HookOpsDeps{&hooks, localpath::NewFromAbsolute(dir_, "hooks"), "testhost", &fsenv::Default()});
    auto list = ops.WebhookList({});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->result(), c.want);
  }
}

TEST_F(HookOpsTest, EveryCallPassesTheGuardAndOnlyChangesCountAsUse) {
  HookOps ops = Make();
  ASSERT_TRUE(Add(ops, "https://hooks.example/a"));
  api::WebhookRemoveRequest rm;
  rm.set_url("https://hooks.example/a");
  ASSERT_TRUE(ops.WebhookRemove(rm));
  ASSERT_TRUE(ops.WebhookList({}));
  // Add and remove pass true and the list passes false.
  EXPECT_EQ(guarded_, (std::vector<bool>{true, true, false}));

  guard_->refusal = errors::New("Not logged in");
  // Drops the greeting of the first add, so the last check speaks for the refused calls alone.
  hooks_.texts.clear();
  EXPECT_EQ(Add(ops, "https://hooks.example/b").error().Message(), "Not logged in");
  EXPECT_EQ(ops.WebhookList({}).error().Message(), "Not logged in");
  EXPECT_TRUE(hooks_.List().empty());
  EXPECT_TRUE(hooks_.texts.empty());
}

TEST_F(HookOpsTest, AddedHooksAreKeptInTheFileAndLoadedAgain) {
  {
    HookOps ops = Make();
    ASSERT_TRUE(Add(ops, "https://hooks.example/a"));
    EXPECT_EQ(hooks_.texts, std::vector<std::string>{"Hello from qorsad on testhost!\nYour webhook is working!"});
  }
  // A second manager starts empty, so the address it lists can only have come from the file.
  Hooks fresh;
  HookOps again(std::make_shared<testing::FakeGuard>(),
                HookOpsDeps{&fresh, localpath::NewFromAbsolute(dir_, "hooks"), "testhost", &fsenv::Default()});
  again.Load();
  EXPECT_EQ(fresh.List(), std::vector<std::string>{"https://hooks.example/a"});
  // A data directory without the file is no error.
  std::filesystem::remove(dir_ + "/hooks");
  // Capturing starts after the file is gone, so it covers just the second Load.
  log::CapturedLog logs;
  again.Load();
  EXPECT_FALSE(logs.Has("Error loading hooks"));
}

TEST_F(HookOpsTest, StartGreeting) {
  HookOps ops = Make();
  ops.StartGreeting("alice", {});
  ops.StartGreeting("alice", errors::New("device was deleted remotely"));
  EXPECT_EQ(hooks_.texts, (std::vector<std::string>{
                              "qorsad started for alice on testhost",
                              "WARNING: qorsad started for alice on testhost with error: device was deleted remotely"}));
}

}  // namespace hookops_test
}  // namespace
}  // namespace qorsa::daemon
