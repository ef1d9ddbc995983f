/*
 * Checks size and text formatting, count arithmetic, and the JSON form both in memory and through
 * real files. The file tests share a fixture that gives each test its own temporary directory and
 * helpers to read and write raw content, so Save and Load are checked against exact bytes and not
 * only against each other. Several tests start from non-zero counts, because fields missing from
 * the input must keep their old values.
 */
#include "pkg/measure/measure.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/gojson/gojson.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::measure {
namespace {
namespace measure_test {

// Covers both sides of each unit boundary, then values inside a unit: 1258291 / 1048576 is just
// under 1.2 and rounds to "1.20MiB". INT64_MAX becomes 2^63 as a double, and 2^63 / 2^40 is
// exactly 8388608.
TEST(SizeCalc, Thresholds) {
  struct Case {
    int64_t b;
    const char* want;
  } cases[] = {
      {0, "0bytes"},
      {512, "512bytes"},
      {1023, "1023bytes"},
      {-5, "-5bytes"},
      {INT64_MIN, "-9223372036854775808bytes"},
      {1024, "1.00KiB"},
      {1536, "1.50KiB"},
      {1'048'575, "1024.00KiB"},
      {1'048'576, "1.00MiB"},
      {1'258'291, "1.20MiB"},
      {1'073'741'823, "1024.00MiB"},
      {1'073'741'824, "1.00GiB"},
      {1'099'511'627'775, "1024.00GiB"},
      {1'099'511'627'776, "1.00TiB"},
      {3'518'437'208'883, "3.20TiB"},
      {INT64_MAX, "8388608.00TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeCalc(c.b), c.want) << c.b;
}

TEST(TruncateStringCenter, CutsLongTextsInTheMiddle) {
  // 29 is the longest length that limit 30 leaves whole; at 30 bytes the text is already cut.
  const std::string s29(29, 'x');
  EXPECT_EQ(TruncateStringCenter(s29, 30), s29);
  EXPECT_EQ(TruncateStringCenter("", 30), "");
  const std::string s30 = "abcdefghijklmnopqrstuvwxyz0123";
  // (30 - 3) / 2 is 13, so a to m and r to 3 remain and the four letters n to q give way to three
  // dots.
  EXPECT_EQ(TruncateStringCenter(s30, 30), "abcdefghijklm...rstuvwxyz0123");
  EXPECT_EQ(TruncateStringCenter(s30, 30).size(), 29u);
  std::string path = "/home/user/Documents/Very long folder name/report.pdf";
  EXPECT_EQ(TruncateStringCenter(path, 30), "/home/user/Do...me/report.pdf");
  // Bytes, not characters: the cut may fall inside "é".
  std::string accents = std::string(12, 'a') + "\xc3\xa9" + std::string(20, 'b');
  // Byte 13 is the first half of the two-byte character, so the head ends in a lone \xc3.
  EXPECT_EQ(TruncateStringCenter(accents, 30), std::string(12, 'a') + "\xc3..." + std::string(13, 'b'));
}

TEST(Count, Arithmetic) {
  Count c;
  EXPECT_EQ(c.String(), "0 files 0bytes");
  c.AddFile(1024);
  c.AddFile(512);
  c.Folders = 2;
  EXPECT_EQ(c.String(), "2 files 1.50KiB");
  c.SubFile(512);
  EXPECT_EQ(c, (Count{1, 1024, 2}));

  // Add changes c itself and returns a copy of the result, hence the check that c equals sum.
  Count sum = c.Add(Count{2, 10, 1});
  EXPECT_EQ(sum, (Count{3, 1034, 3}));
  EXPECT_EQ(c, sum);
  // 3 - 5, 1034 - 2000 and 3 - 4: each field passes below zero without being clamped.
  Count neg = c.Sub(Count{5, 2000, 4});
  EXPECT_EQ(neg, (Count{-2, -966, -1}));
  EXPECT_EQ(neg.String(), "-2 files -966bytes");
}

TEST(Count, JSONForm) {
  EXPECT_EQ(gojson::Marshal(Count{3, 1536, 0}.ToJSON()), R"({"Files":3,"Bytes":1536})");
  // Only zero is left out; a negative Folders is written.
  EXPECT_EQ(gojson::Marshal(Count{3, 1536, -1}.ToJSON()), R"({"Files":3,"Bytes":1536,"Folders":-1})");
}

// Each case starts from {10, 20, 7}, so a 10, 20 or 7 in the wanted count marks a field the input
// left alone. In the case with two bad values, only the Files error is expected, as it comes first
// in the text.
TEST(Count, FromJSON) {
  struct Case {
    const char* json;
    Count want;
    const char* err;  // nullptr: no error
  } cases[] = {
      {R"({"Files":3,"Bytes":1536})", {3, 1536, 7}, nullptr},
      {R"({"Files":1,"Bytes":2,"Folders":0})", {1, 2, 0}, nullptr},
      {R"({"Bytes":-4,"other":"x","Folders":9})", {10, -4, 9}, nullptr},
      {R"({"files":5,"BYTES":6})", {5, 6, 7}, nullptr},
      {R"({"Files":null})", {10, 20, 7}, nullptr},
      {"null", {10, 20, 7}, nullptr},
      {R"({"Files":"3","Bytes":4})", {10, 4, 7},
       "json: cannot unmarshal string into Go struct field Count.Files of type int64"},
      {R"({"Files":1.5,"Bytes":true})", {10, 20, 7},
       "json: cannot unmarshal number 1.5 into Go struct field Count.Files of type int64"},
      {R"({"Bytes":9223372036854775808})", {10, 20, 7},
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Count.Bytes of type int64"},
      {R"([1,2])", {10, 20, 7}, "json: cannot unmarshal array into Go value of type measure.Count"},
  };
  for (const auto& c : cases) {
    Count got{10, 20, 7};
    // ordered_json keeps the text's key order; with plain json, Bytes would sort before Files and
    // its error would be reported instead.
    Error err = got.FromJSON(nlohmann::ordered_json::parse(c.json));
    EXPECT_EQ(got, c.want) << c.json;
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.json;
    } else {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
    }
  }
}

TEST(Diff, AddAndString) {
  Diff d{{1, 10, 0}, {2, 20, 1}};
  // Each side adds up on its own: deleted 1+1, 10+5, 0+3 and added 2-1, 20-1, 1+0.
  d.Add(Diff{{1, 5, 3}, {-1, -1, 0}});
  EXPECT_EQ(d, (Diff{{2, 15, 3}, {1, 19, 1}}));
  // Folders is 0 on both sides, so the key is absent from the text.
  EXPECT_EQ(Diff{}.String(),
            "{\n"
            " \"deleted\": {\n"
            "  \"Files\": 0,\n"
            "  \"Bytes\": 0\n"
            " },\n"
            " \"added\": {\n"
            "  \"Files\": 0,\n"
            "  \"Bytes\": 0\n"
            " }\n"
            "}");
  EXPECT_EQ(gojson::Marshal(d.ToJSON()),
            R"({"deleted":{"Files":2,"Bytes":15,"Folders":3},"added":{"Files":1,"Bytes":19,"Folders":1}})");
}

class CountFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "measuretest.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and tmpl then holds the
    // real directory name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  localpath::LPath Path(const std::string& name) const { return localpath::NewFromAbsolute(dir_ + "/" + name); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Put(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next call reads it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string dir_;
};

TEST_F(CountFileTest, SaveWritesTheJSONFormAndLoadKeepsMissingFields) {
  // Longer than the JSON that replaces it, so leftover bytes would show if Save did not truncate.
  Put("count", "an older, longer content that must not survive the save");
  ASSERT_FALSE((Count{3, 1536, 0}.Save(fsenv::Default(), Path("count"))));
  EXPECT_EQ(Read("count"), "{\"Files\":3,\"Bytes\":1536}\n");

  // The file has no Folders key, so the 7 must survive the load while the other two fields are
  // replaced.
  Count c{0, 0, 7};
  ASSERT_FALSE(c.Load(fsenv::Default(), Path("count")));
  EXPECT_EQ(c, (Count{3, 1536, 7}));

  // With a non-zero Folders all three fields are written, so even a fresh count reads back equal.
  ASSERT_FALSE((Count{-1, 2, 5}.Save(fsenv::Default(), Path("count"))));
  Count back;
  ASSERT_FALSE(back.Load(fsenv::Default(), Path("count")));
  EXPECT_EQ(back, (Count{-1, 2, 5}));
}

TEST_F(CountFileTest, Failures) {
  // Save creates the file but not its parent directory.
  Error err = Count{1, 1, 0}.Save(fsenv::Default(), Path("no-such-dir/count"));
  EXPECT_TRUE(errors::Is(err, errors::ErrNotExist())) << err.Message();

  Count c{1, 2, 3};
  err = c.Load(fsenv::Default(), Path("missing"));
  EXPECT_TRUE(errors::Is(err, errors::ErrNotExist())) << err.Message();

  Put("empty", "  \n");
  EXPECT_TRUE(errors::Is(c.Load(fsenv::Default(), Path("empty")), errors::ErrEOF()));

  // Cut off after a valid Files pair: the 4 must not reach the count, since nothing is stored
  // until the whole value has parsed.
  Put("garbage", "{\"Files\": 4,");
  EXPECT_TRUE(c.Load(fsenv::Default(), Path("garbage")));
  EXPECT_EQ(c, (Count{1, 2, 3}));
}

TEST_F(CountFileTest, LoadReadsOnlyTheFirstValue) {
  // The second object would set Files to 6 and the last line would fail to parse, so 4 and no
  // error show that reading stopped after the first value.
  Put("two", "{\"Files\":4,\"Bytes\":5}\n{\"Files\":6}\nnot json");
  Count c;
  ASSERT_FALSE(c.Load(fsenv::Default(), Path("two")));
  EXPECT_EQ(c, (Count{4, 5, 0}));
}

}  // namespace measure_test
}  // namespace
}  // namespace qorsa::measure
