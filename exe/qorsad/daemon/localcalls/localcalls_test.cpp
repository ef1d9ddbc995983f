/*
 * Tests the local calls with a scripted tree counter and the default file system environment. The
 * counter replays fixed totals through the progress callback and notes whether it was told to
 * stop, so the tests can tell a full walk from one cut short.
 */
#include "exe/qorsad/daemon/localcalls/localcalls.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace qorsa::localcalls {
namespace {

TEST(LocalCalls, CountTreeSendsTheRunningTotalsAndStopsAfterAFailedSend) {
  // The totals are running ones, so the last step alone gives the final 4 files and 70 bytes. The
  // third value, 12, is not copied into the response, whose folders stay 0.
  std::vector<measure::Count> steps = {{1, 10, 5}, {3, 30, 9}, {4, 70, 12}};
  bool stoppedEarly = false;
  struct Steps final : TreeCounter {
    Steps(std::vector<measure::Count>& steps, bool& stoppedEarly) : steps(steps), stoppedEarly(stoppedEarly) {}
    Error CountTree(const localpath::LPath& p, const std::function<bool(const measure::Count&)>& progress) override {
      if (p.String() != "/data/photos") return errors::New("unexpected path " + p.String());
      for (const auto& c : steps) {
        if (!progress(c)) {
          stoppedEarly = true;
          return {};
        }
      }
      return {};
    }
    std::vector<measure::Count>& steps;
    bool& stoppedEarly;
  };
  LocalCalls calls(std::make_shared<Steps>(steps, stoppedEarly), fsenv::Default());
  api::CountTreeRequest req;
  req.set_path("/data/photos");
  std::vector<api::CountTreeResponse> sent;
  ASSERT_FALSE(calls.CountTree(concurrent::Background(), req, [&](const api::CountTreeResponse& m) {
    sent.push_back(m);
    return Error();
  }));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].found().files(), 4);
  EXPECT_EQ(sent[2].found().bytes(), 70);
  EXPECT_EQ(sent[2].found().folders(), 0);
  EXPECT_FALSE(stoppedEarly);

  int sends = 0;
  Error err = calls.CountTree(concurrent::Background(), req, [&](const api::CountTreeResponse&) {
    ++sends;
    return errors::New("client gone");
  });
  // The counter returns no error when it stops, so this message can only come from the send error
  // that CountTree recorded.
  EXPECT_EQ(err.Message(), "client gone");
  EXPECT_EQ(sends, 1);
  EXPECT_TRUE(stoppedEarly);
}

TEST(LocalCalls, FreeSpaceOfAnExistingFolderAndNoSuggestedFolders) {
  // A null counter is enough here, since neither call under test uses it.
  LocalCalls calls(nullptr, fsenv::Default());
  api::GetFreeSpaceForPathRequest req;
  req.set_path(std::filesystem::temp_directory_path().string());
  auto r = calls.GetFreeSpaceForPath(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GE(r->freespace(), 0);
  req.set_path("/no/such/folder/here");
  EXPECT_FALSE(calls.GetFreeSpaceForPath(req).has_value());
  EXPECT_EQ(calls.GetDefaultBackupFolders(api::GetDefaultBackupFoldersRequest()).value().folders_size(), 0);
}

}  // namespace
}  // namespace qorsa::localcalls
