// One folder record of an imported backup, as the backup engine stores it (JSON). Kept here,
// not with the engine, so that an import source needs nothing of the program that runs it.
#pragma once

#include <string>

#include "pkg/path/localpath/localpath.h"

namespace qorsa::settingsimport {

struct FolderRecord {
  localpath::LPath Path;
  std::string Json;
};

}  // namespace qorsa::settingsimport
