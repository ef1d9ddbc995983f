// The fixed system folders that brand profiles build their folders in.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::systempath {

// "/var/lib".
Result<localpath::LPath> ProgramData();
// The user's home directory from $HOME; an error when it is unset, empty or not absolute.
Result<localpath::LPath> UserHome();
// UserHome joined with ".config".
Result<localpath::LPath> UserConfig();

}  // namespace qorsa::systempath
