/*
 * Checks the reactions of AccountState by recording the calls it makes on fake services and
 * comparing them, in order, with a table. The fakes write into one shared Journal, so the order
 * across sync, backup, uploader and hooks is tested too. A Fixture owns the journal, the fakes and
 * the feeds; a test sets its fields first and then calls Make, which builds the state from them.
 * The first test derives the kind of change from two snapshots, the second passes it in directly.
 */
#include "exe/qorsad/daemon/accountstate.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/account/account.h"

namespace qorsa::daemon {
namespace {
namespace accountstate_test {

namespace customer = net::qorsa::openapi::customer::v2;

// Every call of the ports, in order, as one line each.
struct Journal {
  std::vector<std::string> lines;
  void Add(std::string s) { lines.push_back(std::move(s)); }
};

// Prefixes the text with "hook ", so an expected line shows both the receiver and the exact
// message.
struct Hooks final : hook::Manager {
  explicit Hooks(Journal& j) : j(j) {}
  void Post(const std::string& text) override { j.Add("hook " + text); }
  Journal& j;
};

// Records just the two calls that the reactions make; the base class stands in for the rest of the
// interface. Both answer an empty Error, which counts as success.
struct Sync final : syncapp::Unavailable {
  explicit Sync(Journal& j) : j(j) {}
  Error Stop() override {
    j.Add("sync stop");
    return {};
  }
  Error StartIfNotDisabled() override {
    j.Add("sync start");
    return {};
  }
  Journal& j;
};

struct Backups final : backupapp::Unavailable {
  explicit Backups(Journal& j) : j(j) {}
  void StopAll() override { j.Add("backup stop"); }
  // Success here is what lets Unlocked go on to the scan, so "scan" follows "backup resume" in the
  // expected lines.
  Error Resume() override {
    j.Add("backup resume");
    return {};
  }
  Journal& j;
};

struct Uploads final : qftp::UnavailableUploader {
  explicit Uploads(Journal& j) : j(j) {}
  void ClearLockError() override { j.Add("clear lock"); }
  void ClearAccountFullError() override { j.Add("clear full"); }
  Journal& j;
};

// The defaults, 10 used of 100, leave room in the account. The cause is set even when both flags
// are false, so the flags alone decide whether a lock is reported.
account::Account Snapshot(bool read, bool write, int64_t usage = 10, int64_t quota = 100) {
  account::Customer c;
  c.set_username("alice");
  c.set_usage_bytes(usage);
  c.set_quota_bytes(quota);
  c.mutable_account_lock()->set_is_read_locked(read);
  c.mutable_account_lock()->set_is_write_locked(write);
  c.mutable_account_lock()->set_cause(customer::PAYMENT_LOCK);
  return account::MakeAccount(c, std::nullopt, false);
}

// Where a snapshot goes: the daemon's copy, the cache and the cloud client's customer record.
struct Ports final : AccountStatePorts {
  explicit Ports(Journal& j) : j(j) {}
  // Keeps the snapshot in fields and writes nothing to the journal; the expected lines therefore
  // hold reactions only, and a change without a reaction compares with an empty list.
  void Publish(const account::Account& next) override {
    customerUser = next.Info.username();
    current = next;
    ++stored;
  }
  void SaveDeviceConfig() override { j.Add("save device"); }
  void ScanAll() override { j.Add("scan"); }
  Journal& j;
  account::Account current;
  int stored = 0;
  std::string customerUser;
};

// Member order matters: the journal comes first because the fakes bind to it, and ports comes
// before the references into it. Those references also tie a Fixture to its own place, so it is
// not meant to be copied.
struct Fixture {
  Journal j;
  Hooks hooks{j};
  Sync sync{j};
  Backups backup{j};
  Uploads uploads{j};
  Ports ports{j};
  account::Account& current = ports.current;
  bool syncEnabled = true, paused = false;
  int& stored = ports.stored;
  std::string& customerUser = ports.customerUser;
  // What the state reads, published as the test set it when the state is made.
  std::shared_ptr<config::SettingsFeed> settings;
  // Held by the fixture because AccountState keeps only references to the feeds; they must outlive
  // the state that Make returns.
  std::shared_ptr<loop::Feed<account::Account>> published;

  // Reads syncEnabled, paused and current at the time of the call, so a later change of the two
  // flags does not reach the state. Nothing here publishes to the feed afterwards.
  AccountState Make() {
    config::UserConfig cfg;
    cfg.mutable_sync()->set_enabled(syncEnabled);
    cfg.mutable_user()->set_paused(paused);
    settings = std::make_shared<config::SettingsFeed>(std::move(cfg));
    published = std::make_shared<loop::Feed<account::Account>>(current);
    return AccountState(AccountStateDeps{.Hooks = hooks,
                                         .Sync = sync,
                                         .Backup = backup,
                                         .Uploader = uploads,
                                         .Settings = *settings,
                                         .Current = *published,
                                         .Ports = ports});
  }
};

TEST(AccountStateTest, LockStatesAsATableOfReactions) {
  using V = std::vector<std::string>;
  const V locked{"sync stop", "backup stop", "hook Account has been locked"};
  const V unlocked{"sync start", "backup resume", "scan", "clear lock", "hook Account is no longer locked!"};
  struct Case {
    const char* name;
    account::Account old, now;
    bool syncEnabled, paused;
    V want;
  } cases[] = {
      {"read lock", Snapshot(false, false), Snapshot(true, false), true, false, locked},
      {"write lock", Snapshot(false, false), Snapshot(false, true), true, false, locked},
      {"both at once", Snapshot(false, false), Snapshot(true, true), true, false, locked},
      {"write lock, sync not enabled", Snapshot(false, false), Snapshot(false, true), false, false,
       {"backup stop", "hook Account has been locked"}},
      {"read lock cleared", Snapshot(true, false), Snapshot(false, false), true, false, unlocked},
      {"both cleared", Snapshot(true, true), Snapshot(false, false), true, false, unlocked},
      // The account is still locked: the new state as a whole is a write lock.
      {"read lock cleared as the write lock is set", Snapshot(true, false), Snapshot(false, true), true, false, locked},
      {"write lock added to a read lock", Snapshot(true, false), Snapshot(true, true), true, false, {}},
      {"unlock while paused", Snapshot(false, true), Snapshot(false, false), true, true,
       {"clear lock", "hook Account is no longer locked!"}},
  };
  // A new Fixture for each row starts with an empty journal, so lines of an earlier row cannot
  // leak in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.current = c.old;
    f.syncEnabled = c.syncEnabled;
    f.paused = c.paused;
    AccountState s = f.Make();
    // The kind of change comes from the account code rather than from the table, so this also ties
    // its classification to the reactions.
    EXPECT_TRUE(s.UpdateAccount(c.now, account::GetAccountChange(c.old.Info, c.now.Info)));
    EXPECT_EQ(f.j.lines, c.want);
    // IsLocked answers an Error, hence the cast: an error means locked. The check shows that the
    // new snapshot was published even where the journal stays empty.
    EXPECT_EQ(static_cast<bool>(f.current.IsLocked()), c.now.Info.account_lock().is_read_locked() ||
                                                           c.now.Info.account_lock().is_write_locked());
  }
}

TEST(AccountStateTest, OtherChangesAndTheirReactions) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    account::AccountUpdate update;
    bool paused;
    V want;
  } cases[] = {
      {"new account", account::AccountNew, false, {"save device"}},
      {"now full", account::AccountNowFull, false, {"hook Account is full"}},
      {"no longer full", account::AccountNoLongerFull, false,
       {"clear full", "hook Account is no longer full!", "sync start", "scan"}},
      {"no longer full while paused", account::AccountNoLongerFull, true,
       {"clear full", "hook Account is no longer full!"}},
      {"space increased", account::AccountSpaceIncreased, false, {"sync start"}},
      {"subscription updated", account::AccountSubscriptionUpdated, false, {}},
      {"space decreased", account::AccountSpaceDecreased, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.paused = c.paused;
    AccountState s = f.Make();
    // The snapshot is the same in each row, 5 used of 100, whatever the row is called; the update
    // argument alone selects the reaction.
    s.UpdateAccount(Snapshot(false, false, 5), c.update);
    EXPECT_EQ(f.j.lines, c.want);
    // Stored and handed to the cloud client whatever changed.
    EXPECT_EQ(f.stored, 1);
    EXPECT_EQ(f.customerUser, "alice");
    EXPECT_EQ(f.current.Info.usage_bytes(), 5);
  }
}

}  // namespace accountstate_test
}  // namespace
}  // namespace qorsa::daemon
