// Wire facts of the generated messages: presence, zero values, oneofs, unknown fields and
// enumeration numbers the schema does not name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/qorsa/enumtext/enumtext.h"
#include "net/qorsa/openapi/content/v2/content.v2.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/error.pb.h"
#include "net/qorsa/openapi/federation.pb.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "net/qorsa/openapi/mask.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.pb.h"
#include "net/qorsa/openapi/ping.pb.h"
#include "net/qorsa/openapi/ref.pb.h"
#include "net/qorsa/openapi/storage.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "net/qorsa/openapi/userseats.pb.h"

namespace {
namespace wire_test {

namespace oa = net::qorsa::openapi;

// Building the string byte by byte keeps zero bytes, where construction from a C string would stop
// at the first one. The explicit cast lets callers write values above 0x7F, such as 0xA0, without
// a narrowing error.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The check is EXPECT_TRUE because the ASSERT macros need a function that returns void. After a
// failed parse the test is marked as failed but goes on with whatever the message then holds.
template <typename M>
M Reparse(const std::string& wire) {
  M m;
  EXPECT_TRUE(m.ParseFromString(wire));
  return m;
}

TEST(CloudWire, OptionalFieldsKeepPresenceOfTheZeroValue) {
  struct Case {
    const char* name;
    std::function<std::string(bool set)> encode;   // with the field set to zero, or left unset
    std::function<bool(const std::string&)> present;
    // The exact bytes expected when the field is set to zero: its tag, then a zero value or a zero
    // length.
    std::string set_wire;
  };
  const std::vector<Case> cases = {
      {"AllocateRequest.valid_for_millis",
       [](bool set) {
         // A tag is the field number times 8 plus the wire type, and this one needs two bytes.
         // 0xA0 0x06 is 0x20 + 6 * 128 = 800, which is field 100 with wire type 0, a varint. The
         // last byte is the value 0.
         oa::file::v2::AllocateRequest r;
         if (set) r.set_valid_for_millis(0);
         return r.SerializeAsString();
       },
       [](const std::string& w) { return Reparse<oa::file::v2::AllocateRequest>(w).has_valid_for_millis(); },
       Bytes({0xA0, 0x06, 0x00})},
      {"FileRevisionRef.path",
       [](bool set) {
         // An empty string that was set is still written: 0x1A is field 3 with wire type 2,
         // followed by length 0.
         oa::FileRevisionRef r;
         if (set) r.set_path("");
         return r.SerializeAsString();
       },
       [](const std::string& w) { return Reparse<oa::FileRevisionRef>(w).has_path(); }, Bytes({0x1A, 0x00})},
      {"PlaceOrderRequest.extra_storage_tb",
       [](bool set) {
         oa::subscription::v2::PlaceOrderRequest r;
         if (set) r.set_extra_storage_tb(0);
         return r.SerializeAsString();
       },
       [](const std::string& w) { return Reparse<oa::subscription::v2::PlaceOrderRequest>(w).has_extra_storage_tb(); },
       Bytes({0x18, 0x00})},
      {"GetCollectionsRequest.type",
       [](bool set) {
         oa::photo::v2::GetCollectionsRequest r;
         if (set) r.set_type(oa::photo::v2::UNKNOWN_COLLECTION_TYPE);
         return r.SerializeAsString();
       },
       [](const std::string& w) { return Reparse<oa::photo::v2::GetCollectionsRequest>(w).has_type(); },
       Bytes({0x08, 0x00})},
      {"FieldMask.Include.child_mask",
       [](bool set) {
         // Asking for the mutable child is enough to make it present, with nothing assigned in it.
         // It is written as 0x12, field 2 with wire type 2, and length 0.
         oa::FieldMask_Include r;
         if (set) r.mutable_child_mask();
         return r.SerializeAsString();
       },
       [](const std::string& w) { return Reparse<oa::FieldMask_Include>(w).has_child_mask(); }, Bytes({0x12, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset field leaves no bytes at all, and an empty string is a valid encoding of a message,
    // so Reparse succeeds on it and finds the field absent.
    EXPECT_EQ(c.encode(false), "");
    EXPECT_FALSE(c.present(c.encode(false)));
    EXPECT_EQ(c.encode(true), c.set_wire);
    EXPECT_TRUE(c.present(c.encode(true)));
  }
}

TEST(CloudWire, ZeroValuesAreNotWritten) {
  oa::file::v2::AllocateRequest alloc;
  // This field has no presence, so its zero value is left out and a receiver cannot tell an
  // explicit REJECT_CONFLICTS from a field nobody set. The next value is written: 0x30 is field 6
  // as a varint, then 1.
  alloc.set_conflict_handler(oa::file::v2::REJECT_CONFLICTS);
  EXPECT_EQ(alloc.SerializeAsString(), "");
  alloc.set_conflict_handler(oa::file::v2::CREATE_NEW_REVISION);
  EXPECT_EQ(alloc.SerializeAsString(), Bytes({0x30, 0x01}));

  oa::PingRequest ping;
  ping.set_message("");
  EXPECT_EQ(ping.SerializeAsString(), "");
  EXPECT_EQ(oa::ContentRef().SerializeAsString(), "");
}

TEST(CloudWire, OneofCasesHoldingEmptyMessagesOrZeroAreSet) {
  oa::Storage storage;
  EXPECT_EQ(storage.type_case(), oa::Storage::TYPE_NOT_SET);
  // The getter returns 0 although no case is set, so a zero from bytes() means something only
  // after type_case() has been checked.
  EXPECT_EQ(storage.bytes(), 0);
  storage.mutable_unlimited();
  EXPECT_EQ(storage.SerializeAsString(), Bytes({0x0A, 0x00}));
  storage.set_bytes(0);  // replaces the case set before
  EXPECT_FALSE(storage.has_unlimited());
  // A scalar inside a oneof is written even when it is zero, because the tag is what tells the
  // receiver which case was chosen. 0x10 is field 2 as a varint.
  EXPECT_EQ(storage.SerializeAsString(), Bytes({0x10, 0x00}));
  EXPECT_EQ(Reparse<oa::Storage>(storage.SerializeAsString()).type_case(), oa::Storage::kBytes);

  oa::ContentRef revision;
  revision.mutable_file_revision();
  // 0x62 is 98 = 12 * 8 + 2, so field 12 with an empty body. The photo case below is 0x5A, 90 = 11
  // * 8 + 2, field 11.
  EXPECT_EQ(revision.SerializeAsString(), Bytes({0x62, 0x00}));
  oa::ContentRef photo;
  photo.mutable_photo();
  EXPECT_EQ(photo.SerializeAsString(), Bytes({0x5A, 0x00}));
}

TEST(CloudWire, FileOrFolderReferenceLayout) {
  oa::ContentRef ref;
  ref.mutable_file_or_folder()->set_path("/sync/a");
  // The outer length 9 covers the inner tag, the inner length byte and the 7 characters of
  // "/sync/a".
  EXPECT_EQ(ref.SerializeAsString(), Bytes({0x0A, 0x09, 0x0A, 0x07}) + "/sync/a");
}

TEST(CloudWire, NumbersNotDeclarationOrderDecideTheEncoding) {
  oa::FederationIntent intent;
  intent.set_return_url("r");  // declared first, number 10
  intent.mutable_login();      // number 1
  // Field 1 comes out first as 0x0A 0x00. Field 10 follows with the tag 0x52, 10 * 8 + 2, a length
  // of 1 and the letter, although it was set first.
  EXPECT_EQ(intent.SerializeAsString(), Bytes({0x0A, 0x00, 0x52, 0x01, 'r'}));
  // And a decoder takes the fields in any order.
  auto back = Reparse<oa::FederationIntent>(Bytes({0x52, 0x01, 'r', 0x0A, 0x00}));
  EXPECT_EQ(back.return_url(), "r");
  EXPECT_TRUE(back.has_login());
}

TEST(CloudWire, UndeclaredAndReservedFieldsSurviveARoundTripAndResetDropsThem) {
  // Field 2 of UserSeats is reserved; field 7 of PingRequest is not declared.
  struct Case {
    const char* name;
    std::string wire;
    std::function<std::string(const std::string&, bool clear)> roundtrip;
  };
  // In the first case 0x18 0x03 is the known field 3 and 0x10 0x05 the reserved field 2. The
  // unknown one is placed last in the input because the serializer puts it there, and the test
  // compares whole strings.
  const std::vector<Case> cases = {
      {"UserSeats field 2", Bytes({0x18, 0x03, 0x10, 0x05}),  // known fields are written first
       [](const std::string& w, bool clear) {
         auto m = Reparse<oa::UserSeats>(w);
         EXPECT_EQ(m.num(), 3u);
         if (clear) m.Clear();
         return m.SerializeAsString();
       }},
      {"PhotoInCollection field 3", Bytes({0x0A, 0x01, 'c', 0x18, 0x09}),
       [](const std::string& w, bool clear) {
         // 0x18 0x09 is field 3 with the value 9. It must not leak into the declared fields, so
         // owner stays absent and index stays 0.
         auto m = Reparse<oa::photo::v2::PhotoRef_PhotoInCollection>(w);
         EXPECT_FALSE(m.has_owner());
         EXPECT_EQ(m.index(), 0);
         if (clear) m.Clear();
         return m.SerializeAsString();
       }},
      {"PingRequest field 7", Bytes({0x3A, 0x02, 'h', 'i'}),
       [](const std::string& w, bool clear) {
         auto m = Reparse<oa::PingRequest>(w);
         EXPECT_EQ(m.message(), "");
         if (clear) m.Clear();
         return m.SerializeAsString();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.roundtrip(c.wire, false), c.wire);
    // Clear drops the kept unknown bytes together with the declared fields, so a message that is
    // reused does not carry them along.
    EXPECT_EQ(c.roundtrip(c.wire, true), "");
  }
}

TEST(CloudWire, UnnamedEnumNumbersSurviveAndPrintAsDigits) {
  oa::photo::v2::ListMonthSegmentsResponse_Month month;
  // The parse accepts 13 because proto3 enums are open: a number without a name is stored as it
  // is. A switch over such a value therefore needs a branch for unnamed numbers.
  ASSERT_TRUE(month.ParseFromString(Bytes({0x08, 0x0D})));  // month 13
  EXPECT_EQ(static_cast<int>(month.month()), 13);
  EXPECT_EQ(month.SerializeAsString(), Bytes({0x08, 0x0D}));
  EXPECT_EQ(qorsa::enumtext::Name(month.month()), "13");

  oa::customer::v2::AccountLock lock;
  ASSERT_TRUE(lock.ParseFromString(Bytes({0x18, 0x07})));  // cause 7
  EXPECT_EQ(static_cast<int>(lock.cause()), 7);
  EXPECT_EQ(lock.SerializeAsString(), Bytes({0x18, 0x07}));
  // The cast stands for a number received from a newer peer; the text falls back to the digits and
  // not to an empty string.
  EXPECT_EQ(qorsa::enumtext::Name(static_cast<oa::ErrorType>(15)), "15");
}

TEST(CloudWire, AbsentMessagesReadAsZeroValues) {
  oa::customer::v2::Customer customer;
  EXPECT_FALSE(customer.has_avatar());
  // Getters of absent messages return a shared default instance, so a chain of them never meets a
  // null pointer. Only the has_ methods tell absent from empty.
  EXPECT_EQ(customer.avatar().background_color().r(), 0u);
  EXPECT_EQ(customer.avatar().initials(), "");
  EXPECT_FALSE(customer.avatar().has_profile_photo_url());
  EXPECT_FALSE(customer.account_lock().is_read_locked());
  EXPECT_FALSE(customer.has_avatar());  // reading did not create it

  oa::content::v2::DownloadLocationResponse located;
  EXPECT_EQ(located.result_case(), oa::content::v2::DownloadLocationResponse::RESULT_NOT_SET);
  // The url reads as empty although no result was set, so callers have to look at result_case()
  // first.
  EXPECT_EQ(located.located().url(), "");
}

}  // namespace wire_test
}  // namespace
