#include <gtest/gtest.h>

#include "pkg/network/apierror/apierror.h"
#include "sync/synctest/cloudround/cloudround.h"
#include "tools/fakecloud/files.h"

namespace qorsa::cloudround {
namespace {

using Type = changelist::Type;

// The names in a local folder that hold the marker.
std::vector<std::string> LocalNamesWith(Harness& h, const std::string& folder, const std::string& marker) {
  std::vector<std::string> out;
  auto entries = h.mem().ReadDir(h.root().JoinRel(relativepath::FromText(folder)));
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.find(marker) != std::string::npos) out.push_back(e.name);
  }
  return out;
}

#define ASSERT_ROUND(h)                                        \
  do {                                                         \
    RoundResult r_ = (h).Round();                              \
    ASSERT_FALSE(r_.err) << r_.err.Message();                  \
  } while (0)

TEST(CloudRound, TwoFixtureTreesConvergeInOneRoundAndTheNextPlansNothing) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteLocal("/docs/a.txt", "local a");
  h.WriteLocal("/docs/sub/b.txt", "local b");
  h.MkdirLocal("/empty-here");
  h.WriteLocal("/same.txt", "on both sides");
  h.WriteLocal("/clash.txt", "my version", kDefaultMod + 5000);
  h.WriteRemote("/docs/c.txt", "remote c");
  h.WriteRemote("/photos/2024/p.jpg", "remote photo");
  h.MkdirRemote("/empty-there");
  h.WriteRemote("/same.txt", "on both sides");
  h.WriteRemote("/clash.txt", "their version", kDefaultMod + 9000);

  RoundResult first = h.Round();
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_FALSE(first.upToDate);
  EXPECT_EQ(h.Differences(), "");
  EXPECT_EQ(h.ReadLocal("/photos/2024/p.jpg"), "remote photo");
  EXPECT_EQ(h.ReadRemote("/docs/sub/b.txt"), "local b");

  // Both versions of the clashing file are kept, under the same two names on both sides.
  auto copies = LocalNamesWith(h, "/", "conflicted copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(h.ReadLocal("/" + copies[0]), "my version");
  EXPECT_EQ(h.ReadRemote("/" + copies[0]), "my version");
  EXPECT_EQ(h.ReadLocal("/clash.txt"), "their version");
  EXPECT_EQ(h.ReadRemote("/clash.txt"), "their version");

  // The change log holds what the round did to each side.
  std::set<std::pair<int, std::string>> logged;
  for (const auto& item : h.ChangeLog()) logged.insert({int(item.changetype()), item.path()});
  for (const auto& [type, path] : std::vector<std::pair<Type, std::string>>{
           {::changelist::Upload, "/docs/a.txt"},
           {::changelist::Upload, "/docs/sub/b.txt"},
           {::changelist::Download, "/docs/c.txt"},
           {::changelist::Download, "/photos/2024/p.jpg"},
       }) {
    EXPECT_TRUE(logged.count({int(type), path})) << ::changelist::Type_Name(type) << " " << path;
  }

  EXPECT_EQ(h.Converge(), "");
}

}  // namespace
}  // namespace qorsa::cloudround
