// Reads a tree dump straight into folder records, without building a document first: a dump
// of a large tree is tens of megabytes. Decoding follows the same rules as the other readers.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "sync/model/folder.h"

namespace qorsa::model::json {

// The records of the dump's "Folders" member under their member keys, in document order.
Result<std::vector<std::pair<std::string, FolderRef>>> ReadTreeDump(std::string_view bytes);
// One folder record (the sync database's value) by the same rules, as a record made by
// decoding from nothing.
Result<FolderRef> ReadFolderRecord(std::string_view bytes);

}  // namespace qorsa::model::json
