/*
 * Runs the download screen through three views: viewMode 0 picks the remote entry, 1 the local
 * folder and 2 shows the progress. Client calls for starting and polling run in commands, and
 * their replies return to Update, where starting_ and polling_ keep a second request from going
 * out while one is pending. An occupied destination adds a yes/no prompt, with the target held in
 * asking_ until the answer. The same file handles the keys of the sync screen.
 */
#include <fmt/format.h>

#include "exe/qorsa-cli/cmd/tui/custom_tui/screens.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::custom_tui {

using namespace toolkit;

// With folder "/tmp" and remote "/docs/report/" the target is "/tmp/report", since trailing
// slashes are ignored.
Result<DownloadDest> DownloadTarget(fsenv::Env& env, const std::string& folder, const std::string& remote) {
  // The name comes from the remote path: it may not lead out of the folder chosen.
  auto target = localpath::FromBytes(folder).SafeJoin(LastPathElement(remote));
  if (!target) return errors::Fail(target.error());
  DownloadDest d{target->String()};
  // Lstat catches what Stat cannot resolve, such as a link whose target is gone; it counts as a
  // file, so the user is still asked.
  if (auto st = env.Stat(*target)) d.existing = st->IsDir() ? DownloadDest::Folder : DownloadDest::File;
  else if (env.Lstat(*target)) d.existing = DownloadDest::File;
  return d;
}

std::string ReplaceQuestion(const DownloadDest& d) {
  if (d.existing == DownloadDest::File) return "The download destination is a file. do you want to replace the file ?";
  return "The download destination already exists. The contents of the file/folder could be overwritten. Continue?";
}

downloadModel::downloadModel(Client& client, fsenv::Env& env, flexiblepicker::Model remote,
                             flexiblepicker::Model local)
    : remotePicker(std::move(remote)), localPicker(std::move(local)), client_(&client), env_(&env) {
  remotePicker.ReadRemoteDirInitial("/", true);
  remotePicker.Cursor = " >";
  localPicker.Cursor = " >";
  localPicker.Height = remotePicker.Height;
}

Cmd downloadModel::Update(const Msg& msg) {
  if (auto* s = As<downloadStartedMsg>(msg)) {
    // Cleared before the error check, so that the space key can try again after a failed start.
    starting_ = false;
    if (!s->start) return Notify("Could not start the download: " + s->start.error().Message());
    downloadID = s->start->id;
    selectedLocalPath = s->local;
    finished = false;
    progress.SetPercent(0);
    viewMode = 2;
    // The remote picker goes back to the root, so leaving the progress view begins a new choice
    // there; the cursor returns to 0 to fit the new listing.
    remotePicker.CurrentDirectory = "/";
    remotePicker.Selected = 0;
    remotePicker.ReadRemoteDirInitial("/", true);
    return {};
  }
  if (auto* p = As<downloadProgressMsg>(msg)) {
    // Cleared for every reply, even a failed one or one for an earlier download; otherwise no
    // later tick would poll again.
    polling_ = false;
    // A queued download is not listed yet; the next tick asks again.
    if (p->id != downloadID || !p->state) return {};
    const DownloadState& st = *p->state;
    if (st.completed) {
      // Finished, whatever is left: an empty folder or files that failed.
      finished = true;
      progress.SetPercent(1);
    } else if (st.total > 0) {
      // The check on total avoids a division by zero. With total 200 and remaining 50 the bar
      // stands at 0.75.
      progress.SetPercent(static_cast<double>(st.total - st.remaining) / static_cast<double>(st.total));
    }
    return {};
  }
  if (As<progressBarMsg>(msg)) {
    // A tick is ignored while a poll is unanswered, so slow replies don't pile up.
    if (downloadID.empty() || finished || polling_) return {};
    polling_ = true;
    // The id is copied so that the reply names the download it was asked for, even if downloadID
    // has changed by then. The client is a bare pointer and must outlive the command.
    return [client = client_, id = downloadID] { return Msg(downloadProgressMsg{id, client->DownloadStatus(id)}); };
  }
  auto* k = As<KeyMsg>(msg);
  if (k && k->name == "q") return Quit();
  // Going back cancels nothing: downloadID stays set and ticks keep polling, and the reply to a
  // pending start still switches to the progress view.
  if (k && (k->name == "esc" || k->name == "backspace")) {
    if (viewMode == 0) return Deliver(stateMsg{false});
    viewMode = 0;
    return {};
  }
  if (k && k->name == " ") {
    if (viewMode == 0) {
      const auto* e = remotePicker.CursorEntry();
      if (!e) return {};
      selectedRemotePath = e->Path;
      viewMode = 1;
    } else if (viewMode == 1 && !starting_) {
      const auto* e = localPicker.CursorEntry();
      if (!e) return {};
      if (!e->IsDir) return Notify("Pick a local folder to download into");
      selectedLocalPath = e->Path;
      auto target = DownloadTarget(*env_, selectedLocalPath, selectedRemotePath);
      if (!target) return Notify("Could not start the download: " + target.error().Message());
      if (target->existing == DownloadDest::None) return start(target->path);
      // Files that differ from the remote ones would be replaced: the user decides first.
      asking_ = *target;
      promptmenu::Prompt_message p;
      p.Title = "Download";
      p.Body = target->path + "\n\n" + ReplaceQuestion(*target) + "\n\nenter: continue, esc: cancel";
      // The box answers enter with the opposite of this value, so false here comes back as the
      // "true" that starts the download.
      p.Value = false;
      p.Type = promptmenu::YesNo;
      p.Sender = "download";
      return Deliver(std::move(p));
    }
    return {};
  }
  if (auto* a = As<promptmenu::Prompt_action>(msg)) {
    std::optional<DownloadDest> d;
    // The swap empties asking_ whatever the answer is, so one question can start at most one
    // download and a late answer finds nothing.
    d.swap(asking_);
    if (!d || a->Actions.size() != 2 || a->Actions[1] != "true") return {};
    return start(d->path);
  }
  // The other messages go only to the picker on view; the space key was handled above and never
  // gets there.
  if (viewMode == 0) return remotePicker.Update(msg);
  if (viewMode == 1) return localPicker.Update(msg);
  return {};
}

// Existing files are confirmed by checksum: only those that differ are downloaded again.
Cmd downloadModel::start(const std::string& target) {
  // Set here rather than in the command, so a second press of space is refused before the command
  // has even run.
  starting_ = true;
  return [client = client_, remote = selectedRemotePath, target]() -> Msg {
    return downloadStartedMsg{client->Download(remote, target), target};
  };
}

std::string downloadModel::View() {
  if (viewMode == 0) return "Pick a remote file/folder to download\n\n" + remotePicker.View();
  if (viewMode == 1) {
    std::string v = "Pick a local download location for remote path:" + selectedRemotePath + "\n\n" + localPicker.View();
    if (starting_) v += "\n\nStarting the download...";
    return v;
  }
  std::string v = "Progress for downloadID: " + downloadID + "\n\nDownloading remote file: " + selectedRemotePath +
                  "\nTo local location: " + selectedLocalPath +
                  "\n\n(Work in progress, but imagine a beautiful progress bare here :)" + progress.View();
  if (finished) v += "\n\nDownload finished";
  return v;
}

Cmd Syncmodel::Update(const Msg& msg) {
  if (auto* k = As<KeyMsg>(msg)) {
    // Taken before the picker sees it, so of its two quit keys only ctrl+c gets through to it.
    if (k->name == "q") return Quit();
    if (k->name == "esc" || k->name == "backspace") return Deliver(stateMsg{false});
  }
  return selectiveSync.Update(msg);
}

}  // namespace qorsa::custom_tui
