/*
 * Checks the plain JSON writer and reader, the canonical writer and the name conversion against
 * literal text and against records built in code. Most writer tests pass a record through one of
 * two small helpers and compare the whole output, so key order, spacing and escapes count as much
 * as values. Reader tests start from literal JSON and look at the resulting record. One shared
 * record with many kinds of field set serves the full-output, round-trip and replacement tests, so
 * changing it means changing the expected text as well. An Error that tests true means failure,
 * which is why successful reads are wrapped in ASSERT_FALSE.
 */
#include "pkg/proto/plainjson/plainjson.h"

#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/proto/common/common.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "sample.pb.h"

namespace qorsa::plainjson {
namespace {
namespace plainjson_test {

using google::protobuf::util::MessageDifferencer;
using plainjsontest::Sample;

// Uses the stored-record layout: no prefix and one space per level. On failure the error text is
// streamed into the report and the result falls back to an empty string, so the caller's
// comparison fails too instead of reading a missing value.
std::string Indented(const google::protobuf::Message& msg) {
  auto out = MarshalIndent(msg, "", " ");
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// One-line counterpart of Indented, with the same fallback on failure.
std::string OneLine(const google::protobuf::Message& msg) {
  auto out = Marshal(msg);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// Several values here are zero yet must still appear in the output: the second child, the first
// number, the total under "a" and the explicitly optional Maybe. Map entries are inserted in
// reverse of their expected output order, so insertion order alone would not give the expected
// text.
Sample FullSample() {
  Sample s;
  s.set_early(5);
  s.set_flag(true);
  s.set_small(-7);
  s.set_big(9007199254740993);  // beyond a double's exact integers
  s.set_huge(18446744073709551615u);
  s.set_ratio(0.25);
  // As a double, 0.1f is about 0.10000000149, so the expected "Scale": 0.1 holds only if the
  // writer formats the value at float precision.
  s.set_scale(0.1f);
  s.set_download_link("https://x/<a>&b");
  // The explicit length 3 is needed because the first byte is NUL, which would otherwise end the
  // string at once. The bytes 00 ff 10 split into the 6-bit groups 0, 15, 60 and 16, which gives
  // "AP8Q" in Base64.
  s.set_blob(std::string("\x00\xff\x10", 3));
  s.set_tone(plainjsontest::Bright);
  s.mutable_child()->set_name("c");
  s.add_children()->set_size(3);
  s.add_children();
  s.add_numbers(0);
  s.add_numbers(-1);
  (*s.mutable_totals())["b"] = 2;
  (*s.mutable_totals())["a"] = 0;
  (*s.mutable_names())[10] = "ten";
  (*s.mutable_names())[9] = "nine";
  s.mutable_disabled()->set_name("off");
  s.set_maybe(0);
  return s;
}

TEST(PlainJSON, WritesEveryKindOfFieldInDeclarationOrder) {
  // Keys as declared (download_link stays snake case), 64-bit integers exact, bytes in Base64,
  // enums as numbers, map keys sorted by their text, the oneof under its camel-case name, an
  // explicitly optional zero written because it is set, zero list elements kept.
  EXPECT_EQ(Indented(FullSample()), R"({
 "Early": 5,
 "Flag": true,
 "small": -7,
 "Big": 9007199254740993,
 "Huge": 18446744073709551615,
 "Ratio": 0.25,
 "Scale": 0.1,
 "download_link": "https://x/\u003ca\u003e\u0026b",
 "Blob": "AP8Q",
 "Tone": 7,
 "Child": {
  "Name": "c"
 },
 "Children": [
  {
   "Size": 3
  },
  {}
 ],
 "Numbers": [
  0,
  -1
 ],
 "Totals": {
  "a": 0,
  "b": 2
 },
 "Names": {
  "10": "ten",
  "9": "nine"
 },
 "State": {
  "Disabled": {
   "Name": "off"
  }
 },
 "Maybe": 0
})");
}

TEST(PlainJSON, LeavesZeroValuesOut) {
  Sample s;
  EXPECT_EQ(OneLine(s), "{}");
  EXPECT_EQ(Indented(s), "{}");

  s.set_flag(false);
  // Negative zero has a different bit pattern from zero but compares equal to it, and it must be
  // left out as well.
  s.set_ratio(-0.0);
  s.set_download_link("");
  s.set_tone(plainjsontest::Dark);
  EXPECT_EQ(OneLine(s), "{}");

  common::Count files;
  files.set_files(3);
  EXPECT_EQ(OneLine(files), R"({"Files":3})");

  // A present message is not a zero value, even when it is empty.
  s.mutable_child();
  EXPECT_EQ(OneLine(s), R"({"Child":{}})");
}

// Each case runs both ways: the record is written and compared with the text, then that text is
// read into a fresh record, which must equal the first. The empty string case shows that presence
// of the member, not its value, decides whether the key is written.
TEST(PlainJSON, WritesTheSetOneofMemberWhateverItsValue) {
  struct Case {
    const char* name;
    void (*set)(Sample*);
    const char* want;
  };
  const Case cases[] = {
      {"empty message", [](Sample* s) { s->mutable_enabled(); }, R"({"State":{"Enabled":{}}})"},
      {"empty text", [](Sample* s) { s->set_reason_text(""); }, R"({"State":{"ReasonText":""}})"},
      {"message with a field", [](Sample* s) { s->mutable_disabled()->set_size(2); },
       R"({"State":{"Disabled":{"Size":2}}})"},
  };
  for (const Case& c : cases) {
    Sample s;
    c.set(&s);
    EXPECT_EQ(OneLine(s), c.want) << c.name;
    Sample back;
    ASSERT_FALSE(Unmarshal(c.want, &back)) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(s, back)) << c.name << ": " << back.ShortDebugString();
  }
}

// The key is "deviceName" as in the schema, although the generated setter is all lower case;
// taking names from the C++ accessors would give the wrong key.
TEST(PlainJSON, BackupStatusInTheEnabledState) {
  status::BackupStatus enabled;
  enabled.mutable_enabled()->set_devicename("laptop");
  EXPECT_EQ(Indented(enabled), R"({
 "State": {
  "Enabled": {
   "deviceName": "laptop"
  }
 }
})");

  status::BackupStatus disabled;
  disabled.mutable_disabled();
  EXPECT_EQ(OneLine(disabled), R"({"State":{"Disabled":{}}})");
}

TEST(PlainJSON, RoundTripsEveryKindOfField) {
  Sample s = FullSample();
  // Nests the record inside itself two levels deep. The middle record has nothing set but its own
  // Next, so the round trip also covers a message present only for what it holds.
  s.mutable_next()->mutable_next()->set_tone(plainjsontest::Light);
  auto text = Marshal(s);
  ASSERT_TRUE(text.has_value());
  Sample back;
  ASSERT_FALSE(Unmarshal(*text, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(s, back)) << back.ShortDebugString();
}

TEST(PlainJSON, MatchesKeysExactlyThenIgnoringCase) {
  Sample s;
  ASSERT_FALSE(Unmarshal(R"({"flag": true, "BIG": 4, "Download_Link": "d", "child": {"NAME": "n"},
                             "state": {"reasontext": "r"}, "tone": 1})",
                         &s));
  EXPECT_TRUE(s.flag());
  EXPECT_EQ(s.big(), 4);
  EXPECT_EQ(s.download_link(), "d");
  EXPECT_EQ(s.child().name(), "n");
  EXPECT_EQ(s.reason_text(), "r");
  EXPECT_EQ(s.tone(), plainjsontest::Light);

  // With two fields that differ only in case (a proto2 record may declare them), each key goes
  // to its exact field first, and a key matching neither exactly goes to the first declared.
  google::protobuf::FileDescriptorProto file;
  file.set_name("legacy.proto");
  file.set_package("legacy");
  auto* legacy = file.add_message_type();
  legacy->set_name("Legacy");
  for (auto [name, number] : {std::pair{"Name", 1}, std::pair{"name", 2}}) {
    auto* f = legacy->add_field();
    f->set_name(name);
    f->set_number(number);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  }
  // The pool owns the descriptors, and the factory owns the prototype that the message relies on.
  // Locals are destroyed in reverse order, so declaring pool, factory and message in this order
  // keeps each alive as long as it is needed.
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  const google::protobuf::Descriptor* d = fd->message_type(0);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> l(factory.GetPrototype(d)->New());
  const google::protobuf::Reflection* r = l->GetReflection();

  // The lower-case key comes first on purpose. A reader that ignored case from the start would put
  // "lower" into field 0 and leave field 1 empty.
  ASSERT_FALSE(Unmarshal(R"({"name": "lower", "Name": "upper"})", l.get()));
  EXPECT_EQ(r->GetString(*l, d->field(0)), "upper");
  EXPECT_EQ(r->GetString(*l, d->field(1)), "lower");
  ASSERT_FALSE(Unmarshal(R"({"NAME": "x"})", l.get()));
  EXPECT_EQ(r->GetString(*l, d->field(0)), "x");
  EXPECT_FALSE(r->HasField(*l, d->field(1)));
}

// A child whose only key is unknown is still present, hence the mutable_child() in the expected
// record. An unknown member under "State" leaves the oneof unset, and "Enabledx" shows that a
// matching beginning is not enough.
TEST(PlainJSON, IgnoresKeysThatMatchNoField) {
  Sample s;
  ASSERT_FALSE(Unmarshal(R"({"Nope": {"deep": [1, 2, {"x": null}]}, "Flag": true, "Child": {"Other": 1},
                             "State": {"Unheard": {}}, "Enabledx": {}})",
                         &s));
  Sample want;
  want.set_flag(true);
  want.mutable_child();
  EXPECT_TRUE(MessageDifferencer::Equals(s, want)) << s.ShortDebugString();
}

TEST(PlainJSON, ReadingReplacesTheRecord) {
  Sample s = FullSample();
  ASSERT_FALSE(Unmarshal(R"({"Numbers": [4]})", &s));
  Sample want;
  want.add_numbers(4);
  EXPECT_TRUE(MessageDifferencer::Equals(s, want)) << s.ShortDebugString();

  // A serialized size of 0 shows that nothing at all is left, including the number read just
  // before.
  ASSERT_FALSE(Unmarshal("null", &s));
  EXPECT_EQ(s.ByteSizeLong(), 0u);
}

// The faulty key comes before "Early" in each case, so early() == 3 proves that reading went on
// after the problem. The range cases sit just past or well past a limit: 2147483648 is one more
// than an int32 can hold, and 1e39 exceeds the largest float, about 3.4e38.
TEST(PlainJSON, ReportsValuesOfTheWrongTypeAndReadsTheRest) {
  struct Case {
    const char* json;
    const char* field;
  };
  const Case cases[] = {
      {R"({"Flag": 1, "Early": 3})", "plainjsontest.Sample.Flag"},
      {R"({"small": 2147483648, "Early": 3})", "plainjsontest.Sample.small"},
      {R"({"Huge": -1, "Early": 3})", "plainjsontest.Sample.Huge"},
      {R"({"Big": 1.5, "Early": 3})", "plainjsontest.Sample.Big"},
      {R"({"Big": "12", "Early": 3})", "plainjsontest.Sample.Big"},
      {R"({"Tone": "Light", "Early": 3})", "plainjsontest.Sample.Tone"},
      {R"({"Child": [], "Early": 3})", "plainjsontest.Sample.Child"},
      {R"({"Numbers": 4, "Early": 3})", "plainjsontest.Sample.Numbers"},
      {R"({"Blob": "not base64!", "Early": 3})", "plainjsontest.Sample.Blob"},
      {R"({"Names": {"ten": "x"}, "Early": 3})", "plainjsontest.Sample.Names"},
      {R"({"Scale": 1e39, "Early": 3})", "plainjsontest.Sample.Scale"},
  };
  for (const Case& c : cases) {
    Sample s;
    Error err = Unmarshal(c.json, &s);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.Message(), testing::HasSubstr(c.field)) << c.json;
    EXPECT_EQ(s.early(), 3) << c.json;
  }
}

// Covers empty input, a cut-off object, valid JSON that is not an object, and a valid object
// followed by extra text.
TEST(PlainJSON, RefusesTextThatIsNoJSONObject) {
  for (const char* text : {"", "{", "[1]", "\"x\"", "{\"Flag\": true} x"}) {
    Sample s;
    EXPECT_TRUE(Unmarshal(text, &s)) << text;
  }
}

// A null inside a list keeps its place as a zero element, so [1, null] reads as 1, 0 and [null]
// gives one child. Dropping such elements would shift the positions of later ones.
TEST(PlainJSON, NullsLeaveScalarsAloneAndClearMessages) {
  Sample s;
  ASSERT_FALSE(Unmarshal(R"({"Flag": null, "Child": null, "Numbers": [1, null], "Children": [null]})", &s));
  EXPECT_FALSE(s.flag());
  EXPECT_FALSE(s.has_child());
  EXPECT_THAT(s.numbers(), testing::ElementsAre(1, 0));
  ASSERT_EQ(s.children_size(), 1);
}

TEST(PlainJSON, RefusesNonFiniteNumbers) {
  Sample s;
  s.set_ratio(std::nan(""));
  EXPECT_FALSE(Marshal(s).has_value());
  // Ratio goes back to zero so that the second failure can come only from the infinity in the
  // nested record.
  s.set_ratio(0);
  s.add_children();
  s.mutable_next()->set_scale(INFINITY);
  EXPECT_FALSE(Encode(s).has_value());
}

TEST(PlainJSON, RefusesNestingBeyondTheLimit) {
  std::string deep;
  // Builds 150 nested "Next" objects around an empty one. Sample contains itself, so the schema
  // sets no bound and only the reader's own limit can stop it.
  for (int i = 0; i < 150; ++i) deep += R"({"Next":)";
  deep += "{}";
  for (int i = 0; i < 150; ++i) deep += "}";
  Sample s;
  Error err = Unmarshal(deep, &s);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("deeper than"));
}

// The tag of the unknown field is 99 << 3 | 0 = 792, which is 24 + 6 * 128 and so becomes the
// varint bytes 98 06.
TEST(PlainJSON, UnknownWireFieldsSurviveDecodingAndStayOutOfJSON) {
  settings::ProxySettings proxy;
  proxy.set_host("h");
  std::string wire = proxy.SerializeAsString();
  // Field 99, varint 5: a field of a newer schema.
  wire += std::string("\x98\x06\x05", 3);

  settings::ProxySettings decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.SerializeAsString(), wire);
  EXPECT_EQ(OneLine(decoded), R"({"Host":"h"})");

  decoded.Clear();
  EXPECT_EQ(decoded.SerializeAsString(), "");
}

// The canonical form has no "State" wrapper: the set oneof member appears directly under its own
// JSON name, even when empty.
TEST(PlainJSON, CanonicalFormUsesJSONNamesEnumNamesAndQuotedIntegers) {
  Sample s;
  s.set_download_link("d");
  s.set_big(12);
  s.set_tone(plainjsontest::Bright);
  s.set_flag(false);
  s.mutable_enabled();
  auto out = MarshalCanonical(s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"Big":"12","downloadLink":"d","Tone":"Bright","enabled":{}})");
}

// An underscore is dropped only before a lower-case letter, which is then capitalised; before a
// digit or a capital it stays, as in "A_1" and "Ab_Cd". A leading underscore turns into "X", and a
// letter after a digit is capitalised, so "x2y" gives "X2Y".
TEST(PlainJSON, CamelCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"state", "State"},         {"State", "State"},     {"download_link", "DownloadLink"},
      {"deviceName", "DeviceName"}, {"_x", "XX"},       {"a_1", "A_1"},
      {"x2y", "X2Y"},             {"ab_Cd", "Ab_Cd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CamelCase(in), want) << in;
}

}  // namespace plainjson_test
}  // namespace
}  // namespace qorsa::plainjson
