// What the daemon core needs of the account manager and its account snapshot, and a stand-in
// until the manager exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::account {

using Customer = net::qorsa::openapi::customer::v2::Customer;

// Refresh levels of Update.
inline constexpr int DontForceUpdate = 0;
inline constexpr int ForceNow = 1;
inline constexpr int ForceMinimum = 2;
inline constexpr int ForceMinimumTimes3 = 3;
inline constexpr int ForceMinimumTimes4 = 4;
inline constexpr int ForceMinimumTimes5 = 5;

// What changed with a new snapshot; one value per change, never a combination.
enum AccountUpdate : uint64_t {
  AccountNoChange = 0,
  AccountNew = 2,
  AccountNowFull = 4,
  AccountNoLongerFull = 8,
  AccountSubscriptionUpdated = 16,
  AccountLockChanged = 32,
  AccountSpaceIncreased = 64,
  AccountSpaceDecreased = 128,
  AccountAuthenticaionError = 256,
};

struct PaymentInfo {
  std::string ProductNameLocalized;
  std::string SubscriptionNameLocalized;
};

// A copy of the account's state at one moment.
struct Account {
  // Never absent: an empty record before the first refresh.
  Customer Info;
  std::optional<PaymentInfo> Payment;
  // Already converted and ordered by severity.
  std::vector<status::QorsaMessage> Messages;
  Error StoredError;
  // Coded errors 20-24 ("account is readlocked: ...") and 30-34 ("account is writelocked: ...").
  Error ReadLock;
  Error WriteLock;

  // The read-lock error, else the write-lock error, else none.
  Error IsLocked() const { return ReadLock ? ReadLock : WriteLock; }
  bool HasError() const { return StoredError || IsLocked(); }
};

class AccountManager {
 public:
  virtual ~AccountManager() = default;
  // Queues a refresh at that force level without waiting.
  virtual void Update(int force) = 0;
  // A copy of the current snapshot; an error and an empty snapshot before the first refresh.
  virtual Result<Account> Get() = 0;
  // Refreshes now and waits for the new snapshot.
  virtual void UpdateAndWait() = 0;
  // Called after every account update until it returns false.
  virtual void Subscribe(std::function<bool(const Account&)> subscriber) = 0;
  // The same, told what changed. Managers that do not tell it report no change.
  virtual void SubscribeChanges(std::function<bool(const Account&, AccountUpdate)> subscriber) {
    Subscribe([s = std::move(subscriber)](const Account& a) { return s(a, AccountNoChange); });
  }
  // Refreshes now and answers the snapshot; its StoredError is the fetch's error.
  virtual Result<Account> UpdateAndGet() {
    UpdateAndWait();
    return Get();
  }
  // Back to no snapshot at all; the next one is reported as new.
  virtual void Reset() {}
};

class Unavailable : public AccountManager {
 public:
  void Update(int) override {}
  Result<Account> Get() override { return errors::Fail(errors::New("AccountInfo has updated yet")); }
  void UpdateAndWait() override {}
  void Subscribe(std::function<bool(const Account&)>) override {}
};

}  // namespace qorsa::account
