// The brand profile of this build: every brand-dependent name, read from the brand record.
#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "whitelabels/config/config.h"

namespace qorsa::whitelabels {

// The brand this build carries.
inline constexpr std::string_view kBuildBrand = "qorsacloud";

class Whitelabel {
 public:
  explicit Whitelabel(brandconfig::WhitelabelConfig c) : c_(std::move(c)) {}

  std::string Name() const { return c_.Name; }
  std::string UserAgentName() const { return c_.Name; }
  std::string AppName() const { return c_.AppName; }
  std::string OldAppBundleDisplayName() const { return c_.AppName; }
  std::string CustomerGroupCode() const { return c_.BrandCode; }
  std::string Domain() const { return c_.Domain; }
  std::string LegalEntity() const { return c_.LegalEntity; }
  bool HadOldClient() const { return c_.HadOldClient; }
  std::string ReverseDNS() const { return c_.ReverseDNS; }
  brandconfig::WindowsGUIDs WindowsGUIDs() const { return c_.Guids; }
  std::string Realm() const { return Or(c_.Realm, c_.ID); }
  std::string ShortName() const { return Or(c_.ShortName, c_.Name); }
  std::string SyncFolderName() const { return Or(c_.SyncFolderName, c_.AppName); }
  std::string IntercomName() const { return Or(c_.IntercomNameOverride, c_.ID); }
  std::string DataFolderName() const { return Or(c_.AppDataFolderName, c_.Name); }
  std::string WindowsShortcutFolderName() const { return DataFolderName(); }

  std::string Tag() const;
  std::string Scheme() const;
  std::string DesignSystemName() const { return Scheme(); }
  std::string SafeAppName() const;
  std::string BundleName() const;
  std::string WindowsExecutableName() const { return c_.Name + ".exe"; }
  std::string WindowsUpdaterName() const { return ShortName() + "Update.exe"; }
  std::string ShellextPrefix() const { return "  " + ShortName() + "Ext"; }
  std::string MacosExecutableName() const;
  std::string MacAppLogfileName() const { return c_.Name + ".log"; }
  std::string WebAppFallback() const { return "https://" + c_.Domain; }
  std::string FinderExtBundleId() const;
  std::string SecurityGroup() const { return "QX7K2M9P4L." + ShortName(); }
  std::string VaskelChannel() const;
  bool HasReleaseNotes() const { return c_.BrandCode == "CUST"; }
  std::string RegistryServiceDiscoveryRoot() const { return "Software\\" + DataFolderName(); }
  // The SVG logos as trusted HTML; empty (and logged) when the file is missing.
  std::string LogoLight() const { return Logo(c_.ID); }
  std::string LogoDark() const { return Logo(c_.ID + ".dark"); }
  Result<localpath::LPath> AppDataPath() const;
  localpath::LPath ProgramDataPath() const;

  std::string OldApplicationName() const;
  std::string OldAppDataFolderName() const { return c_.HadOldClient ? c_.OldOrganizationName : ""; }
  std::string OldAppRegistryFolderName() const;
  std::string OldReverseDns() const { return c_.HadOldClient ? c_.OldReverseDNS : ""; }
  std::string InnoSetupUninstallName() const { return c_.HadOldClient ? c_.AppName + "_is1" : ""; }
  std::string OldAppRegistryRoot() const {
    return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + InnoSetupUninstallName();
  }
  // Aborts with "No old client!" for a brand without one.
  std::string OldWindowsShortcutFolderName() const;
  localpath::LPath OldAppBundlePath() const;
  Result<localpath::LPath> OldAppDataPath() const;

 private:
  static std::string Or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }
  std::string Logo(const std::string& name) const;
  brandconfig::WhitelabelConfig c_;
};

// Loads the build's brand record; "Error loading config: ..." when it cannot.
Result<Whitelabel> Load(std::string_view id = kBuildBrand);

// The active profile, loaded on first use; the program stops when the build's record is broken.
const Whitelabel& Active();

}  // namespace qorsa::whitelabels
