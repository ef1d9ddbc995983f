/*
 * Checks the defaults of Context, the checksum cache with its JSON dump, and the shared-folder
 * list. The round trips compare a reloaded object with the one that wrote the text, and malformed
 * input is fed to the loaders to see that they report an error.
 */
#include "sync/model/context.h"

#include <gtest/gtest.h>

namespace qorsa::model {
namespace context_test {

using relativepath::FromText;

TEST(Context, Default) {
  auto c = DefaultContext();
  // The two times differ by 800 ms but lie in the same second, and the default comparison has to
  // call the files unchanged.
  FileRef a = NewFile("a", Time::FromUnixMilli(1100), 1), b = NewFile("a", Time::FromUnixMilli(1900), 1);
  EXPECT_TRUE(c->FileDiff(*a, *b));
  EXPECT_EQ(c->Checksum(FromText("/"), *a).Message(), "no checksum algoritm specified");
  EXPECT_EQ(c->Username, "");
  EXPECT_EQ(c->SetUsername("alice").SetDate("2024-03-01").Username, "alice");
}

TEST(Context, ChecksumCacheAndItsDump) {
  Context c;
  c.Add("/b", "bb", 2);
  c.Add("/a<", "aa", 1);
  c.Add("/b", "b2", 5);
  // Three calls to Add are counted although "/b" has one entry; the bytes are 2 + 1 + 5 = 8.
  EXPECT_EQ(c.Checksummed.Files, 3);
  EXPECT_EQ(c.Checksummed.Bytes, 8);
  EXPECT_EQ(c.Get("/b"), (std::pair<std::string, bool>{"b2", true}));
  EXPECT_EQ(c.Get("/z"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(c.ChecksumData(), R"({"/a\u003c":{"Checksum":"aa","Size":1},"/b":{"Checksum":"b2","Size":5}})");

  Context d;
  ASSERT_FALSE(d.LoadChecksumData(c.ChecksumData()));
  EXPECT_EQ(d.Checksums(), c.Checksums());
  // In turn: broken JSON, a wrong outer type, a wrong entry type and a wrong field type.
  for (const char* bad : {"[", "[]", R"({"/a":1})", R"({"/a":{"Size":"x"}})"}) {
    EXPECT_TRUE(d.LoadChecksumData(bad)) << bad;
    EXPECT_EQ(d.Checksums(), c.Checksums()) << "a bad dump changes nothing";
  }
}

TEST(Context, DateOf) {
  // Just the length is tested, since the date at the epoch depends on the local time zone.
  EXPECT_EQ(DateOf(std::chrono::system_clock::from_time_t(0)).size(), 10u);
}

TEST(SharedFolders, SaveLoadAndDiff) {
  SharedFolders a;
  a.Add(FromText("/a"), "x");
  a.Add(FromText("/b"), "y");
  EXPECT_EQ(a.Save(), "[\n {\n  \"Path\": \"/a\",\n  \"Owner\": \"x\"\n },\n {\n  \"Path\": \"/b\",\n  \"Owner\": \"y\"\n }\n]");
  SharedFolders back;
  ASSERT_FALSE(back.Load(a.Save()));
  EXPECT_EQ(back.Entries(), a.Entries());
  EXPECT_EQ(back.Count(), 2u);

  SharedFolders b;
  // The trailing slash and the other owner must not keep "/b/" from matching "/b".
  b.Add(FromText("/b/"), "z");
  b.Add(FromText("/c"), "x");
  auto d = a.Diff(b);
  ASSERT_EQ(d.Added.size(), 1u);
  EXPECT_EQ(d.Added[0].Path.String(), "/c");
  ASSERT_EQ(d.Removed.size(), 1u);
  EXPECT_EQ(d.Removed[0].Path.String(), "/a");

  std::vector<std::string> seen;
  a.ForEach([&](const relativepath::Path& p, const std::string& o) { seen.push_back(p.String() + o); });
  EXPECT_EQ(seen, (std::vector<std::string>{"/ax", "/by"}));
  EXPECT_TRUE(back.Load(R"([{"Path":1}])"));
  EXPECT_EQ(SharedFolders().Save(), "[]");
}

}  // namespace context_test
}  // namespace qorsa::model
