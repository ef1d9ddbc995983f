// The remote storage one folder at a time, read as a command of the loop whose listing comes back
// as a message; with a cursor, paging, navigation, selection reports and selection marks.
#pragma once

#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/custom_tui/components/flexiblePicker/flexiblepicker.h"

namespace qorsa::remote_file_tui {

using flexiblepicker::DirContent;

// A listing of folder.
struct readDirMsg {
  std::string folder;
  std::vector<DirContent> entries;
};
struct errorMsg {
  std::string folder;
  Error err;
};

class Model : public flexiblepicker::Window {
 public:
  toolkit::Cmd Init() { return readDir(CurrentDirectory); }
  toolkit::Cmd Update(const toolkit::Msg& msg);
  // The read command for a folder.
  toolkit::Cmd readDir(const std::string& folder) const;
  // The error of the last listing that failed, until one succeeds.
  const Error& LastError() const { return lastError_; }

 private:
  friend Model New(flexiblepicker::Lister lister);
  flexiblepicker::Lister lister_;
  Error lastError_;
};

Model New(flexiblepicker::Lister lister);

}  // namespace qorsa::remote_file_tui
