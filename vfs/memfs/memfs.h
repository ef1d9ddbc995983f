// A file system held wholly in memory: a tree of nodes under one read-write lock, each file's
// content a byte list with a lock of its own that every open file of that content shares.
//
// Errors keep the platform's numbers in their chain (errors::Is with ErrNotExist, ErrExist), with
// texts of their own where the platform has none that fits: "Is directory", "Is not a directory",
// "Directory \"/d\" already exists", "File is read-only", "File is write-only", "Volume too
// large", "Seek: invalid whence", "Seek: negative position", "Seek: too far", "Truncate: size
// must be non-negative". Path errors carry "mkdir", "open", "readdir", "remove", "rename" and
// "stat".
//
// Unlike the disk: Remove takes a folder with everything below it; an open of a folder fails
// ("Is directory"); a write through a file leaves the node's modification time alone, and a
// rename moves it to now; Chtimes reports a missing node without a path error. Permission bits
// are kept as given (no umask) and never enforced; there are no links.
#pragma once

#include <memory>

#include "pkg/concurrent/clock.h"
#include "vfs/vfs.h"

namespace qorsa::memfs {

struct Options {
  // Modification times; none: a counter that moves on by a microsecond at every change, so
  // that a later change is later.
  concurrent::Clock* clock = nullptr;
};

// An empty file system: the root folder "/" (bits 0, modification time zero) and nothing else.
std::shared_ptr<vfs::Filesystem> Create(Options options = {});

}  // namespace qorsa::memfs
