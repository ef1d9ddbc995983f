// Hidden commands for support and development: the network diagnostics, the busy paths, a
// memory profile, the daemon's debug switches and call delays, a test feedback message, whether
// the daemon can back paths up and the import of another application's settings.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/strings/strings.h"

namespace qorsa::cmd {

namespace {

// The long help of memory-dump spells this name out as well, so the two must be changed together.
constexpr const char* kMemoryDumpFile = "qorsad-memory-dump.pb.gz";

// Logs the record as JSON with a one-blank indent, zero fields left out.
Error LogJSON(const google::protobuf::Message& m) {
  // The text goes through the log and not through r.out(), so a caller that captures the command's
  // output does not get the JSON there. A record that cannot be turned into JSON is returned as
  // the error and nothing is logged.
  auto text = plainjson::MarshalIndent(m, "", " ");
  if (!text) return text.error();
  log::Print(*text);
  return Error();
}

// Two kinds of reply end this command without an error. When the reply says ok, its data is
// written raw to the output; otherwise the whole record is logged as JSON, so that its other
// fields can be read.
Error NetworkDebug(Run& r) {
  auto resp = r.daemonClient->StartNetworkDebug();
  if (!resp) return resp.error();
  if (resp->ok()) {
    r.out() << resp->data() << "\n";
    return Error();
  }
  return LogJSON(*resp);
}

Error WorkWatcher(Run& r) {
  auto resp = r.daemonClient->WorkWatcherDebugDump();
  if (!resp) return resp.error();
  return LogJSON(*resp);
}

// This process only works out the full path and sends it; the profile itself is the daemon's work.
// With --path /tmp/d the daemon is sent /tmp/d/qorsad-memory-dump.pb.gz, and without the option
// the same file name in the home folder.
Error MemoryDump(Run& r) {
  auto home = HomePath();
  if (!home) return home.error();
  localpath::LPath target = home->Join(kMemoryDumpFile);
  if (std::string folder = r.option("--path"); !folder.empty()) {
    auto given = localpath::NewFromPublicString(folder);
    if (!given) return given.error();
    target = given->Join(kMemoryDumpFile);
  }
  log::Printf("Creating memory profile @ {}", target.String());
  auto resp = r.daemonClient->MemoryDump(target.String());
  if (!resp) return resp.error();
  return LogJSON(*resp);
}

// The one "Ops" line of a failed debug-settings call, in the words of every other command for a
// daemon that does not answer; the run still ends with code 1.
Error Ops(Run& r, const Error& err) {
  // An error that carries no gRPC status keeps its own message. UNAVAILABLE is replaced by the
  // hint with the host name, and other codes go through rpcerror, so INTERNAL with the text
  // "broken" ends as "Ops broken".
  Error shown = err;
  if (const auto* st = qorsadclient::StatusOf(err)) {
    shown = st->code() == grpc::StatusCode::UNAVAILABLE
                ? errors::Errorf("Could not connect to qorsad. Is it running on {} ?", r.qorsadHostname())
                : rpcerror::FromError(err);
  }
  return ExitWith("Ops " + shown.Message() + "\n");
}

Error ShowDebugSettings(Run& r) {
  auto s = r.daemonClient->GetDebugSettings();
  if (!s) return Ops(r, s.error());
  return LogJSON(*s);
}

// The one word of an on/off command.
Error OnOrOff(Run& r) {
  // Switch reads words()[0] without looking at the count, so this check has to pass before the
  // action runs. No word, two words or a word such as "maybe" give the usage error, while "On" and
  // "OFF" pass because case is ignored.
  std::vector<std::string> words = r.words();
  if (words.size() == 1) {
    std::string w = strings::ToLowerASCII(words[0]);
    if (w == "on" || w == "off") return Error();
  }
  return errors::New("expects one argument: on or off");
}

// Changes one field by reading the whole record, calling the given setter on it and sending the
// whole record back. The read has to come first: a record built from scratch would carry zero
// values for the other switches and an empty list of delays.
Error Switch(Run& r, void (api::DebugSettings::*set)(bool)) {
  auto s = r.daemonClient->GetDebugSettings();
  if (!s) return Ops(r, s.error());
  ((*s).*set)(strings::ToLowerASCII(r.words()[0]) == "on");
  // Reached only after a successful read, so a daemon that fails the read is sent no settings at
  // all.
  if (Error err = r.daemonClient->SetDebugSettings(*s)) return Ops(r, err);
  return Error();
}

// Builds one on/off command around a setter of the settings record. The word check, the completion
// and the action belong together, since the action treats any word other than "on" as off.
Command SwitchCommand(const char* name, void (api::DebugSettings::*set)(bool)) {
  Command c{.name = name};
  c.takesWords = true;
  c.wordsUsage = "on|off";
  c.checkWords = OnOrOff;
  c.complete = Offer({"on", "off"});
  // The setter pointer is captured by value because the action runs after this function has
  // returned, when a reference to the parameter would dangle.
  c.action = [set](Run& r) { return Switch(r, set); };
  return c;
}

// Adds or removes a delay with the same read, change and send-back steps as Switch, but its errors
// are returned as they are, without the "Ops" line.
Error GrpcDelay(Run& r) {
  // Parsed before the daemon is called, so a bad text such as "x" is refused with the settings
  // untouched. This happens with --delete too, where the option's default of 100ms satisfies it.
  auto delay = datetime::ParseDuration(r.option("--delay"));
  if (!delay) return delay.error();
  auto s = r.daemonClient->GetDebugSettings();
  if (!s) return s.error();
  const std::string method = r.option("--method");
  // Removes the first entry whose method name is exactly the same; later entries for that method
  // stay. From 100ms and 1m30s for one method, a delete leaves 1m30s. Without a match the list is
  // sent back unchanged and the command still succeeds.
  if (r.flag("--delete")) {
    auto* delays = s->mutable_delays();
    for (int i = 0; i < delays->size(); ++i) {
      if (delays->Get(i).methodname() == method) {
        // The loop must stop here: the later entries have moved down by one, so going on with ++i
        // would skip the entry that took this place.
        delays->DeleteSubrange(i, 1);
        break;
      }
    }
  } else {
    // Appends without looking for an earlier entry of the same method, so one method can have
    // several.
    api::DebugGrpcDelay* d = s->add_delays();
    d->set_methodname(method);
    // The delay is written back from the parsed value, which brings it into one form: "90s" is
    // stored as "1m30s".
    d->set_delayduration(datetime::DurationString(*delay));
  }
  return r.daemonClient->SetDebugSettings(*s);
}

Error SendFeedback(Run& r) {
  api::SendFeedbackRequest req;
  req.set_text("Hello from qorsa-cli");
  req.set_emotion(2);  // negative
  if (Error err = r.daemonClient->SendFeedback(req)) {
    // The error is logged here and also returned, so the command still ends as failed.
    log::Printf("WAT {}", err.Message());
    return err;
  }
  return Error();
}

Error Stat(Run& r) {
  auto result = r.daemonClient->Stat(r.words());
  if (!result) return result.error();
  // The result is written as the daemon client gives it, with no line break added, and flushed at
  // once.
  r.out() << *result << std::flush;
  return Error();
}

Error ImportSettings(Run& r) {
  // The output stream is handed to the client call, so what it writes there can appear before the
  // call returns.
  if (Error err = r.daemonClient->ImportSettings(r.out())) {
    log::Printf("WAT {}", err.Message());
    return err;
  }
  return Error();
}

}  // namespace

Command DebugCommand() {
  Command ww{.name = "ww", .hidden = true};
  ww.takesWords = true;
  ww.action = WorkWatcher;
  Command dump{.name = "memory-dump", .hidden = true};
  dump.longHelp =
      "Writes a memory profile of qorsad into the folder given with --path, or into the home folder.\n"
      "Read the file with a pprof profile viewer: go tool pprof qorsad-memory-dump.pb.gz";
  dump.options = {{"--path", "the folder to write the memory dump into. defaults to $HOME"}};
  dump.takesWords = true;
  dump.action = MemoryDump;
  // The parent has an action of its own besides its children: plain "debug" starts the network
  // diagnostics, while "debug ww" and "debug memory-dump" run the child.
  Command c{.name = "debug", .shortHelp = "start network diagnostics", .hidden = true};
  c.takesWords = true;
  c.action = NetworkDebug;
  c.children = {std::move(ww), std::move(dump)};
  return c;
}

Command DebugsettingsCommand() {
  Command delay{.name = "grpcdelay"};
  // The third value is the default, used when --delay is not given. GrpcDelay parses the option in
  // every run, so this text must stay a valid duration.
  delay.options = {{"--delay", "the delay, as a duration text (100ms, 1.5s, 1m30s)", "100ms"},
                   {"--method", "the full method name. For instance /api.Qorsa/Status"}};
  delay.flags = {{"--delete", "remove the delay"}};
  delay.takesWords = true;
  delay.action = GrpcDelay;
  Command c{.name = "debugsettings", .hidden = true};
  c.takesWords = true;
  c.action = ShowDebugSettings;
  // Each line ties a command name to the generated setter it calls; another boolean switch needs
  // one more line here and no new action.
  c.children = {std::move(delay), SwitchCommand("profiling", &api::DebugSettings::set_profiling),
                SwitchCommand("grpclogging", &api::DebugSettings::set_grpclogging),
                SwitchCommand("shellext-tracing", &api::DebugSettings::set_shellexttracing)};
  return c;
}

Command SendfeedbackCommand() {
  Command c{.name = "sendfeedback", .shortHelp = "send random feedback", .hidden = true};
  c.takesWords = true;
  c.action = SendFeedback;
  return c;
}

Command StatCommand() {
  Command c{.name = "stat", .shortHelp = "check if qorsad can stat a file/directory", .hidden = true};
  c.takesWords = true;
  c.wordsUsage = "PATH...";
  c.actsAfterFailedGreeting = true;
  c.action = Stat;
  return c;
}

Command ImportsettingsCommand() {
  Command c{.name = "importsettings", .shortHelp = "import settings from a different qorsacloud app", .hidden = true};
  c.takesWords = true;
  c.action = ImportSettings;
  return c;
}

}  // namespace qorsa::cmd
