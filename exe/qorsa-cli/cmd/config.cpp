// config and its setters: every value comes from the daemon's greeting, every change sends the
// whole settings record back.
#include "exe/qorsa-cli/cmd/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/jsonout.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/datetime/datetime.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::cmd {

namespace {

// Turns typed setting values into fields of the daemon's settings record and the record back into
// text. Settings builds a table whose entries each hold a read and a set function, SettingCommand
// wraps an entry in a command, and ConfigCommand hangs these below config. A read prints from
// r.daemonSettings, which must be filled before an action runs. A change is made on a copy, sent
// whole with SetUserConfig, and kept in r.daemonSettings only after the daemon accepts it, so a
// refused word or a failed call leaves the kept record as it was.
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ' '; }

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Splits the text after its last digit, dot or blank: what comes before is the number, the rest is
// the unit. For "1.5m" the last such character is at index 2, so the number is "1.5", the unit "m"
// and the result 1500000.
Result<int64_t> ParseRate(std::string_view text) {
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsNumberChar(text[i])) last = i;
  }
  if (last == std::string_view::npos) return errors::Fail(errors::Errorf("invalid size: '{}'", text));
  // One blank between number and unit is dropped, so "10 MB" gives "10". A second blank would stay
  // in the number and fail the syntax check below.
  std::string number(text.substr(0, text[last] == ' ' ? last : last + 1));
  std::string unit(text.substr(last + 1));
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character it cannot use, so the end pointer must be compared
  // too: "1.2.3" reads 1.2 and stops at the second dot.
  if (number.empty() || ec == std::errc::invalid_argument || ptr != number.data() + number.size()) {
    return errors::Fail(errors::Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", number));
  }
  if (ec == std::errc::result_out_of_range || !std::isfinite(value)) {
    return errors::Fail(errors::Errorf("strconv.ParseFloat: parsing \"{}\": value out of range", number));
  }
  // The minus sign is no number character, but the number is cut from the start of the text, so
  // "-5" arrives here as -5.
  if (value < 0) return errors::Fail(errors::Errorf("invalid size: '{}'", text));
  double multiple = 1;
  if (!unit.empty()) {
    // This refusal comes before lower-casing and quotes the unit as typed. The later one quotes it
    // in lower case.
    if (unit.size() > 3) return errors::Fail(errors::Errorf("invalid suffix: '{}'", unit));
    std::string u = strings::ToLowerASCII(unit);
    static const std::string kPrefixes = "kmgtp";
    size_t power = kPrefixes.find(u[0]);
    std::string rest = u.substr(1);
    // A plain "b" is tested first because it is not among the prefixes and would otherwise be
    // refused.
    if (u == "b") {
      multiple = 1;
    } else if (power != std::string::npos && (rest.empty() || rest == "b" || rest == "ib")) {
      // The prefix's place gives the power: "k" is at 0 and gives 1000, "m" is at 1 and gives
      // 1000000. The "ib" ending changes nothing, so "5KiB" is 5000.
      multiple = std::pow(1000.0, static_cast<double>(power + 1));
    } else {
      return errors::Fail(errors::Errorf("invalid suffix: '{}'", u));
    }
  }
  double product = value * multiple;
  // Beyond int64 the rate means nothing the daemon could honour.
  if (product >= 9.2e18) return errors::Fail(errors::Errorf("invalid size: '{}'", text));
  // The cast drops the fraction, so "2.9" gives 2. It relies on the limit above, as casting a
  // double outside the int64 range is undefined.
  return static_cast<int64_t>(product);
}

std::string DecimalSize(int64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double x = static_cast<double>(bytes);
  size_t n = 0;
  // The unit is settled before rounding, so 999999 stops at 999.999 kB and prints as "1000kB". The
  // absolute value lets negative sizes scale too, and the second condition keeps the index inside
  // the table.
  while (std::fabs(x) >= 1000 && n + 1 < std::size(kUnits)) {
    x /= 1000;
    ++n;
  }
  // The g format keeps four significant digits and drops trailing zeros: 262144 gives "262.1kB"
  // and 5000000 gives "5MB".
  return fmt::format("{:.4g}{}", x, kUnits[n]);
}

std::string RateText(int64_t rate) { return rate == 0 ? "unlimited" : DecimalSize(rate) + "/s"; }

// Parses into 32 unsigned bits first and applies the limit after, so a word can fail in three
// ways: bad syntax, too big for the type, or outside [1, max].
Result<int64_t> ParseBoundedCount(std::string_view text, std::string_view name, int64_t max) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves past all the digits, so "4294967296" passes this check and
  // gets the range message below, while "5.0" stops at the dot and is refused here.
  if (text.empty() || text[0] == '-' || text[0] == '+' || ptr != text.data() + text.size() ||
      ec == std::errc::invalid_argument) {
    return errors::Fail(errors::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Fail(errors::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", text));
  }
  // v is unsigned, so the lower test catches only 0. The limit itself is accepted.
  if (v < 1 || int64_t(v) > max) {
    // This setting's limit differs between machines, so its message also says where the limit
    // comes from.
    if (name == "maxchecksumthreads") {
      return errors::Fail(errors::Errorf(
          "maxchecksumthreads must be between 1 and {} (inclusive) (max is based on the number of logical CPUs on the system)",
          max));
    }
    return errors::Fail(errors::Errorf("{} must be between 1 and {} (inclusive)", name, max));
  }
  return int64_t(v);
}

// Checks only that the text is a time span and not negative. Zero passes whether or not zeroMeans
// is given, so a caller for whom 0 is no valid value must refuse it itself.
Result<std::chrono::nanoseconds> ParseSpan(std::string_view what, std::string_view text, std::string_view examples,
                                           std::string_view zeroMeans) {
  auto d = datetime::ParseDuration(text);
  // A negative span such as "-1h" parses but falls through to the same refusal as text that does
  // not parse.
  if (d && d->count() >= 0) return *d;
  std::string forms = fmt::format("give a time span in hours, minutes and seconds such as {}", examples);
  if (!zeroMeans.empty()) forms += fmt::format(", or 0 {}", zeroMeans);
  return errors::Fail(errors::Errorf("invalid {} \"{}\": {}", what, text, forms));
}

// Leaves one CPU out but never goes below 1, so that [1, max] always holds a value: 8 gives 7,
// while 2, 1 and 0 all give 1.
int64_t MaxChecksumThreads(int64_t cpus) { return std::max<int64_t>(1, cpus - 1); }

// The record holds the layout and not its name, so the name is looked up backwards. The first
// entry with an equal layout wins.
std::string TimeFormatDisplay(const std::string& stored) {
  for (const auto& [name, layout] : TimeFormats()) {
    if (layout == stored) return name + " | " + layout;
  }
  return stored;
}

std::string ProxyArgumentShown(std::string_view arg) {
  size_t at = arg.find('@');
  if (at == std::string_view::npos) return std::string(arg);
  size_t colon = arg.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(arg);
  return std::string(arg.substr(0, colon)) + std::string(arg.substr(at));
}

std::string ConfigListing(const settings::Settings& s, bool json) {
  const settings::UserSettings& u = s.user();
  // A json object of this library sorts its keys, so both forms of the listing come out in key
  // order whatever the order here. Rates are stored as display text, so the JSON form shows
  // "5MB/s" and not a number, while counts and switches keep their types.
  nlohmann::json m = {
      {"backuppaused", u.backuppaused()},
      {"checksumreadrate", RateText(u.checksumrate())},
      {"downloadrate", RateText(u.downloadrate())},
      {"ignorehiddenfiles", u.ignorehiddenfiles()},
      {"logscanignores", u.logignores()},
      {"logtransfers", u.logtransfers()},
      {"maxchecksumthreads", u.maxchecksumthreads()},
      {"maxdownloads", u.maxdownloads()},
      {"maxuploads", u.maxuploads()},
      {"proxy", qorsadclient::StringifyProxySettings(u)},
      {"scaninterval", u.scaninterval()},
      {"syncpaused", u.syncpaused()},
      {"timeformat", TimeFormatDisplay(u.timeformat())},
      {"uploadrate", RateText(u.uploadrate())},
      {"usesiunits", u.usesiunits()},
      {"webhookstatusinterval", u.webhookpostinterval()},
  };
  // The replace handler puts a substitute character where a stored string is not valid UTF-8. The
  // default handler would throw instead.
  if (json) return EscapeHTML(m.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string out;
  for (const auto& [key, value] : m.items()) {
    // Strings are taken out directly because dumping them as JSON would put quotes around them.
    std::string v = value.is_string() ? value.get<std::string>() : jsondump::Text(value);
    out += fmt::format("{:<25}: {}\n", key, v);
  }
  return out;
}

namespace {

// Shared by config and every setting below it, so a new setting that deserves an example needs it
// added here by hand.
const char* const kConfigUsage =
    "Usage: \nRead current value:\n  qorsa-cli config setting\nSet value:\n  qorsa-cli config setting value\n"
    "Read all config values:\n  qorsa-cli config\n\nExamples:\n"
    "  qorsa-cli config checksumreadrate 0         sets the checksum rate limit to unlimited\n"
    "  qorsa-cli config checksumreadrate 50m       sets the checksum rate limit to 50MB/s (default)\n"
    "  qorsa-cli config downloadrate 5mb           sets the download rate limit to 5MB/s\n"
    "  qorsa-cli config downloadrate 0             sets the download rate to unlimited \n"
    "  qorsa-cli config uploadrate 0               sets the upload rate to unlimited \n"
    "  qorsa-cli config maxdownloads 6             sets the maximum number of concurrent downloads to 6\n"
    "  qorsa-cli config maxuploads 6               sets the maximum number of concurrent uploads to 6\n"
    "  qorsa-cli config scaninterval 30m           scans are now run every 30min\n"
    "  qorsa-cli config logscanignores true        files ignored by the scanner are written to the logfile\n"
    "  qorsa-cli config logtransfers true          uploads and downloads are written to the logfile\n"
    "  qorsa-cli config proxy user:pass@host:port  set proxy to custom URL\n"
    "  qorsa-cli config backuppaused true          pause all backups\n"
    "  qorsa-cli config backuppaused false         resume all (non-individually) paused backups\n"
    "  qorsa-cli config syncpaused true/false      pause/resume sync\n\n"
    "For more information about a specific command:\n  qorsa-cli config command -h\n\n"
    "Units:\n  download and upload rates:\n   k,KB,kb = KiloByte ( 1000 bytes )\n   m,MB,mb = MegaByte ( 1000 KiloBytes )\n"
    "   etc\n\n  scaninterval and webhookstatusinterval:\n   10m       ( every 10 minutes )\n"
    "   5h30m     ( every 5 hours and 30 minutes )\n\n ";

const char* const kSlowmoHelp =
    "\nSlowmomode limits qorsad's resource usage (CPU load and disk I/IO) \nwhen scanning at expense of scans taking "
    "longer.\n\nSlowmomode can be a number on the interval (0, 50).  \nSlowmode 0 is the default and the fastest.\n\n"
    "Changing slowmomode does not affect an already started scan.\n\nSlowmomode does not affect upload/download "
    "speed.\n\nTo limit bandwidth usage:\n qorsa-cli config set download/uploadrate rate\n\nMore information:\n "
    "qorsa-cli config set -h\n\n\t\t";

const char* const kProxyHelp =
    "\nConfigure the proxy qorsad uses to reach Qorsacloud.\n\n"
    " qorsa-cli config proxy system\n\n"
    "uses the operating system's proxy settings or the proxy environment variable (the default).\n\n"
    "A manual proxy is given as [credentials@]host:port, where credentials are\n"
    "username[:password]; the password is optional:\n\n"
    " qorsa-cli config proxy user:secret@proxy.example.com:3128\n"
    " qorsa-cli config proxy 192.168.1.10:8080\n\n"
    " qorsa-cli config proxy none\n\n"
    "clears the setting: no proxy is used.\n\t\t";

const char* const kSiHelp =
    "\n\t\tTrue: qorsa-cli uses the SI standard for file sizes e.g., 10KB = 10 * 10^3. \n\t\tFalse: the non SI "
    "units are used for file sizes e.g., 10KiB = 10 * 2^10\n\t\t(Default: False)\n\t\t";

std::string TimeFormatHelp() {
  std::string out =
      "\nSet time format used for displaying time and date in qorsa-cli.\n\nSelect from any of the following formats: \n";
  size_t width = 0;
  // The longest name is measured first so that the colons line up in the second pass.
  for (const auto& f : TimeFormats()) width = std::max(width, f.first.size());
  for (const auto& [name, layout] : TimeFormats()) {
    // The inner braces take the next argument as the field width, so width must come straight
    // after name.
    out += fmt::format("\t{:<{}}: \"{}\"{}\n", name, width, layout, name == "RFC3339" ? " (Default format)" : "");
  }
  return out + "\n\t\t";
}

// One setter: reads the current value when there is no word, else parses, stores into the kept
// record and sends it whole.
struct Setting {
  // The command's name, and also the key by which Offers picks the completion words. The read and
  // set functions keep the pointer, so it must outlive them, as a string literal does.
  const char* name;
  const char* shortHelp;
  bool hidden;
  // Empty when the setting has nothing to add to the shared usage text.
  std::string longHelp;
  // The read line's label and the value of the kept settings.
  std::function<std::string(const settings::UserSettings&)> read;
  // Parses the argument into the record; gives the confirmation, or nullopt for none.
  std::function<Result<std::optional<std::string>>(const std::string& arg, Run& r, settings::UserSettings* u)> set;
  // What completion offers for the argument.
  std::vector<std::string> offers;
};

using SetResult = Result<std::optional<std::string>>;

// Builds a yes/no setting from a getter and a setter of the record, passed as member pointers so
// that one body serves all of them.
Setting Switch(const char* name, const char* shortHelp, bool hidden, bool (settings::UserSettings::*get)() const,
               void (settings::UserSettings::*put)(bool), std::string longHelp = "") {
  return Setting{
      name, shortHelp, hidden, std::move(longHelp),
      [name, get](const settings::UserSettings& u) { return std::string(name) + ":  " + Bool((u.*get)()); },
      [name, put](const std::string& arg, Run&, settings::UserSettings* u) -> SetResult {
        auto v = input::IsTruthy(arg);
        if (!v) return errors::Fail(v.error());
        (u->*put)(*v);
        // Confirms the value as parsed, not as typed: "Yes" is answered with "set to true".
        return std::optional<std::string>(fmt::format("{} set to {}", name, Bool(*v)));
      }};
}

// Builds a rate setting. name labels the read line and confirmName the confirmation, so
// "downloadrate" is confirmed as "download rate".
Setting Rate(const char* name, const char* shortHelp, const char* confirmName,
             int64_t (settings::UserSettings::*get)() const, void (settings::UserSettings::*put)(int64_t)) {
  return Setting{name, shortHelp, false, "",
                 [name, get](const settings::UserSettings& u) { return std::string(name) + ":  " + RateText((u.*get)()); },
                 [confirmName, put](const std::string& arg, Run&, settings::UserSettings* u) -> SetResult {
                   auto v = ParseRate(arg);
                   if (!v) return errors::Fail(v.error());
                   (u->*put)(*v);
                   // A stored 0 stands for no limit, so it is confirmed in words and not as
                   // "0B/s", matching what RateText shows on a read.
                   if (*v == 0) return std::optional<std::string>(fmt::format("{} set to unlimited", confirmName));
                   return std::optional<std::string>(fmt::format("{} set to {}/s", confirmName, DecimalSize(*v)));
                 }};
}

// Builds a count setting. max is a function and not a number, so the limit is worked out when a
// value is set and not when the table is built.
Setting Count(const char* name, const char* shortHelp, const char* confirmName,
              int64_t (settings::UserSettings::*get)() const, void (settings::UserSettings::*put)(int64_t),
              std::function<int64_t()> max) {
  return Setting{name, shortHelp, false, "",
                 [name, get](const settings::UserSettings& u) { return fmt::format("{}:  {}", name, (u.*get)()); },
                 [name, confirmName, put, max](const std::string& arg, Run&, settings::UserSettings* u) -> SetResult {
                   // The range message uses name, the word the user typed, while the confirmation
                   // uses confirmName.
                   auto v = ParseBoundedCount(arg, name, max());
                   if (!v) return errors::Fail(v.error());
                   (u->*put)(*v);
                   return std::optional<std::string>(fmt::format("{} set to {}", confirmName, *v));
                 }};
}

std::vector<Setting> Settings();

// What completion offers per setting. The web-hook interval offers intervals the daemon accepts
// (ten minutes or more), not the yes/no words.
std::vector<std::string> Offers(std::string_view name) {
  static const std::vector<std::string> yesNo = {"yes", "no"};
  static const std::vector<std::string> rates = {"256k", "512k", "1m", "5m", "10m", "20m", "0"};
  static const std::vector<std::string> counts = {"1", "2", "3", "4", "5", "6"};
  if (name == "checksumreadrate" || name == "downloadrate" || name == "uploadrate") return rates;
  if (name == "maxdownloads" || name == "maxuploads" || name == "maxchecksumthreads") return counts;
  if (name == "scaninterval") return {"5m", "30m", "1h", "2h", "6h"};
  if (name == "webhookstatusinterval") return {"10m", "30m", "1h", "6h", "12h", "24h"};
  if (name == "slowmomode") return {"1", "5", "10", "50", "100"};
  if (name == "proxy") return {"system", "user:pass@host:port", "none"};
  if (name == "timeformat") {
    std::vector<std::string> names;
    // Taken from the same table the setter searches, so each offered name is one it accepts.
    for (const auto& f : TimeFormats()) names.push_back(f.first);
    return names;
  }
  // Names not matched above are taken for switches. A new setting of another kind needs its own
  // line here, or completion will offer yes and no for it.
  return yesNo;
}

std::vector<Setting> SettingsWithoutOffers() {
  using U = settings::UserSettings;
  // hardware_concurrency may return 0 when the count is unknown, which MaxChecksumThreads turns
  // into a limit of 1. The CPUs counted are those of the machine running this command.
  auto cpus = [] { return MaxChecksumThreads(static_cast<int64_t>(std::thread::hardware_concurrency())); };
  return {
      Switch("backuppaused", "Pause or unpause backup", false, &U::backuppaused, &U::set_backuppaused),
      Switch("syncpaused", "Pause or unpause sync", false, &U::syncpaused, &U::set_syncpaused),
      Rate("checksumreadrate", "Configure the checksum read rate", "checksum read rate", &U::checksumrate,
           &U::set_checksumrate),
      Rate("downloadrate", "Configure the download rate used", "download rate", &U::downloadrate, &U::set_downloadrate),
      Rate("uploadrate", "Configure the upload rate used", "upload rate", &U::uploadrate, &U::set_uploadrate),
      Count("maxdownloads", "Configure the maximum number of simultaneous downloads", "max downloads", &U::maxdownloads,
            &U::set_maxdownloads, [] { return int64_t{12}; }),
      Count("maxuploads", "Configure the maximum number of simultaneous uploads", "max uploads", &U::maxuploads,
            &U::set_maxuploads, [] { return int64_t{12}; }),
      Count("maxchecksumthreads", "Configure the maximum number of simultaneous checksums", "max checksum threads",
            &U::maxchecksumthreads, &U::set_maxchecksumthreads, cpus),
      Setting{"scaninterval", "Configure the interval for scans", false, "",
              [](const U& u) { return "scaninterval:  " + u.scaninterval(); },
              [](const std::string& arg, Run&, U* u) -> SetResult {
                // No lower limit is applied here: "1m" passes, is sent, and is left for the daemon
                // to judge.
                auto d = ParseSpan("scaninterval", arg, "30m, 2h or 5h30m (2m at least)", "to back up on file changes");
                if (!d) return errors::Fail(d.error());
                // The text is stored as typed; the parsed span only serves to check it and to
                // choose the mode.
                u->set_scaninterval(arg);
                // Interval and mode have to change together. "0" selects Events, and a later "2h"
                // must bring Interval back.
                u->set_backupschedulemode(d->count() != 0 ? settings::Interval : settings::Events);
                return std::optional<std::string>("scaninterval set to " + arg);
              }},
      Switch("logscanignores", "Log ignores when scanning", false, &U::logignores, &U::set_logignores),
      Setting{"webhookstatusinterval", "Configure the webhook post interval", false, "",
              [](const U& u) { return "webhookstatusinterval " + u.webhookpostinterval(); },
              [](const std::string& arg, Run&, U* u) -> SetResult {
                auto d = ParseSpan("webhookstatusinterval", arg, "30m, 6h or 24h (10m at least)");
                if (!d) return errors::Fail(d.error());
                // Zero is a valid span to ParseSpan, so it needs this refusal of its own.
                if (d->count() == 0) return errors::Fail(errors::Errorf("invalid webhookstatusinterval \"{}\": the interval must be 10m or more", arg));
                u->set_webhookpostinterval(arg);
                return std::optional<std::string>("webhookstatusinterval set to " + arg);
              }},
      Setting{"slowmomode", "Configure slow mode for qorsa", true, kSlowmoHelp,
              [](const U& u) { return fmt::format("slowmode:  {}", u.slowmomode()); },
              [](const std::string& arg, Run&, U* u) -> SetResult {
                int64_t v = 0;
                auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
                // The end pointer catches words that only begin as a number: "5x" reads 5 without
                // an error code but stops before the x.
                if (arg.empty() || ptr != arg.data() + arg.size() || ec != std::errc()) {
                  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
                  return errors::Fail(errors::Errorf(
                      "Could not convert argument to integer: strconv.ParseInt: parsing \"{}\": {}", arg, why));
                }
                // Values above the limit are lowered, not refused: 80 is stored as 50. The notice
                // is printed at once, before the record is sent, so it comes ahead of the
                // confirmation.
                if (v > 50) {
                  log::Print("max slowmomode is 50. setting to 50");
                  v = 50;
                }
                u->set_slowmomode(v);
                return std::optional<std::string>(fmt::format("slowmomode set to {}", v));
              }},
      Switch("logtransfers", "Log transfers in qorsa", false, &U::logtransfers, &U::set_logtransfers),
      Switch("photosmonthastext", "Use text format for months in photos", true, &U::photosmonthastext,
             &U::set_photosmonthastext),
      Setting{"proxy", "Configure proxy settings", false, kProxyHelp,
              [](const U& u) { return "proxy:  " + qorsadclient::StringifyProxySettings(u); },
              [](const std::string& arg, Run&, U* u) -> SetResult {
                // An error here is no failure. It only means the word is not a yes/no word, as
                // with a host and port, and the branches below decide what it is.
                auto no = input::IsTruthy(arg);
                if (arg == "system") {
                  u->set_usemanualproxy(false);
                  u->set_overrideautoproxy(false);
                } else if ((no && !*no) || arg == "none") {
                  u->set_usemanualproxy(false);
                  // The override flag is what sets "none" apart from "system", since both turn the
                  // manual proxy off. Neither branch clears the stored manual settings.
                  u->set_overrideautoproxy(true);
                } else {
                  // Parsed before any field is touched, so a malformed address leaves the record
                  // unchanged.
                  auto p = qorsadclient::ParseProxySettings(arg);
                  if (!p) return errors::Fail(p.error());
                  u->set_usemanualproxy(true);
                  *u->mutable_manualproxysettings() = *p;
                }
                return std::optional<std::string>("proxy set to " + ProxyArgumentShown(arg));
              }},
      Switch("ignorehiddenfiles", "Ignore hidden files when uploading", false, &U::ignorehiddenfiles,
             &U::set_ignorehiddenfiles),
      Setting{"timeformat", "Set time format used when displaying dates", false, TimeFormatHelp(),
              [](const U& u) { return "timeformat:  " + TimeFormatDisplay(u.timeformat()); },
              [](const std::string& arg, Run&, U* u) -> SetResult {
                for (const auto& [name, layout] : TimeFormats()) {
                  // The match is exact, so "rfc3339" is refused while "RFC3339" is found. What
                  // gets stored is the layout, which TimeFormatDisplay later maps back to the
                  // name.
                  if (name == arg) {
                    u->set_timeformat(layout);
                    // Success with no text inside, which tells SettingCommand to print no
                    // confirmation.
                    return std::optional<std::string>();
                  }
                }
                std::string names;
                for (const auto& f : TimeFormats()) names += (names.empty() ? "" : ", ") + f.first;
                return errors::Fail(errors::Errorf("Unrecognized time format: {}; choose one of {}", arg, names));
              }},
      Switch("usesiunits", "Use SI units for storage size", false, &U::usesiunits, &U::set_usesiunits, kSiHelp),
  };
}

std::vector<Setting> Settings() {
  std::vector<Setting> all = SettingsWithoutOffers();
  // Offers are filled in by name in one place, so the builders need not pass them along.
  for (Setting& s : all) s.offers = Offers(s.name);
  return all;
}

// Makes the command for one setting. The action holds its own copy of s, since it runs long after
// the table it came from is gone.
Command SettingCommand(Setting s) {
  Command c{.name = s.name, .shortHelp = s.shortHelp, .longHelp = s.longHelp, .hidden = s.hidden};
  c.takesWords = true;
  c.usage = kConfigUsage;
  c.complete = Offer(s.offers);
  c.action = [s](Run& r) -> Error {
    std::vector<std::string> words = r.words();
    // Without a word the command only reads: the line goes to r.out() and nothing is sent.
    if (words.empty()) {
      r.out() << s.read(r.daemonSettings.user()) << "\n";
      return Error();
    }
    // The set function works on a copy that starts from the whole kept record, so settings it does
    // not touch are sent back with their present values.
    settings::Settings changed = r.daemonSettings;
    // Only the first word is used; further words are ignored.
    auto confirmation = s.set(words[0], r, changed.mutable_user());
    if (!confirmation) return confirmation.error();
    if (Error err = r.daemonClient->SetUserConfig(changed)) return err;
    r.daemonSettings = changed;
    // Reached only after the daemon has accepted the record, so a refused change is never
    // confirmed.
    if (*confirmation) log::Print(**confirmation);
    return Error();
  };
  return c;
}

}  // namespace

Command ConfigCommand() {
  Command c{.name = "config", .shortHelp = "change config options", .longHelp = "Change config options"};
  c.flags = {{"--json", "output config as json"}};
  c.takesWords = true;
  c.usage = kConfigUsage;
  c.action = [](Run& r) -> Error {
    // A known setting name leads to its child command, so a word that arrives here names none.
    if (!r.words().empty()) {
      return errors::Errorf("unknown setting \"{}\": run 'qorsa-cli config --help' for the settings", r.words()[0]);
    }
    std::string listing = ConfigListing(r.daemonSettings, r.flag("--json"));
    // The text listing already ends with a newline, but the JSON dump does not.
    if (!listing.ends_with('\n')) listing += '\n';
    r.out() << listing;
    return Error();
  };
  // The temporary table lives until the loop ends, so its entries can be moved out.
  for (Setting& s : Settings()) c.children.push_back(SettingCommand(std::move(s)));
  return c;
}

}  // namespace qorsa::cmd
