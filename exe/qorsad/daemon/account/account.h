// The account record: what one snapshot of the customer record says about locks, space and
// service messages, what changed between two snapshots, and the snapshot's stored form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/account/port.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"

namespace qorsa::account {

using PaymentResponse = net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse;

// The toggle that lets the service's messages through to the status calls.
inline constexpr std::string_view kServerMessagesToggle = "desktop.servermessages.enabled";

// The names of the tables; "" for an update value outside it, "DontForceUpdate" for a level
// outside 1..5.
std::string_view UpdateName(uint64_t update);
std::string_view ForceName(int force);

bool IsValid(const Customer& c);
// Usage at or above a limited quota, unless the subscription is unlimited or nothing is used.
bool IsFull(const Customer& c);
bool CanUpgrade(const Customer& c);
// Coded 20-24 "account is readlocked: <cause>" / 30-34 "account is writelocked: <cause>", or none.
Error ReadLockError(const Customer& c);
Error WriteLockError(const Customer& c);

// The one change value from old to now; the first rule that applies wins.
AccountUpdate GetAccountChange(const Customer& old, const Customer& now);

// The stored form: the customer record alone as JSON with its field names, without messages.
std::string Save(const Customer& c);
// "Account.Load.json unmarshalling: <cause>" for text that is not such a record.
Result<Customer> Load(std::string_view bytes);

// The service's messages as status records, highest severity first.
std::vector<status::QorsaMessage> ServiceMessages(const Customer& c);

// A snapshot of the records; messages only when the toggle is on.
Account MakeAccount(const Customer& c, const std::optional<PaymentResponse>& p, bool messagesOn);

// The refresh level a push event of this type asks for; 0 asks for none.
int ForceForEvent(int eventType);

}  // namespace qorsa::account
