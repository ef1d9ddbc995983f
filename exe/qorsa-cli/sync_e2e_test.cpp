// The built qorsa-cli and qorsad against the fake cloud: the sync commands of a daemon on which
// sync is not set up tell the user what is missing, exit non-zero and change nothing.
#include <filesystem>

#include <gtest/gtest.h>

#include "tools/e2e/e2e.h"

namespace qorsa {
namespace {
namespace sync_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

TEST(SyncE2eTest, CommandsBeforeSetUpFailWithWhatIsMissing) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"sync", "trigger"}, "sync is not setup as triggered. run 'qorsa-cli sync stop' and then retry"},
      {{"sync", "selective", "list"}, "syncapp: not setup"},
      {{"sync", "log"}, "syncapp: not setup"},
      {{"sync", "move", (fs::path(local.Path()) / "elsewhere").string()}, "syncapp: not setup"},
      {{"sync", "reset"}, "sync not enabled"},
  };
  for (const Case& c : cases) {
    e2e::Outcome o = world.Cli(c.args);
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find(c.error), std::string::npos) << Show(o);
    EXPECT_EQ(o.Err.find("not implemented"), std::string::npos) << Show(o);
  }
  EXPECT_FALSE(fs::exists(fs::path(local.Path()) / "elsewhere")) << "a refused move made its target";

  // Stopping what does not run is no failure, and leaves sync not set up.
  e2e::Outcome stop = world.Cli({"sync", "stop"});
  EXPECT_EQ(stop.Code, 0) << Show(stop);
  e2e::Outcome status = world.Cli({"status"});
  ASSERT_EQ(status.Code, 0) << Show(status);
  EXPECT_NE(status.Out.find("Sync is not enabled"), std::string::npos) << Show(status);
}

}  // namespace sync_e2e_test
}  // namespace
}  // namespace qorsa
