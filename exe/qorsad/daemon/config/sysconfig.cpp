/*
 * Reads the daemon's optional INI file and turns single settings into checked values. An exported
 * accessor fetches the text through ReadFile and passes it to a reader, which parses it into a map
 * of sections and looks up its key; nothing is kept between calls, so they may come in any order.
 * The accessors fall into two groups: the paths and the listening address treat a refused open or
 * unparsable text as no override, while syslog, diagnostics and endpoints report both as errors.
 */
#include "exe/qorsad/daemon/config/sysconfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <ini.h>

#include "pkg/log/log.h"

namespace qorsa::config {
namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// Callback of the INI parser, where a nonzero return means the line was accepted. A repeated key
// overwrites the earlier value, so the last one wins. A header without keys leaves no entry, which
// makes an empty section look the same as an absent one.
int Collect(void* user, const char* section, const char* name, const char* value) {
  if (name == nullptr) return 1;  // a section header alone
  (*static_cast<Sections*>(user))[section][name] = value ? value : "";
  return 1;
}

std::string LineAt(std::string_view text, int number) {
  size_t start = 0;
  for (int i = 1; i < number && start <= text.size(); ++i) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The parser returns 0 on success, the number of the first bad line, or a negative value when
// memory runs out. On any failure the sections gathered so far are dropped, so one bad line
// invalidates the whole text.
Result<Sections> Parse(std::string_view ini) {
  Sections s;
  std::string text(ini);  // the parser needs a terminated string
  int rc = ini_parse_string(text.c_str(), Collect, &s);
  if (rc == 0) return s;
  if (rc < 0) return errors::Fail(errors::New("ini: out of memory"));
  std::string line = LineAt(ini, rc);
  size_t first = line.find_first_not_of(" \t");
  // Chooses the message by the first character that is not a blank: "[endpoints" is reported as an
  // unclosed section, "junk line" as a missing delimiter.
  if (first != std::string::npos && line[first] == '[') {
    return errors::Fail(errors::Errorf("unclosed section: {}", line));
  }
  return errors::Fail(errors::Errorf("key-value delimiter not found: {}", line));
}

// Keeps an absent key (nullopt) apart from a key with an empty value (""); SettingsPath and
// checkedSetting treat the two differently.
std::optional<std::string> Lookup(const Sections& s, const std::string& section, const std::string& key) {
  auto sec = s.find(section);
  if (sec == s.end()) return std::nullopt;
  auto k = sec->second.find(key);
  if (k == sec->second.end()) return std::nullopt;
  return k->second;
}

// Unparsable text and an absent key both give the empty path. A key that is present but empty is
// still resolved as a typed path, and so becomes the working directory.
Result<localpath::LPath> SettingsPath(std::string_view ini, const std::string& key) {
  auto s = Parse(ini);
  if (!s) return localpath::LPath();
  auto v = Lookup(*s, "settings", key);
  if (!v) return localpath::LPath();
  return localpath::NewFromPublicString(*v);
}

// The file's content; nullopt for "no override" answers, an error for the rest.
Result<std::optional<std::string>> ReadFile(fsenv::Env& env, bool permission_is_override) {
  localpath::LPath path = SystemConfigPath();
  auto f = env.Open(path);
  if (!f) {
    int e = errors::ErrnoOf(f.error());
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>();
    // Only FromFile and GetOverriddenListeningAddr ask for this leniency; for the other callers a
    // refused open is an error.
    if (permission_is_override && (e == EACCES || e == EPERM)) return std::optional<std::string>();
    return errors::Fail(f.error());
  }
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*f)->Read(buf);
    // A read that fails after a successful open is an error whatever the flag says, so a partly
    // read file is never taken for the whole.
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    content.append(buf, *n);
  }
  return std::optional<std::string>(std::move(content));
}

// Differs from fromFile below by more than the case of one letter: this one yields paths and
// accepts a refused open as no override, the other yields strings and reports it.
Result<localpath::LPath> FromFile(fsenv::Env& env, Result<localpath::LPath> (*reader)(std::string_view)) {
  auto c = ReadFile(env, true);
  if (!c) return errors::Fail(c.error());
  if (!*c) return localpath::LPath();
  return reader(**c);
}

Result<localpath::LPath> TLSCert(std::string_view ini) { return SettingsPath(ini, "TLSCertFile"); }
Result<localpath::LPath> TLSKey(std::string_view ini) { return SettingsPath(ini, "TLSKeyFile"); }

}  // namespace

localpath::LPath SystemConfigPath() {
  const char* env = std::getenv(kSystemConfigFileEnv);
  // A relative or empty value falls through to the built-in path. ConfigFileVariableWarning tests
  // the same first character, and the two must stay in step.
  if (env != nullptr && env[0] == '/') return localpath::NewFromAbsolute(env);
  return localpath::NewFromAbsolute(kSystemConfigFile);
}

std::optional<std::string> ConfigFileVariableWarning(fsenv::Env& env) {
  const char* given = std::getenv(kSystemConfigFileEnv);
  if (given == nullptr) return std::nullopt;
  if (given[0] != '/') {
    return fmt::format("{} is set to \"{}\", which is not an absolute path: it is ignored and {} is read instead",
                       kSystemConfigFileEnv, given, kSystemConfigFile);
  }
  auto st = env.Stat(localpath::NewFromAbsolute(given));
  // Only a missing file or a parent that is not a directory is warned of; other Stat failures,
  // such as a refused permission, give nullopt.
  if (!st && (errors::ErrnoOf(st.error()) == ENOENT || errors::ErrnoOf(st.error()) == ENOTDIR)) {
    return fmt::format("{} names {}, which does not exist: the built-in settings and service addresses are used",
                       kSystemConfigFileEnv, given);
  }
  return std::nullopt;
}

std::optional<bool> ParseBool(std::string_view t) {
  for (std::string_view w : {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    if (t == w) return true;
  }
  for (std::string_view w : {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    if (t == w) return false;
  }
  return std::nullopt;
}

Result<localpath::LPath> getConfigDir(std::string_view ini) { return SettingsPath(ini, "Datadir"); }
Result<localpath::LPath> getLogfileDir(std::string_view ini) { return SettingsPath(ini, "LogfileDir"); }

std::string getListeningAddr(std::string_view ini) {
  auto s = Parse(ini);
  if (!s) return {};
  auto v = Lookup(*s, "settings", "ListenAddr");
  if (!v) return {};
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes here.
  unsigned char buf[16];
  if (inet_pton(AF_INET, v->c_str(), buf) == 1) return *v;
  if (inet_pton(AF_INET6, v->c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, buf)) return *v;
  }
  // The caller gets the same empty string as for an absent key, so this log line is the only trace
  // of a rejected value.
  log::Printf("qorsad.config.parse.err => ListenAddr invalid [{}]", *v);
  return {};
}

Result<SyslogInfo> getSyslogInfo(std::string_view ini) {
  auto s = Parse(ini);
  if (!s) return errors::Fail(s.error());
  if (!s->contains("syslog")) return SyslogInfo{};
  auto enabled = Lookup(*s, "syslog", "Enabled");
  if (!enabled) {
    return errors::Fail(errors::New("error when getting key of section \"syslog\": key \"Enabled\" not exists"));
  }
  // An unrecognised text such as "Y" parses to nullopt, which also differs from true, so it
  // disables syslog just as "Off" does.
  if (ParseBool(*enabled) != true) return SyslogInfo{};
  SyslogInfo info;
  info.Enabled = true;
  auto network = Lookup(*s, "syslog", "Network");
  auto addr = Lookup(*s, "syslog", "Addr");
  // Half a network address is ignored: Network without Addr leaves both empty, which means the
  // local syslog.
  if (network && addr) {
    info.Network = *network;
    info.Addr = *addr;
  }
  return info;
}

Result<localpath::LPath> GetOverriddenDataDir(fsenv::Env& env) { return FromFile(env, getConfigDir); }
Result<localpath::LPath> GetOverriddenLogfileDir(fsenv::Env& env) { return FromFile(env, getLogfileDir); }
Result<localpath::LPath> GetOverriddenTLSCertFile(fsenv::Env& env) { return FromFile(env, TLSCert); }
Result<localpath::LPath> GetOverriddenTLSKeyFile(fsenv::Env& env) { return FromFile(env, TLSKey); }

Result<std::string> GetOverriddenListeningAddr(fsenv::Env& env) {
  auto c = ReadFile(env, true);
  if (!c) return errors::Fail(c.error());
  if (!*c) return std::string();
  return getListeningAddr(**c);
}

namespace {

// A [settings] value that is empty when absent and must otherwise pass valid, else the error
// "<key>: <what>".
Result<std::string> checkedSetting(std::string_view ini, const char* key, bool (*valid)(std::string_view),
                                   const char* what) {
  auto s = Parse(ini);
  if (!s) return errors::Fail(s.error());
  auto v = Lookup(*s, "settings", key);
  // An empty value passes before the check, so "Key =" counts as not set.
  if (!v || v->empty()) return std::string();
  if (!valid(*v)) return errors::Fail(errors::Errorf("{}: {}", key, what));
  return *v;
}

// One of the readers over the file's text, applied to the file; empty without a file.
Result<std::string> fromFile(fsenv::Env& env, Result<std::string> (*read)(std::string_view)) {
  auto c = ReadFile(env, false);
  if (!c) return errors::Fail(c.error());
  if (!*c) return std::string();
  return read(**c);
}

}  // namespace

Result<std::string> getDiagnosticsShareID(std::string_view ini) {
  // The identifier becomes the first element of a remote path: no separators may hide in it.
  return checkedSetting(ini, "DiagnosticsShareID", [](std::string_view v) {
    return v.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }, "not a share identifier");
}

Result<std::string> GetDiagnosticsShareID(fsenv::Env& env) {
  auto id = fromFile(env, getDiagnosticsShareID);
  // The default replaces only an empty answer. A malformed identifier stays an error and does not
  // fall back to the default share.
  if (id && id->empty()) return std::string(kDefaultDiagnosticsShareID);
  return id;
}

Result<std::string> getDiagnosticsApiKey(std::string_view ini) {
  // It goes into a request header as it stands.
  return checkedSetting(ini, "DiagnosticsApiKey", [](std::string_view v) {
    // The unsigned char parameter matters: isalnum is undefined for the negative values a plain
    // char can hold.
    return v.size() == 20 && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  }, "not 20 letters and digits");
}

Result<std::string> GetDiagnosticsApiKey(fsenv::Env& env) { return fromFile(env, getDiagnosticsApiKey); }

Result<endpoints::Endpoints> getEndpoints(std::string_view ini) {
  auto s = Parse(ini);
  if (!s) return errors::Fail(s.error());
  endpoints::Endpoints e;
  auto it = s->find("endpoints");
  if (it == s->end()) return e;
  // Starts from the built-in addresses and overwrites key by key, in the map's sorted order. The
  // first bad key ends the loop and the partly changed result is dropped.
  for (const auto& [key, value] : it->second) {
    if (Error err = endpoints::SetByKey(&e, key, value)) return errors::Fail(err);
  }
  return e;
}

Result<endpoints::Endpoints> GetEndpoints(fsenv::Env& env) {
  auto c = ReadFile(env, false);
  if (!c) return errors::Fail(c.error());
  if (!*c) return endpoints::Endpoints{};
  return getEndpoints(**c);
}

Result<SyslogInfo> GetSyslogInfo(fsenv::Env& env) {
  auto c = ReadFile(env, false);
  if (!c) return errors::Fail(c.error());
  if (!*c) return SyslogInfo{};
  return getSyslogInfo(**c);
}

}  // namespace qorsa::config
