/*
 * Checks coded errors from creation to reading back: the record and text that Error and Errorf
 * produce, the packed form and its round trip, and texts that Decode must reject. Further tests
 * fix which errors ToQerror recognises, what MessageOf shows for coded and other errors, and how
 * invalid UTF-8 and codes without a name are carried. Several expectations pair a plain number
 * with an enum name, so renumbering the enum breaks them.
 */
#include "pkg/errors/coded/coded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/encode/base64/base64.h"

namespace qorsa::coded {
namespace {
namespace coded_test {

using testing::ElementsAre;
using testing::IsEmpty;

// Copies the repeated protobuf field into a vector, so that it can be compared with an expected
// vector by EXPECT_EQ.
std::vector<std::string> Info(const qerror::Error& rec) { return {rec.info().begin(), rec.info().end()}; }

TEST(Coded, ErrorfCarriesCodeMessageAndOneInfoPerArgument) {
  // The three arguments are used twice, once in the formatted message and once as decimal texts in
  // info, in the same order.
  errors::Error err = Errorf(401, "Cannot download {} files. Required space {} < free space {}", 3, 300, 100);
  auto rec = ToQerror(err);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), qerror::Error::DownloadNotEnoughSpace);
  EXPECT_EQ(rec->message(), "Cannot download 3 files. Required space 300 < free space 100");
  EXPECT_THAT(rec->info(), ElementsAre("3", "300", "100"));
  EXPECT_EQ(MessageOf(err), rec->message());
}

TEST(Coded, TextIsThatOfTheStatusItTravelsIn) {
  errors::Error err = Errorf(100, "[{}] is already added to backup", "/home/a");
  // The label node made by Wrap is a temporary that is gone after this statement. The pointer
  // stays usable because err still shares ownership of the CodedError node beneath it.
  auto* c = errors::As<CodedError>(errors::Wrap(err, "backup.add"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->record().code(), qerror::Error::BackupAlreadyExists);
  EXPECT_EQ(c->packed(), Encode(c->record()));
  EXPECT_EQ(err.Message(), "rpc error: code = Unknown desc = " + c->packed());
  EXPECT_EQ(c->packed().find('\n'), std::string::npos);
}

TEST(Coded, CodeWithoutMessage) {
  struct Case {
    errors::Error err;
    int code;
    std::vector<std::string> info;
  };
  // Has String() and no fmt formatter, so it reaches the String() branch of DetailText.
  struct Path {
    std::string String() const { return "/a/b"; }
  };
  // The last row sends one detail through each of several DetailText branches: an error, a type
  // with String(), a negative integer, a bool and a floating-point number.
  const Case cases[] = {
      {Error(412), 412, {}},
      {Error(1), 1, {}},
      {Error(1000, "laptop"), 1000, {"laptop"}},
      {Error(0, errors::New("disk gone"), Path{}, -5, true, 2.5), 0, {"disk gone", "/a/b", "-5", "true", "2.5"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err);
    auto rec = ToQerror(c.err);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->code(), c.code);
    EXPECT_EQ(rec->message(), "");
    EXPECT_EQ(Info(*rec), c.info);
    // The error's own text is the status line with the packed record, yet a coded error without a
    // message must read as empty.
    EXPECT_EQ(MessageOf(c.err), "");
  }
}

TEST(Coded, PackedFormRoundTrips) {
  // The wire form: the record's protobuf bytes in standard Base64 with padding.
  qerror::Error rec = MakeRecord(130, "paused", {"/b", "x"});
  const std::string packed = Encode(rec);
  EXPECT_EQ(base64::Decode(packed), rec.SerializeAsString());
  auto back = Decode(packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code(), qerror::Error::BackupPaused);
  EXPECT_EQ(back->message(), "paused");
  EXPECT_THAT(back->info(), ElementsAre("/b", "x"));

  // All defaults pack to nothing, and nothing unpacks to the empty record.
  EXPECT_EQ(Encode(MakeRecord(0, "", {})), "");
  // The temporary error lives until the end of the full expression, which is long enough for
  // packed() to be compared.
  EXPECT_EQ(errors::As<CodedError>(Error(0))->packed(), "");
  auto empty = Decode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->code(), 0);
  EXPECT_THAT(empty->info(), IsEmpty());
}

TEST(Coded, TextsThatAreNoPackedRecord) {
  const std::string cases[] = {
      "connection refused",
      "100% done %s %d",  // not Base64
      "abcd",             // Base64 of bytes that are no record
      "CII=",             // Base64 of a truncated varint
      "CA==CA==",         // padding in the middle
  };
  for (const std::string& text : cases) EXPECT_FALSE(Decode(text).has_value()) << text;
}

TEST(Coded, OnlyACodedErrorItselfHasARecord) {
  const errors::Error none[] = {
      errors::Error(),
      errors::PathError("open", "/x", ENOENT),
      errors::New("plain"),
      errors::Wrap(Error(401), "sync.download"),
  };
  // The last entry does hold a coded error, but its outermost node is a label, so the type tests
  // in ToQerror fail.
  for (const errors::Error& err : none) EXPECT_FALSE(ToQerror(err).has_value()) << err.Message();

  // Cause removes both labels, b and then a, before ToQerror looks at the node.
  auto rec = ToQerror(errors::Cause(errors::Wrap(errors::Wrap(Error(401), "a"), "b")));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), 401);

  auto unpacked = ToQerror(errors::Error(std::make_shared<QerrWrapper>(MakeRecord(211, "", {"/dest"}))));
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(unpacked->code(), qerror::Error::SyncMoveFolderNotEmpty);
}

TEST(Coded, MessageOf) {
  const struct {
    errors::Error err;
    std::string want;
  } cases[] = {
      {errors::Error(), ""},
      {errors::New("plain"), "plain"},
      {Errorf(120, "already paused"), "already paused"},
      {errors::Error(std::make_shared<QerrWrapper>(MakeRecord(10, "auth.session.revoked", {}))), "auth.session.revoked"},
      // Beneath labels the whole text is what a person reads.
      {errors::Wrap(errors::New("boom"), "ctx"), "ctx: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.err), c.want) << c.err.Message();
}

TEST(Coded, InvalidUTF8IsReplacedSoTheRecordStillTravels) {
  // The literal is split before "caf" because c, a and f are hex digits and would otherwise be
  // read as part of the \xfe escape. Six bytes are bad here: FF, FE, the C3 before x, and the
  // three of the surrogate; the final C3 A9 is valid and stays.
  const std::string bad = "/home/\xff\xfe" "caf\xc3" "x/\xed\xa0\x80/ok\xc3\xa9";
  const std::string fixed = "/home/\xef\xbf\xbd\xef\xbf\xbd" "caf\xef\xbf\xbdx/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd/ok\xc3\xa9";
  auto rec = ToQerror(Errorf(104, "Path {} does not exist", bad));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->message(), "Path " + fixed + " does not exist");
  EXPECT_THAT(rec->info(), ElementsAre(fixed));

  // A record built elsewhere is cleaned on the way too.
  qerror::Error raw;
  raw.set_code(qerror::Error::BackupPathDoesNotExist);
  raw.add_info(bad);
  // raw was filled without MakeRecord, so the repair has to come from the CodedError constructor
  // here and from Encode below.
  auto made = ToQerror(MakeError(raw));
  ASSERT_TRUE(made.has_value());
  EXPECT_THAT(made->info(), ElementsAre(fixed));
  auto decoded = Decode(Encode(raw));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_THAT(decoded->info(), ElementsAre(fixed));
}

TEST(Coded, UnnamedCodesAreKept) {
  auto rec = ToQerror(Error(777));
  ASSERT_TRUE(rec.has_value());
  // The cast compares the bare number, as no enumerator is expected for it.
  EXPECT_EQ(static_cast<int>(rec->code()), 777);
}

}  // namespace coded_test
}  // namespace
}  // namespace qorsa::coded
