/*
 * Derives the names and paths of a brand from its record. Most getters compose a value from the
 * config fields, while a few first consult kFixed, where a brand's fixed name takes the place of
 * the composed one. Active loads the build's own brand once and hands the same object to every
 * caller; Load builds a separate profile for a given id.
 */
#include "whitelabels/whitelabels.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/log/log.h"
#include "pkg/path/systempath/systempath.h"

namespace qorsa::whitelabels {
namespace {

// Treats chars as a set of single characters, not as a substring: "Bob's Cloud-Box" without " '-"
// becomes "BobsCloudBox".
std::string Without(std::string s, std::string_view chars) {
  std::erase_if(s, [&](char c) { return chars.find(c) != std::string_view::npos; });
  return s;
}

// Names the brands' earlier desktop applications were shipped under; a field left empty takes
// the composed default.
struct FixedNames {
  std::string_view id, bundleName, macosExecutable, oldAppBundlePath;
};
constexpr FixedNames kFixed[] = {
    {"qorsacloud", "", "", "/Applications/qorsa.app"},
    {"telvio", "Telvio Cloud Drive.app", "", "/Applications/Telvio Safe.app"},
    {"vidamobil", "", "VidaCloud", ""},
    {"fjordnet", "", "", "/Applications/Fjordnet Backup.app"},
    {"brightel", "", "", "/Applications/Brightel Vault.app"},
    {"hansatel", "", "", "/Applications/Hansatel Backup.app"},
    {"skarv", "", "", "/Applications/Skarv Backup.app"},
};

// The id must match in exact case. A hit can still have empty fields, so callers test the pointer
// and then the field they want.
const FixedNames* Fixed(std::string_view id) {
  for (const auto& f : kFixed) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Whitelabel::Tag() const {
  std::string id = c_.ID;
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return "wl_" + id;
}

// Raises the first letter and any letter after a space, hyphen or underscore, and keeps the
// separators: "bob box" becomes "Bob Box". Only a to z are changed.
std::string Whitelabel::Scheme() const {
  std::string s = c_.ID;
  bool start = true;
  for (char& c : s) {
    if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    start = c == ' ' || c == '-' || c == '_';
  }
  return s;
}

std::string Whitelabel::SafeAppName() const { return Without(c_.AppName, " '-"); }
std::string Whitelabel::BundleName() const {
  if (auto f = Fixed(c_.ID); f && !f->bundleName.empty()) return std::string(f->bundleName);
  // Spaces stay, unlike in SafeAppName: "Bob's Cloud-Box" gives "Bobs CloudBox.app".
  return Without(c_.AppName, "'-") + ".app";
}

std::string Whitelabel::MacosExecutableName() const {
  if (auto f = Fixed(c_.ID); f && !f->macosExecutable.empty()) return std::string(f->macosExecutable);
  return c_.Name;
}

std::string Whitelabel::FinderExtBundleId() const {
  // The qorsacloud brand uses the shorter "Qorsa" here rather than its Name; other brands lose
  // only the hyphens of theirs.
  std::string name = c_.ID == "qorsacloud" ? "Qorsa" : Without(c_.Name, "-");
  return c_.ReverseDNS + "." + name + "FinderExtension";
}

std::string Whitelabel::VaskelChannel() const {
  if (c_.ID == "qorsacloud") return "cust";
  std::string id = c_.ID;
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// The name already carries the variant, so "kumo.dark" reads data/logo/kumo.dark.svg.
std::string Whitelabel::Logo(const std::string& name) const {
  auto data = brandconfig::BrandFile("data/logo/" + name + ".svg");
  if (!data) {
    log::Printf("error loading logo {} open data/logo/{}.svg: file does not exist", name, name);
    return {};
  }
  return std::string(*data);
}

Result<localpath::LPath> Whitelabel::AppDataPath() const {
  auto base = systempath::UserConfig();
  if (!base) return base;
  return base->Join(DataFolderName());
}

localpath::LPath Whitelabel::ProgramDataPath() const {
  auto base = systempath::ProgramData();
  // The return type has no room for an error, so a failed lookup shows only as a
  // default-constructed path; AppDataPath passes its error on instead.
  if (!base) return {};
  return base->Join(DataFolderName());
}

std::string Whitelabel::OldApplicationName() const {
  if (!c_.HadOldClient) return "";
  return c_.OldApplicationName.empty() ? "QorsaWorld" : c_.OldApplicationName;
}

std::string Whitelabel::OldAppRegistryFolderName() const {
  if (!c_.HadOldClient) return "";
  return "Software\\" + c_.OldOrganizationName + "\\" + c_.OldApplicationName;
}

std::string Whitelabel::OldWindowsShortcutFolderName() const {
  if (!c_.HadOldClient) {
    // Callers must check HadOldClient() first, as this getter stops the process where
    // OldApplicationName returns an empty string. stderr is unbuffered, so the message gets out
    // before abort, which need not flush streams.
    std::fputs("No old client!\n", stderr);
    std::abort();
  }
  return c_.OldInnoSetupGroupName;
}

// Does not look at HadOldClient: a brand without an old client still gets a path made from its
// Name.
localpath::LPath Whitelabel::OldAppBundlePath() const {
  if (auto f = Fixed(c_.ID); f && !f->oldAppBundlePath.empty()) return localpath::NewFromAbsolute(f->oldAppBundlePath);
  return localpath::NewFromAbsolute("/Applications/" + c_.Name + ".app");
}

Result<localpath::LPath> Whitelabel::OldAppDataPath() const {
  if (!c_.HadOldClient) return localpath::LPath();
  auto home = systempath::UserHome();
  if (!home) {
    log::Printf("warning: could not find home directory: {}", home.error().Message());
    return errors::Fail(home.error());
  }
  return errors::Fail(errors::New("TODO"));
}

Result<Whitelabel> Load(std::string_view id) {
  auto c = brandconfig::Load(id);
  if (!c) return errors::Fail(errors::Errorf("Error loading config: {}", c.error().Message()));
  return Whitelabel(std::move(*c));
}

const Whitelabel& Active() {
  // A function-local static is initialised once, even when several threads make the first call. A
  // failed load goes to both the log and stderr, then exits with status 1, so callers never see an
  // invalid profile.
  static const Whitelabel wl = [] {
    auto w = Load();
    if (!w) {
      log::Print(w.error().Message());
      std::fprintf(stderr, "%s\n", w.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*w);
  }();
  return wl;
}

}  // namespace qorsa::whitelabels
