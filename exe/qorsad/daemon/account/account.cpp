/*
 * Derives lock errors, fullness, changes and messages from customer records with functions that
 * keep no state between calls. MakeAccount joins the lock errors and, when asked, the sorted
 * service messages into one snapshot, while GetAccountChange compares two records by their locks,
 * fullness, usage and quota. Save and Load are a pair: what Save writes without messages, Load
 * turns back into a record. ForceForEvent stands apart and maps push event numbers to refresh
 * levels.
 */
#include "exe/qorsad/daemon/account/account.h"

#include <algorithm>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "pkg/errors/coded/coded.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::account {

namespace customer = net::qorsa::openapi::customer::v2;

std::string_view UpdateName(uint64_t update) {
  switch (update) {
    case AccountNoChange: return "AccountNoChange";
    case AccountNew: return "AccountNew";
    case AccountNowFull: return "AccountNowFull";
    case AccountNoLongerFull: return "AccountNoLongerFull";
    case AccountSubscriptionUpdated: return "AccountSubscriptionUpdated";
    case AccountLockChanged: return "AccountLockChanged";
    case AccountSpaceIncreased: return "AccountSpaceIncreased";
    case AccountSpaceDecreased: return "AccountSpaceDecreased";
    case AccountAuthenticaionError: return "AccountAuthenticaionError";
    default: return "";
  }
}

std::string_view ForceName(int force) {
  switch (force) {
    case ForceNow: return "ForceNow";
    case ForceMinimum: return "ForceMinimum";
    case ForceMinimumTimes3: return "ForceMinimumTimes3";
    case ForceMinimumTimes4: return "ForceMinimumTimes4";
    case ForceMinimumTimes5: return "ForceMinimumTimes5";
    default: return "DontForceUpdate";
  }
}

// 0 is the protobuf default, so a record that was never filled in, such as one loaded from "{}",
// is not valid.
bool IsValid(const Customer& c) { return c.account_type() != 0; }

namespace {

// Decides by subscription type whatever the quota says, so IsFull and CanUpgrade are false for
// both types even at 100 of 100.
bool Unlimited(const Customer& c) {
  return c.subscription_type() == customer::UNLIMITED || c.subscription_type() == customer::UUNLIMITED;
}

// A number the enum does not name is kept as digits: cause 9 reads "9" in the lock message.
std::string CauseName(int cause) {
  if (customer::LockCause_IsValid(cause)) return customer::LockCause_Name(static_cast<customer::LockCause>(cause));
  return std::to_string(cause);
}

// Needs the four cause codes to follow each base directly: with base 20, cause 2 gives 22, while
// an unknown cause 9 gives plain 20.
int LockCode(int base, int cause) { return cause >= 1 && cause <= 4 ? base + cause : base; }

}  // namespace

bool IsFull(const Customer& c) {
  // A quota of -1 means no limit and must be ruled out, since any usage would be at or above it.
  // The zero check keeps an unused account with quota 0 from counting as full.
  return c.quota_bytes() != -1 && c.usage_bytes() != 0 && !Unlimited(c) && c.usage_bytes() >= c.quota_bytes();
}

bool CanUpgrade(const Customer& c) { return !Unlimited(c) && c.quota_bytes() >= 0; }

Error ReadLockError(const Customer& c) {
  // The flag decides, not the cause: a cause left on an unlocked record gives no error.
  if (!c.account_lock().is_read_locked()) return {};
  int cause = c.account_lock().cause();
  return coded::Errorf(LockCode(qerror::Error::AccountReadLockedUnknown, cause), "account is readlocked: {}",
                       CauseName(cause));
}

Error WriteLockError(const Customer& c) {
  if (!c.account_lock().is_write_locked()) return {};
  int cause = c.account_lock().cause();
  return coded::Errorf(LockCode(qerror::Error::AccountWriteLockedUnknown, cause), "account is writelocked: {}",
                       CauseName(cause));
}

AccountUpdate GetAccountChange(const Customer& old, const Customer& now) {
  // A lock change hides any change of space in the same pair. The cause is not compared, so a new
  // cause under the same locks counts as no change.
  if (old.account_lock().is_read_locked() != now.account_lock().is_read_locked() ||
      old.account_lock().is_write_locked() != now.account_lock().is_write_locked()) {
    return AccountLockChanged;
  }
  if (IsFull(old) != IsFull(now)) return IsFull(old) ? AccountNoLongerFull : AccountNowFull;
  // Positive when usage fell, which means free space grew.
  int64_t d = old.usage_bytes() - now.usage_bytes();
  if (d > 0) return AccountSpaceIncreased;
  // Must stay between the two usage tests: from 50 of 100, a move to 40 of 200 has already
  // returned AccountSpaceIncreased, while 60 of 200 ends here and not in AccountSpaceDecreased.
  if (old.quota_bytes() != now.quota_bytes()) return AccountSubscriptionUpdated;
  if (d < 0) return AccountSpaceDecreased;
  return AccountNoChange;
}

namespace {

// The JSON printer writes 64-bit integers as texts; the stored form has them as numbers.
void Int64AsNumbers(nlohmann::json& j, const google::protobuf::Descriptor* d) {
  if (!j.is_object()) return;
  for (auto& [key, value] : j.items()) {
    const auto* f = d->FindFieldByName(key);
    if (!f) continue;
    // Single submessages are walked with their own descriptor; repeated and map fields stay as
    // printed.
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE && !f->is_repeated() && !f->is_map()) {
      Int64AsNumbers(value, f->message_type());
      continue;
    }
    bool wide = f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64 ||
                f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64;
    if (wide && value.is_string() && !f->is_repeated()) {
      const std::string text = value.get<std::string>();
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64) value = std::stoll(text);
      else value = std::stoull(text);
    }
  }
}

}  // namespace

std::string Save(const Customer& c) {
  Customer copy = c;
  copy.clear_messages();
  google::protobuf::util::JsonPrintOptions o;
  // Int64AsNumbers looks fields up by these names. Under the printer's default, usage_bytes would
  // appear as usageBytes, not be found, and stay a text.
  o.preserve_proto_field_names = true;
  o.always_print_enums_as_ints = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(copy, &out, o).ok()) return "{}";
  // Parsing without exceptions gives a discarded value on failure; the printer's own text is then
  // returned, which Load can read too.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return out;
  Int64AsNumbers(j, Customer::descriptor());
  return j.dump();
}

Result<Customer> Load(std::string_view bytes) {
  Customer c;
  google::protobuf::util::JsonParseOptions o;
  // A stored record with fields this schema lacks still loads; those fields are dropped.
  o.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(bytes), &c, o);
  if (!st.ok()) {
    return errors::Fail(errors::Wrap(errors::New(std::string(st.message())), "Account.Load.json unmarshalling"));
  }
  return c;
}

std::vector<status::QorsaMessage> ServiceMessages(const Customer& c) {
  std::vector<status::QorsaMessage> out;
  for (const auto& m : c.messages()) {
    status::QorsaMessage q;
    q.set_title(m.localized_title());
    q.set_message(m.localized_message());
    q.set_buttontext(m.has_localized_button_text() ? m.localized_button_text() : "");
    q.set_contentref(m.has_encoded_content_ref() ? m.encoded_content_ref() : "");
    switch (m.importance()) {
      case customer::Message::CRITICAL: q.set_severity(status::QorsaMessage::Critical); break;
      case customer::Message::WARNING: q.set_severity(status::QorsaMessage::Warning); break;
      case customer::Message::INFO: q.set_severity(status::QorsaMessage::Normal); break;
      default: q.set_severity(status::QorsaMessage::Unknown); break;
    }
    out.push_back(std::move(q));
  }
  // Stable, so messages of equal severity keep the order the record lists them in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.severity() > b.severity(); });
  return out;
}

Account MakeAccount(const Customer& c, const std::optional<PaymentResponse>& p, bool messagesOn) {
  Account a;
  a.Info = c;
  if (p) a.Payment = PaymentInfo{p->product_name_localized(), p->subscription_name_localized()};
  if (messagesOn) a.Messages = ServiceMessages(c);
  a.ReadLock = ReadLockError(c);
  a.WriteLock = WriteLockError(c);
  return a;
}

int ForceForEvent(int eventType) {
  switch (eventType) {
    case 1: return ForceMinimumTimes3;  // NEW_UPLOAD
    case 6:                             // DELETE_DEVICE
    case 12:                            // HARD_DELETE_DIR
    case 13:                            // HARD_DELETE_FILE
    case 14:                            // HARD_DELETE_MP
    case 50:                            // ACCOUNT_SOON_TERMINATE
      return ForceMinimum;
    case 44:  // ACCOUNT_UNLOCKED
    case 45:  // ACCOUNT_WRITE_LOCKED
    case 46:  // ACCOUNT_READ_LOCKED
    case 47:  // ACCOUNT_BREACH_LOCKED
    case 48:  // ACCOUNT_QUOTA_LOCKED
    case 53:  // SUBSCRIPTION_CHANGE
      return ForceNow;
    default: return DontForceUpdate;
  }
}

}  // namespace qorsa::account
