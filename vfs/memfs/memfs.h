// A file system held wholly in memory: the vfs interface over an in-memory Env, so that it has
// the same error numbers and rename semantics as the disk.
#pragma once

#include <memory>

#include "pkg/file/fsenv/memenv/memenv.h"
#include "vfs/vfs.h"

namespace qorsa::memfs {

// An empty file system holding only the root folder "/".
std::shared_ptr<vfs::Filesystem> Create(memenv::Options options = {});

}  // namespace qorsa::memfs
