#include "exe/qorsa-cli/cmd/root.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exe/qorsa-cli/cmd/device.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "exe/qorsad/daemon/config/sysconfig.h"
#include "pkg/log/log.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/version/version.h"

extern char** environ;

namespace qorsa::cmd {

const char* const kRevokedSession =
    "The session has been revoked. You need to logout and login again.\n"
    "\n"
    "To keep your local backup/sync config run the below logout command\n"
    "\n"
    " qorsa-cli logout --keeplocalconfig \n"
    "\n"
    "Then if you login the same user qorsad will keep your current setup\n";

namespace {

const std::string kRule43(43, '-');

// The state of one run, shared by the hooks and the action.
struct Run {
  const Environment& env;
  std::vector<std::string> args;
  std::string host = "127.0.0.1";
  std::string port = "14443";
  CLI::App* cmd = nullptr;  // the command being run
  std::unique_ptr<qorsadclient::Cli> daemonClient;
  api::HelloResponse helloResponse;
  settings::Settings daemonSettings;
  std::string daemonExecutable;
  bool greeted = false;
  Error lastError;
  bool silentUsage = false;
  // Set by an action that ends the run at once with this code, bypassing the finish hook.
  std::optional<int> exitNow;

  std::ostream& out() const { return *env.out; }
  std::istream& in() const { return *env.in; }
  std::string qorsadHostname() const { return host + ":" + port; }
  bool flag(const char* name) const {
    const CLI::Option* o = cmd->get_option_no_throw(name);
    return o != nullptr && o->count() > 0;
  }
};

using Action = std::function<void(Run&)>;

struct Command {
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  bool hidden = false;
  std::function<void(CLI::App*)> flags;
  Action action;
  std::vector<Command> children;
  bool takesArgs = false;
};

// --- predicates of the start-up hook --------------------------------------------------------

std::string ParentName(const CLI::App* c) { return c->get_parent() ? c->get_parent()->get_name() : ""; }

bool NameOrParentIs(const CLI::App* c, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (c->get_name() == n || ParentName(c) == n) return true;
  }
  return false;
}

bool needsInit(const CLI::App* c) { return !NameOrParentIs(c, {"completion", "decodetree"}); }
bool onlyNeedsClient(const CLI::App* c) { return NameOrParentIs(c, {"debugsettings"}); }

bool jsonoutputexpected(const CLI::App* c) {
  const CLI::Option* o = c->get_option_no_throw("--json");
  return o != nullptr && o->get_expected_min() == 0 && o->count() > 0;
}

bool wantsVersionCheck(const CLI::App* c) {
  if (jsonoutputexpected(c)) return false;
  for (std::string_view n : {"stat", "archive", "download", "completion", "decodetree"}) {
    if (c->get_name() == n) return false;
  }
  return true;
}

void printLine() { log::Print(kRule43); }

// --- hooks ----------------------------------------------------------------------------------

Error Startup(Run& r) {
  if (!needsInit(r.cmd)) return Error();
  auto options = r.env.dialOptions ? r.env.dialOptions() : Result<qorsadclient::DialOptions>();
  if (!options) return r.lastError = options.error();
  // Without a token the daemon refuses every call; still dial, so that a daemon that is not
  // running is reported as such, and name the token file when the daemon does answer.
  Error tokenErr;
  if (r.env.apiToken) {
    auto token = r.env.apiToken();
    if (token) {
      options->apiToken = *token;
    } else {
      tokenErr = token.error();
    }
  }
  auto cli = qorsadclient::Cli::NewCli(r.qorsadHostname(), r.env.version, *options);
  if (!cli) return r.lastError = cli.error();
  r.daemonClient = std::move(*cli);
  if (onlyNeedsClient(r.cmd)) return Error();

  auto hello = r.daemonClient->Initialize();
  if (!hello) {
    Error err = hello.error();
    const auto* status = qorsadclient::StatusOf(err);
    if (status != nullptr && status->code() == grpc::StatusCode::UNAUTHENTICATED) {
      if (tokenErr) return r.lastError = tokenErr;
      // A well-formed token that the daemon refuses: say where it came from, so the user knows
      // which file (or variable) is stale.
      if (r.env.apiTokenSource) {
        return r.lastError = errors::WithInner(
                   fmt::format("qorsad refused the API token from {}: {}", r.env.apiTokenSource(),
                               status->message()),
                   err);
      }
    }
    if (const auto* st = status) {
      if (r.cmd->get_name() == "version") log::Printf("qorsa-cli version {}", r.env.version);
      if (st->code() == grpc::StatusCode::UNAVAILABLE) {
        err = errors::Errorf("Could not connect to qorsad. Is it running on {} ?", r.qorsadHostname());
      } else if (st->code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        err = errors::New("Connected but qorsad did not respond to query within deadline");
      } else if (auto rec = rpcerror::ToQerror(err)) {
        if (rec->code() == qerror::Error::SessionRevoked) {
          if (r.cmd->get_name() == "logout") {
            r.greeted = true;
            return Error();
          }
          r.silentUsage = true;
          err = errors::New(kRevokedSession);
        } else if (rec->code() == qerror::Error::SessionMaintenance) {
          r.silentUsage = true;
          err = errors::New("We'll be back soon! Maintenance is ongoing.");
        }
      }
    }
    return r.lastError = err;
  }
  r.greeted = true;
  r.helloResponse = *hello;
  r.daemonSettings = hello->settings();
  r.daemonExecutable = hello->daemoninfo().executablepath();

  const std::string& cmdName = r.cmd->get_name();
  if (!r.helloResponse.userinfo().username().empty() && r.helloResponse.userinfo().device().name().empty() &&
      cmdName != "login" && cmdName != "logout") {
    auto host = r.env.hostname ? r.env.hostname() : Hostname();
    if (!host) return r.lastError = errors::Errorf("unable to resolve hostname for device: {}", host.error().Message());
    log::Print("The device name has not been set. You need to choose a device name before continuing");
    if (Error err = DeviceSetup(*r.daemonClient, *host, r.in(), r.out())) return r.lastError = err;
  }

  if (wantsVersionCheck(r.cmd)) {
    const auto& vi = r.helloResponse.daemoninfo().versioninfo();
    auto remote = version::ParseVersion(vi.remoteversion());
    auto own = version::ParseVersion(vi.version());
    if (remote && own && own->LessThan(*remote)) {
      printLine();
      log::Print(" A new version of Qorsa Cli is available.");
      log::Printf(" Please update from {} to version {}", own->String(), remote->String());
      log::Printf(" {}", "\n To update qorsa-cli just download and install\n most recent build from\n\n " +
                             r.env.sites.updates + "/archives/freebsd/[ARCH]/\n");
      if (r.args.empty() || r.args[0] != "status") printLine();
    }
  }
  return Error();
}

int Finish(Run& r) {
  if (!r.lastError) return 0;
  Error err = r.lastError;
  if (const auto* st = qorsadclient::StatusOf(err)) {
    err = st->code() == grpc::StatusCode::UNAVAILABLE ? errors::New("Could not connect to qorsad")
                                                       : rpcerror::FromError(err);
  }
  log::Print("ERROR  " + err.Message());
  return 1;
}

// --- commands -------------------------------------------------------------------------------

void VersionAction(Run& r) {
  if (r.lastError) return;
  const auto& info = r.helloResponse.daemoninfo();
  std::string o = kRule43 + "\n";
  o += fmt::format("qorsad executable : {}\n", r.daemonExecutable);
  o += fmt::format("qorsad appdata    : {}\n", info.datadir());
  o += fmt::format("qorsad logfile    : {}\n", info.logfilepath());
  o += fmt::format("qorsad version    : {}\n", info.versioninfo().version());
  const std::string& remote = info.versioninfo().remoteversion();
  if (remote.empty()) {
    o += "remote version    : not checked\n";
  } else if (remote != info.versioninfo().version()) {
    o += fmt::format("remote version    : {}\n", remote);
  }
  o += fmt::format("qorsa-cli version : {}\n", r.env.version);
  o += "release notes     : " + r.env.sites.docs + "/articles/1461561\n";
  o += kRule43 + "\n";
  r.out() << o;
}

void StatusAction(Run& r) {
  if (r.lastError) return;
  const bool verbose = r.flag("--verbose");
  auto st = r.daemonClient->GetStatus(verbose);
  if (!st) {
    r.lastError = st.error();
    return;
  }
  std::vector<status::QorsaMessage> messages(st->user().messages().begin(), st->user().messages().end());
  if (verbose && st->backup().has_enabled()) {
    for (auto& b : *st->mutable_backup()->mutable_enabled()->mutable_backups()) {
      if (b.errors().files() <= 0) continue;
      api::BackupErrorsRequest req;
      req.set_path(b.path());
      auto resps = r.daemonClient->GetBackupErrorsFor(req);
      if (!resps) {
        *r.env.err << rpcerror::FromError(resps.error()).Message() << "\n";
        r.exitNow = 1;
        return;
      }
      for (const auto& resp : *resps) {
        b.mutable_errorfiles()->MergeFrom(resp.errorfiles());
        b.mutable_errorfolders()->MergeFrom(resp.errorfolders());
      }
    }
  }
  if (r.flag("--json")) {
    st->mutable_user()->clear_username();
    if (st->user().has_device()) st->mutable_user()->mutable_device()->clear_id();
    if (st->backup().has_enabled()) {
      for (auto& b : *st->mutable_backup()->mutable_enabled()->mutable_backups()) {
        b.clear_id();
        b.clear_exists();
      }
    }
    auto text = plainjson::MarshalIndent(*st, "", "  ");
    if (!text) {
      r.lastError = text.error();
      return;
    }
    r.out() << *text;
    return;
  }
  ReportOptions opts;
  opts.user = r.daemonSettings.user();
  opts.verbose = verbose;
  opts.sites = r.env.sites.report;
  if (r.env.now) opts.now = r.env.now();
  r.out() << renderServerMessages(messages, opts.sites) << renderStatus(*st, opts);
}

void LoginAction(Run& r) {
  if (r.lastError) return;
  const auto& user = r.helloResponse.userinfo();
  if (r.helloResponse.daemoninfo().loggedin()) {
    r.lastError = errors::Errorf("Already logged in as {}", user.email());
    return;
  }
  auto host = r.env.hostname ? r.env.hostname() : Hostname();
  if (!host) {
    r.lastError = errors::Errorf("Unable to resolve hostname for device: {}", host.error().Message());
    return;
  }
  const std::string& site = r.env.sites.report.website;
  r.out() << "\nBy logging in with this app you accept the terms and conditions of Qorsacloud\n\n    " << site
          << "/en/terms.html\n\nYou agree that we have the right to modify the app, remove or disable features,\n"
             "and disable the entire app.\n\n";
  auto accept = input::GetBoolResponse("accept license (yes/no)", r.in(), r.out());
  if (!accept) {
    r.lastError = accept.error();
    return;
  }
  if (!*accept) return;
  r.out() << "\nEnter your personal login token. You can generate a personal login token by visiting the "
             "Security tab under account settings. This is typically found at:\n\n"
          << site << "/web/secure\n\n";
  std::string token;
  while (token.empty()) {
    auto line = input::GetString("Personal login token", r.in(), r.out());
    if (!line) {
      r.lastError = line.error();
      return;
    }
    token = *line;
  }
  auto login = r.daemonClient->ParseLoginObject(token);
  if (!login) {
    r.lastError = errors::Errorf(
        "\nSorry, the data you pasted was not parseable.\nPlease copy-paste the entire contents of the token "
        "that was generated and nothing else.\n\nThe parsing error returned was: {}",
        login.error().Message());
    return;
  }
  if (!login->Complete()) {
    r.lastError = errors::New("\nSorry, the data you pasted was incomplete.\nPlease try again");
    return;
  }
  bool useLocal = false;
  if (login->Username == user.username()) {
    r.out() << fmt::format("Existing user info found for user [{}]\n", user.email());
    auto answer = input::GetBoolResponse("Use local config? (yes/no)", r.in(), r.out());
    if (!answer) {
      r.lastError = answer.error();
      return;
    }
    useLocal = *answer;
  }
  r.out() << "Logging in. Please wait...\n";
  if (Error err = r.daemonClient->Login(*login, useLocal)) {
    if (qorsadclient::IsUnavailable(err)) {
      r.lastError = errors::Errorf("Could not connect to qorsad. Is it running on {} ?", r.qorsadHostname());
      return;
    }
    std::string msg = rpcerror::FromError(err).Message();
    if (msg.find("The provided authorization grant (e.g., authorization code,") != std::string::npos) {
      r.lastError = errors::New("Could not login: Provided credentials were incorrect");
    } else {
      r.lastError = errors::Errorf("Could not login: {}", msg);
    }
    return;
  }
  if (!useLocal) {
    if (Error err = DeviceSetup(*r.daemonClient, *host, r.in(), r.out())) {
      r.lastError = err;
      return;
    }
  }
  auto status = r.daemonClient->GetUserStatus();
  if (!status) {
    log::Printf("Logged in as {}", login->Username);
  } else {
    log::Printf("Logged in as {} on {}", status->email(), status->brand());
  }
}

void LogoutAction(Run& r) {
  if (r.lastError) return;
  const bool keep = r.flag("--keeplocalconfig");
  auto yes = input::GetBoolResponse(
      keep ? "This will logout qorsa-cli and keep local config. Backup will stop. Continue?(y/n)"
           : "This will reset qorsa-cli backups and config locally. Backup will stop. Continue?(y/n)",
      r.in(), r.out());
  if (!yes) {
    r.lastError = yes.error();
    return;
  }
  if (!*yes) {
    r.lastError = errors::New("Cancelled");
    return;
  }
  r.lastError = r.daemonClient->Logout(keep);
}

void DeviceRecreateAction(Run& r) {
  if (r.lastError) return;
  r.lastError = r.daemonClient->RestoreLocalDevice();
}

void WebAction(Run& r) {
  if (r.lastError) return;
  auto tok = r.daemonClient->GetAuthToken();
  if (!tok) {
    r.lastError = tok.error();
    return;
  }
  std::string shown = r.env.sites.report.website + "/login?username=" + QueryEscape(tok->username) + "&token=";
  log::Print("opening " + shown);
  std::string url = shown + QueryEscape(tok->token);
  if (r.env.openBrowser) {
    r.env.openBrowser(url);
  } else {
    OpenBrowser(url);
  }
}

// Filled in once the tree exists: the root, for help and markdown.
struct Tree {
  CLI::App* root = nullptr;
};

std::string UsageOf(CLI::App* c) { return c->help(); }

void HelpAction(Run& r, Tree& tree) {
  if (r.lastError) return;
  CLI::App* target = tree.root;
  for (const std::string& word : r.cmd->remaining()) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      r.out() << fmt::format("Unknown help topic [`{}`]\n", word) << UsageOf(tree.root);
      return;
    }
    target = next;
  }
  r.out() << UsageOf(target);
}

void MarkdownPages(CLI::App* c, const std::string& path, const std::string& dir, Error* err) {
  if (*err) return;
  std::string name = path;
  for (char& ch : name) {
    if (ch == ' ') ch = '_';
  }
  std::ofstream f(dir + "/" + name + ".md", std::ios::trunc);
  f << "## " << path << "\n\n" << c->get_description() << "\n\n### Synopsis\n\n```\n" << c->help() << "```\n";
  if (!f) {
    *err = errors::PathError("write", dir + "/" + name + ".md", errno);
    return;
  }
  for (CLI::App* sub : c->get_subcommands({})) {
    if (!sub->get_group().empty()) MarkdownPages(sub, path + " " + sub->get_name(), dir, err);
  }
}

void MarkdownAction(Run& r, Tree& tree) {
  if (r.lastError) return;
  std::vector<std::string> rest = r.cmd->remaining();
  if (rest.empty()) {
    r.lastError = errors::New("markdown needs the folder to write the pages into");
    return;
  }
  Error err;
  MarkdownPages(tree.root, "qorsa-cli", rest[0], &err);
  if (err) {
    log::Print(err.Message());
    r.exitNow = 1;
  }
}

std::vector<Command> Commands(Tree& tree) {
  std::vector<Command> cmds;
  cmds.push_back({"login", "Login. Necessary for qorsad to run",
                  "\nOnce you are logged in you can start using qorsa-cli.\n\n"
                  "Logging into qorsacli is done using a Personal login token.\n"
                  "This token can be generated on the Security tab under account\n"
                  "settings when logged in on our website.\n\n"
                  "This token is valid for a short time, and can only be used once.\n"
                  "If login fails for any reason, you should generate a new token.\n\n"
                  "Once login is complete, you will also be prompted to provide\n"
                  "a name for this device which will be used to identify this device\n"
                  "on the website.\n ",
                  false, nullptr, LoginAction});
  cmds.push_back({"logout", "Logout. Resets credentials and stop backups",
                  "\nqorsa-cli logout will reset qorsad to its initial state,\n"
                  "unless the --keeplocalconfig flag is used.\n\n"
                  "Otherwise after login you will have to add backups again.",
                  false,
                  [](CLI::App* c) { c->add_flag("--keeplocalconfig")->description("retain the local config ")->group(""); },
                  LogoutAction});
  Command device{"device", "", "", true, nullptr, nullptr};
  device.children.push_back({"recreate", "",
                             "Recreates a device that has been deleted on the server.\n\n"
                             "If you deleted a device in the webapp, backup cannot continue. Running this "
                             "command will\nRecreate the device and recreate any local backups on the server. \n"
                             "Files uploaded before deleting the device will be reuploaded.\n",
                             false, nullptr, DeviceRecreateAction});
  cmds.push_back(device);
  cmds.push_back({"version", "Show version information", "", false, nullptr, VersionAction});
  cmds.push_back({"status", "Shows you the state of the system right now", "", false,
                  [](CLI::App* c) {
                    c->add_flag("-v,--verbose")->description("verbose output for status. includes a full list of file errors");
                    c->add_flag("--json")->description("output status in json");
                  },
                  StatusAction});
  cmds.push_back({"web", "Open qorsacloud website", "\nOpen qorsacloud website\n\t", false, nullptr, WebAction});
  Command markdown{"markdown", "A brief description of your command",
                   "Writes the help of every command as Markdown pages into a folder.", true, nullptr,
                   [&tree](Run& r) { MarkdownAction(r, tree); }};
  markdown.takesArgs = true;
  cmds.push_back(markdown);
  Command help{"help", "Help about any command",
               "Help provides help for any command in the application.\nSimply type qorsa-cli help [path to command] "
               "for full details.",
               false, nullptr, [&tree](Run& r) { HelpAction(r, tree); }};
  help.takesArgs = true;
  cmds.push_back(help);
  return cmds;
}

void Build(CLI::App* parent, Command& c, std::map<CLI::App*, Action>* actions) {
  CLI::App* app = parent->add_subcommand(c.name, c.shortHelp);
  if (!c.longHelp.empty()) app->footer(c.longHelp);
  app->fallthrough();
  if (c.hidden) app->group("");
  if (c.flags) c.flags(app);
  if (c.takesArgs) app->allow_extras();
  if (c.action) (*actions)[app] = c.action;
  for (Command& child : c.children) Build(app, child, actions);
}

CLI::App* Leaf(CLI::App* app) {
  for (CLI::App* sub : app->get_subcommands()) return Leaf(sub);
  return app;
}

}  // namespace

int Execute(const std::vector<std::string>& args, const Environment& env) {
  log::SetOutput([&env](std::string_view line) { *env.err << line; });
  log::SetFlags(0);
  log::SetPrefix("");

  Run r{env, args};
  Tree tree;
  CLI::App root(
      "\n qorsa-cli, the command line client for Qorsacloud\n\n qorsa-cli lets you manage qorsad, the continuous\n"
      " backup service from Qorsacloud.\n\t",
      "qorsa-cli");
  tree.root = &root;
  root.add_option("--host", r.host, "the ip address of the host qorsad is running on")->capture_default_str();
  root.add_option("--port", r.port, "the port qorsad is listening on")->capture_default_str();
  std::vector<Command> cmds = Commands(tree);
  std::map<CLI::App*, Action> actions;
  for (Command& c : cmds) Build(&root, c, &actions);

  // CLI11 reads the words from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    *env.out << Leaf(&root)->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    *env.out << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    *env.err << "Error: " << e.what() << "\n" << Leaf(&root)->help() << "\n";
    return 1;
  }
  r.cmd = Leaf(&root);
  auto action = actions.find(r.cmd);
  if (action == actions.end()) {
    // A command without an action of its own shows its help.
    *env.out << r.cmd->help();
    return 0;
  }
  if (Error err = Startup(r)) {
    *env.err << "Error: " << err.Message() << "\n" << (r.silentUsage ? "" : r.cmd->help()) << "\n";
    return 1;
  }
  action->second(r);
  if (r.exitNow) return *r.exitNow;
  return Finish(r);
}

Result<qorsadclient::DialOptions> DefaultDialOptions(std::string_view builtinCert) {
  qorsadclient::DialOptions o;
  o.rootPem = std::string(builtinCert);
  std::string certFile;
  if (const char* env = std::getenv(kCertFileEnv); env != nullptr && *env != '\0') {
    certFile = env;
  } else if (auto configured = config::GetOverriddenTLSCertFile(); configured && !configured->String().empty()) {
    certFile = configured->String();
  }
  if (!certFile.empty()) {
    std::ifstream f(certFile, std::ios::binary);
    if (!f) return errors::Fail(errors::PathError("open", certFile, errno));
    std::stringstream ss;
    ss << f.rdbuf();
    o.rootPem = ss.str();
  }
  return o;
}

namespace {

Result<std::string> TokenDataDir() {
  if (auto configured = config::GetOverriddenDataDir(); configured && !configured->String().empty()) {
    return configured->String();
  }
  auto home = HomePath();
  if (!home) return errors::Fail(home.error());
  return home->String() + "/.qorsad";
}

}  // namespace

std::string ApiTokenSource() {
  if (const char* env = std::getenv(apitoken::kEnvVar); env != nullptr && *env != '\0') return apitoken::kEnvVar;
  auto dataDir = TokenDataDir();
  if (!dataDir) return std::string(apitoken::kFileName);
  return *dataDir + "/" + std::string(apitoken::kFileName);
}

Result<std::string> ReadApiToken() {
  auto dir = TokenDataDir();
  if (!dir) return errors::Fail(dir.error());
  const std::string& dataDir = *dir;
  auto token = apitoken::Read(dataDir);
  if (!token) {
    return errors::Fail(errors::WithInner(
        fmt::format("cannot read the API token of qorsad from {}/{} (or {}): {}", dataDir, apitoken::kFileName,
                    apitoken::kEnvVar, token.error().Message()),
        token.error()));
  }
  return *token;
}

Result<std::string> Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(errors::Errno(errno));
  return std::string(buf);
}

void OpenBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace qorsa::cmd
