// The reconciler: from the two one-sided differences of a round (last synced against local, last
// synced against remote) to the actions that bring the three trees into agreement, grouped into
// batches of one kind in dependency order.
#pragma once

#include <map>
#include <vector>

#include "pkg/errors/errors.h"
#include "sync/model/action.h"
#include "sync/model/diff.h"
#include "sync/model/tree.h"

namespace qorsa::model {

// The changes only the local side made, only the remote side made, and both made.
struct SplitResult {
  TreeDiff local;
  TreeDiff remote;
  TreeDiff both;
};

// Sorts the changes of the two differences into the three of SplitResult, settling renames,
// deletions and changes that clash. Consumes both differences; an inconsistent input is an
// error, and the inputs must then not be reused.
Result<SplitResult> SplitDiffs(TreeDiff& local, TreeDiff& remote, const Tree& localTree, const Tree& remoteTree);

// The whole plan of a round: the split, then the local-only, remote-only and both-sides actions.
// Actions at or below a folder that carries a name error (an entry that could not be listed)
// are left out: they would act on an incomplete view. Any failure gives no actions.
Result<ActionSlice> GetActionsRecovered(TreeDiff& local, TreeDiff& remote, const Tree& localTree,
                                        const Tree& remoteTree);

// Actions on the cloud service for changes made on the local side, and on the local disk for
// changes made in the cloud. Both sort and consume the difference; the tree is not read.
ActionSlice LocalActions(TreeDiff& d, const Tree& localTree);
ActionSlice RemoteActions(TreeDiff& d, const Tree& remoteTree);

// Actions for what both sides changed. A folder or file the trees lack is an error.
Result<ActionSlice> ConflictActions(const TreeDiff& d, const Tree& localTree, const Tree& remoteTree);

// "Circular dependency found in actions": Group's answer to actions that wait for each other.
const Error& ErrCircularDependency();
// Batches of one kind each, every action after the batches of what it waits for. Hand the list
// over (std::move) where it is not needed after: it is given up as soon as it is sorted.
Result<std::vector<ActionSlice>> Group(ActionSlice actions);

// What a refused move on the service becomes: folder creations and uploads under the target,
// then the deletion of the source. The tree is the caller's throw-away copy; a file move
// renames its record. A file move without a record at the source gives no actions.
ActionSlice TransformMoveToUploadAndDelete(Tree& tree, const Action& move);

// The folder creations and downloads that bring a listed remote subtree onto the local disk.
ActionSlice ActionsFromRestoreData(const std::map<Path, FolderRef>& folders);

// The name a folder or file moved aside in a file/folder clash gets.
inline constexpr std::string_view kConflictWithFile = "( Conflict with file )";
inline constexpr std::string_view kConflictWithFolder = "( Conflict with folder )";

}  // namespace qorsa::model
