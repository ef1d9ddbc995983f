/*
 * Runs AuthErrors against stubs that record the hook texts and count the calls, so each test reads
 * its outcome from the fixture. Make builds the object over the fixture's stubs, events and loop;
 * the loop is not served, so Handle runs directly on the test's task. Texts and counts belong to
 * the fixture and carry over from one Make to the next within a test, unless the test resets them.
 */
#include "exe/qorsad/daemon/autherrors.h"

#include <gtest/gtest.h>

#include "pkg/auth/port.h"
#include "pkg/log/capturedlog.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {
namespace {
namespace autherrors_test {

struct Hooks final : hook::Manager {
  void Post(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

struct Sync final : syncapp::Unavailable {
  Error Stop() override {
    ++stops;
    return {};
  }
  int stops = 0;
};

struct Backups final : backupapp::Unavailable {
  Error Stop() override {
    ++stops;
    return {};
  }
  int stops = 0;
};

struct Device final : device::Device {
  device::DeviceConfigData Get() override { return {"laptop", "id-1", "remote-1"}; }
};

struct LoggedOut final : LoggedOutState {
  void StopPushEvents() override { ++pushStops; }
  void ClearInMemoryState() override { ++clears; }
  int pushStops = 0, clears = 0;
};

class AuthErrorsTest : public ::testing::Test {
 protected:
  AuthErrorsTest() {
    // Counts how often the logged-in work is told to run again, which Handle does only after a
    // stored error has cleared.
    loggedIn_.Do([this] { ++resolved_; });
    maintenanceEvent_.Do([this] {
      ++maintenance_;
      return true;
    });
  }
  AuthErrors& Make(bool desktop = false) {
    // A new object starts with both of its posted flags down, which lets the revocation test go
    // through each edition from the start.
    errors_ = std::make_unique<AuthErrors>(AuthErrorDeps{loop_, hooks_, sync_, backups_, device_, desktop, loggedIn_,
                                                         maintenanceEvent_, loggedOut_,
                                                         std::make_shared<loop::Feed<Error>>()});
    return *errors_;
  }
  loop::Loop loop_;  // never served: the test is its only task
  Hooks hooks_;
  Sync sync_;
  Backups backups_;
  Device device_;
  ready::OnEvent loggedIn_;
  ready::OnEventBool maintenanceEvent_;
  LoggedOut loggedOut_;
  // These names refer into loggedOut_, so they must be declared after it: members are initialised
  // in the order of declaration.
  int& pushStops_ = loggedOut_.pushStops;
  int& clears_ = loggedOut_.clears;
  int resolved_ = 0, maintenance_ = 0;
  // Declared last and so destroyed first, as the object holds references to the members above.
  std::unique_ptr<AuthErrors> errors_;
};

TEST_F(AuthErrorsTest, AnErrorIsPostedOnceUntilItClearsAndItsResolutionOnce) {
  AuthErrors& a = Make();
  log::CapturedLog logs;
  // Wrapped on purpose: Current keeps the prefix and reads "auth.refresh: token expired", while
  // the hook text takes the cause alone, "token expired".
  const Error expired = errors::Wrap(errors::New("token expired"), "auth.refresh");
  a.Handle(expired);
  a.Handle(expired);
  EXPECT_EQ(a.Current().Message(), "auth.refresh: token expired");
  a.Handle({});
  a.Handle({});  // nothing stored any more: nothing resolved
  EXPECT_FALSE(a.Current());
  EXPECT_EQ(hooks_.texts, (std::vector<std::string>{"Qorsacli authentication error: token expired",
                                                    "Qorsacli authentication error: token expired => RESOLVED"}));
  EXPECT_EQ(resolved_, 1);
  EXPECT_EQ(maintenance_, 0);
  EXPECT_TRUE(logs.Has("qorsad.auth.err => token expired (false)\n"));
  EXPECT_TRUE(logs.Has("qorsad.auth.err => token expired => RESOLVED\n"));
  // Once cleared, the next error is posted again.
  a.Handle(expired);
  // The third text is the new post, after the first error and its resolution.
  EXPECT_EQ(hooks_.texts.size(), 3u);
}

TEST_F(AuthErrorsTest, MaintenanceIsAnnouncedWhenItBeginsAndEnds) {
  AuthErrors& a = Make();
  log::CapturedLog logs;
  a.Handle(errors::Wrap(auth::ErrMaintenance(), "auth.refresh"));
  EXPECT_EQ(maintenance_, 1);
  a.Handle({});
  // One firing as the error came in and one as it cleared; the wrapping does not hide the
  // maintenance error from errors::Is.
  EXPECT_EQ(maintenance_, 2);
  EXPECT_EQ(resolved_, 1);
  EXPECT_TRUE(logs.Has("MAINTENANCE RESOLVED\n"));
}

TEST_F(AuthErrorsTest, ARevokedSessionStopsBackupsAndSyncAndIsPostedOnce) {
  for (bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "desktop edition" : "command-line edition");
    hooks_.texts.clear();
    sync_.stops = backups_.stops = pushStops_ = clears_ = 0;
    AuthErrors& a = Make(desktop);
    a.Handle(auth::ErrSessionRevoked());
    a.Handle(errors::Wrap(auth::ErrSessionRevoked(), "auth.refresh"));
    EXPECT_TRUE(errors::Is(a.Current(), auth::ErrSessionRevoked()));
    // Both reports stop the services again; only the post and the clearing are held to one per
    // login.
    EXPECT_EQ(sync_.stops, 2);
    EXPECT_EQ(backups_.stops, 2);
    EXPECT_EQ(pushStops_, 2);
    const std::vector<std::string> posted = {
        "Qorsacli running on [laptop] has been logged out and is no longer performing backups"};
    EXPECT_EQ(hooks_.texts, desktop ? std::vector<std::string>{} : posted);
    // The in-memory state goes with the first one only, and never in the desktop edition.
    EXPECT_EQ(clears_, desktop ? 0 : 1);
    // After a new login, the next revocation clears it again.
    a.LoggedIn();
    a.Handle(auth::ErrSessionRevoked());
    EXPECT_EQ(clears_, desktop ? 0 : 2);
    // The third revocation follows LoggedIn, so the command-line edition has a second post, while
    // the desktop edition still has none.
    EXPECT_EQ(hooks_.texts.size(), desktop ? 0u : 2u);
  }
}

TEST_F(AuthErrorsTest, CodedErrorsArePostedByTheirMessage) {
  AuthErrors& a = Make();
  // The post must carry the coded error's own message, without the "auth" prefix of the wrapping.
  a.Handle(errors::Wrap(coded::Errorf(qerror::Error::AccountReadLockedPayment, "account is readlocked: x"), "auth"));
  ASSERT_EQ(hooks_.texts.size(), 1u);
  EXPECT_EQ(hooks_.texts[0], "Qorsacli authentication error: account is readlocked: x");
}

}  // namespace autherrors_test
}  // namespace
}  // namespace qorsa::daemon
