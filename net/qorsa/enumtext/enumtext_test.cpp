/*
 * Checks both directions of the conversion against enumerations from generated schemas: number to
 * text through Name, and text to number through Value and Parse. The expected numbers and names
 * are written out as literals, so renumbering or renaming one of these values in a schema makes a
 * test fail here. Both tests use only descriptors, with no server and no state shared between
 * them.
 */
#include "net/qorsa/enumtext/enumtext.h"

#include <gtest/gtest.h>

#include "net/qorsa/openapi/country.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.pb.h"
#include "net/qorsa/openapi/error.pb.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "net/qorsa/openapi/language.pb.h"
#include "net/qorsa/openapi/thumb/v1/thumb.pb.h"

namespace {
namespace enumtext_test {

namespace oa = net::qorsa::openapi;
using qorsa::enumtext::Name;
using qorsa::enumtext::Parse;
using qorsa::enumtext::Value;

TEST(EnumText, NameIsTheDeclaredNameOrTheDecimalDigits) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int value;
    const char* text;
  };
  // The rows for 14, 15 and -3 rest on those numbers being undeclared: FindValueByNumber finds
  // nothing and std::to_string supplies the text. Declaring one of them in the schema breaks its
  // row.
  const Case cases[] = {
      {oa::device::v2::DeviceType_descriptor(), 6, "QORSA"},
      {oa::device::v2::DeviceType_descriptor(), 0, "UNKNOWN_DEVICE"},
      {oa::device::v2::DeviceType_descriptor(), 14, "14"},
      {oa::ErrorType_descriptor(), 15, "15"},
      {oa::ErrorType_descriptor(), 9, "OK"},
      {oa::ErrorType_descriptor(), -3, "-3"},
      {oa::file::v2::FileState_descriptor(), 5, "COMPLETED"},
      {oa::thumb::v1::Size_Custom_Mode_descriptor(), 0, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Name(c.type, c.value), c.text) << c.type->full_name() << " " << c.value;
  EXPECT_EQ(Name(oa::file::v2::ItemType::FOLDER), "FOLDER");
  // The undeclared 300 survives the cast to Country and back to int, so the template falls back to
  // digits too.
  EXPECT_EQ(Name(static_cast<oa::Country>(300)), "300");
}

TEST(EnumText, ValueByExactCaseSensitiveName) {
  const auto* device = oa::device::v2::DeviceType_descriptor();
  EXPECT_EQ(Value(device, "WORKSTATION"), 1);
  EXPECT_EQ(Value(device, "APPLE_TV"), 13);
  // Digits such as "12" are a miss as well, so text that Name made from an undeclared number can't
  // be turned back by Value.
  for (const char* miss : {"cli", "Cli", "", " CLI", "CLI ", "12", "DEVICE_TYPE_CLI"})
    EXPECT_EQ(Value(device, miss), std::nullopt) << '"' << miss << '"';
  // A name declared by another enumeration of the same package is not this one's.
  EXPECT_EQ(Value(oa::Country_descriptor(), "ENGLISH"), std::nullopt);
  EXPECT_EQ(Value(oa::Language_descriptor(), "ENGLISH"), 1);
  // Nested enumerations with the same value names stay apart.
  EXPECT_EQ(Value(oa::thumb::v1::Size_Preset_descriptor(), "SMALL"), 2);
  EXPECT_EQ(Value(oa::thumb::v1::Size_Custom_Mode_descriptor(), "SMALL"), std::nullopt);
  EXPECT_EQ(Parse<oa::file::v2::AllocateConflictHandler>("CREATE_NEW_FILE"), oa::file::v2::CREATE_NEW_FILE);
  EXPECT_EQ(Parse<oa::file::v2::AllocateConflictHandler>("create_new_file"), std::nullopt);
}

}  // namespace enumtext_test
}  // namespace
