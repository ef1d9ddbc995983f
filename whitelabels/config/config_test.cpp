/*
 * Checks the JSON parser on small handwritten records, then loads a list of real brands and holds
 * each to the rules other code relies on: required names present, well-formed GUIDs, old-client
 * names consistent with the flag, unique brand codes and both logo files.
 */
#include "whitelabels/config/config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qorsa::brandconfig {
namespace {
namespace config_test {

TEST(WhitelabelConfig, KeysInAnyCaseMissingKeysEmpty) {
  auto c = ParseWhitelabelConfig(R"({"name":"N","APPNAME":"A","HadOldClient":true,"windowsguids":{"vssguid":"{g}"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "N");
  EXPECT_EQ(c->AppName, "A");
  EXPECT_TRUE(c->HadOldClient);
  EXPECT_EQ(c->Guids.VSSGUID, "{g}");
  EXPECT_EQ(c->Realm, "");
  // Covers each way to fail: "" and "{" are not valid JSON, "[]" is not an object, and the other
  // three give a known key a value of the wrong type.
  for (const char* bad : {"", "[]", R"({"Name":1})", R"({"HadOldClient":"yes"})", R"({"WindowsGUIDs":[1]})", "{"}) {
    EXPECT_FALSE(ParseWhitelabelConfig(bad)) << bad;
  }
}

TEST(WhitelabelConfig, EveryCompiledRecordIsComplete) {
  // The list is kept by hand, so a new brand is covered once its id is added here.
  const char* ids[] = {"qorsacloud", "brightel", "elkamart", "fjordnet", "hansatel",  "kumo",  "lumenet", "meridia",
                       "nordsky",    "ostlink",  "polarpris", "skarv",   "telvio",    "tundra", "vidamobil"};
  std::set<std::string> codes;
  for (const char* id : ids) {
    auto c = Load(id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->ID, id);
    for (const std::string* f : {&c->Name, &c->AppName, &c->BrandCode, &c->Domain, &c->LegalEntity, &c->ReverseDNS}) {
      EXPECT_FALSE(f->empty()) << id;
    }
    const auto& g = c->Guids;
    for (const std::string* f : {&g.OldAppShellFolderGUID, &g.ShellFolderGUID, &g.MSIUpgradeCode, &g.QorsaUpdateID,
                                 &g.BundleUpgradeCode, &g.VSSGUID, &g.UpdatedIconUUID, &g.WorkingIconUUID,
                                 &g.ErrorIconUUID, &g.ContextMenuUUID, &g.ModernContextMenuUUID}) {
      // 38 characters are the 36 of a hyphenated GUID plus the two braces.
      EXPECT_TRUE(f->size() == 38 && f->front() == '{' && f->back() == '}') << id << ": " << *f;
    }
    for (const std::string* f : {&c->OldApplicationName, &c->OldOrganizationName, &c->OldInnoSetupGroupName,
                                 &c->OldReverseDNS}) {
      // Holds in both directions: a brand with an old client must fill all four names, and one
      // without must leave all four empty.
      EXPECT_EQ(f->empty(), !c->HadOldClient) << id;
    }
    // insert reports false in second when the code was already seen, which catches two brands
    // sharing one.
    EXPECT_TRUE(codes.insert(c->BrandCode).second) << id << " shares its brand code";
    EXPECT_TRUE(BrandFile("data/logo/" + std::string(id) + ".svg")) << id;
    EXPECT_TRUE(BrandFile("data/logo/" + std::string(id) + ".dark.svg")) << id;
  }
  EXPECT_TRUE(BrandFile("data/logo/generic.svg"));
  EXPECT_TRUE(BrandFile("data/logo/generic.dark.svg"));
  auto missing = Load("nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open data/nosuch.json: file does not exist");
}

}  // namespace config_test
}  // namespace
}  // namespace qorsa::brandconfig
