/*
 * Turns a sync action into a change-log item and adds it to the log before the action's hook runs.
 * Local and remote variants of a create, delete or rename share one change type, so the item's
 * type does not tell which side changed.
 */
#include "sync/app/tracer.h"

#include <chrono>

namespace qorsa::sync::app {

std::optional<changelist::Item> toChangeListItems(const model::Action& a, concurrent::Time now) {
  using model::ActionType;
  using T = changelist::Type;
  changelist::Item item;
  item.set_path(a.Path().String());
  item.set_timestampunixmillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  item.set_size(a.File ? a.File->Size : 0);
  // Replaces the path set above: a move of /a to /b is logged with path /a and movepath /b. The
  // action must carry Rename.
  auto renamed = [&](T t) {
    item.set_path(a.Rename->From.String());
    item.set_movepath(a.Rename->To.String());
    item.set_changetype(t);
  };
  switch (a.ActionType) {
    case ActionType::CreateLocalFolder:
    case ActionType::CreateRemoteFolder: item.set_changetype(T::CreateFolder); break;
    case ActionType::Download: item.set_changetype(T::Download); break;
    case ActionType::Upload: item.set_changetype(T::Upload); break;
    case ActionType::DeleteRemoteFolder:
    case ActionType::DeleteLocalFolder: item.set_changetype(T::DeleteFolder); break;
    case ActionType::RenameRemoteFolder:
    case ActionType::RenameLocalFolder:
    case ActionType::BothRenamedFolder: renamed(T::RenameFolder); break;
    case ActionType::RenameLocalFile:
    case ActionType::RenameRemoteFile: renamed(T::RenameFile); break;
    case ActionType::DeleteRemoteFile:
    case ActionType::DeleteLocalFile: item.set_changetype(T::DeleteFile); break;
    case ActionType::SyncComplete: item.set_changetype(T::Finished); break;
    case ActionType::RestoreTree:
    case ActionType::Conflict: item.set_changetype(T::Invalid); break;
    // An action type without a case above lands here and leaves no log entry.
    default: return std::nullopt;
  }
  return item;
}

void Tracer::Trace(const model::Action& action) {
  if (auto item = toChangeListItems(action, clock_.Now())) cl_->Add({*item});
  // Runs even when no item was logged. Unlike operator[], find inserts nothing, so concurrent
  // calls leave the map unchanged.
  if (auto hook = m_.find(action.ActionType); hook != m_.end()) hook->second(action);
}

}  // namespace qorsa::sync::app
