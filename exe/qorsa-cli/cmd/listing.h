// Trash addressing of the listing commands.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/term/table/table.h"

namespace qorsa::cmd {

// The first component (one leading "/" dropped), lower-cased, is "trash".
bool listingTrash(const std::string& path);

struct TrashListing {
  std::string path;       // to list
  std::string component;  // the trash folder's name
  bool isTrash = false;
};
// trash/<name>/rest lists the trash folder <name> under the place it had before deletion.
Result<TrashListing> listTrash(qorsadclient::Cli& cli, const std::string& text);
// text with its first two components replaced by the former place of the trash folder named
// components[1]; text unchanged when none has that name.
Result<std::string> convertTrashPath(qorsadclient::Cli& cli, const std::string& text,
                                     std::vector<std::string> components);

// The table through one buffered write, flushed; a failed write is the error.
Error writeTable(std::ostream& out, const table::Table& t, const std::vector<table::Row>& rows);

}  // namespace qorsa::cmd
