// The calls that a front end polls are answered while a login waits on the identity provider.
#include <filesystem>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/stalledlogin_test.h"

namespace qorsa::daemon {
namespace {
namespace loginstall_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(StalledLogin, StatusPauseAndTransferListAnswerWhileTheLoginWaits) {
  std::string t = (fs::temp_directory_path() / "loginstall.XXXXXX").string();
  const std::string dir = mkdtemp(t.data());
  {
    stalledlogin::World world;
    ASSERT_FALSE(world.Start(dir, 10s));
    Daemon& d = world.daemon();
    auto login = world.StallLogin();

    // Not logged in yet, so status says that; what matters is that each answers at all.
    EXPECT_TRUE(errors::Is(ErrOf(d.Status({})), ErrNotLoggedIn()));
    api::PauseAllRequest pause;
    pause.set_durationseconds(60);
    EXPECT_FALSE(ErrOf(d.PauseAll(pause)));
    EXPECT_FALSE(ErrOf(d.Faces().transfers->ListDownloads({})));
    // All answered before the identity provider did.
    EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);

    // The login then completes as before.
    auto done = login.get();
    EXPECT_TRUE(done) << done.error().Message();
    EXPECT_TRUE(d.Faces().login->TokenLogin({}).error().Message() == "Already logged in");
  }
  fs::remove_all(dir);
}

}  // namespace loginstall_test
}  // namespace
}  // namespace qorsa::daemon
