#include "exe/qorsa-cli/cmd/root.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/device.h"
#include "pkg/log/log.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/version/version.h"

namespace qorsa::cmd {

// The command groups in the order the help lists them; the group G is GCommand(), defined in
// its own file. A new group is one line here.
#define QORSA_CLI_GROUPS(G) \
  G(Login)                  \
  G(Logout)                 \
  G(Device)                 \
  G(Version)                \
  G(Status)                 \
  /* settings and backups */ \
  G(Config)                 \
  G(Add)                    \
  G(Rem)                    \
  G(Scan)                   \
  G(Pause)                  \
  G(Resume)                 \
  G(BackupHistory)          \
  G(Ignores)                \
  G(Webhook)                \
  G(DeleteBackupItem)       \
  G(MoveBackupItem)         \
  G(CopyBackupItem)         \
  /* support and development */ \
  G(Debug)                  \
  G(Debugsettings)          \
  G(Sendfeedback)           \
  G(Stat)                   \
  G(Importsettings)         \
  /* the daemon's records and log */ \
  G(Dump)                   \
  G(Decodetree)             \
  G(Logfile)                \
  G(Tail)                   \
  /* sync */                \
  G(Sync)                   \
  /* listings and transfers */ \
  G(Ls)                     \
  G(Revisions)              \
  G(Download)               \
  G(Archive)                \
  G(Share)                  \
  G(ShareFolder)            \
  G(Trash)                  \
  G(Observe)                \
  G(List)                   \
  G(Web)                    \
  G(Tui)                    \
  G(Completion)             \
  G(Markdown)               \
  G(Help)

#define QORSA_CLI_DECLARE_GROUP(G) Command G##Command();
QORSA_CLI_GROUPS(QORSA_CLI_DECLARE_GROUP)
#undef QORSA_CLI_DECLARE_GROUP

const char* const kRevokedSession =
    "The session has been revoked. You need to logout and login again.\n"
    "\n"
    "To keep your local backup/sync config run the below logout command\n"
    "\n"
    " qorsa-cli logout --keeplocalconfig \n"
    "\n"
    "Then if you login the same user qorsad will keep your current setup\n";

namespace {

// A command's words are the positional of a nameless, hidden part of it: positional, so that a
// word naming another command ("help status") stays a word; apart, so that the usage is unchanged.
const char* const kWords = "words";

const CLI::App* WordsOf(const CLI::App* c) {
  for (const CLI::App* sub : c->get_subcommands({})) {
    if (sub->get_name().empty() && sub->get_option_no_throw(kWords) != nullptr) return sub;
  }
  return nullptr;
}

// "qorsa-cli config scaninterval": the names from the root down.
std::string CommandPath(const CLI::App* c) {
  std::string path = c->get_name();
  for (const CLI::App* p = c->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// The command's own usage; help() would show the usage of the command run beneath it instead.
std::string UsageOf(const CLI::App* c) {
  return c->get_formatter()->make_help(c, CommandPath(c), CLI::AppFormatMode::Normal);
}

// The generated usage with the command's words named after its options.
class WordsUsage final : public CLI::Formatter {
 public:
  explicit WordsUsage(std::string words) : words_(std::move(words)) {}
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string line = CLI::Formatter::make_usage(app, std::move(name));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line + " " + words_ + "\n";
  }

 private:
  std::string words_;
};

// The words of the command line in the order they were typed, from first to last.
std::string Quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "\"" : " \"") + w + "\"";
  return out;
}

// A parse error in the words of a person: what was wrong and what to do, without the parser's terms.
std::string ParseErrorText(const CLI::ParseError& e, const CLI::App* cmd) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The error carries the name of the command that was left with the words (the root, when
    // they fell through to it).
    const CLI::App* from = cmd;
    while (from != nullptr && from->get_name() != e.get_name()) from = from->get_parent();
    if (from == nullptr) from = cmd;
    const std::vector<std::string> extras = from->remaining();
    // The words are the typed ones of the command reached: a command with commands beneath it
    // was given an unknown one, any other one words it does not take.
    const bool hasCommands = cmd->get_parent() == nullptr ||
                             !cmd->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }).empty();
    if (hasCommands && !extras.empty() && !extras.front().starts_with("-")) {
      return fmt::format("unknown command \"{}\" for \"{}\"\nRun '{} --help' for the commands.", extras.front(),
                         CommandPath(cmd), CommandPath(cmd));
    }
    return fmt::format("unknown {} {}\nRun '{} --help' for usage.", extras.size() == 1 ? "argument" : "arguments",
                       Quoted(extras), CommandPath(cmd));
  }
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr || dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    // "--backup: 1 required TEXT missing"
    size_t colon = what.find(':');
    if (colon != std::string::npos && what.starts_with("-")) {
      return fmt::format("flag {} needs a value\nRun '{} --help' for usage.", what.substr(0, colon), CommandPath(cmd));
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr || dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
    return fmt::format("invalid value: {}\nRun '{} --help' for usage.", what, CommandPath(cmd));
  }
  return fmt::format("{}\nRun '{} --help' for usage.", what, CommandPath(cmd));
}

}  // namespace

bool Run::flag(std::string_view name) const {
  const CLI::Option* o = cmd->get_option_no_throw(std::string(name));
  return o != nullptr && o->count() > 0;
}

std::vector<std::string> Run::words() const {
  const CLI::App* words = WordsOf(cmd);
  return words != nullptr ? words->get_option(kWords)->results() : std::vector<std::string>();
}

std::string Run::option(std::string_view name) const {
  const CLI::Option* o = cmd->get_option_no_throw(std::string(name));
  if (o == nullptr) return "";
  return o->count() > 0 ? o->results().back() : o->get_default_str();
}

namespace {

class ExitNode final : public errors::Node {
 public:
  ExitNode(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string Message() const override { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

}  // namespace

Error ExitWith(std::string text, int code) { return Error(std::make_shared<ExitNode>(std::move(text), code)); }

namespace {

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

void printLine() { log::Print(std::string(43, '-')); }

// --- hooks ----------------------------------------------------------------------------------

// Connects and greets the daemon. silentUsage is set for the errors that are shown without the
// command's usage, unreachable when no daemon answered.
Error Startup(Run& r, bool* silentUsage, bool* unreachable) {
  if (!needsInit(r.cmd)) return Error();
  auto options = r.env.dialOptions ? r.env.dialOptions() : Result<qorsadclient::DialOptions>();
  if (!options) return options.error();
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
  if (!cli) return cli.error();
  r.daemonClient = std::move(*cli);
  if (onlyNeedsClient(r.cmd)) return Error();

  auto hello = r.daemonClient->Initialize();
  if (!hello) {
    Error err = hello.error();
    const auto* status = qorsadclient::StatusOf(err);
    if (status != nullptr && status->code() == grpc::StatusCode::UNAUTHENTICATED) {
      if (tokenErr) return tokenErr;
      // A well-formed token that the daemon refuses: say where it came from, so the user knows
      // which file (or variable) is stale.
      if (r.env.apiTokenSource) {
        return errors::WithInner(fmt::format("qorsad refused the API token from {}: {}", r.env.apiTokenSource(),
                                             status->message()),
                                 err);
      }
    }
    if (const auto* st = status) {
      if (r.cmd->get_name() == "version") log::Printf("qorsa-cli version {}", r.env.version);
      if (st->code() == grpc::StatusCode::UNAVAILABLE) {
        *unreachable = true;
        err = errors::Errorf("Could not connect to qorsad. Is it running on {} ?", r.qorsadHostname());
      } else if (st->code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        err = errors::New("Connected but qorsad did not respond to query within deadline");
      } else if (auto rec = rpcerror::ToQerror(err)) {
        if (rec->code() == qerror::Error::SessionRevoked) {
          if (r.cmd->get_name() == "logout") return Error();
          *silentUsage = true;
          err = errors::New(kRevokedSession);
        } else if (rec->code() == qerror::Error::SessionMaintenance) {
          *silentUsage = true;
          err = errors::New("We'll be back soon! Maintenance is ongoing.");
        }
      }
    }
    return err;
  }
  r.helloResponse = *hello;
  r.daemonSettings = hello->settings();
  r.daemonExecutable = hello->daemoninfo().executablepath();

  const std::string& cmdName = r.cmd->get_name();
  if (!r.helloResponse.userinfo().username().empty() && r.helloResponse.userinfo().device().name().empty() &&
      cmdName != "login" && cmdName != "logout") {
    auto host = r.env.Hostname();
    if (!host) return errors::Errorf("unable to resolve hostname for device: {}", host.error().Message());
    log::Print("The device name has not been set. You need to choose a device name before continuing");
    if (Error err = DeviceSetup(*r.daemonClient, *host, r.in(), r.out())) return err;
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
                             r.env.sites.updates + "/freebsd/[ARCH]/\n");
      if (r.args.empty() || r.args[0] != "status") printLine();
    }
  }
  return Error();
}

// The one report of the action's error, and the exit code.
int Report(const Environment& env, const Error& actionErr) {
  if (!actionErr) return 0;
  if (const auto* exit = dynamic_cast<const ExitNode*>(actionErr.node())) {
    *env.err << exit->Message();
    return exit->code();
  }
  Error err = actionErr;
  if (const auto* st = qorsadclient::StatusOf(err)) {
    err = st->code() == grpc::StatusCode::UNAVAILABLE ? errors::New("Could not connect to qorsad")
                                                       : rpcerror::FromError(err);
  }
  log::Print("ERROR  " + err.Message());
  return 1;
}

class FixedUsage final : public CLI::FormatterBase {
 public:
  FixedUsage(std::string text, std::string longHelp) : text_(std::move(text)), longHelp_(std::move(longHelp)) {}
  std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override { return text_ + "\n"; }
  // Asked for, the help leads with the command's long text, which the fixed usage has no place for.
  std::string Help() const {
    std::string lead = longHelp_;
    while (!lead.empty() && std::isspace(static_cast<unsigned char>(lead.back()))) lead.pop_back();
    return lead.empty() ? text_ + "\n" : lead + "\n\n" + text_ + "\n";
  }

 private:
  std::string text_;
  std::string longHelp_;
};

// What --help and the help command show: the usage, led by the long help where the usage is fixed.
std::string HelpOf(const CLI::App* c) {
  if (auto fixed = std::dynamic_pointer_cast<const FixedUsage>(c->get_formatter())) return fixed->Help();
  return UsageOf(c);
}

// --- the tree -------------------------------------------------------------------------------

class AppTree final : public Tree {
 public:
  explicit AppTree(CLI::App* root) : root_(root) {}

  std::optional<std::string> Usage(const std::vector<std::string>& words) const override {
    const CLI::App* target = Find(words);
    if (target == nullptr) return std::nullopt;
    return UsageOf(target);
  }

  std::optional<std::string> Help(const std::vector<std::string>& words) const override {
    const CLI::App* target = Find(words);
    if (target == nullptr) return std::nullopt;
    return HelpOf(target);
  }

  std::vector<Page> Pages() const override {
    std::vector<Page> pages;
    Collect(root_, "qorsa-cli", &pages);
    return pages;
  }

 private:
  const CLI::App* Find(const std::vector<std::string>& words) const {
    CLI::App* target = root_;
    for (const std::string& word : words) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : target->get_subcommands({})) {
        if (!sub->get_name().empty() && sub->get_name() == word) next = sub;
      }
      if (next == nullptr) return nullptr;
      target = next;
    }
    return target;
  }

  static void Collect(CLI::App* c, const std::string& path, std::vector<Page>* pages) {
    pages->push_back({path, c->get_description(), UsageOf(c)});
    for (CLI::App* sub : c->get_subcommands({})) {
      if (!sub->get_group().empty()) Collect(sub, path + " " + sub->get_name(), pages);
    }
  }

  CLI::App* root_;
};

// What the run needs of a command once its declaration is gone.
struct Entry {
  std::function<Error(Run&)> action;
  int exactWords = -1;
  bool errorWithUsage = false;
  std::function<Error(Run&)> checkWords;
  bool actsAfterFailedGreeting = false;
};

void Build(CLI::App* parent, const Command& c, std::map<CLI::App*, Entry>* entries,
           std::deque<std::vector<std::string>>* words) {
  CLI::App* app = parent->add_subcommand(c.name, c.shortHelp);
  if (!c.longHelp.empty()) app->footer(c.longHelp);
  if (!c.usage.empty()) {
    app->formatter(std::make_shared<FixedUsage>(c.usage, c.longHelp));
  } else if (c.takesWords && !c.wordsUsage.empty()) {
    app->formatter(std::make_shared<WordsUsage>(c.wordsUsage));
  }
  app->fallthrough();
  if (c.hidden) app->group("");
  for (const Flag& f : c.flags) {
    CLI::Option* o = app->add_flag(f.names)->description(f.description);
    if (f.hidden) o->group("");
  }
  for (const Option& opt : c.options) {
    CLI::Option* o = app->add_option(opt.names, opt.description)->default_str(opt.defaultValue);
    if (opt.hidden) o->group("");
  }
  if (c.takesWords) {
    CLI::App* part = app->add_subcommand("", "");
    part->group("");
    part->add_option(kWords, words->emplace_back());
    app->allow_extras();
  }
  if (c.action) (*entries)[app] = Entry{c.action, c.exactWords, c.errorWithUsage, c.checkWords, c.actsAfterFailedGreeting};
  for (const Command& child : c.children) Build(app, child, entries, words);
}

CLI::App* Leaf(CLI::App* app) {
  for (CLI::App* sub : app->get_subcommands()) {
    if (!sub->get_name().empty()) return Leaf(sub);
  }
  return app;
}

// --- shell completion -----------------------------------------------------------------------

std::vector<std::string> FlagNames(const std::string& names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string n = names.substr(start, end - start);
    while (!n.empty() && n.front() == ' ') n.erase(0, 1);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (!n.empty()) out.push_back(n);
    start = end + 1;
  }
  return out;
}

completion::Func Bind(const Completer& c, Run& r) {
  if (!c) return nullptr;
  return [c, &r](const std::vector<std::string>& args, const std::string& toComplete) { return c(r, args, toComplete); };
}

completion::Node CompletionNode(const Command& c, Run& r) {
  completion::Node n{.name = c.name, .description = c.shortHelp, .hidden = c.hidden};
  for (const Flag& f : c.flags) n.flags.push_back({FlagNames(f.names), f.description, false, f.hidden, nullptr});
  for (const Option& o : c.options) {
    n.flags.push_back({FlagNames(o.names), o.description, true, o.hidden, Bind(o.complete, r)});
  }
  if (c.complete) {
    n.complete = Bind(c.complete, r);
  } else if (!c.takesWords && c.children.empty()) {
    n.complete = [](const std::vector<std::string>&, const std::string&) {
      return completion::Result{{}, completion::NoFileComp};
    };
  }
  for (const Command& child : c.children) n.children.push_back(CompletionNode(child, r));
  return n;
}

// The request command of the completion scripts: the candidates for the last of the words. It
// connects without a greeting, so that completing never prompts (device naming), never prints a
// notice and works when no daemon runs.
int CompleteRequest(Run& r, const std::vector<Command>& groups, size_t request, bool descriptions) {
  // The global flags before the request word (an alias that names a port) count as typed words.
  std::vector<std::string> words(r.args.begin(), r.args.begin() + request);
  words.insert(words.end(), r.args.begin() + request + 1, r.args.end());
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    for (auto [name, target] : {std::pair{"--host", &r.host}, std::pair{"--port", &r.port}}) {
      if (words[i] == name) *target = words[i + 1];
      if (words[i].starts_with(std::string(name) + "=")) *target = words[i].substr(std::string(name).size() + 1);
    }
  }
  auto options = r.env.dialOptions ? r.env.dialOptions() : Result<qorsadclient::DialOptions>();
  if (options) {
    if (r.env.apiToken) {
      if (auto token = r.env.apiToken()) options->apiToken = *token;
    }
    if (auto cli = qorsadclient::Cli::NewCli(r.qorsadHostname(), r.env.version, *options)) {
      r.daemonClient = std::move(*cli);
    }
  }
  completion::Node root{.name = "qorsa-cli"};
  root.flags = {{{"--host"}, "the ip address of the host qorsad is running on", true},
                {{"--port"}, "the port qorsad is listening on", true},
                {{"-h", "--help"}, "help for qorsa-cli"}};
  for (const Command& g : groups) root.children.push_back(CompletionNode(g, r));
  *r.env.out << completion::Format(completion::Complete(root, words), descriptions);
  return 0;
}

}  // namespace

int Execute(const std::vector<std::string>& args, const Environment& env) {
  if (env.clock == nullptr) {
    *env.err << "qorsa-cli: no clock given to the run\n";
    return 1;
  }
  if (env.fs == nullptr) {
    *env.err << "qorsa-cli: no file system given to the run\n";
    return 1;
  }
  log::SetOutput([&env](std::string_view line) { *env.err << line; });
  // The run's streams may go with it: what the process logs afterwards must not reach them.
  struct OutputAtEnd {
    ~OutputAtEnd() { log::SetOutput(nullptr); }
  } outputAtEnd;
  log::SetFlags(0);
  log::SetPrefix("");

  CLI::App root(
      "\n qorsa-cli, the command line client for Qorsacloud\n\n qorsa-cli lets you manage qorsad, the continuous\n"
      " backup service from Qorsacloud.\n\t",
      "qorsa-cli");
  AppTree tree(&root);
  Run r{env, tree, args};
  // Declared after r, so that it hands the connection over on every way out.
  struct Handover {
    Run& r;
    ~Handover() {
      if (r.env.keepConnection != nullptr && r.daemonClient) *r.env.keepConnection = std::move(r.daemonClient);
    }
  } handover{r};
  root.add_option("--host", r.host, "the ip address of the host qorsad is running on")->capture_default_str();
  root.add_option("--port", r.port, "the port qorsad is listening on")->capture_default_str();
  // One command per run, so that the words after it are its own.
  root.require_subcommand(0, 1);
  std::map<CLI::App*, Entry> entries;
  std::deque<std::vector<std::string>> words;
  std::vector<Command> groups;
#define QORSA_CLI_BUILD_GROUP(G) groups.push_back(G##Command());
  QORSA_CLI_GROUPS(QORSA_CLI_BUILD_GROUP)
#undef QORSA_CLI_BUILD_GROUP
  size_t request = 0;
  while (request < args.size()) {
    const std::string& a = args[request];
    if ((a == "--host" || a == "--port") && request + 1 < args.size()) {
      request += 2;
    } else if (a.starts_with("--host=") || a.starts_with("--port=")) {
      request += 1;
    } else {
      break;
    }
  }
  if (request < args.size() && (args[request] == completion::kRequest || args[request] == completion::kRequestNoDesc)) {
    return CompleteRequest(r, groups, request, args[request] == completion::kRequest);
  }
  for (const Command& g : groups) Build(&root, g, &entries, &words);

  // CLI11 reads the words from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    *env.out << HelpOf(Leaf(&root));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    *env.out << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    *env.err << "Error: " << ParseErrorText(e, Leaf(&root)) << "\n";
    return 1;
  }
  r.cmd = Leaf(&root);
  auto entry = entries.find(r.cmd);
  if (entry == entries.end()) {
    // A command without an action of its own shows its help.
    *env.out << UsageOf(r.cmd);
    return 0;
  }
  if (size_t n = r.words().size(); entry->second.exactWords >= 0 && n != size_t(entry->second.exactWords)) {
    *env.err << fmt::format("Error: accepts {} arg(s), received {}\n", entry->second.exactWords, n) << UsageOf(r.cmd)
             << "\n";
    return 1;
  }
  if (entry->second.checkWords) {
    if (Error err = entry->second.checkWords(r)) {
      *env.err << "Error: " << err.Message() << "\n" << UsageOf(r.cmd) << "\n";
      return 1;
    }
  }
  bool silentUsage = false, unreachable = false;
  if (Error err = Startup(r, &silentUsage, &unreachable)) {
    if (entry->second.actsAfterFailedGreeting && r.daemonClient && !unreachable) {
      Error actionErr = entry->second.action(r);
      return Report(env, actionErr ? actionErr : err);
    }
    *env.err << "Error: " << err.Message() << "\n" << (silentUsage ? "" : UsageOf(r.cmd)) << "\n";
    return 1;
  }
  Error err = entry->second.action(r);
  if (err && entry->second.errorWithUsage) {
    *env.err << "Error: " << err.Message() << "\n" << UsageOf(r.cmd) << "\n";
    return 1;
  }
  return Report(env, err);
}

}  // namespace qorsa::cmd
