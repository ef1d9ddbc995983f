// The schema module as the descriptors see it: files and their imports, packages, services and
// methods, enumerations, presence, the custom options and the REST mappings.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "net/qorsa/openapi/auth/v2/auth.v2.pb.h"
#include "net/qorsa/openapi/avatar.pb.h"
#include "net/qorsa/openapi/chore/v1/chore.v1.pb.h"
#include "net/qorsa/openapi/clientstate.pb.h"
#include "net/qorsa/openapi/color.pb.h"
#include "net/qorsa/openapi/content/v2/content.v2.pb.h"
#include "net/qorsa/openapi/country.pb.h"
#include "net/qorsa/openapi/credentials.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.pb.h"
#include "net/qorsa/openapi/error.pb.h"
#include "net/qorsa/openapi/event/v1/event.v1.pb.h"
#include "net/qorsa/openapi/feature/v2/feature.v2.pb.h"
#include "net/qorsa/openapi/federation.pb.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "net/qorsa/openapi/job/v1/job.v1.pb.h"
#include "net/qorsa/openapi/language.pb.h"
#include "net/qorsa/openapi/location.pb.h"
#include "net/qorsa/openapi/mask.pb.h"
#include "net/qorsa/openapi/month.pb.h"
#include "net/qorsa/openapi/photo/v2/album.v2.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.pb.h"
#include "net/qorsa/openapi/photo/v2/photo.v2.pb.h"
#include "net/qorsa/openapi/ping.pb.h"
#include "net/qorsa/openapi/ref.pb.h"
#include "net/qorsa/openapi/sharing/v2/sharing.v2.pb.h"
#include "net/qorsa/openapi/storage.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "net/qorsa/openapi/thumb/v1/thumb.pb.h"
#include "net/qorsa/openapi/userseats.pb.h"
#include "net/qorsa/openapi/video.pb.h"
#include "net/qorsa/openapi/void.pb.h"
#include "net/qorsa/openapi/wopi.pb.h"
#include "net/qorsa/protobuf/list.pb.h"
#include "net/qorsa/protobuf/map.pb.h"
#include "net/qorsa/protobuf/stream.pb.h"
#include "net/qorsa/protobuf/wrappers.pb.h"

namespace {
namespace descriptor_test {

namespace gp = google::protobuf;
namespace oa = net::qorsa::openapi;

using FileOf = std::function<const gp::FileDescriptor*()>;

// Gives back a function instead of the descriptor, so a row of the table can be built without
// touching the schema; the lookup happens when file() is called.
template <typename M>
FileOf Msg() {
  return [] { return M::descriptor()->file(); };
}
// The same for a file reached through an enumeration. A generated enum is a plain C++ type with no
// descriptor() member, so the lookup goes through the GetEnumDescriptor template.
template <typename E>
FileOf Enm() {
  return [] { return gp::GetEnumDescriptor<E>()->file(); };
}

// Paths of imports from outside the module, spelled as protobuf registers them, because the test
// compares them with the names of a file's dependencies.
const std::string kDesc = "google/protobuf/descriptor.proto";
const std::string kAny = "google/protobuf/any.proto";
const std::string kWkWrappers = "google/protobuf/wrappers.proto";
const std::string kHttp = "google/api/annotations.proto";
// Oa("void.proto") gives "net/qorsa/openapi/void.proto". The files under net/qorsa/protobuf lie
// outside this prefix and are written out in full.
std::string Oa(const std::string& f) { return "net/qorsa/openapi/" + f; }

// What is expected of one schema file. The other tests reach the module through these rows too, so
// a new schema file needs a row here before its enumerations, options and services are counted.
struct FileCase {
  std::string path;
  // Written out because it does not follow from the path: subscription/payment.v2.proto is in
  // package net.qorsa.openapi.subscription.v2.
  std::string package;
  FileOf file;  // through a type of the file, which also links the file in
  // Direct imports only, compared as a set: their order is free, but one too many or too few
  // fails.
  std::set<std::string> imports;
};

// Every schema file of the module with its package and imports.
const std::vector<FileCase>& Files() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. That call comes from a running test, after the path constants above have been
  // initialised.
  static const std::vector<FileCase> files = {
      {Oa("ping.proto"), "net.qorsa.openapi", Msg<oa::PingRequest>(), {}},
      {Oa("void.proto"), "net.qorsa.openapi", Msg<oa::Void>(), {}},
      {Oa("color.proto"), "net.qorsa.openapi", Msg<oa::Color>(), {}},
      {Oa("clientstate.proto"), "net.qorsa.openapi", Msg<oa::ClientState>(), {}},
      {Oa("storage.proto"), "net.qorsa.openapi", Msg<oa::Storage>(), {Oa("void.proto")}},
      {Oa("userseats.proto"), "net.qorsa.openapi", Msg<oa::UserSeats>(), {Oa("void.proto")}},
      {Oa("location.proto"), "net.qorsa.openapi", Msg<oa::GeoCoordinates>(), {Oa("mask.proto")}},
      {Oa("video.proto"), "net.qorsa.openapi", Msg<oa::GetPlaylistLinkRequest>(), {}},
      {Oa("avatar.proto"), "net.qorsa.openapi", Msg<oa::Avatar>(), {Oa("color.proto"), Oa("mask.proto")}},
      {Oa("mask.proto"), "net.qorsa.openapi", Msg<oa::FieldMask>(), {kDesc}},
      {Oa("credentials.proto"), "net.qorsa.openapi", Msg<oa::Credentials>(), {}},
      {Oa("federation.proto"), "net.qorsa.openapi", Msg<oa::FederationIntent>(), {}},
      {Oa("month.proto"), "net.qorsa.openapi", Enm<oa::Month>(), {}},
      {Oa("language.proto"), "net.qorsa.openapi", Enm<oa::Language>(), {kDesc}},
      {Oa("country.proto"), "net.qorsa.openapi", Enm<oa::Country>(), {kDesc}},
      {Oa("error.proto"), "net.qorsa.openapi", Enm<oa::ErrorType>(), {}},
      {Oa("ref.proto"), "net.qorsa.openapi", Msg<oa::ContentRef>(), {Oa("federation.proto"), Oa("clientstate.proto")}},
      {Oa("wopi.proto"), "net.qorsa.openapi", Msg<oa::GetLinksRequest>(), {}},
      {"net/qorsa/protobuf/wrappers.proto", "net.qorsa.protobuf", Msg<net::qorsa::protobuf::StringValue>(), {}},
      {"net/qorsa/protobuf/list.proto", "net.qorsa.protobuf", Msg<net::qorsa::protobuf::StringList>(), {kAny}},
      {"net/qorsa/protobuf/map.proto", "net.qorsa.protobuf", Msg<net::qorsa::protobuf::StringMap>(), {}},
      {"net/qorsa/protobuf/stream.proto", "net.qorsa.protobuf", Msg<net::qorsa::protobuf::Stream>(), {kAny}},
      {Oa("auth/v2/auth.v2.proto"), "net.qorsa.openapi.auth.v2", Msg<oa::auth::v2::RegisterSessionRequest>(),
       {Oa("ping.proto"), Oa("credentials.proto")}},
      {Oa("job/v1/job.v1.proto"), "net.qorsa.openapi.job.v1", Msg<oa::job::v1::BackgroundJob>(), {Oa("ping.proto")}},
      {Oa("feature/v2/feature.v2.proto"), "net.qorsa.openapi.feature.v2",
       Msg<oa::feature::v2::GetFeatureTogglesRequest>(), {kHttp, Oa("ping.proto")}},
      {Oa("customer/customer.v2.proto"), "net.qorsa.openapi.customer.v2", Msg<oa::customer::v2::Customer>(),
       {Oa("ping.proto"), Oa("ref.proto"), Oa("credentials.proto"), Oa("language.proto"), Oa("country.proto"),
        Oa("auth/v2/auth.v2.proto"), Oa("file/file.v2.proto"), Oa("wopi.proto"), Oa("avatar.proto"), kHttp,
        "net/qorsa/protobuf/wrappers.proto", kWkWrappers}},
      {Oa("subscription/payment.v2.proto"), "net.qorsa.openapi.subscription.v2",
       Msg<oa::subscription::v2::GetPaymentInfoRequest>(),
       {Oa("ping.proto"), Oa("language.proto"), kHttp, "net/qorsa/protobuf/wrappers.proto", Oa("clientstate.proto")}},
      {Oa("file/file.v2.proto"), "net.qorsa.openapi.file.v2", Msg<oa::file::v2::PathItem>(),
       {Oa("ping.proto"), Oa("job/v1/job.v1.proto"), kHttp}},
      {Oa("photo/v2/photo.v2.proto"), "net.qorsa.openapi.photo.v2", Msg<oa::photo::v2::Photo>(),
       {Oa("ping.proto"), Oa("location.proto"), Oa("mask.proto"), Oa("avatar.proto"), kHttp}},
      {Oa("photo/v2/collection.v2.proto"), "net.qorsa.openapi.photo.v2", Msg<oa::photo::v2::CollectionRef>(),
       {Oa("ping.proto"), Oa("month.proto"), Oa("mask.proto"), Oa("photo/v2/photo.v2.proto")}},
      {Oa("photo/v2/album.v2.proto"), "net.qorsa.openapi.photo.v2", Msg<oa::photo::v2::Album>(),
       {Oa("ping.proto"), Oa("avatar.proto"), Oa("photo/v2/collection.v2.proto"), kHttp}},
      {Oa("sharing/v2/sharing.v2.proto"), "net.qorsa.openapi.sharing.v2", Msg<oa::sharing::v2::EnableShareRequest>(),
       {kHttp, Oa("ping.proto"), Oa("file/file.v2.proto"), Oa("ref.proto"), Oa("avatar.proto")}},
      {Oa("content/v2/content.v2.proto"), "net.qorsa.openapi.content.v2",
       Msg<oa::content::v2::DownloadLocationRequest>(), {Oa("ping.proto"), Oa("ref.proto"), kHttp}},
      {Oa("thumb/v1/thumb.proto"), "net.qorsa.openapi.thumb.v1", Msg<oa::thumb::v1::GetThumbRequest>(),
       {Oa("ping.proto"), Oa("photo/v2/photo.v2.proto")}},
      {Oa("device/v2/device.v2.proto"), "net.qorsa.openapi.device.v2", Msg<oa::device::v2::Device>(),
       {Oa("ping.proto"), Oa("job/v1/job.v1.proto"), kHttp}},
      {Oa("chore/v1/chore.v1.proto"), "net.qorsa.openapi.chore.v1", Msg<oa::chore::v1::MissingFile>(), {Oa("ping.proto")}},
      {Oa("event/v1/event.v1.proto"), "net.qorsa.openapi.event.v1", Msg<oa::event::v1::ServerEvent>(),
       {Oa("ping.proto"), Oa("ref.proto"), kAny}},
  };
  return files;
}

// Calls each row's function, in table order. The descriptors belong to protobuf's generated pool
// and must not be freed.
std::vector<const gp::FileDescriptor*> ModuleFiles() {
  std::vector<const gp::FileDescriptor*> out;
  for (const auto& f : Files()) out.push_back(f.file());
  return out;
}

// Visits a message before the messages nested in it, to any depth. Callers pass top-level messages
// and get the nested ones through the recursion.
void ForEachMessage(const gp::Descriptor* d, const std::function<void(const gp::Descriptor*)>& fn) {
  // A field such as map<string, int32> tags adds a nested TagsEntry message to the descriptor.
  // Without this return it would raise both the message count and the nested count.
  if (d->options().map_entry()) return;  // generated for map fields, not declared
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), fn);
}

// The nested counts are parts of the full ones, not additions to them: 41 messages of which 3
// nested means 38 at the top level.
struct Totals {
  int messages = 0, nested_messages = 0, enums = 0, nested_enums = 0, optional_fields = 0;
};

// Tallies one file. Top-level enumerations are added directly, and those declared inside messages
// come in through the walk over the messages.
Totals Count(const gp::FileDescriptor* f) {
  Totals t;
  t.enums += f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) {
    ForEachMessage(f->message_type(i), [&](const gp::Descriptor* d) {
      ++t.messages;
      // containing_type() is null for a message declared at the top level of the file.
      if (d->containing_type()) ++t.nested_messages;
      t.enums += d->enum_type_count();
      // Added to both counters, so that enums minus nested_enums leaves the top-level ones: 14 and
      // 8 for file.v2.proto leave 6.
      t.nested_enums += d->enum_type_count();
      // Counts fields written with the word optional. A field of message type also has presence in
      // proto3, but without the keyword it adds nothing here.
      for (int k = 0; k < d->field_count(); ++k) t.optional_fields += d->field(k)->has_optional_keyword();
    });
  }
  return t;
}

// Lists the enumerations file by file, the top-level ones before those inside messages. It covers
// the same set that Count tallies, map entries left out in both.
std::vector<const gp::EnumDescriptor*> AllEnums() {
  std::vector<const gp::EnumDescriptor*> out;
  for (const auto* f : ModuleFiles()) {
    for (int i = 0; i < f->enum_type_count(); ++i) out.push_back(f->enum_type(i));
    for (int i = 0; i < f->message_type_count(); ++i)
      ForEachMessage(f->message_type(i), [&](const gp::Descriptor* d) {
        for (int k = 0; k < d->enum_type_count(); ++k) out.push_back(d->enum_type(k));
      });
  }
  return out;
}

TEST(CloudSchemaFiles, RegisteredUnderTheirPathsWithPackagesAndImports) {
  // The generated pool holds the schemas compiled into this binary, and finds them by the path
  // they were registered under.
  const auto* pool = gp::DescriptorPool::generated_pool();
  std::set<std::string> packages;
  for (const auto& c : Files()) {
    SCOPED_TRACE(c.path);
    const auto* f = c.file();
    // Stops the test before the null pointer is used by the lines below.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), c.path);
    // Compares pointers: the path must lead to the very descriptor that the generated type refers
    // to, not to an equal copy.
    EXPECT_EQ(pool->FindFileByName(c.path), f);
    EXPECT_EQ(f->package(), c.package);
    // The zero-first rule for enumerations and the meaning of the optional keyword, both tested
    // below, are those of proto3.
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    std::set<std::string> imports;
    // dependency() lists what the file itself imports. album.v2.proto reaches photo.v2.proto
    // through collection.v2.proto, so the photo file is absent from its row.
    for (int i = 0; i < f->dependency_count(); ++i) imports.insert(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    packages.insert(f->package());
  }
  // Catches a row dropped from the table or added to it, which the loop alone would not notice.
  EXPECT_EQ(Files().size(), 37u);
  // The 22 base files share two packages, the three photo files share one, and the remaining
  // twelve have one each: 2 + 1 + 12 = 15.
  EXPECT_EQ(packages.size(), 15u);
}

// Sums over the whole module. The per-service table further down must add up to the same services,
// methods and mappings, so a change to the schema usually means editing both places.
TEST(CloudSchemaFiles, ModuleTotals) {
  int services = 0, methods = 0, optional_fields = 0, enums = 0, mapped = 0;
  std::set<std::string> mapped_services;
  for (const auto* f : ModuleFiles()) {
    services += f->service_count();
    for (int s = 0; s < f->service_count(); ++s) {
      methods += f->service(s)->method_count();
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        // Asks whether the option is present at all; its content is checked in the REST test.
        if (method->options().HasExtension(google::api::http)) {
          ++mapped;
          mapped_services.insert(f->service(s)->full_name());
        }
        // KindOf reads client streaming as streaming both ways, which holds only while no method
        // streams from the client alone.
        EXPECT_FALSE(method->client_streaming() && !method->server_streaming())
            << method->full_name() << " streams from the client alone";
      }
    }
    Totals t = Count(f);
    optional_fields += t.optional_fields;
    enums += t.enums;
  }
  EXPECT_EQ(services, 19);
  EXPECT_EQ(methods, 128);
  EXPECT_EQ(enums, 66);
  EXPECT_EQ(optional_fields, 53);
  // The sum of the mapped column in the service table: 3 + 4 + 4 + 14 + 7 + 3 + 1 + 1 + 7 = 44,
  // spread over nine services.
  EXPECT_EQ(mapped, 44);
  EXPECT_EQ(mapped_services.size(), 9u);
}

// Pins four files in detail, so that a declaration moved from one to another shows up even where
// the module's sums stay the same.
TEST(CloudSchemaFiles, PerFileTotals) {
  struct Case {
    std::string path;
    // messages and enums include the nested ones, as in Totals.
    int messages, nested_messages, enums, nested_enums, services, optional_fields;
  };
  const Case cases[] = {
      {Oa("file/file.v2.proto"), 41, 3, 14, 8, 1, 4},
      {Oa("sharing/v2/sharing.v2.proto"), 42, 1, 4, 1, 2, 0},
      {Oa("content/v2/content.v2.proto"), 10, 5, 0, 0, 1, 3},
      {Oa("thumb/v1/thumb.proto"), 10, 6, 2, 2, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Goes by path, not through a generated type. The pool knows the file because the table above
    // refers to a type of it, which links it in.
    const auto* f = gp::DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    Totals t = Count(f);
    EXPECT_EQ(t.messages, c.messages);
    EXPECT_EQ(t.nested_messages, c.nested_messages);
    EXPECT_EQ(t.enums, c.enums);
    EXPECT_EQ(t.nested_enums, c.nested_enums);
    EXPECT_EQ(f->service_count(), c.services);
    EXPECT_EQ(t.optional_fields, c.optional_fields);
  }
  const auto* customer = gp::DescriptorPool::generated_pool()->FindFileByName(Oa("customer/customer.v2.proto"));
  EXPECT_EQ(Count(customer).enums, 12);
}

// Every enumeration lists value 0 first; its name says "unset" in one of three ways, or
// is one of eight others.
TEST(CloudSchemaEnums, ZeroValueFirstAndNamedByTheModulesRules) {
  // One counter for each way of naming the zero value; plain_unknown_top is the part of
  // plain_unknown declared outside a message.
  int unknown_thing = 0, plain_unknown = 0, plain_unknown_top = 0, thing_unknown = 0;
  std::set<std::string> others;
  int other_count = 0;
  for (const auto* e : AllEnums()) {
    SCOPED_TRACE(e->full_name());
    // Must stop the test here, because value(0) on an empty enumeration would read out of range.
    ASSERT_GT(e->value_count(), 0);
    // value(0) is the first value declared, whatever its number, so this line is what ties the
    // first place to the number zero.
    EXPECT_EQ(e->value(0)->number(), 0);
    const std::string& zero = e->value(0)->name();
    // The bare name is counted apart from the patterns below: it has no underscore, so it would
    // match neither of them and end up among the others.
    if (zero == "UNKNOWN") {
      ++plain_unknown;
      // Adds 1 for an enumeration outside any message. With 4 of 20 at the top level, 16 are
      // nested.
      plain_unknown_top += e->containing_type() == nullptr;
    } else if (zero.starts_with("UNKNOWN_")) {
      ++unknown_thing;
    } else if (zero.ends_with("_UNKNOWN")) {
      ++thing_unknown;
    } else {
      // Names such as CHECK_TYPE_UNSPECIFIED land here, since the patterns look for the word
      // UNKNOWN alone.
      others.insert(zero);
      // Counted next to the set because the set merges equal names: eight enumerations leave seven
      // names.
      ++other_count;
    }
  }
  // The four groups cover the module: 34 + 20 + 4 + 8 = 66, the number of enumerations in
  // ModuleTotals.
  EXPECT_EQ(unknown_thing, 34);
  EXPECT_EQ(plain_unknown, 20);
  EXPECT_EQ(plain_unknown_top, 4);
  EXPECT_EQ(thing_unknown, 4);
  EXPECT_EQ(other_count, 8);  // NOT_SET twice
  EXPECT_EQ(others, (std::set<std::string>{"NOT_SET", "NOT_SET_RECURRING", "CHECK_TYPE_UNSPECIFIED",
                                           "REJECT_CONFLICTS", "LIST", "NONE", "UPGRADE"}));
}

TEST(CloudSchemaEnums, LargeAndIrregularEnumerations) {
  const auto* country = gp::GetEnumDescriptor<oa::Country>();
  // The zero value and 244 countries.
  EXPECT_EQ(country->value_count(), 245);
  const auto* target = gp::GetEnumDescriptor<oa::event::v1::InteractionTarget>();
  EXPECT_EQ(target->value_count(), 138);
  // Declared out of numeric order: the main-menu run 100..102, 107, 110..113, 103..106.
  EXPECT_EQ(target->value(4)->name(), "MAIN_MENU_PHOTOS");
  // value(4) is the fifth value declared. Places 1 to 3 hold 100 to 102, so the jump to 107 shows
  // at place 4; sorting the declarations by number would break this.
  EXPECT_EQ(target->value(4)->number(), 107);
  EXPECT_EQ(target->FindValueByName("ALBUMS_TAB_CLICKED")->number(), 640);
  // FindValueByNumber gives null for a number without a value, so this holds a gap in the
  // numbering open.
  EXPECT_EQ(target->FindValueByNumber(50), nullptr);
  const auto* error = gp::GetEnumDescriptor<oa::ErrorType>();
  EXPECT_EQ(error->value_count(), 50);
  EXPECT_EQ(error->FindValueByNumber(15), nullptr);
  EXPECT_EQ(error->value(1)->name(), "UNKNOWN_ERROR");
  // The value after zero is already 11, so a place in the declaration must not be taken for a
  // number.
  EXPECT_EQ(error->value(1)->number(), 11);
  // The spelling is the schema's own. Values are looked up by name and protobuf's JSON form writes
  // the name, so correcting it would change the interface.
  EXPECT_EQ(error->FindValueByName("NEW_QUOTA_IS_GRATER_THEN_BIZ_AVAILABLE")->number(), 42);
  const auto* kind = gp::GetEnumDescriptor<oa::file::v2::ItemKind>();
  EXPECT_EQ(kind->value(10)->name(), "DOCUMENT");
  // Place and number part here too: the eleventh value declared has number 26.
  EXPECT_EQ(kind->value(10)->number(), 26);
}

// Walks nested messages as well, so the option turning up anywhere in the module, or missing from
// one of the three, changes the set.
TEST(CloudSchemaOptions, UnmaskedOnExactlyThreeMessages) {
  std::set<std::string> unmasked;
  for (const auto* f : ModuleFiles())
    for (int i = 0; i < f->message_type_count(); ++i)
      ForEachMessage(f->message_type(i), [&](const gp::Descriptor* d) {
        if (d->options().HasExtension(oa::unmasked)) {
          // Presence and value are separate: a message that sets the option to false still enters
          // the set, but fails on this line.
          EXPECT_TRUE(d->options().GetExtension(oa::unmasked)) << d->full_name();
          unmasked.insert(d->full_name());
        }
      });
  EXPECT_EQ(unmasked, (std::set<std::string>{"net.qorsa.openapi.GeoCoordinates", "net.qorsa.openapi.Avatar",
                                             "net.qorsa.openapi.photo.v2.PhotoRef"}));
  // The base package's PhotoRef is another message and carries no option.
  EXPECT_FALSE(oa::PhotoRef::descriptor()->options().HasExtension(oa::unmasked));
}

// Ties the number of each language to its code, so renaming a value passes while renumbering or
// recoding it fails.
TEST(CloudSchemaOptions, LanguageCodes) {
  const auto* lang = gp::GetEnumDescriptor<oa::Language>();
  const std::map<int, std::string> want = {{1, "en"},  {2, "no"},  {3, "sv"}, {4, "da"}, {5, "fi"},
                                           {6, "fr"},  {7, "de"},  {8, "nl"}, {9, "es"}, {10, "ca"},
                                           {11, "pt"}, {12, "pl"}};
  // The twelve languages in the map and the zero value; a language added to the schema fails here
  // until the map has it too.
  EXPECT_EQ(lang->value_count(), 13);
  // Reading an absent string option gives an empty string, so HasExtension is what shows that it
  // was not set.
  EXPECT_FALSE(lang->FindValueByNumber(0)->options().HasExtension(oa::language_code));
  for (const auto& [number, code] : want) {
    const auto* v = lang->FindValueByNumber(number);
    ASSERT_NE(v, nullptr);
    // A value that lost its option reads as "" and fails against its two letters.
    EXPECT_EQ(v->options().GetExtension(oa::language_code), code) << v->name();
  }
}

// Checks a few countries exactly, then the form and the uniqueness of the codes over the whole
// enumeration.
TEST(CloudSchemaOptions, CountryCodes) {
  const auto* country = gp::GetEnumDescriptor<oa::Country>();
  struct Case {
    const char* name;
    int number;
    const char* code;
  };
  // Name, number and code are pinned together for values from the start, middle and end of the
  // list, some with codes that cannot be read off the name, such as MF for SAINT_MARTIN.
  for (const Case& c : {Case{"AFGHANISTAN", 1, "AF"}, Case{"NORWAY", 163, "NO"}, Case{"UNITED_KINGDOM", 230, "GB"},
                        Case{"USA", 231, "US"}, Case{"UNITED_STATES_MINOR_OUTLYING_ISLANDS", 232, "UM"},
                        Case{"ZIMBABWE", 244, "ZW"}, Case{"CONGO_THE_DEMOCRATIC_REPUBLIC_OF_THE", 50, "CD"},
                        Case{"HOLY_SEE_VATICAN_CITY_STATE", 95, "VA"}, Case{"SAINT_MARTIN", 186, "MF"}}) {
    const auto* v = country->FindValueByName(c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->number(), c.number) << c.name;
    EXPECT_EQ(v->options().GetExtension(oa::country_code), c.code) << c.name;
  }
  EXPECT_FALSE(country->value(0)->options().HasExtension(oa::country_code));
  // Every other value carries a distinct two-letter upper-case code.
  std::set<std::string> codes;
  // Starts at 1 to pass over the zero value, which carries no code. The index is a place in the
  // declaration, not a number.
  for (int i = 1; i < country->value_count(); ++i) {
    const std::string code = country->value(i)->options().GetExtension(oa::country_code);
    // FullMatch covers the whole string, so "NOR", "no" and the empty string of a missing option
    // all fail.
    EXPECT_TRUE(RE2::FullMatch(code, "[A-Z]{2}")) << country->value(i)->name() << " " << code;
    codes.insert(code);
  }
  // 245 values less the zero one. Two countries sharing a code would leave 243 in the set.
  EXPECT_EQ(codes.size(), 244u);
  // Pins codes the enumeration does not have. Adding one of these countries means changing this
  // list as well as the counts.
  for (const char* left_out : {"AX", "BQ", "CW", "SS", "SX"}) EXPECT_EQ(codes.count(left_out), 0u) << left_out;
}

// Takes "package.Service.Method" without a leading slash and gives null when there is no such
// method, so callers assert on the result before using it.
const gp::MethodDescriptor* Method(const std::string& full_name) {
  return gp::DescriptorPool::generated_pool()->FindMethodByName(full_name);
}

// First the form shared by the mapped methods, then a sample of exact paths, then methods that
// must stay without a mapping.
TEST(CloudSchemaRest, EveryMappingIsAPostOfTheWholeRequest) {
  // A known first part, version v2, an optional "stripe/" and one last part of lower-case letters
  // and underscores. "/payment/v2/stripe/change_payment" fits; a path with a capital, a digit at
  // its end or a {field} in it does not.
  const RE2 path_form("/(files|shares|device|feature|content|album|photo|customer|payment)/v2/(stripe/)?[a-z_]+");
  for (const auto* f : ModuleFiles())
    for (int s = 0; s < f->service_count(); ++s)
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        // Having no mapping is allowed: 84 of the 128 methods have none.
        if (!method->options().HasExtension(google::api::http)) continue;
        const auto& rule = method->options().GetExtension(google::api::http);
        SCOPED_TRACE(method->full_name());
        EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPost);
        // "*" takes from the HTTP body the request fields that the path does not bind. The path
        // form admits no braces, so the whole request travels in the body.
        EXPECT_EQ(rule.body(), "*");
        EXPECT_TRUE(RE2::FullMatch(rule.post(), path_form)) << rule.post();
        // A further binding would give the method a second path, which the checks above would not
        // look at.
        EXPECT_EQ(rule.additional_bindings_size(), 0);
      }
  // Exact paths, several of which cannot be derived from the method: DeletePermanently is
  // permanently_delete, InviteMember is invite_share_member, and the subscription service answers
  // under /payment.
  const std::map<std::string, std::string> paths = {
      {"net.qorsa.openapi.file.v2.FileService.GetPath", "/files/v2/get_path"},
      {"net.qorsa.openapi.file.v2.FileService.Restore", "/files/v2/restore"},
      {"net.qorsa.openapi.file.v2.FileService.DeletePermanently", "/files/v2/permanently_delete"},
      {"net.qorsa.openapi.file.v2.FileService.ListFolderStream", "/files/v2/list_folder_stream"},
      {"net.qorsa.openapi.file.v2.FileService.Allocate", "/files/v2/allocate"},
      {"net.qorsa.openapi.file.v2.FileService.Ping", "/files/v2/ping"},
      {"net.qorsa.openapi.sharing.v2.SharingService.DisablePublicShare", "/shares/v2/public_disable"},
      {"net.qorsa.openapi.sharing.v2.SharingService.InviteMember", "/shares/v2/invite_share_member"},
      {"net.qorsa.openapi.sharing.v2.SharingService.GetShareInfo", "/shares/v2/share_info"},
      {"net.qorsa.openapi.subscription.v2.SubscriptionService.CreateSetupIntent", "/payment/v2/stripe/create_setup_intent"},
      {"net.qorsa.openapi.subscription.v2.SubscriptionService.ChangePayment", "/payment/v2/stripe/change_payment"},
      {"net.qorsa.openapi.content.v2.ContentLocatorService.DownloadLocation", "/content/v2/download"},
      {"net.qorsa.openapi.photo.v2.AlbumService.Ping", "/album/v2/ping"},
  };
  for (const auto& [name, path] : paths) {
    const auto* m = Method(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->options().GetExtension(google::api::http).post(), path) << name;
  }
  // RecentFiles and Claim are the single unmapped methods of their services, which have 14 of 15
  // and 7 of 8 mapped.
  for (const char* unmapped : {"net.qorsa.openapi.file.v2.FileService.RecentFiles",
                               "net.qorsa.openapi.device.v2.DeviceService.Claim",
                               "net.qorsa.openapi.subscription.v2.SubscriptionService.CreateStripeIntent",
                               "net.qorsa.openapi.event.v1.EventService.Ping"}) {
    // A method that was renamed or removed must fail as missing, not pass as unmapped.
    ASSERT_NE(Method(unmapped), nullptr) << unmapped;
    EXPECT_FALSE(Method(unmapped)->options().HasExtension(google::api::http)) << unmapped;
  }
}

// Has no kind for streaming from the client alone; ModuleTotals fails if such a method appears.
enum class Kind { kUnary, kServerStream, kBidi };

Kind KindOf(const gp::MethodDescriptor* m) {
  // Tested first, because a method that streams both ways also has server_streaming set and would
  // otherwise read as a server stream.
  if (m->client_streaming()) return Kind::kBidi;
  return m->server_streaming() ? Kind::kServerStream : Kind::kUnary;
}

// One service as the schema declares it, together with the part of it that the daemon uses.
struct ServiceCase {
  // Package and service joined by a dot, the form FindServiceByName takes.
  std::string full_name;
  int methods;
  // Lists the methods that are not unary and is compared whole, so a unary method turned into a
  // stream fails even if it is not under called.
  std::vector<std::pair<std::string, Kind>> streaming;  // in declaration order
  int mapped;
  std::vector<std::pair<std::string, Kind>> called;     // the methods the daemon calls
};

TEST(CloudSchemaServices, MethodsStreamsMappingsAndTheCallsTheDaemonMakes) {
  const Kind U = Kind::kUnary, S = Kind::kServerStream, B = Kind::kBidi;
  // The columns add up to the module's totals: 19 rows, 128 methods and 44 mappings. An empty
  // called list marks a service the daemon does not call.
  const std::vector<ServiceCase> cases = {
      {"net.qorsa.openapi.PingService", 1, {}, 0, {}},
      {"net.qorsa.openapi.VideoService", 1, {}, 0, {}},
      {"net.qorsa.openapi.WopiService", 2, {}, 0, {}},
      {"net.qorsa.openapi.job.v1.BackgroundJobService", 2, {}, 0, {{"GetBackgroundJob", U}}},
      {"net.qorsa.openapi.feature.v2.FeatureService", 3, {}, 3, {{"GetFeatureToggles", U}}},
      {"net.qorsa.openapi.auth.v2.AuthService", 12, {}, 0, {{"RegisterSession", U}}},
      {"net.qorsa.openapi.customer.v2.CustomerService", 16, {}, 4, {{"GetCustomer", U}}},
      {"net.qorsa.openapi.subscription.v2.SubscriptionService", 14, {}, 4, {{"GetPaymentInfo", U}}},
      {"net.qorsa.openapi.file.v2.FileService", 15, {{"Search", S}, {"ListFolderStream", S}}, 14,
       {{"Allocate", U}, {"CreateFolder", U}, {"GetPath", U}, {"Copy", U}, {"Move", U}, {"Delete", U},
        {"ListRevisions", U}, {"RecentFiles", U}, {"ListFolderStream", S}}},
      {"net.qorsa.openapi.device.v2.DeviceService", 8, {}, 7, {{"Create", U}, {"Match", U}, {"List", U}, {"Modify", U}}},
      {"net.qorsa.openapi.chore.v1.ChoreService", 6, {{"StreamMissingFiles", S}}, 0,
       {{"GetMissingChecksums", U}, {"ReportMissingChecksumsTaskResult", U}, {"GetBackupDeviceCheckTask", U},
        {"ReportBackupDeviceCheckResult", U}}},
      {"net.qorsa.openapi.content.v2.ContentLocatorService", 4, {}, 3, {{"DownloadLocation", U}}},
      {"net.qorsa.openapi.event.v1.EventService", 4, {{"Subscribe", B}, {"SubscribeFixed", S}}, 0,
       {{"Subscribe", B}, {"Ping", U}}},
      {"net.qorsa.openapi.photo.v2.PhotoService", 6, {}, 1, {{"GetPhoto", U}}},
      {"net.qorsa.openapi.photo.v2.CollectionService", 7, {{"GetCollectionPhotosMasked", S}}, 0,
       {{"GetCollections", U}, {"GetCollectionPhotosMasked", S}, {"ListYearSegments", U}, {"ListMonthSegments", U}}},
      {"net.qorsa.openapi.photo.v2.AlbumService", 10, {}, 1, {}},
      {"net.qorsa.openapi.sharing.v2.SharingService", 13, {}, 7, {{"EnablePublicShare", U}}},
      {"net.qorsa.openapi.sharing.v2.PublicSharingService", 2, {}, 0, {{"LookupShare", U}}},
      {"net.qorsa.openapi.thumb.v1.ThumbService", 2, {}, 0, {{"GetThumb", U}}},
  };
  const auto* pool = gp::DescriptorPool::generated_pool();
  // Counts the checked calls over the whole table, so that a called entry lost from a row is
  // noticed after the loop.
  int called = 0;
  std::set<std::string> calling_services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    const auto* svc = pool->FindServiceByName(c.full_name);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->method_count(), c.methods);
    std::vector<std::pair<std::string, Kind>> streaming;
    int mapped = 0;
    for (int m = 0; m < svc->method_count(); ++m) {
      // Collected in declaration order, which the comparison below keeps to: Search has to come
      // before ListFolderStream.
      if (KindOf(svc->method(m)) != Kind::kUnary) streaming.emplace_back(svc->method(m)->name(), KindOf(svc->method(m)));
      // HasExtension gives a bool, which adds 1 for a mapped method and 0 for the others.
      mapped += svc->method(m)->options().HasExtension(google::api::http);
    }
    EXPECT_EQ(streaming, c.streaming);
    EXPECT_EQ(mapped, c.mapped);
    // Every service but the video and editing services ends with the shared Ping.
    if (svc->name() != "VideoService" && svc->name() != "WopiService") {
      // Last in declaration order, so a method added to one of these services has to go before
      // Ping. In PingService it is also the first.
      const auto* last = svc->method(svc->method_count() - 1);
      EXPECT_EQ(last->name(), "Ping");
      // Descriptors are unique within the pool, so equal pointers mean the base package's own
      // message, not one of the same name in the service's package.
      EXPECT_EQ(last->input_type(), oa::PingRequest::descriptor());
      EXPECT_EQ(last->output_type(), oa::PingResponse::descriptor());
    }
    for (const auto& [name, kind] : c.called) {
      const auto* m = svc->FindMethodByName(name);
      ASSERT_NE(m, nullptr) << name;
      // The name the stub calls: "/" package "." service "/" method.
      EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), "/" + c.full_name + "/" + name);
      // A call of the wrong kind cannot work with the stub: a method that starts to stream changes
      // how its caller has to read the answer.
      EXPECT_EQ(KindOf(m), kind) << name;
      ++called;
      calling_services.insert(c.full_name);
    }
  }
  EXPECT_EQ(called, 33);
  // The 19 services less the four with an empty called list: ping, video, editing and album.
  EXPECT_EQ(calling_services.size(), 15u);
  const auto* lfs = pool->FindMethodByName("net.qorsa.openapi.file.v2.FileService.ListFolderStream");
  EXPECT_EQ(lfs->input_type()->full_name(), "net.qorsa.openapi.file.v2.ListFolderStreamRequest");
  // The response is not named after the method, as the request is, so both types are pinned by
  // full name.
  EXPECT_EQ(lfs->output_type()->full_name(), "net.qorsa.openapi.file.v2.ListFolderItemStreamResponse");
  const auto* order = pool->FindServiceByName("net.qorsa.openapi.file.v2.FileService");
  // The service's methods in declaration order, one name for each of its fifteen. The loop below
  // runs to method_count(), so a new method needs its name in this array at the same place.
  const char* declared[] = {"Allocate", "CreateFolder", "GetPath", "Copy", "Move", "Delete", "Restore",
                            "DeletePermanently", "ListRevisions", "Search", "RecentFiles", "DownloadZip",
                            "ListFolder", "ListFolderStream", "Ping"};
  for (int i = 0; i < order->method_count(); ++i) EXPECT_EQ(order->method(i)->name(), declared[i]);
}

// field(i), message_type(i) and service(i) count in declaration order, while FindFieldByNumber
// goes by the number on the wire. The checks use both, so that neither can shift unseen.
TEST(CloudSchemaMessages, DeclarationOrderAndReservedNumbers) {
  // Declaration order is part of the schema; numbers decide the wire.
  const auto* customer = oa::customer::v2::Customer::descriptor();
  EXPECT_EQ(customer->field(6)->name(), "country");
  // The seventh field declared carries number 29; sorting the fields by number would move it.
  EXPECT_EQ(customer->field(6)->number(), 29);
  // Shows that 27 has no field. Whether it is also reserved is a separate question, which
  // IsReservedNumber answers.
  EXPECT_EQ(customer->FindFieldByNumber(27), nullptr);
  const auto* ref = oa::ContentRef::descriptor();
  // The count includes the hidden oneof that protobuf makes for each proto3 optional field, so 1
  // also means that ContentRef has no such field.
  EXPECT_EQ(ref->oneof_decl_count(), 1);
  EXPECT_EQ(ref->oneof_decl(0)->field_count(), 28);
  EXPECT_EQ(ref->field(1)->name(), "file_revision");
  EXPECT_EQ(ref->field(1)->number(), 12);
  // True only for a number named in a reserved statement, which keeps protoc from giving it to a
  // new field. Dropping the statement would let old data be read as something else.
  EXPECT_TRUE(ref->IsReservedNumber(28));
  EXPECT_TRUE(oa::UserSeats::descriptor()->IsReservedNumber(2));
  EXPECT_TRUE(oa::photo::v2::PhotoRef_PhotoInCollection::descriptor()->IsReservedNumber(3));
  // The opposite case: number 1 must not be reserved in this message.
  EXPECT_FALSE(oa::PublicShareRef::descriptor()->IsReservedNumber(1));
  const auto* payment = gp::DescriptorPool::generated_pool()->FindFileByName(Oa("subscription/payment.v2.proto"));
  // The first and last messages and the first enumeration mark the order within the file; a
  // message added at the end needs the next line changed.
  EXPECT_EQ(payment->message_type(0)->name(), "Money");
  EXPECT_EQ(payment->message_type(payment->message_type_count() - 1)->name(), "CreateVippsIntentResponse");
  EXPECT_EQ(payment->enum_type(0)->name(), "RecurringSubscriptionInterval");
  const auto* sharing = gp::DescriptorPool::generated_pool()->FindFileByName(Oa("sharing/v2/sharing.v2.proto"));
  EXPECT_EQ(sharing->message_type(0)->name(), "RemovePassword");
  EXPECT_EQ(sharing->service(0)->name(), "PublicSharingService");
  // The two wrapper families are distinct types.
  EXPECT_NE(net::qorsa::protobuf::BoolValue::descriptor()->full_name(), "google.protobuf.BoolValue");
  // The customer file imports both wrapper families, so the field could have been given either;
  // this one takes protobuf's own BytesValue.
  EXPECT_EQ(oa::customer::v2::PatchCustomerRequest::descriptor()->FindFieldByName("profile_photo")->message_type()->full_name(),
            "google.protobuf.BytesValue");
  // A nested message named like a package type keeps its field's type apart.
  EXPECT_EQ(oa::photo::v2::ListMonthSegmentsResponse_Month::descriptor()->FindFieldByName("month")->enum_type(),
            gp::GetEnumDescriptor<oa::Month>());
}

}  // namespace descriptor_test
}  // namespace
