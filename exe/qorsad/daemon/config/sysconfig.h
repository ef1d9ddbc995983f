// The machine-wide configuration file of the daemon (INI form), optional and read only.
//
// Every accessor opens, parses and closes the file itself through the Env it is given, so each
// answer reflects the file as it is at the call. A missing file means no override: empty answers and no error.
//
// Section names and key names are matched exactly (case included). The file's path is
// "/etc/qorsad/config.ini" unless the environment variable QORSAD_CONFIG_FILE names another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::config {

inline constexpr std::string_view kSystemConfigFile = "/etc/qorsad/config.ini";
inline constexpr const char* kSystemConfigFileEnv = "QORSAD_CONFIG_FILE";

// The path the accessors read.
localpath::LPath SystemConfigPath();

// What to warn of once at start when QORSAD_CONFIG_FILE is set but names no file the accessors
// can use: a missing file or a path that is not absolute. nullopt when it is unset or usable.
std::optional<std::string> ConfigFileVariableWarning(fsenv::Env& env);

struct SyslogInfo {
  std::string Network;  // "udp", "tcp"; empty for the local syslog
  std::string Addr;     // host:port of a network syslog
  bool Enabled = false;
};

// [settings] Datadir as a user-typed path (home expanded, made absolute); empty when absent.
Result<localpath::LPath> GetOverriddenDataDir(fsenv::Env& env);
// [settings] LogfileDir, like GetOverriddenDataDir.
Result<localpath::LPath> GetOverriddenLogfileDir(fsenv::Env& env);
// [settings] ListenAddr when it is an IPv4 address (dotted quad or IPv4-mapped IPv6 text),
// exactly as written; empty otherwise. An unreadable file counts as no override.
Result<std::string> GetOverriddenListeningAddr(fsenv::Env& env);
// [syslog] Enabled, Network, Addr. Unlike the others, an unreadable or unparsable file is an
// error here.
Result<SyslogInfo> GetSyslogInfo(fsenv::Env& env);
// [settings] TLSCertFile and TLSKeyFile: files that replace the built-in certificate pair of the
// local API, read like GetOverriddenDataDir.
Result<localpath::LPath> GetOverriddenTLSCertFile(fsenv::Env& env);
Result<localpath::LPath> GetOverriddenTLSKeyFile(fsenv::Env& env);

// The service's diagnostics share, where no system configuration names another.
inline constexpr std::string_view kDefaultDiagnosticsShareID = "75d62dc469938e188eb3596acba718090e4";

// [settings] DiagnosticsShareID: the public share that the network diagnostics upload into,
// with the user name and addresses they hold; kDefaultDiagnosticsShareID when absent or empty. A
// value that is not hexadecimal digits is an error naming the key.
Result<std::string> GetDiagnosticsShareID(fsenv::Env& env);

// [settings] DiagnosticsApiKey: the diagnostics log collector's key (20 letters and digits),
// sent with every post to it. Empty when absent; any other form is an error naming the key.
Result<std::string> GetDiagnosticsApiKey(fsenv::Env& env);

// [endpoints]: the service addresses by role, each key overriding the built-in value (keys as
// endpoints::SetByKey reads them). A missing file or section gives the built-in endpoints; an
// unknown key or a value of the wrong form is an error naming the key.
Result<endpoints::Endpoints> GetEndpoints(fsenv::Env& env);

// The readers over INI text, without the file.
Result<endpoints::Endpoints> getEndpoints(std::string_view ini);
Result<localpath::LPath> getConfigDir(std::string_view ini);
Result<localpath::LPath> getLogfileDir(std::string_view ini);
std::string getListeningAddr(std::string_view ini);
Result<std::string> getDiagnosticsShareID(std::string_view ini);
Result<std::string> getDiagnosticsApiKey(std::string_view ini);
Result<SyslogInfo> getSyslogInfo(std::string_view ini);

// Boolean texts of the INI values: "1","t","T","true","TRUE","True","YES","yes","Yes","y",
// "ON","on","On" and their false counterparts; nullopt for any other text.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace qorsa::config
