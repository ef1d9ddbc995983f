// The guard against mass deletion: an emptied or unmounted root, or a remote listing that
// succeeds but is empty, reads as "everything was deleted". A plan that would delete everything
// on one side, or more than half of the synced files, waits for the user's confirmation.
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

// The synced files (by the last-synced tree) that the plan's deletions remove on each side; a
// folder deletion counts every file the last-synced tree knows below it.
Deletions CountDeletions(const model::ActionSlice& plan, const model::Tree& synced);

// The blocking mass-deletion error, or none.
Error CheckMassDeletion(const model::ActionSlice& plan, const model::Tree& synced, const model::Tree& local,
                        const model::Tree& remote);

}  // namespace qorsa::sync
