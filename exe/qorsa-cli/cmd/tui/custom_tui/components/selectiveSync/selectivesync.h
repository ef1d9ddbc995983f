// The choice of the top-level folders of the sync area that sync leaves out: the folders under
// "/Sync" with a mark each, the space key toggling the one under the cursor in the daemon's
// selective-sync list. Every call to the daemon runs as a command, never inside Update.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/remote_file_tui/remote_file_tui.h"
#include "pkg/errors/errors.h"

namespace qorsa::qorsadclient {
class Cli;
}

namespace qorsa::selectivesync {

// The daemon's selective-sync list.
struct SelectiveClient {
  std::function<Result<std::vector<std::string>>()> Get;
  std::function<Error(const std::vector<std::string>&)> Set;
};
SelectiveClient SelectiveClientFor(qorsadclient::Cli& cli);

// The list as the daemon has it after a read (or the error of the read), and the error of the
// toggle that preceded it, if any.
struct selectiveMsg {
  Result<std::vector<std::string>> list;
  Error toggleErr;
};

// Toggles the folder ("/Sync/Photos" stands for "/Photos") in the daemon's list.
Error updateSelection(const SelectiveClient& client, const std::string& path);

class Model {
 public:
  remote_file_tui::Model Filepicker;

  // The listing of "/Sync" and a reading of the list.
  toolkit::Cmd Init();
  toolkit::Cmd Update(const toolkit::Msg& msg);
  std::string View() const;
  bool Quitting() const { return quitting_; }
  // What went wrong at the last call to the daemon, shown below the folders until a call works.
  const std::string& ErrorText() const { return error_; }

 private:
  friend std::pair<Model, Error> NewSelectiveSyncPicker(SelectiveClient client, flexiblepicker::Lister lister,
                                                        std::ostream& out);
  toolkit::Cmd readSelective() const;
  bool quitting_ = false;
  SelectiveClient client_;
  std::string error_;
};

// Reads the list once: its entries become the marks and are written to out; a failed reading
// leaves the marks empty and comes back beside the picker.
std::pair<Model, Error> NewSelectiveSyncPicker(SelectiveClient client, flexiblepicker::Lister lister, std::ostream& out);

}  // namespace qorsa::selectivesync
