#include "whitelabels/config/config.h"

#include <gtest/gtest.h>

namespace qorsa::config {
namespace {

TEST(WhitelabelConfig, KeysInAnyCaseMissingKeysEmpty) {
  auto c = ParseWhitelabelConfig(R"({"name":"N","APPNAME":"A","HadOldClient":true,"windowsguids":{"vssguid":"{g}"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "N");
  EXPECT_EQ(c->AppName, "A");
  EXPECT_TRUE(c->HadOldClient);
  EXPECT_EQ(c->Guids.VSSGUID, "{g}");
  EXPECT_EQ(c->Realm, "");
  for (const char* bad : {"", "[]", R"({"Name":1})", R"({"HadOldClient":"yes"})", R"({"WindowsGUIDs":[1]})", "{"}) {
    EXPECT_FALSE(ParseWhitelabelConfig(bad)) << bad;
  }
}

TEST(WhitelabelConfig, EveryCompiledRecordLoads) {
  for (const char* id : {"qorsacloud", "nordsky"}) {
    auto c = Load(id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->ID, id);
    EXPECT_FALSE(c->Guids.ModernContextMenuUUID.empty()) << id;
  }
  auto missing = Load("nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open data/nosuch.json: file does not exist");
}

}  // namespace
}  // namespace qorsa::config
