// Brand records: one JSON document per brand, compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::brandconfig {

struct WindowsGUIDs {
  std::string OldAppShellFolderGUID, ShellFolderGUID, MSIUpgradeCode, QorsaUpdateID, BundleUpgradeCode, VSSGUID,
      UpdatedIconUUID, WorkingIconUUID, ErrorIconUUID, ContextMenuUUID, ModernContextMenuUUID;
};

struct WhitelabelConfig {
  std::string Name, AppName, ID, BrandCode, Domain, LegalEntity;
  bool HadOldClient = false;
  std::string ReverseDNS;
  WindowsGUIDs Guids;
  std::string SyncFolderName, Realm, ShortName, IntercomNameOverride, OldApplicationName, OldOrganizationName,
      OldInnoSetupGroupName, OldReverseDNS, AppDataFolderName;
};

// Keys are the field names, matched in any letter case; missing keys leave fields empty.
Result<WhitelabelConfig> ParseWhitelabelConfig(std::string_view json);

// "<id>.json" from the brand file set, parsed.
Result<WhitelabelConfig> Load(std::string_view id);

// A file of the brand file set ("data/qorsacloud.json", "data/logo/qorsacloud.svg").
std::optional<std::string_view> BrandFile(std::string_view name);

}  // namespace qorsa::brandconfig
