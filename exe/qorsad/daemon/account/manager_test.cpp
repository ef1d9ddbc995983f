/*
 * Drives a real Manager, with its own task thread, against a fake source and a fake clock. The
 * fixture starts the manager, moves time by hand and calls Flush, so that the task has caught up
 * before a test counts fetches or reads the recorded updates. Timing tests rest on the default
 * options: a 10 s minimum, a 10 s scheduler tick and an hourly tick. Data written by the task and
 * read by a test is guarded by a mutex in the fake or the fixture.
 */
#include "exe/qorsad/daemon/account/manager.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace qorsa::account {
namespace {
namespace manager_test {

using namespace std::chrono_literals;

// Stands in for the cloud and counts what the manager asks of it. The manager calls it from its
// task while the test changes it, so both sides take mu; a test that flips a flag directly has to
// lock it too.
class FakeSource : public Source {
 public:
  Result<bool> CheckFeatureToggle(const std::string& name) override {
    std::lock_guard lock(mu);
    ++toggleCalls;
    return name == kServerMessagesToggle && messagesOn;
  }
  Result<Customer> GetCustomer() override {
    std::lock_guard lock(mu);
    ++customerCalls;
    // The call is counted before it fails, so failed fetches show in Calls() as well.
    if (failCustomer) return errors::Fail(errors::New("unreachable"));
    return customer;
  }
  Result<PaymentResponse> GetPaymentInfo(const std::string& lang) override {
    std::lock_guard lock(mu);
    // Recorded so a test can check that the settings' language, not the fallback, reached the
    // request.
    languages.push_back(lang);
    PaymentResponse p;
    p.set_product_name_localized("Plus");
    return p;
  }
  int Calls() {
    std::lock_guard lock(mu);
    return customerCalls;
  }
  void Set(const std::function<void(Customer&)>& f) {
    std::lock_guard lock(mu);
    f(customer);
  }

  std::mutex mu;
  Customer customer;
  bool failCustomer = false, messagesOn = false;
  int customerCalls = 0, toggleCalls = 0;
  std::vector<std::string> languages;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = std::make_shared<FakeSource>();
    src_->customer.set_username("alice");
    src_->customer.set_quota_bytes(1000);
    src_->customer.set_usage_bytes(10);
  }
  void Make(std::optional<Customer> initial = std::nullopt) {
    settings::Settings norwegian;
    norwegian.mutable_user()->set_language("nb");
    auto made = Manager::New(src_, std::make_shared<SettingsFeed>(std::move(norwegian)), std::move(initial), clock_,
                             ManagerOptions{});
    ASSERT_TRUE(made) << made.error().Message();
    m_ = std::move(*made);
    // Subscribed before Start, so the first snapshot the task produces is recorded too.
    m_->SubscribeChanges([this](const Account& a, AccountUpdate u) {
      std::lock_guard lock(mu_);
      updates_.push_back(u);
      last_ = a;
      return true;
    });
    m_->Start();
  }
  void TearDown() override {
    // The task has to end before the fixture's members go, because the subscriber above writes to
    // updates_ and last_ through this.
    if (m_) m_->Stop();
  }
  // Moves the fake clock in scheduler steps and lets the manager handle each tick.
  void Pass(concurrent::Duration d) {
    // One second at a time, with a Flush after each, so a 10 s tick is handled while the clock
    // still shows its own time. A single large jump would have the task judge the schedule at the
    // final time.
    for (concurrent::Duration done{}; done < d; done += 1s) {
      clock_.Advance(1s);
      m_->Flush();
    }
  }
  std::vector<AccountUpdate> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  concurrent::FakeClock clock_;
  std::shared_ptr<FakeSource> src_;
  std::shared_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<AccountUpdate> updates_;
  Account last_;
};

TEST_F(ManagerTest, LevelsRefreshAtOnceOrAtTheFirstSchedulerTickAfterTheirTarget) {
  // After a refresh at t0, each level asked at "after" refreshes at once or within the
  // scheduler's 10 s after its interval has passed.
  struct Case {
    int force;
    concurrent::Duration after;
    bool atOnce;
    concurrent::Duration dueBy;  // from t0, when not at once
  } cases[] = {
      {ForceNow, 1s, true, {}},
      {ForceMinimum, 3s, false, 20s},
      {ForceMinimum, 11s, true, {}},
      {ForceMinimumTimes3, 5s, false, 40s},
      {ForceMinimumTimes4, 5s, false, 50s},
      {ForceMinimumTimes5, 51s, true, {}},
  };
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ForceName(c.force)) + " after " + std::to_string(c.after.count()));
    // Gives each case a fresh t0. The whole loop passes 353 s of fake time, so the hourly tick
    // adds no fetch.
    m_->UpdateAndWait();
    int base = src_->Calls();
    concurrent::Time t0 = clock_.Now();
    Pass(c.after);
    m_->Update(c.force);
    m_->Flush();
    if (c.atOnce) {
      EXPECT_EQ(src_->Calls(), base + 1);
      continue;
    }
    EXPECT_EQ(src_->Calls(), base);
    // Stops exactly at the due time. For ForceMinimum after 3 s this passes 20 - 3 - 10 = 7 s and
    // reaches t0 + 10 s, where the strict comparison must not refresh yet.
    Pass(c.dueBy - (clock_.Now() - t0) - 10s);
    EXPECT_EQ(src_->Calls(), base) << "refreshed before its time";
    // Any 10 s stretch holds one scheduler tick, which is now later than the due time.
    Pass(10s);
    EXPECT_EQ(src_->Calls(), base + 1);
    Pass(60s);
    EXPECT_EQ(src_->Calls(), base + 1) << "one schedule, one refresh";
  }
}

TEST_F(ManagerTest, TwoEqualRequestsLeaveOneScheduledRefresh) {
  Make();
  m_->UpdateAndWait();
  m_->Update(ForceMinimum);
  m_->Flush();
  Pass(3s);
  m_->Update(ForceMinimum);
  m_->Flush();
  Pass(30s);
  // One fetch from UpdateAndWait and one from the schedule. Both requests are due 10 s after the
  // first fetch, so the second finds nothing to move.
  EXPECT_EQ(src_->Calls(), 2);
}

TEST_F(ManagerTest, PushEventBurstsKeepOneScheduleAndStrongerEventsStillMoveIt) {
  Make();
  m_->UpdateAndWait();
  concurrent::Time t0 = clock_.Now();
  Pass(2s);
  // A sync's uploads: NEW_UPLOAD asks for a refresh 30 s after the last one, however many come.
  for (int i = 0; i < 50; ++i) m_->QNote(1);
  m_->Flush();
  Pass(5s);
  for (int i = 0; i < 50; ++i) m_->QNote(1);
  m_->Flush();
  EXPECT_EQ(src_->Calls(), 1);
  // HARD_DELETE_FILE asks for 10 s after the last refresh: earlier than the one scheduled.
  m_->QNote(13);
  m_->Flush();
  // Moves to t0 + 20 s. The tick at 10 s is not later than the due time, so the refresh comes with
  // the tick at 20 s.
  Pass(20s - (clock_.Now() - t0));
  EXPECT_EQ(src_->Calls(), 2) << "the stronger event did not bring the refresh forward";
  // ACCOUNT_WRITE_LOCKED refreshes at once while a burst's refresh is scheduled.
  for (int i = 0; i < 20; ++i) m_->QNote(1);
  m_->Flush();
  m_->QNote(45);
  m_->Flush();
  EXPECT_EQ(src_->Calls(), 3);
  // The forced refresh also happened at t0 + 20 s, so the burst stays due at t0 + 50 s and goes
  // out with the tick at 60 s.
  Pass(60s);
  EXPECT_EQ(src_->Calls(), 4) << "the burst's own refresh is kept, once";
}

TEST_F(ManagerTest, WaitingAtALevelAnswersAtOnceWithoutRefreshingEarly) {
  Make();
  m_->UpdateAndWait();
  Pass(5s);
  // Only 5 of the 10 s have passed, so the manager schedules the refresh and replies with the
  // snapshot it has.
  auto a = m_->UpdateAndWaitIf(ForceMinimum);
  ASSERT_TRUE(a);
  EXPECT_EQ(src_->Calls(), 1);
  EXPECT_EQ(a->Info.username(), "alice");
  m_->UpdateAndWait();
  EXPECT_EQ(src_->Calls(), 2);
  EXPECT_EQ(src_->languages.back(), "nb");
}

TEST_F(ManagerTest, AForcedRefreshIsNotLostBehindAWeakerOne) {
  Make();
  m_->UpdateAndWait();
  Pass(2s);
  // Both reach the manager before it looks: the forced one must win over level 0.
  for (auto order : {std::pair{DontForceUpdate, ForceNow}, std::pair{ForceNow, DontForceUpdate},
                     std::pair{ForceMinimum, ForceNow}}) {
    int base = src_->Calls();
    m_->Update(order.first);
    m_->Update(order.second);
    // If the task wakes between the two calls the count is the same: the weaker level is not due 2
    // s after the refresh, and with the clock standing still no tick can fire its schedule.
    m_->Flush();
    EXPECT_EQ(src_->Calls(), base + 1) << order.first << " then " << order.second;
  }
}

TEST_F(ManagerTest, HourlyTickRefreshesOnlyWhenTheSnapshotIsAnHourOld) {
  Make();
  clock_.Advance(1s);
  m_->UpdateAndWait();
  clock_.Advance(1h - 1s);  // the hourly tick: 59:59 after the refresh
  m_->Flush();
  EXPECT_EQ(src_->Calls(), 1);
  // The second hourly tick comes 1:59:59 after the refresh, past the one-hour limit the first tick
  // missed by a second.
  clock_.Advance(1h);
  m_->Flush();
  EXPECT_EQ(src_->Calls(), 2);
}

TEST_F(ManagerTest, FailedFetchKeepsTheSnapshotAndReportsTheLabelledError) {
  Make();
  m_->UpdateAndWait();
  src_->Set([](Customer& c) { c.set_usage_bytes(20); });
  {
    std::lock_guard lock(src_->mu);
    src_->failCustomer = true;
  }
  auto a = m_->UpdateAndGet();
  // A failed refresh still answers with a snapshot, the previous one; the failure is only in
  // StoredError. Hence usage stays at 10 although the source already holds 20.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Info.usage_bytes(), 10);
  ASSERT_TRUE(a->StoredError);
  EXPECT_EQ(a->StoredError.Message(), "get customer: unreachable");
  // A pushed record becomes current; the error of the refresh stays until a refresh succeeds.
  Customer pushed = src_->customer;
  m_->CustomerStateChanged(pushed, {});
  a = m_->Get();
  EXPECT_EQ(a->Info.usage_bytes(), 20);
  EXPECT_TRUE(a->StoredError);
  {
    std::lock_guard lock(src_->mu);
    src_->failCustomer = false;
  }
  a = m_->UpdateAndGet();
  EXPECT_FALSE(a->StoredError);
}

TEST_F(ManagerTest, ChangesReachSubscribersAndResetStartsOver) {
  Make();
  EXPECT_FALSE(m_->Get());
  m_->UpdateAndWait();
  src_->Set([](Customer& c) { c.mutable_account_lock()->set_is_write_locked(true); });
  m_->QNote(45);  // ACCOUNT_WRITE_LOCKED
  m_->Flush();
  m_->QNote(22);  // an event that asks for nothing
  m_->Flush();
  EXPECT_EQ(src_->Calls(), 2);
  m_->Reset();
  // Reset leaves no snapshot, so Get fails again as it did before the first refresh, and the same
  // record is then reported as AccountNew.
  EXPECT_FALSE(m_->Get());
  m_->UpdateAndWait();
  EXPECT_EQ(Updates(), (std::vector<AccountUpdate>{AccountNew, AccountLockChanged, AccountNew}));
  // Taken only after Updates(), which locks the same non-recursive mutex.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(last_.WriteLock);
}

TEST_F(ManagerTest, CachedSnapshotWithAUserCountsAsCurrent) {
  Customer cached;
  cached.set_username("alice");
  cached.set_usage_bytes(500);
  cached.set_quota_bytes(1000);
  Make(cached);
  auto a = m_->Get();
  ASSERT_TRUE(a);
  m_->UpdateAndWait();
  // The cached record was current, so the refresh is compared with it: usage falls from 500 to 10
  // of 1000, which frees space, and AccountNew is not reported.
  EXPECT_EQ(Updates(), (std::vector<AccountUpdate>{AccountSpaceIncreased}));
}

TEST_F(ManagerTest, SubscriberThatAnswersFalseHearsNoMore) {
  Make();
  int heard = 0;
  m_->Subscribe([&](const Account&) {
    ++heard;
    return false;
  });
  m_->UpdateAndWait();
  m_->UpdateAndWait();
  EXPECT_EQ(heard, 1);
  // The fixture's own subscriber, registered first, heard both refreshes, which shows that only
  // the one answering false was removed.
  EXPECT_EQ(Updates().size(), 2u);
}

TEST_F(ManagerTest, ServiceMessagesFollowTheToggleAndItsCache) {
  src_->customer.add_messages()->set_localized_title("Hi");
  src_->messagesOn = true;
  Make();
  m_->UpdateAndWait();
  EXPECT_EQ(m_->Get()->Messages.size(), 1u);
  clock_.Advance(29min);
  m_->Flush();
  {
    std::lock_guard lock(src_->mu);
    src_->messagesOn = false;
  }
  m_->UpdateAndWait();
  // The toggle was first asked at minute 0 and its answer is kept for 30 minutes, so at minute 29
  // the old value still holds. At minute 31 it is asked again and the messages disappear.
  EXPECT_EQ(m_->Get()->Messages.size(), 1u) << "answered from the cache";
  clock_.Advance(2min);
  m_->UpdateAndWait();
  EXPECT_TRUE(m_->Get()->Messages.empty());
}

// The payment request's language is the settings': a manager without a way to read it is refused.
TEST_F(ManagerTest, AManagerWithoutALanguageIsRefused) {
  // The source is valid, so the refusal can only come from the settings check.
  auto made = Manager::New(src_, nullptr, std::nullopt, clock_, ManagerOptions{});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message().find("Language"), std::string::npos) << made.error().Message();
}

}  // namespace manager_test
}  // namespace
}  // namespace qorsa::account
