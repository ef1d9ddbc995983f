/*
 * Checks the account functions mostly through tables: a row holds hand-built input and the
 * expected result, and a loop runs the function on it. Records come from Make or are filled field
 * by field, and the tests share no state. The stored form is checked by a round trip through Save
 * and Load, the messages through MakeAccount with the toggle on and off.
 */
#include "exe/qorsad/daemon/account/account.h"

#include <gtest/gtest.h>

#include "pkg/errors/coded/coded.h"

namespace qorsa::account {
namespace {
namespace account_test {

namespace customer = net::qorsa::openapi::customer::v2;

// Leaves account_type at 0, so IsValid would reject these records; the functions tested with them
// do not look at it.
Customer Make(int64_t usage, int64_t quota, customer::SubscriptionType sub = customer::FREE) {
  Customer c;
  c.set_usage_bytes(usage);
  c.set_quota_bytes(quota);
  c.set_subscription_type(sub);
  return c;
}

// The rows sit at the edges: 99 of 100 is not full while 100 of 100 is, 0 of 0 is not full because
// nothing is used, and quota -1 makes both answers false whatever the usage.
TEST(AccountTest, FullAndUpgrade) {
  struct Case {
    Customer c;
    bool full, upgrade;
  } cases[] = {
      {Make(5000, -1), false, false},
      {Make(0, 0), false, true},
      {Make(100, 100), true, true},
      {Make(100, 100, customer::UNLIMITED), false, false},
      {Make(100, 100, customer::UUNLIMITED), false, false},
      {Make(99, 100), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFull(c.c), c.full) << c.c.ShortDebugString();
    EXPECT_EQ(CanUpgrade(c.c), c.upgrade) << c.c.ShortDebugString();
  }
}

TEST(AccountTest, LockErrorsCarryTheCauseAndItsCode) {
  struct Case {
    bool read, write;
    int cause;
    // 0 stands for no error expected; an empty readText leaves the message unchecked.
    int readCode, writeCode;
    std::string readText;
  } cases[] = {
      {true, true, customer::EXPIRE_LOCK, 22, 32, "account is readlocked: EXPIRE_LOCK"},
      {true, false, customer::PAYMENT_LOCK, 21, 0, "account is readlocked: PAYMENT_LOCK"},
      {false, true, 9, 0, 30, ""},
      {false, true, customer::BREACH_LOCK, 0, 34, ""},
      {false, false, customer::PAYMENT_LOCK, 0, 0, ""},
  };
  for (const auto& c : cases) {
    Customer cu;
    cu.mutable_account_lock()->set_is_read_locked(c.read);
    cu.mutable_account_lock()->set_is_write_locked(c.write);
    // The cast lets a row carry 9, which names no cause and must give the bare base code 30.
    cu.mutable_account_lock()->set_cause(static_cast<customer::LockCause>(c.cause));
    Error r = ReadLockError(cu), w = WriteLockError(cu);
    // An empty error has no code to read, so it becomes 0 before ToQerror is reached.
    auto code = [](const Error& e) { return e ? coded::ToQerror(e)->code() : 0; };
    EXPECT_EQ(code(r), c.readCode);
    EXPECT_EQ(code(w), c.writeCode);
    if (!c.readText.empty()) {
      EXPECT_EQ(coded::MessageOf(r), c.readText);
    }
    Account a = MakeAccount(cu, std::nullopt, false);
    // With both locks set the read lock wins: the first row expects 22 here, not 32.
    EXPECT_EQ(code(a.IsLocked()), c.read ? c.readCode : c.writeCode);
  }
}

TEST(AccountTest, ChangeComputationTakesTheFirstRuleThatApplies) {
  // Takes the record by value, so base stays unlocked for the other rows.
  auto locked = [](Customer c, bool read, bool write, int cause = 0) {
    c.mutable_account_lock()->set_is_read_locked(read);
    c.mutable_account_lock()->set_is_write_locked(write);
    c.mutable_account_lock()->set_cause(static_cast<customer::LockCause>(cause));
    return c;
  };
  // Usage 50 of 100 leaves room both ways: 40 and 60 stay below the quota, and 100 reaches it.
  Customer base = Make(50, 100);
  struct Case {
    const char* name;
    Customer old, now;
    AccountUpdate want;
  } cases[] = {
      {"write lock and full at once", base, locked(Make(100, 100), false, true), AccountLockChanged},
      {"only the cause", locked(base, false, false, 1), locked(base, false, false, 2), AccountNoChange},
      {"now full", base, Make(100, 100), AccountNowFull},
      {"no longer full", Make(100, 100), base, AccountNoLongerFull},
      {"usage fell, quota changed", base, Make(40, 200), AccountSpaceIncreased},
      {"usage rose, quota changed", base, Make(60, 200), AccountSubscriptionUpdated},
      {"usage rose", base, Make(60, 100), AccountSpaceDecreased},
      {"same", base, base, AccountNoChange},
  };
  for (const auto& c : cases) EXPECT_EQ(GetAccountChange(c.old, c.now), c.want) << c.name;
  EXPECT_EQ(UpdateName(AccountLockChanged), "AccountLockChanged");
  // 3 matches no update value and 7 no level, so both lines check the defaults.
  EXPECT_EQ(UpdateName(3), "");
  EXPECT_EQ(ForceName(7), "DontForceUpdate");
}

TEST(AccountTest, StoredFormLeavesMessagesOutAndReadsBack) {
  // Both numbers need more than 32 bits, so a narrowing on the way out or back would fail the
  // comparisons below.
  Customer c = Make(1234567890123, 5000000000000, customer::LIMITED);
  c.set_username("alice");
  c.mutable_account_lock()->set_is_write_locked(true);
  c.add_messages()->set_localized_title("one");
  c.add_messages()->set_localized_title("two");
  std::string saved = Save(c);
  EXPECT_EQ(saved.find("messages"), std::string::npos) << saved;
  // The digits follow the colon without quotes, which shows that the printer's text was turned
  // into a number.
  EXPECT_NE(saved.find("\"usage_bytes\":1234567890123"), std::string::npos) << saved;
  auto back = Load(saved);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->messages_size(), 0);
  EXPECT_EQ(back->usage_bytes(), c.usage_bytes());
  EXPECT_EQ(back->quota_bytes(), c.quota_bytes());
  EXPECT_TRUE(back->account_lock().is_write_locked());
  EXPECT_EQ(back->subscription_type(), customer::LIMITED);

  auto bad = Load("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Account.Load.json unmarshalling: ")) << bad.error().Message();
}

TEST(AccountTest, ServiceMessagesOrderedBySeverityOnlyWithTheToggle) {
  Customer c;
  // The info message is added first, so finding crit in front proves the sort and not the order of
  // insertion.
  auto* info = c.add_messages();
  info->set_localized_title("info");
  info->set_importance(customer::Message::INFO);
  auto* crit = c.add_messages();
  crit->set_localized_title("crit");
  crit->set_importance(customer::Message::CRITICAL);
  crit->set_localized_button_text("Fix");
  auto on = MakeAccount(c, std::nullopt, true).Messages;
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].title(), "crit");
  EXPECT_EQ(on[0].severity(), status::QorsaMessage::Critical);
  EXPECT_EQ(on[0].buttontext(), "Fix");
  EXPECT_EQ(on[1].severity(), status::QorsaMessage::Normal);
  // The same record as above, so the empty list is due to the toggle alone.
  EXPECT_TRUE(MakeAccount(c, std::nullopt, false).Messages.empty());
}

// Types 2 and 49 check the default. 49 lies between handled numbers, so replacing the single cases
// by a range would be noticed.
TEST(AccountTest, PushEventLevels) {
  struct Case {
    int type, force;
  } cases[] = {{1, ForceMinimumTimes3}, {6, ForceMinimum}, {14, ForceMinimum}, {50, ForceMinimum},
               {44, ForceNow}, {45, ForceNow}, {53, ForceNow}, {2, DontForceUpdate}, {49, DontForceUpdate}};
  for (const auto& c : cases) EXPECT_EQ(ForceForEvent(c.type), c.force) << c.type;
}

}  // namespace account_test
}  // namespace
}  // namespace qorsa::account
