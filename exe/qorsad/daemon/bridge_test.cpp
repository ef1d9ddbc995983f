/*
 * Checks the bridge's retries and tree counts against a scripted remote tree and a fake clock.
 * FakeLister answers from maps that the tests fill, and counts the calls for each path. Where the
 * bridge pauses between attempts, the listing runs on a second thread while the test moves the
 * clock forward.
 */
#include "exe/qorsad/daemon/bridge.h"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {
namespace {
namespace bridge_test {

using namespace std::chrono_literals;

using log::CapturedLog;

// A remote tree by path text; a path may instead fail a number of times first.
class FakeLister final : public qftp::FolderLister {
 public:
  // The call is counted before its outcome is chosen, so failed attempts count too. Scripted
  // failures are used up first, and after them the tree answers.
  Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath& path) override {
    std::lock_guard lock(mu);
    ++calls[path.String()];
    if (auto f = failures.find(path.String()); f != failures.end() && f->second > 0) {
      --f->second;
      return errors::Fail(errors::New("connection reset"));
    }
    auto it = tree.find(path.String());
    // The not-found error is wrapped in another one, so the bridge must recognise it through the
    // wrapper.
    if (it == tree.end()) return errors::Fail(errors::WithInner("listing", qftp::ErrNotFound()));
    return it->second;
  }
  // Sets the listing of this one path. A name in folders gets no listing of its own, so unless
  // Folder is called for it too, it is answered as not found.
  void Folder(const remotepath::RPath& path, std::vector<std::pair<std::string, int64_t>> files,
              std::vector<std::string> folders) {
    pathitem::PathItem item;
    for (auto& [name, size] : files) {
      auto* c = item.add_children();
      c->set_name(name);
      c->set_type(pathitem::FILE);
      c->set_size(size);
    }
    for (auto& name : folders) {
      auto* c = item.add_children();
      c->set_name(name);
      c->set_type(pathitem::FOLDER);
    }
    tree[path.String()] = item;
  }
  std::mutex mu;
  std::map<std::string, pathitem::PathItem> tree;
  std::map<std::string, int> failures;
  std::map<std::string, int> calls;
};

class BridgeTest : public ::testing::Test {
 protected:
  remotepath::RPath root_ = remotepath::NewFromModulePath(remotepath::Backup, "dev", "docs");
  std::shared_ptr<FakeLister> api_ = std::make_shared<FakeLister>();
  concurrent::FakeClock clock_;
  // Declared last because it is built from the lister and the clock above; it keeps a reference to
  // the clock.
  DaemonApiBridge bridge_{api_, clock_};
};

TEST_F(BridgeTest, MissingFolderIsAskedOnce) {
  auto got = bridge_.SimpleFolderListing(root_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(qftp::ErrorIsNotFound(got.error()));
  EXPECT_EQ(api_->calls[root_.String()], 1);
}

TEST_F(BridgeTest, OtherFailuresAreTriedThreeTimesOneSecondApart) {
  api_->Folder(root_, {}, {});
  struct Case {
    int failures;
    bool ok;
    int retryLines;
  };
  // With two failures the third attempt succeeds, with three the last error comes back. Both cases
  // make three calls, two pauses and two retry lines.
  for (const Case& c : {Case{2, true, 2}, Case{3, false, 2}}) {
    api_->failures[root_.String()] = c.failures;
    api_->calls.clear();
    CapturedLog logs;
    Result<pathitem::PathItem> got;
    std::thread t([&] { got = bridge_.SimpleFolderListing(root_); });
    for (int pause = 0; pause < 2; ++pause) {
      // The clock may move only once the bridge is asleep on it; an advance made earlier would not
      // count towards the pause, and the listing would stay blocked.
      ASSERT_TRUE(clock_.BlockUntil(1, 5000ms));
      clock_.Advance(999ms);
      EXPECT_EQ(clock_.Pending(), 1u) << "retried before a full second";
      clock_.Advance(1ms);
    }
    // The result is written on the other thread, so it is read after the join.
    t.join();
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(api_->calls[root_.String()], 3);
    std::string text = logs.lines();
    int lines = 0;
    for (size_t at = 0; (at = text.find("retrying listing of " + root_.String() + " after connection reset", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.retryLines);
  }
}

TEST_F(BridgeTest, CountTree) {
  auto sub = root_.Join("empty");
  auto deep = root_.Join("photos");
  api_->Folder(root_, {{"a", 10}, {"b", 20}}, {"empty", "photos"});
  api_->Folder(sub, {}, {});
  api_->Folder(deep, {{"c", 5}}, {"gone"});  // "gone" vanished before it was listed
  CapturedLog logs;
  auto got = bridge_.CountTree(root_);
  ASSERT_TRUE(got) << got.error().Message();
  // Files a, b and c make 10 + 20 + 5 = 35 bytes. The folders are empty, photos and gone, the last
  // counted because its parent still names it.
  EXPECT_EQ(*got, (Count{3, 35, 3}));
  EXPECT_NE(logs.lines().find("warning: CountTree could not find pathItem for " + deep.Join("gone").String()),
            std::string::npos);

  api_->Folder(sub, {}, {});
  auto empty = bridge_.CountTree(sub);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Count{});
}

TEST_F(BridgeTest, CountTreeOfMissingRootIsZero) {
  CapturedLog logs;
  auto got = bridge_.CountTree(root_);
  // A missing root is treated like any other vanished folder: a warning and a zero count, not an
  // error.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Count{});
  EXPECT_NE(logs.lines().find("warning: CountTree could not find pathItem"), std::string::npos);
}

}  // namespace bridge_test
}  // namespace
}  // namespace qorsa::daemon
