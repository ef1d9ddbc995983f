/*
 * Builds the user-agent text from the brand name, version, edition, operating system and update
 * channel, and keeps it with the device name behind one mutex. The text is cached: UserAgent
 * builds it when none is held yet, while SetCustomer rebuilds it with the brand group added. A
 * later change of endpoints therefore shows only after another SetCustomer.
 */
#include "pkg/network/qftp/identity.h"

#include <fmt/core.h>

#include "pkg/network/endpoints/endpoints.h"
#include "pkg/system/ostype/ostype.h"
#include "whitelabels/whitelabels.h"

namespace qorsa::qftp {
namespace {

std::string FoldAscii(std::string s) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"æ", "ae"}, {"Æ", "AE"}, {"ø", "o"}, {"ö", "o"}, {"Ø", "O"}, {"Ö", "O"},
      {"å", "a"},  {"ä", "a"},  {"Å", "A"}, {"Ä", "A"},
  };
  std::string out;
  // Compares whole UTF-8 sequences at the current byte and copies what the table lacks byte by
  // byte, so "Bæø€" becomes "Baeo€".
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [from, to] : table) {
      if (std::string_view(s).substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

std::string StripLineFeeds(std::string s) {
  std::erase(s, '\n');
  return s;
}

}  // namespace

// Leaves the parenthesis open for the caller to close. Takes no lock itself, as both callers
// already hold mu_, which is not recursive.
std::string Identity::baseFields() const {
  OsInfo os = ostype::OSTypeAsProto();
  std::string channel = desktop_ ? "developer" : Channel(endpoints::Current().UpdateRepository);
  return fmt::format("{}/{} ({}; {} {}; amd64; {}", whitelabels::Active().UserAgentName(), appVersion_,
                     desktop_ ? "desktop" : "cli", os.os(), os.version(), channel);
}

void Identity::SetDeviceName(std::string name) {
  std::lock_guard lock(mu_);
  deviceName_ = std::move(name);
}

std::string Identity::DeviceName() const {
  std::lock_guard lock(mu_);
  return deviceName_;
}

std::string Identity::UserAgent() const {
  std::lock_guard lock(mu_);
  if (userAgent_.empty()) userAgent_ = StripLineFeeds(baseFields() + ")");
  return userAgent_;
}

void Identity::SetCustomer(const net::qorsa::openapi::customer::v2::Customer* customer) {
  if (!customer) return;
  // Without branding info the group is empty but its separator is still written, ending the text
  // in "; )".
  std::string group = customer->has_branding_info() ? FoldAscii(customer->branding_info().customer_group_name()) : "";
  std::lock_guard lock(mu_);
  userAgent_ = StripLineFeeds(baseFields() + "; " + group + ")");
}

std::string Channel(std::string_view repo) {
  static const std::string stable = "https://download.qorsa.example";
  static const std::string testing = "https://download-testing.qorsa.example";
  if (repo == stable + "/archives-unstable") return "unstable";
  if (repo == testing + "/archives") return "testing";
  if (repo == stable + "/archives") return "stable";
  return "UnknownChannel";
}

}  // namespace qorsa::qftp
