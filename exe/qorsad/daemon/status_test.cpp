/*
 * Checks the status builders, the handlers and the device type lookup against fakes that return
 * what each test puts in their fields. A test changes the account, the settings or the fakes, then
 * calls Sources(), which publishes the account and the settings into their feeds and hands out
 * pointers to the fakes. The builders read from those, so the usual order is set, call Sources(),
 * build, compare. For a forced refresh the account manager fake publishes a new account into the
 * same feed, and counters in the fakes show whether a service was asked.
 */
#include "exe/qorsad/daemon/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/auth/port.h"
#include "pkg/network/transfer/port.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/workingtree/port.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {
namespace {
namespace status_test {

namespace customer = net::qorsa::openapi::customer::v2;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The default time point is the clock's epoch, which getDaemonStatus reports as 0 seconds for a
// token never refreshed.
struct FakeAuth : auth::Unavailable {
  std::chrono::system_clock::time_point last;
  std::chrono::system_clock::time_point GetLastRefresh() override { return last; }
};

// Stands in for the manager and the daemon's subscriber at once: a refresh replaces the snapshot.
struct FakeAccountManager : account::Unavailable {
  // Set by the fixture to write into its account feed; UpdateAndWait calls it before returning, so
  // a builder that reads the feed afterwards gets next.
  std::function<void(const account::Account&)> publish;
  std::optional<account::Account> next;
  int refreshes = 0;
  void UpdateAndWait() override {
    ++refreshes;
    if (next) publish(*next);
  }
};

struct FakeDevice : device::Unavailable {
  device::DeviceConfigData data;
  device::DeviceConfigData Get() override { return data; }
};

struct FakeBackup : backupapp::Unavailable {
  // The verbose flag of each Status call in order, so a test can check both how often the backups
  // were asked and with what.
  std::vector<bool> asked;
  status::BackupStatus Status(bool verbose) override {
    asked.push_back(verbose);
    status::BackupStatus s;
    s.mutable_enabled()->set_devicename("laptop");
    return s;
  }
};

struct FakeSync : syncapp::Unavailable {
  Result<localpath::LPath> root = errors::Fail(syncapp::ErrNotSetup());
  Result<localpath::LPath> SyncRoot() override { return root; }
  status::Sync Status() override {
    status::Sync s;
    s.set_rootpath("/home/u/Qorsa");
    return s;
  }
};

struct FakeTransfers : transfer::Unavailable {
  // One entry with zero files and bytes is what an idle manager reports here; the builder must sum
  // over it without seeing a restore.
  std::vector<transfer::Remaining> downloads{transfer::Remaining{}};
  std::vector<transfer::Remaining> CurrentDownloads() override { return downloads; }
};

struct FakeWork : workingtree::Unavailable {
  std::vector<std::string> roots;
  std::vector<std::string> WorkingRoots() override { return roots; }
};

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    accounts.publish = [this](const account::Account& a) { published.Set(a); };
  }

  // The account and the settings as the test set them, published into their feeds.
  StatusSources Sources() {
    // Each call publishes account again and so undoes what an earlier forced refresh put in the
    // feed. As an argument it is evaluated before the builder runs, so a refresh inside the
    // builder comes later and wins.
    published.Set(account);
    publishedSettings.Set(settings);
    return StatusSources{
        .Auth = &auth,
        .AccountManager = &accounts,
        .Account = accountFeed,
        .Device = &device,
        .Backup = &backup,
        .Sync = &sync,
        .Transfers = &transfers,
        .Work = &work,
        .Settings = settingsFeed,
        .Hostname = "host-1",
        .DeviceType = "CLI",
    };
  }

  FakeAuth auth;
  FakeAccountManager accounts;
  account::Account account;
  FakeDevice device;
  FakeBackup backup;
  FakeSync sync;
  FakeTransfers transfers;
  FakeWork work;
  config::UserConfig settings;
  loop::Loop loop_;  // never served: the test is its only task
  // Members are built in the order they are declared, so loop_ and each feed must come before the
  // Published object that takes them. Sources() hands out the feed itself, while writes go through
  // Published.
  std::shared_ptr<loop::Feed<account::Account>> accountFeed = std::make_shared<loop::Feed<account::Account>>();
  loop::Published<account::Account> published{loop_, accountFeed};
  std::shared_ptr<config::SettingsFeed> settingsFeed = std::make_shared<config::SettingsFeed>();
  loop::Published<config::UserConfig> publishedSettings{loop_, settingsFeed};
};

TEST_F(StatusTest, AccountFigures) {
  struct Case {
    const char* name;
    int64_t quota;
    int64_t usage;
    customer::SubscriptionType type;
    bool full;
    bool canUpgrade;
    status::AccountInfo::SubscriptionType subscription;
  };
  // The rows pin the edges of AccountFull: usage equal to the quota is full, one byte less is not,
  // and zero usage never is, even with quota 0. Can-upgrade ignores usage and needs a quota of at
  // least 0 and a plan that is not unlimited, so both can be true at once.
  const Case cases[] = {
      {"unlimited quota", -1, 50, customer::LIMITED, false, false, status::AccountInfo::Limited},
      {"exactly at quota", 100, 100, customer::LIMITED, true, true, status::AccountInfo::Limited},
      {"over quota", 100, 150, customer::FREE, true, true, status::AccountInfo::Free},
      {"just below quota", 100, 99, customer::LIMITED, false, true, status::AccountInfo::Limited},
      {"nothing used of nothing", 0, 0, customer::FREE, false, true, status::AccountInfo::Free},
      {"unlimited plan over quota", 100, 200, customer::UNLIMITED, false, false, status::AccountInfo::Unlimited},
      {"uunlimited plan at quota", 100, 100, customer::UUNLIMITED, false, false, status::AccountInfo::UUnlimited},
      {"unknown plan", 100, 100, customer::UNKNOWN_SUBSCRIPTION_TYPE, true, true, status::AccountInfo::Free},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account.Info.set_quota_bytes(c.quota);
    account.Info.set_usage_bytes(c.usage);
    account.Info.set_subscription_type(c.type);
    // This must be a copy: accountinfo() refers into a User that is destroyed at the end of this
    // statement.
    const status::AccountInfo got = getUserStatus(Sources(), false).accountinfo();
    EXPECT_EQ(got.full(), c.full);
    EXPECT_EQ(got.canupgrade(), c.canUpgrade);
    EXPECT_EQ(got.subscription(), c.subscription);
    EXPECT_EQ(got.capacity(), c.quota);
    EXPECT_EQ(got.usage(), c.usage);
  }
}

TEST_F(StatusTest, UserRecordFromAccountDeviceAndRuntime) {
  customer::Customer& c = account.Info;
  c.set_username("ann");
  c.set_email("ann@example.com");
  c.set_full_name("Ann Example");
  c.mutable_branding_info()->set_brand_name("Qorsa");
  c.mutable_avatar()->set_profile_photo_url("https://photos.example.com/ann.png");
  c.mutable_avatar()->set_initials("AE");
  c.mutable_avatar()->mutable_background_color()->set_r(10);
  c.mutable_avatar()->mutable_background_color()->set_g(20);
  c.mutable_avatar()->mutable_background_color()->set_b(30);
  c.set_promote_upgrade(true);
  c.set_quota(customer::SOON_FULL);
  account.Payment = account::PaymentInfo{"Qorsa Plus", "Monthly"};
  // The account's lock errors are coded; the user reads the record's message.
  account.WriteLock = coded::Errorf(31, "account is writelocked: {}", "payment");
  account.ReadLock = errors::New("account is readlocked: payment");
  for (const char* title : {"critical first", "then normal"}) {
    status::QorsaMessage m;
    m.set_title(title);
    account.Messages.push_back(m);
  }
  // The first two values reach the record as name and id; the third has no place in it. The device
  // type comes from Sources() instead, where it is "CLI".
  device.data = {"ann-laptop", "dev-123", "remote-9"};

  const status::User u = getUserStatus(Sources(), false);
  EXPECT_EQ(u.username(), "ann");
  EXPECT_EQ(u.email(), "ann@example.com");
  EXPECT_EQ(u.fullname(), "Ann Example");
  EXPECT_EQ(u.brand(), "Qorsa");
  EXPECT_EQ(u.avatar().photourl(), "https://photos.example.com/ann.png");
  EXPECT_EQ(u.avatar().initials(), "AE");
  EXPECT_EQ(u.avatar().background().r(), 10u);
  EXPECT_EQ(u.avatar().background().g(), 20u);
  EXPECT_EQ(u.avatar().background().b(), 30u);
  EXPECT_EQ(u.hostname(), "host-1");
  EXPECT_EQ(u.device().name(), "ann-laptop");
  EXPECT_EQ(u.device().id(), "dev-123");
  EXPECT_EQ(u.device().type(), status::CLI);
  ASSERT_EQ(u.messages_size(), 2);
  EXPECT_EQ(u.messages(0).title(), "critical first");
  EXPECT_EQ(u.messages(1).title(), "then normal");

  const status::AccountInfo& a = u.accountinfo();
  EXPECT_TRUE(a.locked());
  EXPECT_EQ(a.lockerror(), "account is readlocked: payment");  // the read lock wins
  EXPECT_TRUE(a.upgradehint());
  EXPECT_TRUE(a.soonfull());
  EXPECT_EQ(a.productnamelocalized(), "Qorsa Plus");
  EXPECT_EQ(a.subscriptionnamelocalized(), "Monthly");

  account.ReadLock = {};
  // With the read lock cleared the write lock's message shows, without its code 31 in the text.
  // Sources() is called again because the change to account is not visible until it is published.
  EXPECT_EQ(getUserStatus(Sources(), false).accountinfo().lockerror(), "account is writelocked: payment");
  account.Info.set_quota(customer::FULL);
  EXPECT_FALSE(getUserStatus(Sources(), false).accountinfo().soonfull());
}

TEST_F(StatusTest, EmptyAccountBeforeFirstRefresh) {
  // Sub-messages never set, such as the avatar and its color, read as protobuf defaults, so the
  // builder needs no presence checks.
  const status::User u = getUserStatus(Sources(), false);
  EXPECT_EQ(u.username(), "");
  EXPECT_EQ(u.brand(), "");
  EXPECT_EQ(u.avatar().photourl(), "");
  EXPECT_EQ(u.avatar().background().r(), 0u);
  EXPECT_FALSE(u.accountinfo().locked());
  EXPECT_EQ(u.accountinfo().lockerror(), "");
  EXPECT_EQ(u.accountinfo().productnamelocalized(), "");
  EXPECT_EQ(u.accountinfo().subscriptionnamelocalized(), "");
  EXPECT_FALSE(u.accountinfo().full());  // usage 0
  EXPECT_EQ(u.accountinfo().subscription(), status::AccountInfo::Free);
  EXPECT_EQ(u.messages_size(), 0);
}

TEST_F(StatusTest, ForcedRefreshIsWaitedForAndRead) {
  account.Info.set_username("before");
  accounts.next = account::Account{};
  accounts.next->Info.set_username("after");

  EXPECT_EQ(getUserStatus(Sources(), false).username(), "before");
  EXPECT_EQ(accounts.refreshes, 0);
  // Sources() publishes "before" again, then UpdateAndWait replaces it with next. Reading the feed
  // ahead of the refresh would give "before" here.
  EXPECT_EQ(getUserStatus(Sources(), true).username(), "after");
  EXPECT_EQ(accounts.refreshes, 1);
}

// The near misses must not match: lower case, a trailing space and empty text give Unknown, since
// the lookup neither folds case nor trims.
TEST(DeviceTypeTest, ExactTexts) {
  const std::pair<const char*, status::DeviceType> cases[] = {
      {"WORKSTATION", status::Workstation},
      {"LAPTOP", status::Laptop},
      {"MACBOOK", status::Macbook},
      {"IMAC", status::IMac},
      {"MACPRO", status::MacPro},
      {"QORSA", status::QorsaDev},
      {"IPHONE", status::IPhone},
      {"IPAD", status::IPad},
      {"ANDROID", status::Android},
      {"WINDOWS_PHONE", status::WindowsPhone},
      {"WINDOWS_TABLET", status::WindowsTablet},
      {"CLI", status::CLI},
      {"cli", status::Unknown},
      {"CLI ", status::Unknown},
      {"", status::Unknown},
      {"TOASTER", status::Unknown},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DeviceTypeFromText(text), want) << '"' << text << '"';
}

TEST_F(StatusTest, TokenRefreshInWholeSeconds) {
  EXPECT_EQ(getDaemonStatus(Sources()).lasttokenrefresh(), 0);  // never refreshed
  // 999 ms past the second must not round up, so 1,700,000,000.999 s reads as 1,700,000,000.
  auth.last = std::chrono::system_clock::time_point(seconds(1'700'000'000) + milliseconds(999));
  EXPECT_EQ(getDaemonStatus(Sources()).lasttokenrefresh(), 1'700'000'000);
}

TEST_F(StatusTest, PauseAndResumeTime) {
  struct Case {
    const char* name;
    bool paused;
    int64_t resumeAt;
    int64_t wantMS;
  };
  // A resume time of 0 stays 0, also while paused. 1,700,000,123 s becomes 1,700,000,123,000 ms,
  // while the largest int64 would overflow when multiplied and is held at that limit.
  const Case cases[] = {
      {"running", false, 0, 0},
      {"paused until resumed by hand", true, 0, 0},
      {"timed pause", true, 1'700'000'123, 1'700'000'123'000},
      {"resume time past the range", true, std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.mutable_user()->set_paused(c.paused);
    settings.mutable_user()->set_resumeatunix(c.resumeAt);
    const status::State st = getDaemonStatus(Sources());
    EXPECT_EQ(st.paused(), c.paused);
    EXPECT_EQ(st.resumeatms(), c.wantMS);
  }
}

TEST_F(StatusTest, MissingSettingsReadAsDefaults) {
  StatusSources s = Sources();
  // A record with nothing set, as a settings file without fields reads.
  s.Settings = std::make_shared<const config::SettingsFeed>(config::UserConfig());
  // The tree and the sync root are the same path, so only the sync switch decides the outcome.
  work.roots = {"/home/u/Qorsa"};
  sync.root = localpath::NewFromAbsolute("/home/u/Qorsa");
  const status::State st = getDaemonStatus(s);
  EXPECT_FALSE(st.paused());
  EXPECT_TRUE(st.backupworking());  // sync is off by default
}

TEST_F(StatusTest, DownloadsSummedOverCurrentAndQueued) {
  struct Case {
    const char* name;
    std::vector<transfer::Remaining> list;
    int64_t files;
    int64_t bytes;
    bool restoring;
  };
  // The sums run over the whole list: 3 + 2 files and 3000 + 500 bytes give 5 and 3500. An idle
  // first entry must not hide the queued one behind it, and an entry with no files left is not a
  // restore.
  const Case cases[] = {
      {"nothing running", {transfer::Remaining{}}, 0, 0, false},
      {"current and queued", {{"t1", 3, 3000}, {"t2", 2, 500}}, 5, 3500, true},
      {"only queued", {transfer::Remaining{}, {"t2", 2, 500}}, 2, 500, true},
      {"finished but not cleared", {{"t1", 0, 0}}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfers.downloads = c.list;
    const status::State st = getDaemonStatus(Sources());
    EXPECT_EQ(st.downloading().files(), c.files);
    EXPECT_EQ(st.downloading().bytes(), c.bytes);
    EXPECT_EQ(st.restoreworking(), c.restoring);
    // Zero counts would also read from a missing message, so its presence is checked separately.
    EXPECT_TRUE(st.has_uploading());
    EXPECT_EQ(st.uploading().files(), 0);
    EXPECT_EQ(st.uploading().bytes(), 0);
  }
}

TEST_F(StatusTest, WorkingTreesSplitIntoSyncAndBackup) {
  const Result<localpath::LPath> notSetUp = errors::Fail(syncapp::ErrNotSetup());
  struct Case {
    const char* name;
    bool syncEnabled;
    Result<localpath::LPath> root;
    std::vector<std::string> trees;
    bool syncWorking;
    bool backupWorking;
  };
  // One slash is dropped on either side, then the whole text must match, case included.
  // "/home/u/Qorsa//" therefore keeps a slash and counts as backup. A sync root of "/" and the
  // tree "/" both shrink to empty and match, while an unset root is empty from the start and must
  // not match. An empty tree is skipped and sets neither flag.
  const Case cases[] = {
      {"nothing working", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {}, false, false},
      {"sync tree", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/Qorsa"}, true, false},
      {"tree with trailing slash", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/Qorsa/"}, true,
       false},
      {"root with trailing slash", true, localpath::FromBytes("/home/u/Qorsa/"), {"/home/u/Qorsa"}, true, false},
      {"only one slash dropped", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/Qorsa//"}, false,
       true},
      {"sync disabled", false, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/Qorsa/"}, false, true},
      {"sync root unknown", true, notSetUp, {"/home/u/Qorsa", "/home/u/Pictures"}, false, true},
      {"prefix is not the root", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/Qorsa2"}, false,
       true},
      {"case differs", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/qorsa"}, false, true},
      {"both kinds", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {"/home/u/Pictures", "/home/u/Qorsa"},
       true, true},
      {"empty tree root", true, localpath::NewFromAbsolute("/home/u/Qorsa"), {""}, false, false},
      {"sync root at /", true, localpath::NewFromAbsolute("/"), {"/"}, true, false},
      {"unset sync root", true, localpath::LPath(), {"/"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.mutable_sync()->set_enabled(c.syncEnabled);
    sync.root = c.root;
    work.roots = c.trees;
    const status::State st = getDaemonStatus(Sources());
    EXPECT_EQ(st.syncworking(), c.syncWorking);
    EXPECT_EQ(st.backupworking(), c.backupWorking);
  }
}

TEST_F(StatusTest, FullStatusGathersEveryPart) {
  account.Info.set_username("ann");
  transfers.downloads = {{"t1", 1, 10}};
  const status::Status st = getStatus(Sources(), true);
  EXPECT_EQ(accounts.refreshes, 1);
  EXPECT_EQ(backup.asked, std::vector<bool>{true});
  EXPECT_EQ(st.user().username(), "ann");
  EXPECT_EQ(st.backup().enabled().devicename(), "laptop");
  EXPECT_EQ(st.sync().rootpath(), "/home/u/Qorsa");
  EXPECT_EQ(st.state().downloading().files(), 1);

  // The second call is not verbose: the backups are asked again with false, but the refresh count
  // stays at 1.
  getStatus(Sources(), false);
  EXPECT_EQ(accounts.refreshes, 1);
  EXPECT_EQ(backup.asked, (std::vector<bool>{true, false}));
}

TEST_F(StatusTest, HandlersRefuseBeforeBuilding) {
  const Error maintenance = errors::New("503: Maintanence is active");
  const Error deleted = errors::New("device deleted");
  struct Case {
    const char* name;
    StatusGate gate;
    Error wantStatus;  // none: a record
    Error wantOthers;
  };
  const Error none;
  // The first rows set several errors at once to show the order: login, then the authentication
  // error, then the deleted device. A deleted device refuses just the full status, so that row
  // wants an error from one handler and records from the other two.
  const std::vector<Case> cases = {
      {"not logged in", StatusGate{false, maintenance, deleted}, ErrNotLoggedIn(), ErrNotLoggedIn()},
      {"maintenance", StatusGate{true, maintenance, deleted}, maintenance, maintenance},
      {"device deleted", StatusGate{true, none, deleted}, deleted, none},
      {"all clear", StatusGate{true, none, none}, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes live across all rows, so what they counted is cleared before each one.
    backup.asked.clear();
    accounts.refreshes = 0;
    auto full = handleStatusRequest(Sources(), c.gate, true);
    auto user = handleUserStatusRequest(Sources(), c.gate, true);
    auto state = handleDaemonStatusRequest(Sources(), c.gate);
    auto check = [](const auto& got, const Error& want) {
      if (!want) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
      } else {
        // ASSERT leaves just this lambda, which keeps error() below from being read on a success;
        // the other handlers are still checked.
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(errors::Is(got.error(), want)) << got.error().Message();
      }
    };
    check(full, c.wantStatus);
    check(user, c.wantOthers);
    check(state, c.wantOthers);
    // A refused request builds nothing, so a forced refresh never blocks it.
    EXPECT_EQ(backup.asked.size(), c.wantStatus ? 0u : 1u);
    // The full and the user handler each add one refresh when let through, the daemon status none:
    // 2 when all is clear, 1 for a deleted device, 0 when login or authentication refuses.
    EXPECT_EQ(accounts.refreshes, (c.wantStatus ? 0 : 1) + (c.wantOthers ? 0 : 1));
  }
}

}  // namespace status_test
}  // namespace
}  // namespace qorsa::daemon
