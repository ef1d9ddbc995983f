// Checks of the shared local API schemas where they are easy to get wrong: numbers that are not
// dense or not in declaration order, oneofs, public imports, and what decoding keeps.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "feedback/feedback.pb.h"
#include "pkg/proto/changelist/changelist.pb.h"
#include "pkg/proto/ignores/ignores.pb.h"
#include "pkg/proto/observation/observation.pb.h"
#include "pkg/proto/pathitem/pathitem.pb.h"
#include "pkg/proto/photos/photos.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace {
namespace schema_test {

namespace pb = google::protobuf;
using Fields = std::vector<std::pair<std::string, int>>;

// The index follows the order of declaration, not of numbers, so comparing the result with a list
// checks names, numbers and order together. For status.User the pair Fullname 7 comes before Brand
// 3.
Fields DeclaredFields(const pb::Descriptor* d) {
  Fields out;
  for (int i = 0; i < d->field_count(); ++i) out.emplace_back(d->field(i)->name(), d->field(i)->number());
  return out;
}

// Same walk for enum values: in pathitem.ItemKind, WORD 27 must come before SPREADSHEET 10.
Fields DeclaredValues(const pb::EnumDescriptor* e) {
  Fields out;
  for (int i = 0; i < e->value_count(); ++i) out.emplace_back(e->value(i)->name(), e->value(i)->number());
  return out;
}

// The generated pool knows only types whose generated code is linked into the binary, and an
// unknown name gives null. The name includes the package and any enclosing message, as in
// photos.PhotoRef.PhotoInCollection. This function hides the top-level feedback message of the
// same name inside this namespace, so that message has to be written ::Message.
const pb::Descriptor* Message(const std::string& full_name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
}

// The fields are compared as one whole vector, so the list must be complete: a field added to,
// removed from or moved within the message fails its case until the list is updated too.
struct MessageCase {
  std::string message;
  Fields fields;  // in declaration order
};

// Numbers identify fields in encoded data, so changing one makes existing bytes decode wrongly.
// The lists keep the order of the schema even where numbers jump: in status.Backup, LastUpdateMS
// 15 follows History 50. Sorting a list by number would make its case fail.
TEST(SchemaTest, FieldsKeepTheirNumbersAndDeclarationOrder) {
  const std::vector<MessageCase> cases = {
      {"status.Backup",
       {{"ID", 1}, {"Name", 2}, {"Path", 3}, {"ScanningPath", 4}, {"Exists", 5}, {"ErrorText", 6},
        {"Count", 7}, {"Uploading", 8}, {"Errors", 9}, {"ErrorFolders", 10}, {"ErrorFiles", 11},
        {"WaitingForScan", 12}, {"Paused", 13}, {"DeviceID", 14}, {"IsRemote", 16},
        {"RateLimited", 17}, {"IsScanning", 18}, {"ErrorFilesCount", 30},
        {"ErrorFoldersCount", 31}, {"History", 50}, {"LastUpdateMS", 15},
        {"LastScanStartedMS", 60}, {"NextBackupMS", 70}, {"PreviousBackupMS", 71},
        {"Deleting", 100}, {"DeleteError", 101}, {"Renaming", 102}, {"RenameError", 103},
        {"RenamedFromPath", 104}}},
      {"status.Status", {{"User", 1}, {"Sync", 3}, {"State", 4}, {"Backup", 5}}},
      {"status.User",
       {{"Username", 1}, {"Email", 2}, {"Fullname", 7}, {"Avatar", 8}, {"Brand", 3},
        {"Hostname", 4}, {"AccountInfo", 5}, {"device", 6}, {"messages", 100}}},
      {"status.AccountInfo",
       {{"Locked", 1}, {"Full", 2}, {"Capacity", 3}, {"Usage", 4}, {"LockError", 5},
        {"Subscription", 6}, {"CanUpgrade", 7}, {"UpgradeHint", 8}, {"SoonFull", 9},
        {"SubscriptionNameLocalized", 100}, {"ProductNameLocalized", 101}}},
      {"status.Sync",
       {{"Enabled", 1}, {"Automatic", 3}, {"RootPath", 4}, {"Count", 5}, {"RemoteCount", 50},
        {"FolderCount", 51}, {"WorkingProgress", 6}, {"LastUpdateMS", 8}, {"Paused", 9},
        {"SyncState", 10}, {"BlockingError", 98}, {"UnhandledError", 99},
        {"NonBlockingErrors", 100}}},
      {"observation.File",
       {{"ObservationID", 1}, {"Path", 3}, {"Action", 4}, {"Rate", 5}, {"CompletedBytes", 6},
        {"TotalBytes", 7}, {"Queued", 8}, {"LocalPath", 9}, {"IDX", 111}}},
      {"observation.Group",
       {{"GroupID", 1}, {"Name", 2}, {"LocalRoot", 3}, {"RemoteRoot", 4}, {"IsUpload", 5},
        {"Rate", 6}, {"ChecksumRate", 12}, {"CompletedFiles", 7}, {"CompletedBytes", 8},
        {"TotalFiles", 9}, {"TotalBytes", 10}, {"RateLimitedFor", 11}}},
      {"pathitem.PathItem",
       {{"path", 1}, {"name", 2}, {"kind", 3}, {"type", 4}, {"download_link", 6}, {"size", 7},
        {"checksum", 8}, {"created_at_millis", 9}, {"modified_at_millis", 10},
        {"deleted_at_millis", 11}, {"mime", 12}, {"children", 13}, {"public_link_id", 14},
        {"action", 15}, {"thumb_link", 16}, {"comment_item_id", 17}, {"comment_auth_token", 18},
        {"owner", 19}, {"folder_share_id", 20}, {"encoded_content_ref", 21}}},
      {"photos.Photo",
       {{"ref", 4}, {"id_deprecated", 1}, {"md5", 2}, {"state", 3},
        {"expiring_small_thumb_url", 5}, {"timestamp_nanos", 6}, {"video_duration_seconds", 7},
        {"file_size", 8}, {"file_name", 9}, {"collection_ref", 1300},
        {"encoded_content_ref", 1301}}},
      {"photos.GetPhotoRequest", {{"ref", 2}}},
      {"photos.PhotoRef.PhotoInCollection",
       {{"collection_id_or_share_id", 1}, {"owner", 2}, {"index", 4}}},
      {"Message",
       {{"Username", 1}, {"Text", 2}, {"Emotion", 3}, {"UnixTimeMS", 4}, {"Metadata", 5},
        {"CommentCount", 6}, {"ID", 100}, {"ImageHash", 101}}},
  };
  for (const auto& c : cases) {
    const pb::Descriptor* d = Message(c.message);
    // DeclaredFields dereferences the descriptor, so a null must stop here. ASSERT leaves the
    // whole test, and later cases do not run; the EXPECT below lets the loop go on.
    ASSERT_NE(d, nullptr) << c.message;
    EXPECT_EQ(DeclaredFields(d), c.fields) << c.message;
  }
}

// Full type names are compared, so a field that moves to a type of the same short name in another
// package is caught. Both message and enum types are covered.
TEST(SchemaTest, FieldTypesAcrossFiles) {
  struct Case {
    std::string field;  // message.field
    std::string type;   // full name of the message or enum type
    // A map field counts as repeated as well, since it is encoded as a list of key and value
    // entries.
    bool repeated;
  };
  const std::vector<Case> cases = {
      {"status.Backup.History", "backuphistory.History", true},
      {"status.Backup.ErrorFiles", "qerror.BackupError", true},
      {"status.Backup.Count", "common.Count", false},
      {"status.Sync.SyncState", "status.SyncState", false},
      {"status.Sync.BlockingError", "qerror.SyncBlockingError", false},
      {"status.Sync.WorkingProgress", "status.Sync.Progress", false},
      {"status.Avatar.Background", "common.Color", false},
      {"status.LocalDevice.Type", "status.DeviceType", false},
      {"status.QorsaMessage.Severity", "status.QorsaMessage.MessageSeverity", false},
      {"backuphistory.History.Upload", "backuphistory.Upload", false},
      {"backuphistory.Storage.History", "backuphistory.Storage.HistoryEntry", true},
      {"pathitem.PathItem.action", "pathitem.ItemAction", true},
      {"changelist.Item.ChangeType", "changelist.Type", false},
      {"photos.ListCollectionPhotosRequest.CollectionRef", "photos.CollectionRef", false},
      {"photos.ListMonthSegmentsResponse.Month.month", "photos.MonthEnum", false},
      {"photos.Size.Custom.mode", "photos.Size.Custom.Mode", false},
      {"Message.Emotion", "Emotion", false},
      {"Metadata.OS", "OsInfo", false},
  };
  for (const auto& c : cases) {
    // The lookup takes the full path of the field, including enclosing messages:
    // photos.Size.Custom.mode is field mode of Custom, which is nested in Size.
    const pb::FieldDescriptor* f = pb::DescriptorPool::generated_pool()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    // message_type() is null for a field that is not a message, and enum_type() is null for one
    // that is not an enum. A scalar field therefore gives an empty name, which matches no case in
    // the table.
    std::string type = f->message_type() ? f->message_type()->full_name()
                       : f->enum_type()  ? f->enum_type()->full_name()
                                         : "";
    EXPECT_EQ(type, c.type) << c.field;
    EXPECT_EQ(f->is_repeated(), c.repeated) << c.field;
  }
  // The table sees this map only as a repeated HistoryEntry, the entry type protobuf generates for
  // it. What the map really promises, a string key and a BackupHistory value, is checked here.
  const pb::FieldDescriptor* map = Message("backuphistory.Storage")->FindFieldByName("History");
  // Must hold before the next lines, because map_key() and map_value() have a meaning only for a
  // map entry type.
  ASSERT_TRUE(map->is_map());
  EXPECT_EQ(map->message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(map->message_type()->map_value()->message_type()->full_name(),
            "backuphistory.BackupHistory");
}

// Moving a field into or out of a oneof changes which values can be set together although its
// number stays the same, so membership is checked apart from the field lists.
TEST(SchemaTest, Oneofs) {
  struct Case {
    std::string message, oneof;
    Fields members;
  };
  const std::vector<Case> cases = {
      {"status.BackupStatus", "State", {{"enabled", 1}, {"disabled", 2}}},
      {"photos.PhotoRef", "ref", {{"md5", 1}, {"in_collection", 2}}},
      {"photos.CollectionRef",
       "ref",
       {{"well_known_collection", 1}, {"collection_id", 2}, {"share_id", 3}}},
      {"photos.Size", "size", {{"preset", 1}, {"custom", 2}}},
      {"photos.Edit", "type", {{"crop", 1}}},
  };
  for (const auto& c : cases) {
    const pb::Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    // The count includes the hidden oneof that protobuf makes for each proto3 optional field, so
    // adding such a field to one of these messages fails here as well. It also makes index 0 below
    // valid.
    ASSERT_EQ(d->oneof_decl_count(), 1) << c.message;
    const pb::OneofDescriptor* o = d->oneof_decl(0);
    EXPECT_EQ(o->name(), c.oneof);
    Fields members;
    for (int i = 0; i < o->field_count(); ++i) members.emplace_back(o->field(i)->name(), o->field(i)->number());
    EXPECT_EQ(members, c.members) << c.message;
  }
}

TEST(SchemaTest, EnumsKeepDeclaredNamesAndNumbers) {
  struct Case {
    // Descriptors belong to the generated pool and live as long as the program, so a plain pointer
    // is enough.
    const pb::EnumDescriptor* e;
    Fields values;
  };
  const std::vector<Case> cases = {
      {pathitem::ItemKind_descriptor(),
       {{"UNKNOWN_ITEM_KIND", 0}, {"OTHER", 1}, {"MODULE", 2}, {"REGULAR_FOLDER", 3},
        {"VIDEO", 4}, {"AUDIO", 5}, {"IMAGE", 6}, {"TEXT", 7}, {"PDF", 8}, {"RICH_TEXT", 9},
        {"DOCUMENT", 26}, {"WORD", 27}, {"SPREADSHEET", 10}, {"EXCEL", 28},
        {"PRESENTATION", 11}, {"POWERPOINT", 29}, {"HTML", 12}, {"ARCHIVE_KIND", 13},
        {"COLLABORATION_FOLDER", 14}, {"WORKSTATION", 15}, {"LAPTOP", 16}, {"MACBOOK", 17},
        {"IMAC", 18}, {"MACPRO", 19}, {"IPHONE", 20}, {"IPAD", 21}, {"ANDROID", 22},
        {"WINDOWS_PHONE", 23}, {"WINDOWS_TABLET", 24}, {"CLI", 25}}},
      {changelist::Type_descriptor(),
       {{"Invalid", 0}, {"Upload", 1}, {"Download", 2}, {"RenameFile", 4}, {"RenameFolder", 8},
        {"DeleteFile", 16}, {"DeleteFolder", 32}, {"CreateFolder", 64}, {"Finished", 128}}},
      {observation::ActionType_descriptor(),
       {{"Checksum", 0}, {"Upload", 1}, {"Download", 2}, {"LocalCopy", 3}, {"RateLimited", 4},
        {"Finished", 10}}},
      {status::QorsaMessage::MessageSeverity_descriptor(),
       {{"Unknown", 0}, {"Normal", 1}, {"Warning", 2}, {"Critical", 100}}},
      {status::DeviceType_descriptor(),
       {{"Unknown", 0}, {"Workstation", 1}, {"Laptop", 2}, {"Macbook", 3}, {"IMac", 4},
        {"MacPro", 5}, {"QorsaDev", 6}, {"IPhone", 7}, {"IPad", 8}, {"Android", 9},
        {"WindowsPhone", 10}, {"WindowsTablet", 11}, {"CLI", 12}}},
      {::Emotion_descriptor(),
       {{"None", 0}, {"Positive", 1}, {"Negative", 2}, {"Confused", 3}, {"Angry", 4},
        {"Neutral", 5}}},
  };
  // Whole vectors are compared, so a new enum value fails its case until it is listed. Gaps count
  // too: observation.ActionType goes from RateLimited 4 straight to Finished 10.
  for (const auto& c : cases) {
    EXPECT_EQ(DeclaredValues(c.e), c.values) << c.e->full_name();
  }
  // Value 0 of a step is a real step, not an unknown one.
  EXPECT_EQ(observation::ActionType_Name(observation::Checksum), "Checksum");
  // Has no initial value; the ASSERT on the parse keeps the test from reading it if the name is
  // not found.
  observation::ActionType parsed;
  ASSERT_TRUE(observation::ActionType_Parse("Finished", &parsed));
  EXPECT_EQ(parsed, observation::Finished);
}

// A public import passes its types on to whoever imports the file. Making one of these imports
// plain would break users that include only status.pb.h, as the last part of this test does.
TEST(SchemaTest, PublicImportsAndPackages) {
  // Gives the import paths as the schema files write them, in order of declaration, and leaves out
  // plain imports.
  auto imports = [](const pb::FileDescriptor* f) {
    std::vector<std::string> names;
    for (int i = 0; i < f->public_dependency_count(); ++i) names.push_back(f->public_dependency(i)->name());
    return names;
  };
  // This variable shares its name with the namespace, yet status::Backup further down still works:
  // a name before :: is looked up only among namespaces and types.
  const pb::FileDescriptor* status = status::Status::descriptor()->file();
  EXPECT_EQ(status->package(), "status");
  EXPECT_THAT(imports(status),
              ::testing::ElementsAre("qerror.proto", "backuphistory.proto", "common.proto"));
  // This count includes public imports. Three in total and three public ones above mean that there
  // is no plain import.
  EXPECT_EQ(status->dependency_count(), 3);
  EXPECT_THAT(imports(backuphistory::History::descriptor()->file()),
              ::testing::ElementsAre("common.proto"));
  // These schemas must stand alone: even an import of a protobuf well-known type would raise the
  // count above 0.
  for (const pb::FileDescriptor* f :
       {changelist::Item::descriptor()->file(), ignores::Root::descriptor()->file(),
        pathitem::PathItem::descriptor()->file(), observation::File::descriptor()->file(),
        photos::Photo::descriptor()->file(), ::Message::descriptor()->file()}) {
    EXPECT_EQ(f->dependency_count(), 0) << f->name();
  }
  // The feedback report declares no package: its names are top-level.
  EXPECT_EQ(::Message::descriptor()->file()->package(), "");
  EXPECT_EQ(::Message::descriptor()->full_name(), "Message");
  EXPECT_EQ(::OsInfo::descriptor()->full_name(), "OsInfo");
  EXPECT_EQ(photos::Photo::descriptor()->file()->service_count(), 1);
  EXPECT_EQ(status->service_count(), 0);

  // Through status.pb.h alone, the publicly imported records are usable.
  status::Backup backup;
  // mutable_count() creates the record on first use. Accessors put field names in lower case, so
  // ErrorFiles is reached through add_errorfiles().
  backup.mutable_count()->set_files(3);
  backup.add_errorfiles()->set_path("/a");
  backup.add_history()->mutable_upload()->mutable_started()->set_bytes(7);
  // Naming common::Count here proves that the type itself is visible through status.pb.h, not just
  // the accessors that return it.
  common::Count copy = backup.count();
  EXPECT_EQ(copy.files(), 3);
  EXPECT_EQ(backup.history(0).upload().started().bytes(), 7);
}

// The getter of an absent record returns a shared default instance, never null, so chains of
// getters need no checks in between. Reading creates nothing; only has_ accessors or the oneof
// case tell absent from zero.
TEST(SchemaTest, GettersOfAbsentRecordsGiveZeroValues) {
  const status::Status empty;
  EXPECT_FALSE(empty.has_sync());
  EXPECT_EQ(empty.sync().count().files(), 0);
  EXPECT_FALSE(empty.sync().has_workingprogress());
  EXPECT_FALSE(empty.sync().workingprogress().has_totalupload());
  EXPECT_EQ(empty.user().accountinfo().capacity(), 0);
  // This is the Unknown of DeviceType, which lies directly in the package. The Unknown of
  // MessageSeverity is scoped by QorsaMessage, so the two do not clash.
  EXPECT_EQ(empty.user().device().type(), status::Unknown);
  EXPECT_EQ(empty.user().messages_size(), 0);
  // Unlike field accessors, the case accessor keeps the spelling of the oneof name, hence the
  // capital in State_case().
  EXPECT_EQ(empty.backup().State_case(), status::BackupStatus::STATE_NOT_SET);
  EXPECT_EQ(empty.backup().enabled().backups_size(), 0);

  // A oneof member reads as absent when another member is set.
  photos::PhotoRef ref;
  ref.set_md5("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ref.ref_case(), photos::PhotoRef::kMd5);
  EXPECT_FALSE(ref.has_in_collection());
  EXPECT_EQ(ref.in_collection().index(), 0);
  // Asking for the mutable record is enough to switch the oneof: md5 is cleared first, which is
  // why it reads as empty two lines below.
  ref.mutable_in_collection()->set_index(4);
  EXPECT_EQ(ref.ref_case(), photos::PhotoRef::kInCollection);
  EXPECT_EQ(ref.md5(), "");

  // A member set to an empty message still counts as set, also after a round trip.
  status::BackupStatus backup;
  // Selects the member without setting anything in it. It is encoded as two bytes, the key 18
  // (field 2, wire type 2) and the length 0, and those two bytes carry the choice to the decoder.
  backup.mutable_disabled();
  status::BackupStatus decoded;
  ASSERT_TRUE(decoded.ParseFromString(backup.SerializeAsString()));
  EXPECT_EQ(decoded.State_case(), status::BackupStatus::kDisabled);
  EXPECT_FALSE(decoded.has_enabled());
}

// These scalars have no presence: setting 0 equals never setting the field, and neither is
// written. A submessage does have presence, so an all-zero one is still written, as a key and a
// length of 0.
TEST(SchemaTest, ZeroCountEncodesToNothing) {
  common::Count zero;
  zero.set_files(0);
  EXPECT_EQ(zero.SerializeAsString(), "");
  common::Count decoded;
  // Gives the parse something to erase. ParseFromString clears the message first, while
  // MergeFromString would have kept the 9.
  decoded.set_bytes(9);
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.bytes(), 0);  // parsing replaces the old content
  // A present but all-zero count inside a record is still present after decoding.
  status::Sync sync;
  sync.mutable_count();
  status::Sync back;
  ASSERT_TRUE(back.ParseFromString(sync.SerializeAsString()));
  EXPECT_TRUE(back.has_count());
  // RemoteCount has not been set, so it stays absent although Count arrived.
  EXPECT_FALSE(back.has_remotecount());
}

// Wire bytes by hand, so that the test does not depend on the encoder it checks.
std::string Varint(uint64_t v) {
  // Seven bits go into each byte, lowest first, and the high bit says that more follow. For 300
  // the first byte is 44 with the high bit set, 0xAC, and the remaining 2 gives 0x02. The loop
  // tests at its end so that 0 still yields one byte.
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
// The shift binds tighter than the or, so the low three bits hold the wire type: 0 for a varint, 2
// for length-delimited data. Key(40, 2) is 322 and takes two bytes, 0xC2 0x02.
std::string Key(int number, int wire_type) { return Varint(static_cast<uint64_t>(number) << 3 | wire_type); }

// A program with an older schema must not drop fields it does not know when it passes a record on.
// The exact comparison works because the input has the known field first and the unknown ones
// after it, the order in which the encoder writes them.
TEST(SchemaTest, UnknownFieldsSurviveDecodeAndEncode) {
  // Count{Files: 2} followed by a varint field 9 and a length-delimited field 40.
  const std::string wire = Key(1, 0) + Varint(2) + Key(9, 0) + Varint(300) + Key(40, 2) +
                           Varint(3) + "abc";
  common::Count count;
  ASSERT_TRUE(count.ParseFromString(wire));
  EXPECT_EQ(count.files(), 2);
  EXPECT_EQ(count.SerializeAsString(), wire);

  // Also inside a nested record of another file.
  const std::string backup_wire = Key(7, 2) + Varint(wire.size()) + wire;
  // Field 7 is Count. The nested record is 11 bytes long, so its length prefix is the single byte
  // 11.
  status::Backup backup;
  ASSERT_TRUE(backup.ParseFromString(backup_wire));
  EXPECT_EQ(backup.count().files(), 2);
  EXPECT_EQ(backup.SerializeAsString(), backup_wire);

  // Clear also drops the kept unknown fields; otherwise fields 9 and 40 would still be encoded.
  count.Clear();
  EXPECT_EQ(count.SerializeAsString(), "");
}

// An enum number the schema does not declare must pass through unchanged, so that a value from a
// newer sender is neither lost nor turned into 0.
TEST(SchemaTest, UndeclaredEnumNumbersAreKept) {
  struct Case {
    std::string name;
    // Points at one of the locals below and does not own it. The locals keep their decoded content
    // after the loop, where the typed getters read it.
    pb::Message* message;
    int field;
    int number;
  };
  changelist::Item item;
  ::Message report;
  observation::File file;
  status::LocalDevice device;
  const std::vector<Case> cases = {
      {"change type 256", &item, 4, 256},
      {"emotion 7", &report, 3, 7},
      {"action 7 (an unused step)", &file, 4, 7},
      {"device type 13", &device, 3, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = Key(c.field, 0) + Varint(static_cast<uint64_t>(c.number));
    ASSERT_TRUE(c.message->ParseFromString(wire));
    const pb::FieldDescriptor* f = c.message->GetDescriptor()->FindFieldByNumber(c.field);
    ASSERT_NE(f, nullptr);
    // GetEnumValue returns the plain number, so it also works when no declared value has it.
    EXPECT_EQ(c.message->GetReflection()->GetEnumValue(*c.message, f), c.number);
    // Guards the case itself: once the schema declares this number, the case no longer tests an
    // undeclared one and fails here.
    EXPECT_EQ(f->enum_type()->FindValueByNumber(c.number), nullptr);
    EXPECT_EQ(c.message->SerializeAsString(), wire);
  }
  EXPECT_EQ(static_cast<int>(item.changetype()), 256);
  EXPECT_EQ(static_cast<int>(report.emotion()), 7);
}

// Change types can be combined in one integer, which works only if each value except Invalid owns
// exactly one bit.
TEST(SchemaTest, ChangeTypesAreSingleBits) {
  const pb::EnumDescriptor* e = changelist::Type_descriptor();
  int mask = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    int v = e->value(i)->number();
    // Zero is no bit: it would pass both checks below and add nothing to the mask.
    if (v == changelist::Invalid) continue;
    // v & (v - 1) removes the lowest set bit, so only a power of two leaves 0: 64 & 63 is 0, but 6
    // & 5 is 4.
    EXPECT_EQ(v & (v - 1), 0) << e->value(i)->name();
    // Catches a bit that an earlier value has already taken.
    EXPECT_EQ(mask & v, 0) << e->value(i)->name();
    mask |= v;
  }
  // The bits 1 to 128 add up to 255, so there is no gap and no value beyond 128. A new change type
  // needs a new total here.
  EXPECT_EQ(mask, 255);
  EXPECT_EQ(changelist::Upload | changelist::Download, 3);
}

}  // namespace schema_test
}  // namespace
