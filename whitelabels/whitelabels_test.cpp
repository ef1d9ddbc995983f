/*
 * Checks the derived brand names against literal values, using both compiled brand records and
 * configs built by hand. The compiled brands show which values come from the record, from a
 * fallback or from the fixed table; the handmade configs reach cases such as punctuation and a
 * missing logo. A change to a brand record can therefore require new expected values here.
 */
#include "whitelabels/whitelabels.h"

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"

namespace qorsa::whitelabels {
namespace {
namespace whitelabels_test {

TEST(Whitelabel, OwnBrandAccessors) {
  // Active() exits the process if the own record cannot be loaded, so a broken record ends the
  // whole test run rather than failing one check.
  const Whitelabel& w = Active();
  struct Case {
    std::string got, want;
  } cases[] = {
      {w.Tag(), "wl_qorsacloud"},
      {w.CustomerGroupCode(), "CUST"},
      {w.UserAgentName(), "Qorsacloud"},
      {w.ShortName(), "Qorsa"},
      {w.Realm(), "qorsacloud"},
      {w.SyncFolderName(), "Qorsacloud"},
      {w.SafeAppName(), "Qorsacloud"},
      {w.WindowsUpdaterName(), "QorsaUpdate.exe"},
      {w.OldApplicationName(), "QorsaWorld"},
      {w.FinderExtBundleId(), "net.qorsa.Qorsacloud.QorsaFinderExtension"},
      {w.Scheme(), "Qorsacloud"},
      {w.VaskelChannel(), "cust"},
      {w.ShellextPrefix(), "  QorsaExt"},
      {w.OldAppRegistryFolderName(), "Software\\Qorsa\\QorsaWorld"},
      {w.OldAppBundlePath().String(), "/Applications/qorsa.app"},
      {w.ProgramDataPath().String(), "/var/lib/Qorsacloud"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(w.HasReleaseNotes());
  EXPECT_TRUE(w.LogoLight().starts_with("<svg"));
  EXPECT_TRUE(w.LogoDark().starts_with("<svg"));
  EXPECT_NE(w.LogoLight(), w.LogoDark());
}

TEST(Whitelabel, BrandWithoutOldClientOrDarkLogo) {
  auto w = Load("nordsky");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->OldApplicationName(), "");
  EXPECT_EQ(w->OldAppDataFolderName(), "");
  EXPECT_EQ(w->OldReverseDns(), "");
  // With no old client the uninstall name is empty, so the path ends at the backslash.
  EXPECT_EQ(w->OldAppRegistryRoot(), "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
  // The realm differs from the id "nordsky", which shows that the record's own value wins over the
  // fallback.
  EXPECT_EQ(w->Realm(), "nordsky-realm");
  EXPECT_EQ(w->ShortName(), "Nordsky");
  EXPECT_EQ(w->DataFolderName(), "NordskyBackup");
  EXPECT_EQ(w->SafeAppName(), "NordSkyBackup");
  EXPECT_EQ(w->HasReleaseNotes(), false);
  EXPECT_TRUE(w->OldAppDataPath()->IsEmpty());
  EXPECT_EQ(w->OldAppBundlePath().String(), "/Applications/Nordsky.app");
  // EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not
  // end the test run.
  EXPECT_DEATH(w->OldWindowsShortcutFolderName(), "No old client!");
}

TEST(Whitelabel, MissingLogoIsEmptyAndLogged) {
  brandconfig::WhitelabelConfig c;
  c.ID = "nologo";
  Whitelabel w(c);
  // Must exist before the first logo call, or the message would not be captured.
  log::CapturedLog logged;
  EXPECT_EQ(w.LogoDark(), "");
  EXPECT_TRUE(logged.Has("error loading logo"));
  EXPECT_EQ(w.LogoLight(), "");
}

TEST(Whitelabel, FixedNamesOfWhiteLabelBrands) {
  struct Case {
    const char* id;
    std::string bundle, macosExecutable, oldBundlePath;
  } cases[] = {
      {"telvio", "Telvio Cloud Drive.app", "Telvio", "/Applications/Telvio Safe.app"},
      {"vidamobil", "Vida Cloud.app", "VidaCloud", "/Applications/Vidamobil.app"},
      {"hansatel", "Hansatel Speicher.app", "Hansatel", "/Applications/Hansatel Backup.app"},
      {"qorsacloud", "Qorsacloud.app", "Qorsacloud", "/Applications/qorsa.app"},
  };
  for (const auto& c : cases) {
    auto w = Load(c.id);
    ASSERT_TRUE(w) << c.id;
    EXPECT_EQ(w->BundleName(), c.bundle) << c.id;
    EXPECT_EQ(w->MacosExecutableName(), c.macosExecutable) << c.id;
    EXPECT_EQ(w->OldAppBundlePath().String(), c.oldBundlePath) << c.id;
  }
}

TEST(Whitelabel, NamesWithPunctuation) {
  brandconfig::WhitelabelConfig c;
  c.AppName = "Bob's Cloud-Box";
  c.Name = "Bob-Box";
  c.ID = "bob box";
  c.ReverseDNS = "x.bob";
  Whitelabel w(c);
  // The same AppName gives two results: SafeAppName drops the space, BundleName keeps it. The
  // extension id starts from Name instead, where "Bob-Box" becomes "BobBox".
  EXPECT_EQ(w.SafeAppName(), "BobsCloudBox");
  EXPECT_EQ(w.BundleName(), "Bobs CloudBox.app");
  EXPECT_EQ(w.FinderExtBundleId(), "x.bob.BobBoxFinderExtension");
  EXPECT_EQ(w.Scheme(), "Bob Box");
}

TEST(Whitelabel, UnknownBrandFailsToLoad) {
  auto w = Load("nosuch");
  ASSERT_FALSE(w);
  // The text shows both layers: the config loader's "open ..." message with the prefix added by
  // whitelabels::Load.
  EXPECT_EQ(w.error().Message(), "Error loading config: open data/nosuch.json: file does not exist");
}

}  // namespace whitelabels_test
}  // namespace
}  // namespace qorsa::whitelabels
