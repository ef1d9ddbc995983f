/*
 * Turns brand documents compiled into the program into WhitelabelConfig values. Load builds a file
 * name from the brand id, BrandFile finds its bytes in the detail table, and ParseWhitelabelConfig
 * reads them as JSON and fills the fields through tables of member pointers. The first field of a
 * wrong type ends parsing with an error, so a caller gets a whole record or none.
 */
#include "whitelabels/config/config.h"

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"

namespace qorsa::brandconfig {
namespace detail {
struct Entry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};
// The extern matters: a const at namespace scope otherwise has internal linkage and would be
// private to this source file.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace detail

namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Finds key without regard to case; the exact spelling wins over another casing.
const nlohmann::json* Find(const nlohmann::json& o, std::string_view key) {
  if (auto it = o.find(std::string(key)); it != o.end()) return &*it;
  std::string lk = Lower(key);
  // With no exact match and several other casings, the first in sorted key order wins: for "Name",
  // "NAME" is taken before "name". it.key() throws on a non-object, so callers check is_object()
  // first.
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (Lower(it.key()) == lk) return &*it;
  }
  return nullptr;
}

// Missing and null both count as success and leave *out as it was. The empty Error returned then
// tests false in the callers' if.
Error Text(const nlohmann::json& o, std::string_view key, std::string* out) {
  const nlohmann::json* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errors::Errorf("json: cannot read {} into a string", key);
  *out = v->get<std::string>();
  return {};
}

}  // namespace

Result<WhitelabelConfig> ParseWhitelabelConfig(std::string_view json) {
  // The false argument turns exceptions off: bad input, the empty string included, yields a
  // discarded value that must be tested before use.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::New("invalid JSON in brand record"));
  if (!j.is_object()) return errors::Fail(errors::New("json: brand record must be an object"));
  WhitelabelConfig c;
  struct F {
    std::string_view key;
    std::string WhitelabelConfig::*field;
  };
  static const F fields[] = {
      {"Name", &WhitelabelConfig::Name}, {"AppName", &WhitelabelConfig::AppName}, {"ID", &WhitelabelConfig::ID},
      {"BrandCode", &WhitelabelConfig::BrandCode}, {"Domain", &WhitelabelConfig::Domain},
      {"LegalEntity", &WhitelabelConfig::LegalEntity}, {"ReverseDNS", &WhitelabelConfig::ReverseDNS},
      {"SyncFolderName", &WhitelabelConfig::SyncFolderName}, {"Realm", &WhitelabelConfig::Realm},
      {"ShortName", &WhitelabelConfig::ShortName}, {"IntercomNameOverride", &WhitelabelConfig::IntercomNameOverride},
      {"OldApplicationName", &WhitelabelConfig::OldApplicationName},
      {"OldOrganizationName", &WhitelabelConfig::OldOrganizationName},
      {"OldInnoSetupGroupName", &WhitelabelConfig::OldInnoSetupGroupName},
      {"OldReverseDNS", &WhitelabelConfig::OldReverseDNS}, {"AppDataFolderName", &WhitelabelConfig::AppDataFolderName},
  };
  // Only keys in the table are looked up, so unknown keys in a record are ignored and a new string
  // field needs its own row.
  for (const auto& f : fields) {
    if (Error e = Text(j, f.key, &(c.*f.field))) return errors::Fail(e);
  }
  if (const auto* v = Find(j, "HadOldClient"); v && !v->is_null()) {
    if (!v->is_boolean()) return errors::Fail(errors::New("json: cannot read HadOldClient into a bool"));
    c.HadOldClient = v->get<bool>();
  }
  if (const auto* g = Find(j, "WindowsGUIDs"); g && !g->is_null()) {
    if (!g->is_object()) return errors::Fail(errors::New("json: cannot read WindowsGUIDs into a record"));
    struct G {
      std::string_view key;
      std::string WindowsGUIDs::*field;
    };
    static const G guids[] = {
        {"OldAppShellFolderGUID", &WindowsGUIDs::OldAppShellFolderGUID}, {"ShellFolderGUID", &WindowsGUIDs::ShellFolderGUID},
        {"MSIUpgradeCode", &WindowsGUIDs::MSIUpgradeCode}, {"QorsaUpdateID", &WindowsGUIDs::QorsaUpdateID},
        {"BundleUpgradeCode", &WindowsGUIDs::BundleUpgradeCode}, {"VSSGUID", &WindowsGUIDs::VSSGUID},
        {"UpdatedIconUUID", &WindowsGUIDs::UpdatedIconUUID}, {"WorkingIconUUID", &WindowsGUIDs::WorkingIconUUID},
        {"ErrorIconUUID", &WindowsGUIDs::ErrorIconUUID}, {"ContextMenuUUID", &WindowsGUIDs::ContextMenuUUID},
        {"ModernContextMenuUUID", &WindowsGUIDs::ModernContextMenuUUID},
    };
    for (const auto& f : guids) {
      if (Error e = Text(*g, f.key, &(c.Guids.*f.field))) return errors::Fail(e);
    }
  }
  return c;
}

// Matches the full name byte for byte, case included. The view points at the entry's own bytes
// without copying, and its length comes from the size field, so the data needs no terminating
// zero.
std::optional<std::string_view> BrandFile(std::string_view name) {
  for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
    if (detail::kEntries[i].name == name)
      return std::string_view(reinterpret_cast<const char*>(detail::kEntries[i].data), detail::kEntries[i].size);
  }
  return std::nullopt;
}

Result<WhitelabelConfig> Load(std::string_view id) {
  std::string name = "data/" + std::string(id) + ".json";
  auto data = BrandFile(name);
  if (!data) {
    Error e = errors::Errorf("open {}: file does not exist", name);
    log::Printf("warning: could not open config file: {} {}", e.Message(), id);
    return errors::Fail(e);
  }
  return ParseWhitelabelConfig(*data);
}

}  // namespace qorsa::brandconfig
