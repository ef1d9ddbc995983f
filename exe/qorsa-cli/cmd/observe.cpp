// observe: what the daemon transfers right now, live on a terminal or as raw lines.
#include <thread>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/backup.h"
#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/observeui.h"
#include "exe/qorsa-cli/cmd/termtext.h"

namespace qorsa::cmd {

namespace {

struct Plan {
  api::ObserveRequest request;
  ObserveConfig config;
};

// The job with that ID (the last of several).
Result<api::Transfer> FindJob(const Result<std::vector<api::Transfer>>& jobs, const std::string& id, const char* kind) {
  if (!jobs) return errors::Fail(jobs.error());
  const api::Transfer* found = nullptr;
  for (const auto& t : *jobs) {
    if (t.id() == id) found = &t;
  }
  if (!found) return errors::Fail(errors::Errorf("Could not find {} matching [{}]", kind, id));
  return *found;
}

Result<Plan> PlanFor(Run& r) {
  Plan p;
  const auto& user = r.daemonSettings.user();
  if (std::string id = r.option("--downloadid"); !id.empty()) {
    auto found = FindJob(r.daemonClient->ListDownloads(), id, "download");
    if (!found) return errors::Fail(found.error());
    p.config = {found->remote(), ObserveMode::Download, "", id, false, true, user.usesiunits()};
    p.request.set_toobserve(api::ObserveRequest::Download);
    p.request.set_name(id);
  } else if (std::string uid = r.option("--uploadid"); !uid.empty()) {
    auto found = FindJob(r.daemonClient->ListUploads(), uid, "upload");
    if (!found) return errors::Fail(found.error());
    p.config = {found->local(), ObserveMode::Upload, uid, "", true, false, false};
    p.request.set_toobserve(api::ObserveRequest::Upload);
    p.request.set_name(uid);
  } else if (std::string backup = r.option("--backup"); !backup.empty()) {
    auto b = matchPathOrPatternToBackup(*r.daemonClient, backup);
    if (!b) return errors::Fail(b.error());
    p.config = {b->Name, ObserveMode::Backup, b->Name, "", true, false, false};
    p.request.set_toobserve(api::ObserveRequest::Backup);
    p.request.set_name(b->Path);
  } else if (r.flag("--sync")) {
    p.config = {"Sync", ObserveMode::Sync, "sync-uploads", "sync-downloads", true, true, false};
    p.request.set_toobserve(api::ObserveRequest::Sync);
  } else {
    const bool up = r.flag("--uploads"), down = r.flag("--downloads");
    p.config = {"", ObserveMode::All, "", "", up || !down, down || !up, false};
    p.request.set_toobserve(api::ObserveRequest::All);
  }
  return p;
}

Error Observe(Run& r) {
  auto plan = PlanFor(r);
  if (!plan) return plan.error();
  const bool terminal = r.env.OutputIsTerminal();
  auto clean = [terminal](std::string_view s) { return TerminalText(s, terminal); };
  auto never = concurrent::Chan<concurrent::Unit>::Make();
  // Raw lines only when asked for: off a terminal the live view cannot be set up, and that is
  // the outcome rather than a stream nobody asked to read.
  if (r.flag("--debug")) {
    return qorsadclient::Observe(*r.daemonClient, plan->request, nullptr, r.out(), clean, never);
  }
  Observeui view(plan->config, r.env.screen ? r.env.screen() : ui::NewTerminalScreen(), terminal);
  auto stop = concurrent::Chan<concurrent::Unit>::Make();
  Error streamErr;
  bool streamEnded = false;
  std::mutex mu;
  std::thread stream([&] {
    Error err = qorsadclient::Observe(*r.daemonClient, plan->request, &view, r.out(), clean, stop);
    {
      std::lock_guard lock(mu);
      streamErr = err;
      streamEnded = true;
    }
    view.Abort();
  });
  const auto& user = r.daemonSettings.user();
  Error loopErr = view.Loop(static_cast<int>(user.maxdownloads()), static_cast<int>(user.maxuploads()));
  bool endedByStream = false;
  {
    std::lock_guard lock(mu);
    endedByStream = streamEnded;
  }
  // A quit key leaves the stream open, and a terminal that could not be set up never let it
  // start waiting on the view: end both so the command can return.
  if (loopErr) view.Abort();
  stop.Close();
  stream.join();
  if (loopErr) return loopErr;
  // Quitting with a key while the stream was open is a success; a stream that ended is reported.
  return endedByStream ? streamErr : Error();
}

const char* const kObserveHelp =
    "By default 'qorsa-cli observe' shows all ongoing uploads and downloads.\n"
    "It can show only downloads with the --downloads flag or only uploads with the --uploads flag.\n\n"
    "To narrow further:\n"
    "  --downloadid=[id]   can be used to specify a download started with 'qorsa-cli download'\n"
    "  --backup=[path]     can be used to specify a backup\n"
    "  --sync              can be used to specify sync\n";

}  // namespace

Command ObserveCommand() {
  Command c{.name = "observe", .shortHelp = "Observe ongoing uploads and/or downloads", .longHelp = kObserveHelp};
  c.flags = {{"-d,--downloads", "show ongoing downloads"},
             {"-u,--uploads", "show ongoing uploads"},
             {"--sync", "show sync folder activity"},
             {"--debug", "only display text spam", true}};
  c.options = {{"--downloadid", "specify an ongoing download to observe", "", false, completeDownloadIDs},
               {"--uploadid", "specify an ongoing upload to observe", "", false, completeUploadIDs},
               {"--backup", "show activity for a backup folder", "", false, completeBackupNames}};
  c.action = Observe;
  return c;
}

}  // namespace qorsa::cmd
