/*
 * Keeps the state of the observed transfers and turns it into full-screen text. The stream's
 * thread reports connections, totals and file events, while another thread reads keys; both work
 * on the same state under one mutex. Each report changes the state and asks for a redraw, which
 * reaches the screen only between a successful set-up and the abort. A stream that waits for
 * readiness is let go by whichever comes first, the set-up or the abort.
 */
#include "exe/qorsa-cli/cmd/observeui.h"

#include <algorithm>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/termtext.h"
#include "exe/qorsa-cli/cmd/texts.h"

namespace qorsa::cmd {

namespace {

const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kReset = "\x1b[0m";

// Completed files leave the list; others replace their entry in place or join at the end. The
// daemon sends only the latest state of a file per report, so a checksum can turn into its upload
// without a record of the checksum's end: the entry takes the new action too.
void UpdateList(std::vector<observation::File>& list, const observation::File& f) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path() == f.path(); });
  // A file at 5 of 100 bytes joins or is updated, and one at 100 of 100 leaves. An event with 0 of
  // 0 counts as complete too, so an empty file never enters the list.
  if (f.completedbytes() < f.totalbytes()) {
    if (it == list.end()) {
      list.push_back(f);
    } else {
      *it = f;
    }
  } else if (it != list.end()) {
    list.erase(it);
  }
}

// Tells whether an entry was removed, so that the caller can try the other list if not.
bool RemoveFirst(std::vector<observation::File>& list, const std::string& path) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path() == path; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The pointer leads into the given batch and is valid only while that batch stays unchanged. It is
// null when no group has the name.
const observation::Group* Named(const google::protobuf::RepeatedPtrField<observation::Group>& groups,
                                const std::string& name) {
  for (const auto& g : groups) {
    if (g.name() == name) return &g;
  }
  return nullptr;
}

}  // namespace

Observeui::Observeui(ObserveConfig c, std::unique_ptr<ui::Screen> screen, bool terminal)
    : c_(std::move(c)), screen_(std::move(screen)), terminal_(terminal) {
  uploadStatus_ = "no uploads";
  downloadStatus_ = c_.GroupDisplayName.empty() ? "no downloads" : "Observing " + c_.GroupDisplayName;
}

Observeui::~Observeui() { Abort(); }

// completed is passed apart from the group because the overall lines add the progress of listed
// files to the group's own count. While rate limited, the wait takes the place of sizes and speed.
std::string Observeui::statusText(const observation::Group& g, const std::string& name, int64_t completed,
                                  bool rateLimited) const {
  std::string out = fmt::format("Observing {} :: {} / {} files complete :: ", TerminalText(name, terminal_),
                                g.completedfiles(), g.totalfiles());
  if (rateLimited) return out + "waiting for rate limit";
  return out + fmt::format("{} / {} @ {}/s", SizeCalcCustom(completed, c_.UseSiUnits),
                           SizeCalcCustom(g.totalbytes(), c_.UseSiUnits), SizeCalcCustom(g.rate(), c_.UseSiUnits));
}

Error Observeui::Loop(int downloadGauges, int uploadGauges) {
  // On failure ready_ stays open, so the caller must still call Abort to release a stream waiting
  // in Ready.
  if (Error err = screen_->Init()) return err;
  {
    std::lock_guard lock(mu_);
    downloadGauges_ = std::max(downloadGauges, 0);
    uploadGauges_ = std::max(uploadGauges, 0);
    // Set before render, which draws nothing otherwise.
    drawing_ = true;
    render();
    // Loop and Abort can both get here first; the flag keeps ready_ from being closed twice.
    if (!readySent_) {
      readySent_ = true;
      ready_.Close();
    }
  }
  char key = 0;
  // The mutex is not held while waiting for a key, or the stream's reports would block until one
  // was pressed.
  while (screen_->ReadKey(&key)) {
    if (key == 'q' || key == ui::kCtrlC) break;
    if (key == ui::kResize) {
      // The frame is laid out for the width it reads at each draw.
      std::lock_guard lock(mu_);
      render();
    }
  }
  Abort();
  return {};
}

void Observeui::Abort() {
  std::lock_guard lock(mu_);
  // Loop, the observe command and the destructor may each call this; only the first call acts.
  if (stopped_) return;
  stopped_ = true;
  // Cleared under the lock before the screen closes, so a late report still updates the state but
  // no longer draws.
  drawing_ = false;
  if (!readySent_) {
    readySent_ = true;
    ready_.Close();
  }
  screen_->Interrupt();
  screen_->Close();
}

// Nothing is sent on ready_; its closing is what ends the wait.
void Observeui::Ready() { (void)ready_.Recv(); }

void Observeui::Connected() {
  std::lock_guard lock(mu_);
  connected_ = true;
  render();
}

void Observeui::Disconnected() {
  std::lock_guard lock(mu_);
  // The file lists are emptied by frame() when it next lays out the disconnected view.
  connected_ = false;
  render();
}

void Observeui::UpdateBatch(const observation::Batch& b) {
  std::lock_guard lock(mu_);
  batch_ = b;
  render();
}

void Observeui::UpdateFile(const observation::File& f) {
  std::lock_guard lock(mu_);
  switch (f.action()) {
    case observation::Checksum:
    case observation::Upload:
      rateLimited_ = false;
      UpdateList(uploads_, f);
      break;
    case observation::Download:
    case observation::LocalCopy:
      UpdateList(downloads_, f);
      break;
    case observation::RateLimited:
      rateLimited_ = true;
      break;
    case observation::Finished:
      // The event does not say which direction ended, so uploads are searched first and downloads
      // only if the path was not there.
      if (!RemoveFirst(uploads_, f.path())) RemoveFirst(downloads_, f.path());
      break;
    default:  // an action this client does not know changes nothing
      break;
  }
  render();
}

std::string Observeui::Frame() {
  std::lock_guard lock(mu_);
  return frame();
}

void Observeui::render() {
  if (drawing_) screen_->Draw(frame());
}

std::string Observeui::frame() {
  std::string title;
  if (connected_) {
    title = std::string(kGreen) + "qorsa-cli observe - connected";
    if (batch_ && !c_.GroupDisplayName.empty()) {
      // Default for both lines, kept when the batch does not hold the observed group.
      uploadStatus_ = downloadStatus_ = "Observing " + TerminalText(c_.GroupDisplayName, terminal_);
      const observation::Batch& b = *batch_;
      switch (c_.Mode) {
        case ObserveMode::Backup:
          if (auto* g = Named(b.backupuploads(), c_.UploadGroupName)) {
            uploadStatus_ = statusText(*g, c_.GroupDisplayName, g->completedbytes(), rateLimited_);
          }
          break;
        case ObserveMode::Sync:
          if (b.has_syncuploads()) {
            uploadStatus_ = statusText(b.syncuploads(), "Sync uploads", b.syncuploads().completedbytes(), rateLimited_);
          } else {
            // Appends to the default above: with the display name "Sync" the line reads "Observing
            // Sync uploads".
            uploadStatus_ += " uploads";
          }
          if (b.has_syncdownloads()) {
            downloadStatus_ = statusText(b.syncdownloads(), "Sync downloads", b.syncdownloads().completedbytes(), false);
          } else {
            downloadStatus_ += " downloads";
          }
          break;
        case ObserveMode::Download:
          if (auto* g = Named(b.downloadrestores(), c_.DownloadGroupName)) {
            downloadStatus_ = statusText(*g, c_.GroupDisplayName, g->completedbytes(), false);
          }
          break;
        case ObserveMode::Upload:
          if (auto* g = Named(b.uploadarchives(), c_.UploadGroupName)) {
            uploadStatus_ = statusText(*g, c_.GroupDisplayName, g->completedbytes(), rateLimited_);
          }
          break;
        case ObserveMode::All:
          break;
      }
    } else if (batch_) {
      auto overall = [&](const observation::Group& g, const std::vector<observation::File>& list, const char* name,
                         const char* none, bool limited) -> std::string {
        // Nothing to do and everything done read the same: 0 of 0 or 3 of 3 files gives the "no
        // uploads" kind of text.
        if (g.totalfiles() == 0 || g.totalfiles() == g.completedfiles()) return none;
        int64_t completed = g.completedbytes();
        for (const auto& f : list) completed += f.completedbytes();
        return statusText(g, name, completed, limited);
      };
      // A batch without this total leaves the earlier text standing.
      if (batch_->has_alldownloads()) {
        downloadStatus_ = overall(batch_->alldownloads(), downloads_, "downloads", "no downloads", false);
      }
      if (batch_->has_alluploads()) {
        uploadStatus_ = overall(batch_->alluploads(), uploads_, "uploads", "no uploads", rateLimited_);
      }
    }
  } else {
    uploadStatus_.clear();
    downloadStatus_.clear();
    title = std::string(kRed) + "qorsa-cli observe - disconnected";
    // Dropped so that files from before the break do not reappear as running after a reconnect.
    uploads_.clear();
    downloads_.clear();
  }
  const int width = std::max(screen_->Width(), 2);
  // Moves the cursor home and clears the screen, so each frame replaces the last. Lines end in
  // \r\n to start at the first column even where the terminal does not translate newlines.
  std::string out = "\x1b[H\x1b[2J" + title + kReset + "\r\n" + kRed + "Press Q or CTRL-C to quit" + kReset + "\r\n";
  if (c_.ShowUploads) out += std::string(kGreen) + uploadStatus_ + kReset + "\r\n";
  if (c_.ShowDownloads) out += std::string(kGreen) + downloadStatus_ + kReset + "\r\n";
  auto gauges = [&](const char* label, const std::vector<observation::File>& list, int count) {
    out += std::string(kRed) + label + kReset + "\r\n";
    // Draws exactly count boxes, empty ones included, so the layout keeps its height. With three
    // files and two gauges the third file is not shown until an earlier one leaves.
    for (int i = 0; i < count; ++i) {
      if (static_cast<size_t>(i) < list.size()) {
        const auto& f = list[static_cast<size_t>(i)];
        // The check avoids a division by zero. Integer division rounds down: 5 of 7 bytes gives
        // 71.
        int64_t percent = f.totalbytes() > 0 ? f.completedbytes() * 100 / f.totalbytes() : 0;
        std::string text = fmt::format("{} % [{}/{}] @ {}/s", percent, SizeCalcCustom(f.completedbytes(), c_.UseSiUnits),
                                       SizeCalcCustom(f.totalbytes(), c_.UseSiUnits),
                                       SizeCalcCustom(f.rate(), c_.UseSiUnits));
        // The label is the action's enum name plus "ing", as in "Uploading" or "Checksuming", so
        // renaming an enum value changes what is shown.
        std::string name = observation::ActionType_Name(f.action()) + "ing " + TerminalText(f.path(), terminal_);
        out += ui::GaugeBox(width, name, percent, text) + "\r\n";
      } else {
        out += ui::GaugeBox(width, "", 0, "") + "\r\n";
      }
    }
  };
  if (c_.ShowUploads) gauges("Uploads", uploads_, uploadGauges_);
  if (c_.ShowDownloads) gauges("Downloads", downloads_, downloadGauges_);
  return out;
}

}  // namespace qorsa::cmd
