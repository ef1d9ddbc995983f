// Checks the compiled descriptor of qorsad.proto against the call and enum tables in testdata/,
// so that a renamed call, a swapped request type, a lost stream flag or a renumbered field shows
// up here instead of as a silent wire incompatibility between qorsad and qorsa-cli.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/proto/qorsad/qorsad.pb.h"

namespace {
namespace qorsad_test {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// The descriptor has no such single value, only two flags. EveryCallMatchesTheTable derives them
// from it: kServerStream means server flag set and client flag clear, kBidi means both set, kUnary
// neither.
enum class Kind { kUnary, kServerStream, kClientStream, kBidi };

// One row of the call table. The names carry no package; the test puts "api." before the message
// names and "api.Qorsa." before the call name, so a request or response from another package
// cannot be expressed here.
struct Call {
  const char* name;
  const char* request;
  const char* response;
  Kind kind;
};

// The included file is pasted between the braces, so it has to consist of comma-separated Call
// initialisers and nothing else. Row order matters: rows are compared with the service's methods
// by index, so a new call belongs at the same position as in the schema.
const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
#include "pkg/proto/qorsad/testdata/qorsa_methods.inc"
  };
  return calls;
}

// The full name includes the package and any enclosing message, as in
// "api.StreamAppStateResponse.State" for a nested enum. The values are listed in declaration
// order, because the test compares them by index and not by number.
struct EnumTable {
  const char* full_name;
  std::vector<std::pair<std::string, int>> values;
};

// Built on first use from the included rows, in the same way as Calls(). The order of the enums
// themselves is free, since each one is looked up by its full name.
const std::vector<EnumTable>& Enums() {
  static const std::vector<EnumTable> enums = {
#include "pkg/proto/qorsad/testdata/api_enums.inc"
  };
  return enums;
}

// Gives null if the pool holds no file under this exact name, which callers check before using the
// result.
const FileDescriptor* File() {
  // Touching a generated type makes sure the file is registered before the pool is asked.
  api::PingRequest ping;
  (void)ping;
  return DescriptorPool::generated_pool()->FindFileByName("qorsad.proto");
}

// Takes a full name with package and enclosing messages, such as "api.Transfer", and returns null
// when nothing matches. A misspelt table entry therefore shows up as a failed null check in the
// tests that make one.
const Descriptor* Message(const std::string& full_name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
}

// Adds a message before its nested ones and recurses to any depth. The entry type that protobuf
// generates for a map field is a nested type too, so it is collected and counted like a declared
// message.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Starts from the top-level messages, since message_type_count() leaves nested ones out. Checks
// that must cover the whole file use this list for that reason.
std::vector<const Descriptor*> AllMessages(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &out);
  return out;
}

TEST(QorsadSchema, FileShapeAndPublicImports) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "api");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

  // The same list serves both loops because each import is expected to be public as well. The
  // order is that of the import statements, so moving one fails the test even if nothing else
  // changes.
  const std::vector<std::string> imports = {"settings.proto", "status.proto",  "changelist.proto",
                                            "observation.proto", "ignores.proto", "pathitem.proto",
                                            "backuphistory.proto"};
  // The sizes are asserted, not just expected, because the loop below indexes both descriptor
  // lists up to imports.size().
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  ASSERT_EQ(file->public_dependency_count(), static_cast<int>(imports.size()));
  for (size_t i = 0; i < imports.size(); ++i) {
    EXPECT_EQ(file->dependency(static_cast<int>(i))->name(), imports[i]) << "import " << i;
    EXPECT_EQ(file->public_dependency(static_cast<int>(i))->name(), imports[i]) << "public import " << i;
  }

  // These totals change with the schema and need updating when a message or enum is added. The
  // difference between the two message counts, 306 - 293 = 13, is the number of nested types, with
  // the History map entry among them.
  EXPECT_EQ(file->message_type_count(), 293);
  EXPECT_EQ(AllMessages(file).size(), 306u);
  EXPECT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->service_count(), 1);
}

TEST(QorsadSchema, ImportedNamesAreReachableThroughThisHeaderAlone) {
  // Only qorsad.pb.h is included: the public imports must bring the other files' records along.
  status::User user;
  settings::Settings settings;
  // Compiling is the main part of this test. The import list checked above names no common.proto,
  // so this type has to arrive through one of the imported files; losing a public import on the
  // way would break the build here.
  common::Count count;
  qerror::Error error;
  count.set_files(3);
  EXPECT_EQ(count.files(), 3);
  EXPECT_EQ(user.GetDescriptor()->full_name(), "status.User");
  EXPECT_EQ(settings.GetDescriptor()->full_name(), "settings.Settings");
  EXPECT_EQ(error.GetDescriptor()->full_name(), "qerror.Error");
}

// Walks table and service in step, so a row and a method at the same index must agree on name,
// message types and stream flags. An inserted or removed call stops at the size check, before the
// loop can report a mismatch for each later row.
TEST(QorsadSchema, EveryCallMatchesTheTable) {
  const ServiceDescriptor* service = DescriptorPool::generated_pool()->FindServiceByName("api.Qorsa");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->file(), File());
  const auto& calls = Calls();
  ASSERT_EQ(service->method_count(), static_cast<int>(calls.size()));

  std::set<std::string> names;
  int streams = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& want = calls[i];
    const auto* got = service->method(static_cast<int>(i));
    // Adds the call's name to any failure in this iteration, since most checks below do not
    // mention which row they belong to.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got->name(), want.name);
    EXPECT_EQ(got->full_name(), std::string("api.Qorsa.") + want.name);
    EXPECT_EQ(got->input_type()->full_name(), std::string("api.") + want.request);
    EXPECT_EQ(got->output_type()->full_name(), std::string("api.") + want.response);
    EXPECT_EQ(got->client_streaming(), want.kind == Kind::kClientStream || want.kind == Kind::kBidi);
    EXPECT_EQ(got->server_streaming(), want.kind == Kind::kServerStream || want.kind == Kind::kBidi);
    // Descriptors are unique within a pool, so comparing pointers is enough to show that the
    // lookup by name leads to the same method as the index.
    EXPECT_EQ(service->FindMethodByName(want.name), got);
    names.insert(want.name);
    if (want.kind != Kind::kUnary) ++streams;
  }
  // The set drops repeats, so a smaller size than the table's means that two rows share a name.
  EXPECT_EQ(names.size(), calls.size()) << "a call name repeats in the table";
  // Counts all rows that are not unary, whichever side streams. Turning a call into a stream, or
  // back, needs this number changed along with the table.
  EXPECT_EQ(streams, 29);
}

TEST(QorsadSchema, CallsSharingMessagesStayDistinctByName) {
  // These pairs travel with the same messages; a server tells them apart by method path only.
  const ServiceDescriptor* service = DescriptorPool::generated_pool()->FindServiceByName("api.Qorsa");
  ASSERT_NE(service, nullptr);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"SyncChangeList", "StreamSyncChangeList"},
      {"BackupChangeList", "StreamBackupChangeList"},
      {"SetDebugSettings", "GetDebugSettings"},
  };
  for (const auto& [a, b] : pairs) {
    const auto* ma = service->FindMethodByName(a);
    const auto* mb = service->FindMethodByName(b);
    ASSERT_NE(ma, nullptr) << a;
    ASSERT_NE(mb, nullptr) << b;
    EXPECT_NE(ma, mb);
    // Pointer equality means the very same message type, not just one with equal fields, because
    // both descriptors come from the same pool.
    EXPECT_EQ(ma->input_type(), mb->input_type()) << a << " / " << b;
    EXPECT_EQ(ma->output_type(), mb->output_type()) << a << " / " << b;
  }
}

TEST(QorsadSchema, EnumsMatchTheTable) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);

  // Every enum of the file, nested ones included, must be in the table and nowhere else.
  std::set<std::string> declared;
  // File-level enums come first, then those declared inside messages at any depth. Both go into
  // one set of full names, so two nested enums with the same short name stay apart.
  for (int i = 0; i < file->enum_type_count(); ++i) declared.insert(file->enum_type(i)->full_name());
  for (const Descriptor* d : AllMessages(file))
    for (int i = 0; i < d->enum_type_count(); ++i) declared.insert(d->enum_type(i)->full_name());
  std::set<std::string> listed;
  for (const auto& e : Enums()) listed.insert(e.full_name);
  // Comparing the sets works in both directions: an enum missing from the table and a table row
  // without an enum each make them differ. The total of 15 is the 3 file-level enums plus 12
  // nested ones.
  EXPECT_EQ(declared, listed);
  EXPECT_EQ(declared.size(), 15u);

  for (const auto& want : Enums()) {
    SCOPED_TRACE(want.full_name);
    const EnumDescriptor* got = DescriptorPool::generated_pool()->FindEnumTypeByName(want.full_name);
    ASSERT_NE(got, nullptr);
    // Must stop the test on a mismatch, since the loop below uses the table's size to index the
    // descriptor's values.
    ASSERT_EQ(got->value_count(), static_cast<int>(want.values.size()));
    for (size_t i = 0; i < want.values.size(); ++i) {
      EXPECT_EQ(got->value(static_cast<int>(i))->name(), want.values[i].first);
      EXPECT_EQ(got->value(static_cast<int>(i))->number(), want.values[i].second);
    }
  }
}

// Uses the generated functions and constants instead of descriptors, which the table test above
// does not touch. Nested enums are reached through their message class, so both NodeStatus_Name
// and State_Name forms are covered.
TEST(QorsadSchema, EnumNamesAndNumbersRoundTripThroughGeneratedCode) {
  // Value names are user-visible text, so the generated name tables must give them back exactly.
  EXPECT_EQ(api::NodeStatus_Name(api::NodeError), "NodeError");
  api::NodeStatus status{};
  ASSERT_TRUE(api::NodeStatus_Parse("NodeExcluded", &status));
  EXPECT_EQ(status, api::NodeExcluded);
  EXPECT_EQ(api::StreamAppStateResponse::State_Name(api::StreamAppStateResponse::Error), "Error");
  EXPECT_EQ(static_cast<int>(api::StreamAppStateResponse::InvalidNetworkSetup), 6);
  EXPECT_EQ(static_cast<int>(api::ObserveRequest::None), 100);
  EXPECT_EQ(api::Notification::Type_Name(api::Notification::DownloadError), "DownloadError");
  // IsValid is true only for declared numbers, so giving a command the number 14 would make this
  // fail.
  EXPECT_FALSE(api::ContextMenuCommand_IsValid(14));

  // A value from the wire without a declared name is kept as its number.
  api::ObserveRequest req;
  // The cast puts in a number that has no name in the enum. Proto3 enums are open, so the value
  // goes through serializing and parsing as 7 and is not replaced by the zero value.
  req.set_toobserve(static_cast<api::ObserveRequest::Observable>(7));
  api::ObserveRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.toobserve()), 7);
}

// Ties each listed field's position to its number, because the two differ in many of these
// messages. In ListUploadsResponse, CurrentUpload is declared first but has number 3, while
// QueuedUploads comes second with number 1. Renumbering by position would swap them on the wire
// without any compile error.
TEST(QorsadSchema, FieldNumbersThatAreNotDenseOrNotInOrder) {
  struct Want {
    const char* message;
    int index;  // position in declaration order
    const char* field;
    int number;
    FieldDescriptor::Label label;
    const char* type;  // full name of a message or enum type, or "" for a scalar
  };
  constexpr auto kOne = FieldDescriptor::LABEL_OPTIONAL;
  constexpr auto kMany = FieldDescriptor::LABEL_REPEATED;
  const std::vector<Want> table = {
      {"api.Transfer", 7, "Selection", 8, kOne, "api.Transfer.StartSelection"},
      {"api.Transfer", 8, "SelectionCount", 81, kOne, "common.Count"},
      {"api.Transfer", 9, "NumErrors", 9, kOne, ""},
      {"api.Transfer", 10, "CriticalError", 10, kOne, "qerror.TransferError"},
      {"api.ListUploadsResponse", 0, "CurrentUpload", 3, kOne, "api.Transfer"},
      {"api.ListUploadsResponse", 1, "QueuedUploads", 1, kMany, "api.Transfer"},
      {"api.ListUploadsResponse", 2, "CompletedUploads", 2, kMany, "api.Transfer"},
      {"api.ListDownloadsResponse", 0, "CurrentDownload", 1, kOne, "api.Transfer"},
      {"api.PrepareDownloadRequest", 2, "excludeSubPaths", 5, kMany, "api.TransferIncludeOnly"},
      {"api.PrepareDownloadRequest", 3, "mergemode", 3, kOne, "api.PrepareDownloadRequest.MergeMode"},
      {"api.PrepareDownloadRequest", 4, "localPath", 4, kOne, ""},
      {"api.PrepareUploadRequest", 1, "remotePath", 3, kOne, ""},
      {"api.PrepareUploadRequest", 2, "includeSubPaths", 10, kMany, "api.TransferIncludeOnly"},
      {"api.StreamTransfersStateResponse", 2, "failedTransferIDs", 20, kMany, ""},
      {"api.StreamTransfersStateResponse.Transfers", 3, "Preparing", 4, kOne, "api.Transfer"},
      {"api.DebugSettings", 3, "Delays", 100, kMany, "api.DebugGrpcDelay"},
      {"api.BackupErrorsResponse", 0, "ErrorFolders", 10, kMany, "qerror.BackupError"},
      {"api.BackupErrorsResponse", 1, "ErrorFiles", 11, kMany, "qerror.BackupError"},
      {"api.StreamAppStateResponse", 2, "user", 5, kOne, "status.User"},
      {"api.CheckFeatureResponse", 0, "Enabled", 2, kOne, ""},
      {"api.VersionInfo", 0, "Version", 2, kOne, ""},
      {"api.MemoryDumpResponse", 0, "message", 2, kOne, ""},
      {"api.IsBlackListedBackupPathResponse", 0, "blackListed", 2, kOne, ""},
      {"api.CountTreeResponse", 0, "Found", 2, kOne, "common.Count"},
      {"api.HelloResponse", 0, "SettingsImportConsentType", 1, kOne, "status.SettingsImportConsentType"},
      {"api.HelloResponse", 3, "Settings", 4, kOne, "settings.Settings"},
      {"api.AddBackupRequest", 3, "ignore_warning", 4, kOne, "api.AddBackupWarning"},
      {"api.ListRemotePagedResponse", 4, "Sorting", 5, kOne, "api.ListRemotePagedRequest.Sort"},
      {"api.ListRemotePagedRequest", 2, "Limit", 3, kOne, ""},
      {"api.TailfResponse", 0, "data", 1, kMany, ""},
  };
  for (const Want& w : table) {
    SCOPED_TRACE(std::string(w.message) + "." + w.field);
    const Descriptor* d = Message(w.message);
    ASSERT_NE(d, nullptr);
    // Keeps the index inside the range that field() accepts, so a message that lost fields gives a
    // failed check and not an invalid access.
    ASSERT_LT(w.index, d->field_count());
    const FieldDescriptor* f = d->field(w.index);
    EXPECT_EQ(f->name(), w.field);
    EXPECT_EQ(f->number(), w.number);
    EXPECT_EQ(f->label(), w.label);
    // Goes the other way, from number to field, and must arrive at the same descriptor.
    EXPECT_EQ(d->FindFieldByNumber(w.number), f);
    // message_type() is null unless the field holds a message, and enum_type() is null unless it
    // holds an enum. At most one assignment runs, and a scalar keeps the empty string that its
    // table row expects.
    std::string type;
    if (f->message_type()) type = f->message_type()->full_name();
    if (f->enum_type()) type = f->enum_type()->full_name();
    EXPECT_EQ(type, w.type);
  }
  // The table writes every scalar type as "", so a change from, say, uint32 to another integer
  // type would pass there. These three fields have their exact types checked separately.
  EXPECT_EQ(Message("api.ListRemotePagedRequest")->FindFieldByName("Limit")->type(), FieldDescriptor::TYPE_UINT32);
  EXPECT_EQ(Message("api.StartSettingsImportResponse")->FindFieldByName("Progress")->type(),
            FieldDescriptor::TYPE_DOUBLE);
  EXPECT_EQ(Message("api.TailfResponse")->FindFieldByName("data")->type(), FieldDescriptor::TYPE_BYTES);
}

// Works in two passes: first the set of messages that have a oneof must match the table exactly,
// then each oneof is compared member by member. Protobuf represents a proto3 optional field as a
// oneof of one member, so adding such a field to another message would fail the first pass too.
TEST(QorsadSchema, OnlyThreeMessagesHoldAOneof) {
  struct Want {
    const char* message;
    const char* oneof;
    std::vector<std::string> members;
  };
  const std::vector<Want> table = {
      {"api.ResolveSyncErrorRequest", "error", {"nonBlockingError"}},
      {"api.SyncSelectiveMetadataResponse", "Item", {"Local", "Remote", "TotalRemoteSize"}},
      {"api.ObserveResponse", "Update", {"File", "Batch", "IOStats"}},
  };
  std::set<std::string> with_oneof;
  for (const Descriptor* d : AllMessages(File()))
    if (d->oneof_decl_count() > 0) with_oneof.insert(d->full_name());
  std::set<std::string> expected;
  for (const Want& w : table) expected.insert(w.message);
  EXPECT_EQ(with_oneof, expected);

  for (const Want& w : table) {
    SCOPED_TRACE(w.message);
    const Descriptor* d = Message(w.message);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->oneof_decl_count(), 1);
    const auto* oneof = d->oneof_decl(0);
    EXPECT_EQ(oneof->name(), w.oneof);
    // Guards the indexing below, where members are compared in declaration order.
    ASSERT_EQ(oneof->field_count(), static_cast<int>(w.members.size()));
    for (size_t i = 0; i < w.members.size(); ++i)
      EXPECT_EQ(oneof->field(static_cast<int>(i))->name(), w.members[i]);
    // Every field of these messages is a member of the oneof.
    EXPECT_EQ(d->field_count(), oneof->field_count());
  }
  // The table holds only member names, so the type of a message member and of a scalar member are
  // checked here.
  const auto* file_member = Message("api.ObserveResponse")->FindFieldByName("File");
  EXPECT_EQ(file_member->message_type()->full_name(), "observation.File");
  const auto* item = Message("api.SyncSelectiveMetadataResponse")->FindFieldByName("TotalRemoteSize");
  EXPECT_EQ(item->type(), FieldDescriptor::TYPE_INT64);
}

TEST(QorsadSchema, OneofMembersAreExclusiveAndEmptyMembersCount) {
  api::ObserveResponse r;
  EXPECT_EQ(r.Update_case(), api::ObserveResponse::UPDATE_NOT_SET);
  // Asking for the mutable member is enough to select it; no field inside it has to be set.
  r.mutable_file();
  EXPECT_EQ(r.Update_case(), api::ObserveResponse::kFile);
  r.mutable_batch();  // switching members drops the file
  EXPECT_EQ(r.Update_case(), api::ObserveResponse::kBatch);
  EXPECT_FALSE(r.has_file());

  // An empty member still travels as set.
  api::ObserveResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.Update_case(), api::ObserveResponse::kBatch);

  // A zero scalar member is set too, unlike a plain proto3 scalar.
  api::SyncSelectiveMetadataResponse total;
  // Setting zero records the member as chosen, so it is written to the wire. For an ordinary
  // proto3 scalar the zero would be left out and the receiver could not tell it from an unset
  // field.
  total.set_totalremotesize(0);
  api::SyncSelectiveMetadataResponse total_back;
  ASSERT_TRUE(total_back.ParseFromString(total.SerializeAsString()));
  EXPECT_EQ(total_back.Item_case(), api::SyncSelectiveMetadataResponse::kTotalRemoteSize);
}

// Checks the map twice: first by its descriptor, where protobuf shows it as a repeated generated
// entry message, then by parsing bytes put together by hand. The second half proves that the
// generated class reads the layout the descriptor describes.
TEST(QorsadSchema, BackupHistoryMapEntry) {
  const Descriptor* response = Message("api.BackupHistoryResponse");
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->field_count(), 1);
  const FieldDescriptor* history = response->field(0);
  EXPECT_EQ(history->name(), "History");
  EXPECT_EQ(history->number(), 1);
  ASSERT_TRUE(history->is_map());

  const Descriptor* entry = history->message_type();
  EXPECT_EQ(entry->full_name(), "api.BackupHistoryResponse.HistoryEntry");
  EXPECT_TRUE(entry->options().map_entry());
  ASSERT_EQ(entry->field_count(), 2);
  EXPECT_EQ(entry->field(0)->name(), "key");
  EXPECT_EQ(entry->field(0)->number(), 1);
  EXPECT_EQ(entry->field(0)->type(), FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(entry->field(1)->name(), "value");
  EXPECT_EQ(entry->field(1)->number(), 2);
  ASSERT_NE(entry->field(1)->message_type(), nullptr);
  EXPECT_EQ(entry->field(1)->message_type()->full_name(), "backuphistory.BackupHistory");

  // On the wire the map is a repeated entry record {1: key, 2: value}; build one by hand.
  std::string wire;
  {
    // The coded stream may hold buffered output until it is destroyed, so the writers live in a
    // block of their own and wire is read only after it closes. Being declared second, the coded
    // stream is destroyed first, while the stream under it still exists.
    google::protobuf::io::StringOutputStream raw(&wire);
    google::protobuf::io::CodedOutputStream out(&raw);
    const std::string key = "/home/u/docs";
    const std::string value;  // an empty history record
    std::string entry_bytes;
    {
      // The inner block has to end before entry_bytes.size() is taken below. A length read earlier
      // could be wrong, and the outer record would then announce the wrong number of bytes.
      google::protobuf::io::StringOutputStream eraw(&entry_bytes);
      google::protobuf::io::CodedOutputStream eout(&eraw);
      // A tag is the field number shifted left by 3 plus the wire type, and type 2 means
      // length-delimited: field 1 gives 10 and field 2 gives 18. The entry holds 2 + 12 bytes for
      // the key and 2 for the empty value, 16 in all.
      eout.WriteTag((1 << 3) | 2);
      eout.WriteVarint32(static_cast<uint32_t>(key.size()));
      eout.WriteString(key);
      eout.WriteTag((2 << 3) | 2);
      // The length is 0, so no bytes follow; the entry still carries its value field, as an empty
      // message.
      eout.WriteVarint32(static_cast<uint32_t>(value.size()));
    }
    out.WriteTag((1 << 3) | 2);
    out.WriteVarint32(static_cast<uint32_t>(entry_bytes.size()));
    out.WriteString(entry_bytes);
  }
  api::BackupHistoryResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  ASSERT_EQ(decoded.history_size(), 1);
  EXPECT_EQ(decoded.history().count("/home/u/docs"), 1u);
}

// The loop covers all fields of the file, nested messages and map entries included, while the
// table samples how default JSON names are derived.
TEST(QorsadSchema, NamesStayAsDeclared) {
  // The file has no optional fields and no custom JSON names; field names are the JSON keys of
  // the plain form, so a mixed-style name must survive exactly.
  for (const Descriptor* d : AllMessages(File())) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
      // True only when the schema spells out a json_name option; the automatically derived name
      // does not count.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
    }
  }
  struct Want {
    const char* message;
    const char* field;
    const char* json;
  };
  // The derived name drops each underscore and capitalises the letter after it, so "active_paths"
  // gives "activePaths". A name without underscores stays as it is, including a capital first
  // letter, as "LastModifiedMS" shows.
  const std::vector<Want> table = {
      {"api.WorkWatcherDebugDumpResponse", "active_paths", "activePaths"},
      {"api.FileRevision", "created_at_millis", "createdAtMillis"},
      {"api.ListRemoteDevicesResponse.Device", "LastModifiedMS", "LastModifiedMS"},
      {"api.StartLoginRequest", "WellknownConfigURL", "WellknownConfigURL"},
      {"api.OpenIDSetupRequest", "callbackURL", "callbackURL"},
      {"api.ListDownloadErrorsResponse", "Remotepath", "Remotepath"},
  };
  for (const Want& w : table) {
    const Descriptor* d = Message(w.message);
    ASSERT_NE(d, nullptr) << w.message;
    const FieldDescriptor* f = d->FindFieldByName(w.field);
    ASSERT_NE(f, nullptr) << w.message << "." << w.field;
    EXPECT_EQ(f->json_name(), w.json) << w.field;
  }
}

}  // namespace qorsad_test
}  // namespace
