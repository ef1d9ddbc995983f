/*
 * Runs a Filter over an in-memory file system and compares three views of its list: the paths it
 * reports, the entries read back from the file, and what a newly built chain filters. A wrapper
 * that injects errors stands between the Filter and that file system where a write has to fail. An
 * Error converts to true on failure, so ASSERT_FALSE around a call means it succeeded.
 */
#include "sync/app/filter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::sync::app {
namespace {

const LPath kFile = localpath::NewFromAbsolute("/data/sync/selective.dat");

class FilterTest : public ::testing::Test {
 protected:
  FilterConfig config(fsenv::Env& env) {
    return {.tracer = trace::NewDiscardTracer(),
            .downloadroot = relativepath::New("/.qorsaclouddownload"),
            .errHandler = nullptr,
            .selectiveSyncPath = kFile,
            .localRoot = localpath::NewFromAbsolute("/home/u/Qorsa"),
            .env = &env};
  }
  // A failed read gives a marker with the error text instead of ending the test, so a comparison
  // shows why the file could not be read.
  std::string fileText() {
    auto bytes = fsenv::ReadFile(mem_, kFile);
    return bytes ? *bytes : "<missing: " + bytes.error().Message() + ">";
  }
  static std::vector<std::string> texts(const std::vector<Path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.String());
    return out;
  }
  // Builds a new chain on each call, so the answer reflects the list as it is now.
  static bool filtered(Filter& f, const std::string& p) {
    return f.ToPathFilter()->Check(relativepath::New(p), {}, false).filtered;
  }

  memenv::MemEnv mem_;
};

TEST_F(FilterTest, SettingTheListStoresNormalisedPathsPrivatelyAndFiltersBelowThem) {
  Filter f(config(mem_), {});
  // The inputs differ from the stored form on purpose: no leading slash, one trailing slash, and
  // an e followed by the combining accent U+0301, which NFC joins into the single character
  // U+00E9.
  ASSERT_FALSE(f.SetSelectiveSyncPaths({"Photos", "Photos/2020/", "Caf\u0065\u0301"}));

  EXPECT_EQ(texts(f.GetSelectiveSyncPaths()), (std::vector<std::string>{"/Photos", "/Photos/2020", "/Caf\u00e9"}));
  auto stored = LoadSelectiveSyncData(mem_, kFile);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].PathValue.String(), "/Photos/2020");
  EXPECT_EQ(stored[1].Pattern, "");
  // The file names the user's folders: nobody else may read it.
  auto info = mem_.Stat(kFile);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);

  EXPECT_TRUE(filtered(f, "/Photos/2019/a.jpg"));
  EXPECT_TRUE(filtered(f, "/Caf\u00e9/x"));
  // "/PhotosOld" begins with the text "/Photos" but is not below that folder, so a plain prefix
  // comparison would fail here.
  EXPECT_FALSE(filtered(f, "/PhotosOld/a.jpg"));
  // Comes from downloadroot in the config, not from the list.
  EXPECT_TRUE(filtered(f, "/.qorsaclouddownload/part"));
}

TEST_F(FilterTest, AnEmptyListRemovesTheFileAndTheChainFiltersNoFolder) {
  Filter f(config(mem_), {});
  ASSERT_FALSE(f.SetSelectiveSyncPaths({"Photos"}));
  ASSERT_FALSE(f.SetSelectiveSyncPaths({}));
  EXPECT_TRUE(f.GetSelectiveSyncPaths().empty());
  // Checks the kind of error, so a Stat that fails for another reason does not pass as a removed
  // file.
  EXPECT_TRUE(errors::Is(mem_.Stat(kFile).error(), errors::ErrNotExist()));
  EXPECT_FALSE(filtered(f, "/Photos/a.jpg"));
  // Removing what is already gone is no failure.
  EXPECT_FALSE(f.SetSelectiveSyncPaths({}));
}

TEST_F(FilterTest, PatternEntriesFilterButAreNotListed) {
  ASSERT_FALSE(fsenv::MakeDirAll(mem_, localpath::NewFromAbsolute("/data/sync"), 0700));
  // The setters take only paths, so the pattern entry is put into the file directly and reaches
  // the Filter through the loader.
  ASSERT_FALSE(fsenv::ReplaceFile(mem_, kFile, R"([{"path":"/Docs","pattern":""},{"path":"","pattern":"*.bak"}])", 0600));
  Filter f(config(mem_), LoadSelectiveSyncData(mem_, kFile));
  EXPECT_EQ(texts(f.GetSelectiveSyncPaths()), (std::vector<std::string>{"/Docs"}));
  // The pattern has no folder part, yet it matches a file inside "/a".
  EXPECT_TRUE(filtered(f, "/a/old.bak"));
  EXPECT_TRUE(filtered(f, "/Docs/x"));
  EXPECT_FALSE(filtered(f, "/a/new.txt"));
}

TEST_F(FilterTest, AddingAppendsAndAnEmptyAddLeavesTheFileAlone) {
  Filter f(config(mem_), {});
  ASSERT_FALSE(f.SetSelectiveSyncPaths({"A"}));
  std::string before = fileText();
  ASSERT_FALSE(f.AddSelectiveSyncPaths({}));
  EXPECT_EQ(fileText(), before);

  ASSERT_FALSE(f.AddSelectiveSyncPaths({"B", "A"}));
  // "/A" is listed twice: an add neither merges nor reorders.
  EXPECT_EQ(texts(f.GetSelectiveSyncPaths()), (std::vector<std::string>{"/A", "/B", "/A"}));
  EXPECT_EQ(LoadSelectiveSyncData(mem_, kFile).size(), 3u);
}

TEST_F(FilterTest, AFailedWriteKeepsTheOldListOnSetAndTheAddedEntriesOnAdd) {
  faultenv::FaultEnv faults(mem_);
  Filter f(config(faults), {});
  ASSERT_FALSE(f.SetSelectiveSyncPaths({"A"}));
  // Injected only after the first Set, so the file already holds "/A" when the later writes fail.
  faults.Inject({.op = std::nullopt, .where = nullptr, .nth = 0, .err = EIO});

  EXPECT_TRUE(f.SetSelectiveSyncPaths({"B"}));
  EXPECT_EQ(texts(f.GetSelectiveSyncPaths()), (std::vector<std::string>{"/A"}));

  EXPECT_TRUE(f.AddSelectiveSyncPaths({"C"}));
  // "/B" is absent because Set failed before replacing the list, while "/C" was appended before
  // its write was tried.
  EXPECT_EQ(texts(f.GetSelectiveSyncPaths()), (std::vector<std::string>{"/A", "/C"}));
  // Reads through mem_, past the injected error, and finds just the "/A" of the first Set.
  EXPECT_EQ(LoadSelectiveSyncData(mem_, kFile).size(), 1u);
}

TEST_F(FilterTest, AMissingOrBrokenFileLoadsAsNoEntries) {
  // Neither the file nor its folder exists yet; the loader returns a plain list, so a caller
  // cannot tell this from the broken file below.
  EXPECT_TRUE(LoadSelectiveSyncData(mem_, kFile).empty());
  ASSERT_FALSE(fsenv::MakeDirAll(mem_, localpath::NewFromAbsolute("/data/sync"), 0700));
  ASSERT_FALSE(fsenv::ReplaceFile(mem_, kFile, "{not json", 0600));
  EXPECT_TRUE(LoadSelectiveSyncData(mem_, kFile).empty());
}

TEST_F(FilterTest, AChainHandedOutKeepsTheEntriesItWasBuiltWith) {
  Filter f(config(mem_), {});
  ASSERT_FALSE(f.SetSelectiveSyncPaths({"A"}));
  auto chain = f.ToPathFilter();
  ASSERT_FALSE(f.SetSelectiveSyncPaths({"B"}));
  // The old chain still filters "/A" and knows nothing of "/B"; only a chain built after the
  // second Set filters "/B".
  EXPECT_TRUE(chain->Check(relativepath::New("/A/x"), {}, false).filtered);
  EXPECT_FALSE(chain->Check(relativepath::New("/B/x"), {}, false).filtered);
  EXPECT_TRUE(filtered(f, "/B/x"));
}

}  // namespace
}  // namespace qorsa::sync::app
