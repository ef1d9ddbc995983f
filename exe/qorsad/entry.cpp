#include "exe/qorsad/entry.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/log/output.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/report/secrets/secrets.h"
#include "pkg/rpc/grpclog/grpclog.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/strings/strings.h"
#include "pkg/system/system.h"
#include "pkg/term/args/args.h"

namespace qorsa::qorsad {
namespace {

// Thrown only inside this file to end start-up with exit code 1 after the message is logged.
struct Fatal {};

// Throws instead of calling exit, so that destructors run on the way up to Main.
[[noreturn]] void Fatalf(const std::string& message) {
  qorsa::log::Print(message);
  throw Fatal{};
}

// Anything at the path will do: what is not a folder fails where it is first used.
Error MkdirAll(fsenv::Env& env, const localpath::LPath& dir) {
  if (auto there = fsenv::Exists(env, dir); there && *there) return {};
  // Also reached when the lookup itself failed; MakeDirAll then gives the error to report. The
  // umask still narrows the mode.
  return fsenv::MakeDirAll(env, dir, 0777);
}

// The start word wins over the configuration, and the configuration over the home folder. A bad
// value ends the start rather than falling through to the next source, so data never lands in an
// unexpected place.
localpath::LPath GetDataDir(fsenv::Env& env) {
  if (auto v = args::GetIfContainsFromSlice(args::Args(), {"datadir"})) {
    auto p = localpath::NewFromPublicString(*v);
    if (!p) Fatalf(fmt::format("Custom application data directory error: {}", p.error().Message()));
    return *p;
  }
  auto c = config::GetOverriddenDataDir(env);
  if (!c) Fatalf(fmt::format("Custom config file load error: {}", c.error().Message()));
  if (!c->IsEmpty()) return *c;
  auto h = system::GetHome();
  if (!h) Fatalf(fmt::format("application data directory error: {}", h.error().Message()));
  return *h;
}

localpath::LPath GetLogfileDir(fsenv::Env& env, const localpath::LPath& datadir) {
  auto c = config::GetOverriddenLogfileDir(env);
  if (!c) Fatalf(fmt::format("Custom config file load error: {}", c.error().Message()));
  return c->IsEmpty() ? datadir : *c;
}

int64_t GetOwnerPID() {
  auto v = args::GetIfContainsFromSlice(args::Args(), {"owner"});
  if (!v) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a new one.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  // The empty text needs its own test, because strtoll stops at its terminator just as after a
  // good number. For "12x" end points at 'x', which is refused.
  if (v->empty() || *end != '\0' || errno == ERANGE) {
    Fatalf(fmt::format("Invalid owner pid: parsing \"{}\": not a decimal integer", *v));
  }
  return n;
}

// The credentials of a proxy text ("user:pass@host:port") must never reach a log or a report.
void HideProxyCredentials(const std::string& proxy) {
  size_t at = proxy.find('@');
  if (at == std::string::npos || at == 0) return;
  std::string creds = proxy.substr(0, at);
  size_t colon = creds.find(':');
  // For "user:pass@host:1" three texts are hidden: "user:pass", "user" and "pass". The parts are
  // added too, as a message may show one of them alone.
  std::vector<std::string> secrets = {creds};
  if (colon != std::string::npos) {
    secrets.push_back(creds.substr(0, colon));
    secrets.push_back(creds.substr(colon + 1));
  }
  for (const auto& s : secrets) qorsa::secrets::Add(s);
}

// The proxy start word: "system" or a no-word sets the system-proxy switch, anything else is
// the manual proxy. The texts go to standard output, as a failed start shows them there.
void ApplyProxyOverride(const std::string& proxy) {
  // No start word leaves the proxy settings as they are.
  if (proxy.empty()) return;
  if (proxy == "system") return httputil::SetUseSystemProxy(true);
  if (proxy == "false" || proxy == "n" || proxy == "no") return httputil::SetUseSystemProxy(false);
  auto fail = [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    qorsa::log::Print(text);
    throw Fatal{};
  };
  // The text as the command-line client writes it: credentials are taken as they stand.
  auto settings = qorsadclient::ParseProxySettings(proxy);
  if (!settings) {
    fail(fmt::format("invalid proxy settings: {} | use format [USER:PASS@]HOST:PORT", settings.error().Message()));
  }
  if (Error err = httputil::SetManualProxy(&*settings)) fail(fmt::format("override proxy error: {}", err.Message()));
}

std::string StartLine(const std::string& executable) {
  // Falls back to the program name from the command line when the path could not be determined.
  std::string exe = !executable.empty() ? executable : args::Args().front();
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> pbuf(16384);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings in pw point into pbuf, which has to live until the line is formatted.
  if (getpwuid_r(getuid(), &pw, pbuf.data(), pbuf.size(), &res) != 0 || res == nullptr) {
    return fmt::format("Starting {} version {} as (unknown)", exe, kVersion);
  }
  return fmt::format("Starting {} version {} as {}({})/{} ({}:{})", exe, kVersion, pw.pw_uid, pw.pw_name, pw.pw_gid,
                     system::OSName(), system::Arch());
}

int RealMain(const EntryOptions& opts) {
  crash::Options co;
  co.dsn = opts.crash_dsn;
  co.environment = IsDesktopEdition() ? "qorsad-desktop" : "qorsa-cli";
  co.release = kVersion;
  co.attach_stacktrace = true;
  if (Error err = crash::Init(co)) log::Printf("sentry.Init: {}", err.Message());

  if (!opts.env) Fatalf("qorsad: no file system");
  fsenv::Env& env = *opts.env;
  localpath::LPath datadir = GetDataDir(env);
  if (Error err = MkdirAll(env, datadir)) {
    Fatalf(fmt::format("Could not create application datadir: {} => {}", datadir.String(), err.Message()));
  }
  localpath::LPath logdir = GetLogfileDir(env, datadir);
  if (Error err = MkdirAll(env, logdir)) {
    Fatalf(fmt::format("Could not create logfile dir: {} => {}", logdir.String(), err.Message()));
  }
  auto logger = daemonlog::NewLogger(logdir.Join("qorsabackup.log"), concurrent::RealClock(), env);
  std::vector<daemonlog::LineWriter> chain;
  if (args::Contains({"stdoutlog"})) chain.push_back(daemonlog::FDWriter(STDOUT_FILENO));
  chain.push_back(daemonlog::LoggerWriter(logger));
  for (auto& w : daemonlog::GetLogWriter(config::GetSyslogInfo(env), syslog::System())) chain.push_back(std::move(w));
  daemonlog::SetupProcessLogger(std::move(chain));
  grpclog::RouteToProcessLog(grpclog::Keep::All);

  ServiceContext ctx;
  // Read once here and handed down: the services never ask the system themselves.
  if (auto exe = files::ExePath()) {
    ctx.cfg.Executable = exe->String();
  } else {
    log::Printf("Error getting exectuable {}", exe.error().Message());
  }
  log::Print(StartLine(ctx.cfg.Executable));
  if (auto warning = config::ConfigFileVariableWarning(env)) log::Printf("Warning: {}", *warning);

  ctx.cfg.Version = kVersion;
  ctx.cfg.Slow = args::Contains({"slow", "lowmem"});
  ctx.cfg.TraceQftp = args::Contains({"traceqftp"});
  char host[HOST_NAME_MAX + 1] = {};
  int host_err = gethostname(host, sizeof host - 1) == 0 ? 0 : errno;
  ctx.cfg.Hostname = host;
  ctx.cfg.ProxyOverride = args::GetIfContains({"proxy"}).value_or("");
  HideProxyCredentials(ctx.cfg.ProxyOverride);
  ApplyProxyOverride(ctx.cfg.ProxyOverride);
  ctx.cfg.AppdataPath = datadir;
  ctx.cfg.IsDesktopApp = IsDesktopEdition();
  if (IsDesktopEdition()) {
    ctx.cfg.OwnerPID = GetOwnerPID();
    ctx.cfg.OwnerProcessName = "";
    log::Printf("setting owner PID: {}", ctx.cfg.OwnerPID);
  }
  ctx.cfg.DeviceType = IsDesktopEdition() ? "WORKSTATION" : "CLI";
  if (host_err != 0) {
    ctx.cfg.Hostname = "unable to determine hostname";
    log::Printf("Unable to determine qorsad hostname:{}", errors::Errno(host_err).Message());
  }
  ctx.logger = logger;
  ctx.hub = crash::CurrentHub();
  ctx.profile = args::Contains({"profile"});

  std::unique_ptr<servicerunner::Service> service = opts.factory ? opts.factory(ctx) : nullptr;
  if (!service) Fatalf("qorsad: no service to run");
  if (Error err = servicerunner::Run(*service, opts.runner)) Fatalf(err.Message());
  crash::CurrentHub()->Flush(opts.final_flush);
  return 0;
}

// The first word that is none of the usage's words, or nullopt. Words match as the readers match
// them: without regard to case; a word that takes a value takes the next one.
std::optional<std::string> UnknownWord(const std::vector<std::string>& argv) {
  static constexpr std::string_view kSwitches[] = {"slow", "lowmem", "stdoutlog", "traceqftp", "profile"};
  static constexpr std::string_view kValued[] = {"datadir", "owner", "proxy", "port", "--port", "-port", "-p"};
  // Starts at 1 to skip the program name. With "datadir /tmp/x slow foo" the path is skipped as a
  // value, "slow" is known and "foo" is returned. A value is not examined, and a valued word at
  // the very end simply ends the loop.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string w = strings::ToLowerASCII(argv[i]);
    if (std::find(std::begin(kSwitches), std::end(kSwitches), w) != std::end(kSwitches)) continue;
    if (std::find(std::begin(kValued), std::end(kValued), w) != std::end(kValued)) {
      ++i;
      continue;
    }
    // Returned as typed, not in lower case, so that the message shows the user's own spelling.
    return argv[i];
  }
  return std::nullopt;
}

}  // namespace

std::string UsageText() {
  // The leading blank lines set the text apart from the error message that Main may print before
  // it.
  std::string s = "\n\nusage ./qorsad [opts]\n\n  opts:\n\n";
  const std::pair<const char*, const char*> rows[] = {
      {"help", "print this "},
      {"slow/lowmem", "run in slow/low-memory mode"},
      {"datadir PATH", "qorsad will store application data in PATH"},
      {"stdoutlog", "log to stdout instead of the logfile"},
      {"port PORT", "start grpc api on port PORT ( default 14443 )"},
      {"proxy [USER:PASS@]HOST:PORT", "force qorsad to use a proxy. use \"system\" for OS default"},
  };
  // The column is 28 wide; the longest entry, the proxy one with 27 characters, still leaves a
  // space before its description.
  for (const auto& [opt, desc] : rows) s += fmt::format("    {:<28}{}\n", opt, desc);
  return s;
}

int Main(int argc, char** argv, const EntryOptions& opts) {
  system::TuneAllocator();
  // Has to come before the args:: calls below, which read the stored words.
  args::SetArgs(argc, argv);
  if (args::Contains({"help", "-h", "--help", "-help"})) {
    log::SetFlags(0);
    std::string u = UsageText();
    u.pop_back();  // the logger ends the line itself
    log::Print(u);
    return 1;
  }
  // Counts only as the sole word: "version slow" makes three arguments, goes on, and is refused
  // below because "version" is not in the word lists.
  if (args::Contains({"version"}) && args::Args().size() == 2) {
    log::SetFlags(0);
    log::Print(kVersion);
    return 0;
  }
  // Before anything is created: a mistyped word must not start a daemon in the default place.
  if (auto word = UnknownWord(args::Args())) {
    std::string text = fmt::format("qorsad: unknown word \"{}\"{}", *word, UsageText());
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  // Only Fatal is caught; another exception passes through to the caller.
  try {
    return RealMain(opts);
  } catch (const Fatal&) {
    return 1;
  }
}

}  // namespace qorsa::qorsad
