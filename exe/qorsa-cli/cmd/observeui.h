// The observe command's live view: overall upload and download lines and one gauge per file.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/ui/drawer.h"
#include "pkg/concurrent/chan.h"
#include "pkg/rpc/qorsad/observe.h"

namespace qorsa::cmd {

// 0 everything, 1 one backup, 2 sync, 3 one download job, 4 one upload job.
enum class ObserveMode { All = 0, Backup = 1, Sync = 2, Download = 3, Upload = 4 };

struct ObserveConfig {
  std::string GroupDisplayName;
  ObserveMode Mode = ObserveMode::All;
  std::string UploadGroupName, DownloadGroupName;
  bool ShowUploads = true, ShowDownloads = true, UseSiUnits = false;
};

class Observeui final : public qorsadclient::ObserveUI {
 public:
  // terminal: names from the service are made safe for it.
  Observeui(ObserveConfig c, std::unique_ptr<ui::Screen> screen, bool terminal);
  ~Observeui() override;

  // Sets the terminal up, draws, and reads keys until q, Ctrl-C or Abort.
  Error Loop(int downloadGauges, int uploadGauges);
  void Abort();

  void Connected() override;
  void Disconnected() override;
  void Logf(const std::string&) override {}
  void Ready() override;
  void UpdateBatch(const observation::Batch& b) override;
  void UpdateFile(const observation::File& f) override;

  // The frame as it would be drawn now (tests).
  std::string Frame();

 private:
  void render();  // under mu_
  std::string frame();  // under mu_
  std::string statusText(const observation::Group& g, const std::string& name, int64_t completed, bool rateLimited) const;

  ObserveConfig c_;
  std::unique_ptr<ui::Screen> screen_;
  bool terminal_;
  std::mutex mu_;
  std::vector<observation::File> downloads_, uploads_;
  std::optional<observation::Batch> batch_;
  std::string uploadStatus_, downloadStatus_;
  bool rateLimited_ = false, connected_ = false, drawing_ = false, stopped_ = false;
  int downloadGauges_ = 0, uploadGauges_ = 0;
  concurrent::Chan<concurrent::Unit> ready_ = concurrent::Chan<concurrent::Unit>::Make();
  bool readySent_ = false;
};

}  // namespace qorsa::cmd
