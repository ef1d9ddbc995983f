// The guard against mass deletion: an emptied or unmounted root, or a remote listing that
// succeeds but is empty, reads as "everything was deleted". A plan that deletes on one side while
// the other is empty, or that deletes more than half of the synced files and at least
// kMassDeletionFloor of them, waits for the user's confirmation. Small folders stay below it:
// deleting 5 of 9 files is ordinary.
#pragma once

#include <cstdint>

#include "pkg/errors/errors.h"
#include "sync/model/action.h"
#include "sync/model/tree.h"

namespace qorsa::sync {

struct Deletions {
  std::int64_t local = 0;   // synced files the plan deletes on the local disk
  std::int64_t remote = 0;  // and in the account
};

inline constexpr std::int64_t kMassDeletionFloor = 50;

// The synced files (by the last-synced tree) that the plan's deletions remove on each side; a
// folder deletion counts every file the last-synced tree knows below it.
Deletions CountDeletions(const model::ActionSlice& plan, const model::Tree& synced);

// The blocking mass-deletion error, or none.
Error CheckMassDeletion(const model::ActionSlice& plan, const model::Tree& synced, const model::Tree& local,
                        const model::Tree& remote);
// The blocking case-collision error of a plan that would put two names differing only in letter
// case into one folder on either side, naming the one there and the one coming; or none. The
// scan refuses such twins on disk, and the service would then hold them too.
Error CheckCaseTwins(const model::ActionSlice& plan, const model::Tree& local, const model::Tree& remote);

// The rule itself, for plans whose trees are not whole (the realtime passes): d deletions of the
// synced files, and whether each side is known to hold nothing.
Error MassDeletionRule(const Deletions& d, std::int64_t synced, bool localEmpty, bool remoteEmpty);

}  // namespace qorsa::sync
