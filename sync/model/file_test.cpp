/*
 * Checks the time value and the file record from three sides: rounding and the special zero time,
 * comparison of two versions of a file, and the JSON form in both directions. The JSON tests pass
 * text through Parse and ReadFile and compare the resulting fields, or write a record and read it
 * back. The storage tests set the optional fields in different mixes, because those fields share
 * blocks outside the record and must still behave as if each stood alone.
 */
#include "sync/model/file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sync/model/json.h"

namespace qorsa::model {
namespace file_test {

TEST(Time, ZeroTimeWritesTheWrappedNumberAndReadsBackStable) {
  EXPECT_EQ(Time::Zero().UnixMilli(), -6795364578871);
  Time back = Time::FromUnixMilli(-6795364578871);
  // The number reads back as an ordinary instant, so the zero state is lost on the way while the
  // written value stays the same.
  EXPECT_FALSE(back.IsZero());
  EXPECT_EQ(back.UnixMilli(), -6795364578871);
  EXPECT_EQ(Time::FromUnixNano(-1'500'000).UnixMilli(), -1);  // truncated toward zero
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);               // seconds round down
  EXPECT_EQ(Time::FromUnixMilli(59'999).Unix(), 59);
  EXPECT_EQ(Time::FromUnixParts(12, 345'678'901).UnixMilli(), 12'345);
  // The two parts add up to -1'499'999'999 ns. In milliseconds -2000 + 500 gives -1500, and the
  // step for a negative second with a broken millisecond makes it -1499, the same as truncating
  // the whole count.
  EXPECT_EQ(Time::FromUnixParts(-2, 500'000'001).UnixMilli(), Time::FromUnixNano(-1'499'999'999).UnixMilli());
}

// The last two rows are the easy ones to break: the zero time differs from the instant that writes
// its number, and -1 ms lies in second -1, not in second 0 as plain division would have it.
TEST(Time, SameSecondCompare) {
  struct Case {
    Time a, b;
    bool equal;
  } cases[] = {
      {Time::FromUnixMilli(12'100), Time::FromUnixMilli(12'900), true},
      {Time::FromUnixMilli(12'900), Time::FromUnixMilli(13'100), false},
      {Time::Zero(), Time::Zero(), true},
      {Time::Zero(), Time::FromUnixMilli(-6795364578871), false},
      {Time::FromUnixMilli(-1), Time::FromUnixMilli(0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(diffTime(c.a, c.b), c.equal) << c.a.UnixMilli() << " " << c.b.UnixMilli();
}

TEST(File, NewFileNormalisesAndCompares) {
  FileRef empty = NewFile();
  EXPECT_EQ(empty->Name, "");
  EXPECT_EQ(empty->Size, 0);
  EXPECT_TRUE(empty->Mod.IsZero());
  EXPECT_TRUE(empty->Cre().IsZero());
  EXPECT_EQ(empty->Checksum(), "");

  // The name holds an e followed by a combining accent, two code points that NFC joins into the
  // single one expected below.
  FileRef f = NewFile("cafe\xCC\x81.txt", Time::FromUnix(60), 5);
  EXPECT_EQ(f->Name, "caf\xC3\xA9.txt");
  FileRef g = Copy(*f);
  g->SetChecksum("00112233445566778899aabbccddeeff");
  EXPECT_TRUE(difffile(*f, *g)) << "an unknown checksum is not compared";
  g->Size = 6;
  EXPECT_FALSE(difffile(*f, *g));
  // Only the time and size parts end in a newline, so the first part that differs follows the name
  // on the same line.
  EXPECT_EQ(DiffString(*f, *g), "file: caf\xC3\xA9.txt  size: l: 5 r: 6\n");
  g->Mod = Time::FromUnix(61);
  EXPECT_EQ(DiffString(*f, *g), "file: caf\xC3\xA9.txt  modified: l: 60000 r: 61000\n  size: l: 5 r: 6\n");
}

// Same size and second: the checksums decide where both sides know theirs.
TEST(File, AChecksumChangeWithinTheSecondIsAChange) {
  const std::string a = "00112233445566778899aabbccddeeff", b = "ffeeddccbbaa99887766554433221100";
  struct Case {
    std::string left, right;
    bool unchanged;
  };
  // Rows with an empty side count as unchanged, since an unknown checksum proves nothing. The
  // upper-case row compares a packed checksum with one kept as text, which must ignore case.
  for (const Case& c : std::vector<Case>{{a, a, true},
                                         {a, b, false},
                                         {a, "", true},
                                         {"", b, true},
                                         {a, "00112233445566778899AABBCCDDEEFF", true},
                                         {"xyz", "xyz", true},
                                         {"xyz", a, false}}) {
    SCOPED_TRACE(c.left + " / " + c.right);
    // 60'100 and 60'900 ms both fall into second 60 and the sizes match, so only the checksums can
    // decide.
    FileRef l = NewFile("f", Time::FromUnixMilli(60'100), 5), r = NewFile("f", Time::FromUnixMilli(60'900), 5);
    l->SetChecksum(c.left);
    r->SetChecksum(c.right);
    EXPECT_EQ(difffile(*l, *r), c.unchanged);
    EXPECT_EQ(difffile(*r, *l), c.unchanged);
  }
}

TEST(File, ChecksumKeepsAnyText) {
  FileRef f = NewFile();
  // One record takes all the values in turn, so each must fully replace the one before it, also
  // when the storage changes between none, packed bytes and text.
  for (const char* sum : {"", "00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF", "xyz", "0011"}) {
    f->SetChecksum(sum);
    EXPECT_EQ(f->Checksum(), sum);
  }
}

TEST(File, JSONForm) {
  FileRef f = NewFile("a<b>&\"c\".txt", Time::FromUnixMilli(60'123), 5);
  std::string expected =
      "{\n"
      " \"modified\": 60123,\n"
      " \"created\": -6795364578871,\n"
      " \"filename\": \"a\\u003cb\\u003e\\u0026\\\"c\\\".txt\",\n"
      " \"size\": 5,\n"
      " \"checksum\": \"\"\n"
      "}";
  EXPECT_EQ(String(*f), expected);

  // A byte that is not valid UTF-8 is written as the escaped replacement character, which keeps
  // the output valid JSON.
  f->Name = "bad\xff";
  EXPECT_NE(String(*f).find("\"bad\\ufffd\""), std::string::npos);
}

// Keys match without regard to case and null leaves a field at its default. A size must be a whole
// number within 64 bits: 9223372036854775807 is accepted, one more is refused, and so are a
// fraction and a string.
TEST(File, ReadsGoDecodingRules) {
  struct Case {
    const char* json;
    bool ok;
    std::int64_t mod, cre, size;
    const char* name;
  } cases[] = {
      {R"({"modified":1000,"created":-6795364578871,"filename":"a","size":3,"checksum":"x"})", true, 1000,
       -6795364578871, 3, "a"},
      {R"({"filename":"a"})", true, 0, 0, 0, "a"},  // a missing time is the epoch, not the zero time
      {R"({"FILENAME":"b","Size":9223372036854775807})", true, 0, 0, INT64_MAX, "b"},
      {R"({"size":9223372036854775808})", false, 0, 0, 0, ""},
      {R"({"size":1.5})", false, 0, 0, 0, ""},
      {R"({"size":"1"})", false, 0, 0, 0, ""},
      {R"({"filename":null,"size":null})", true, 0, 0, 0, ""},
      {R"([1])", false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto doc = json::Parse(c.json);
    // Every row is well-formed JSON, so a refusal has to come from ReadFile and not from the
    // parser.
    ASSERT_TRUE(doc) << c.json;
    auto f = json::ReadFile(*doc);
    ASSERT_EQ(f.has_value(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ((*f)->Mod.UnixMilli(), c.mod) << c.json;
    EXPECT_EQ((*f)->Cre().UnixMilli(), c.cre) << c.json;
    EXPECT_EQ((*f)->Size, c.size) << c.json;
    EXPECT_EQ((*f)->Name, c.name) << c.json;
    EXPECT_FALSE((*f)->CannotRename());
  }
}

TEST(File, RoundTripsThroughItsJSON) {
  // The values sit at the edges: a time before the epoch, the smallest size, the largest creation
  // time, and a checksum and remote name that need the text block.
  FileRef f = NewFile("n", Time::FromUnixMilli(-123'456), INT64_MIN);
  f->SetCre(Time::FromUnixMilli(INT64_MAX));
  f->SetChecksum("ABC");
  f->SetRemoteName("N\xCC\x81");
  std::string text = String(*f);
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  auto back = json::ReadFile(*doc);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->SameAs(*f)) << text;
}

// The fields kept out of line, in every mix: a copy (by Copy and by assignment) has them, a
// change to the copy leaves the original, and clearing one keeps the others.
TEST(File, OutOfLineFieldsCopyAndClearApart) {
  // The flags choose which optional fields are set; without odd the checksum is one that gets
  // packed.
  struct Row {
    bool cre, remote, odd;
  };
  for (Row r : {Row{true, false, false}, Row{false, true, false}, Row{false, false, true}, Row{true, true, true},
                Row{true, false, true}, Row{false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << r.cre << r.remote << r.odd);
    FileRef f = NewFile("n", Time::FromUnix(60), 5);
    const Time cre = r.cre ? Time::FromUnix(30) : Time::Zero();
    const std::string remote = r.remote ? "N" : "", sum = r.odd ? "xyz" : "00112233445566778899aabbccddeeff";
    f->SetCre(cre);
    f->SetRemoteName(remote);
    f->SetChecksum(sum);
    FileRef g = Copy(*f);
    File h;
    h = *f;
    for (const File* c : std::initializer_list<const File*>{g.get(), &h}) {
      EXPECT_EQ(c->Cre(), cre);
      EXPECT_EQ(c->RemoteName(), remote);
      EXPECT_EQ(c->Checksum(), sum);
      EXPECT_TRUE(c->SameAs(*f));
    }
    // These writes go to blocks that g must own alone; a shared block would show up in f below.
    g->SetCre(Time::FromUnix(31));
    g->SetRemoteName("M");
    g->SetChecksum("abc");
    EXPECT_EQ(f->Cre(), cre);
    EXPECT_EQ(f->RemoteName(), remote);
    EXPECT_EQ(f->Checksum(), sum);
    // The remote name and the checksum text share a block, and the creation time sits beside it,
    // so clearing two of them must not take the third along.
    h.SetRemoteName("");
    h.SetChecksum("");
    EXPECT_EQ(h.Cre(), cre);
    EXPECT_EQ(h.RemoteName(), "");
    EXPECT_EQ(h.Checksum(), "");
    h.SetChecksum("xyz");
    EXPECT_EQ(h.Checksum(), "xyz");
    EXPECT_EQ(h.Cre(), cre);
  }
}

TEST(File, RecordStaysCompact) {
  // A tree of a million files keeps one of these per file.
  EXPECT_LE(sizeof(File), 80u);
}

}  // namespace file_test
}  // namespace qorsa::model
