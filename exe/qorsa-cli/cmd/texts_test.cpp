/*
 * Checks the size and time texts against fixed strings, and the path helpers against a changed
 * HOME and a small folder tree on disk. The time tests run in a fixture that pins the zone, since
 * the functions under test write local time. Both the zone and HOME belong to the whole process,
 * so tests that change them put the former value back at the end.
 */
#include "exe/qorsa-cli/cmd/texts.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qorsa::cmd {
namespace {
namespace texts_test {

TEST(TextsTest, SizeTexts) {
  // The cases sit on the borders between units. 1536 is 1.536 thousand and rounds to "1.54KB",
  // while one byte less than 1 GiB still counts as MiB and rounds up to "1024.00MiB".
  struct {
    int64_t n;
    bool si;
    const char* want;
  } cases[] = {
      {999, true, "999bytes"},          {1000, true, "1.00KB"},
      {1000, false, "1000bytes"},       {1536, true, "1.54KB"},
      {1536, false, "1.50KiB"},         {0, false, "0bytes"},
      {-5, true, "-5bytes"},            {-5, false, "-5bytes"},
      {999999, true, "1000.00KB"},      {1000000, true, "1.00MB"},
      {5000000000000, true, "5.00TB"},  {int64_t{1} << 50, false, "1024.00TiB"},
      {(int64_t{1} << 30) - 1, false, "1024.00MiB"}, {int64_t{1} << 30, false, "1.00GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeCalcCustom(c.n, c.si), c.want) << c.n << " si=" << c.si;
}

class TimeLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept as an own string, because the pointer from getenv may no longer hold after the setenv
    // below.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // In a TZ value the number is what must be added to local time to reach UTC, hence the minus
    // for a zone east of it.
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read the restored value, so that later tests do not run in the fixture's
    // zone.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeLayoutTest, EveryNamedLayout) {
  // Tuesday 5 March 2024, 14:07:09.123456789 local (13:07:09 UTC).
  const int64_t sec = 1709644029;
  const int32_t nsec = 123456789;
  const std::map<std::string, std::string> want = {
      {"Layout", "03/05 02:07:09PM '24 +0100"},
      {"ANSIC", "Tue Mar  5 14:07:09 2024"},
      {"UnixDate", "Tue Mar  5 14:07:09 CET 2024"},
      {"RubyDate", "Tue Mar 05 14:07:09 +0100 2024"},
      {"RFC822", "05 Mar 24 14:07 CET"},
      {"RFC822Z", "05 Mar 24 14:07 +0100"},
      {"RFC850", "Tuesday, 05-Mar-24 14:07:09 CET"},
      {"RFC1123", "Tue, 05 Mar 2024 14:07:09 CET"},
      {"RFC1123Z", "Tue, 05 Mar 2024 14:07:09 +0100"},
      {"RFC3339", "2024-03-05T14:07:09+01:00"},
      {"RFC3339Nano", "2024-03-05T14:07:09.123456789+01:00"},
      {"Kitchen", "2:07PM"},
      {"Stamp", "Mar  5 14:07:09"},
      {"StampMilli", "Mar  5 14:07:09.123"},
      {"StampMicro", "Mar  5 14:07:09.123456"},
      {"StampNano", "Mar  5 14:07:09.123456789"},
      {"DateTime", "2024-03-05 14:07:09"},
      {"DateOnly", "2024-03-05"},
      {"TimeOnly", "14:07:09"},
  };
  // Equal sizes reveal a layout without an expected text or the reverse; at() below throws for a
  // name the table lacks.
  ASSERT_EQ(TimeFormats().size(), want.size());
  for (const auto& [name, layout] : TimeFormats()) {
    EXPECT_EQ(FormatLayout(sec, nsec, layout), want.at(name)) << name;
  }
}

TEST_F(TimeLayoutTest, MillisecondsAndEdges) {
  EXPECT_EQ(ToCustomTimeFormatMS(0, "2006-01-02 15:04:05"), "1970-01-01 01:00:00");
  EXPECT_EQ(ToCustomTimeFormatMS(0, ""), "");
  // Trailing zeros of a "9" fraction go, and so does the point when nothing is left.
  EXPECT_EQ(ToCustomTimeFormatMS(1500, "05.999"), "01.5");
  EXPECT_EQ(ToCustomTimeFormatMS(1000, "05.999"), "01");
  // One millisecond before the epoch is 23:59:59.999 UTC, an hour later in this zone. It exercises
  // the borrow from the seconds.
  EXPECT_EQ(ToCustomTimeFormatMS(-1, "15:04:05.000"), "00:59:59.999");
  // The word "Kitchen" holds no piece of the notation and is copied letter by letter; it is not
  // looked up as a layout name here.
  EXPECT_EQ(ToCustomTimeFormatMS(0, "Kitchen: 3:04pm"), "Kitchen: 1:00am");
}

TEST(TextsTest, HomePath) {
  const char* home = std::getenv("HOME");
  // An unset HOME is saved as the empty text, which HomePath treats in the same way.
  std::string saved = home ? home : "";
  // A trailing slash is dropped from the result, but the root "/" must survive as it is.
  setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(HomePath()->String(), "/home/someone");
  setenv("HOME", "/", 1);
  EXPECT_EQ(HomePath()->String(), "/");
  setenv("HOME", "", 1);
  EXPECT_EQ(HomePath().error().Message(), "HOME environment variable is not set");
  setenv("HOME", saved.c_str(), 1);
}

TEST(TextsTest, PathIsFile) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("pathisfile_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The unnamed stream is closed at the end of this statement, so the file is complete before it
  // is checked.
  std::ofstream(dir / "f") << "x";
  fs::create_symlink(dir / "f", dir / "link");
  // A link may be made without its target existing. As links are followed, the lookup fails and
  // the answer is false.
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(PathIsFile(fsenv::Default(), (dir / "f").string()));
  EXPECT_TRUE(PathIsFile(fsenv::Default(), (dir / "link").string()));
  EXPECT_FALSE(PathIsFile(fsenv::Default(), dir.string()));
  EXPECT_FALSE(PathIsFile(fsenv::Default(), (dir / "missing").string()));
  EXPECT_FALSE(PathIsFile(fsenv::Default(), (dir / "dangling").string()));
  fs::remove_all(dir);
}

}  // namespace texts_test
}  // namespace
}  // namespace qorsa::cmd
