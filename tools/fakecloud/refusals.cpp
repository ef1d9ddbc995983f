// Folders another user shared with the account, mounted in its sync area, and the changes the
// service refuses: moves out of or into such a folder, a shared folder moved into a shared
// folder, and any change while the full account is write-locked. A write inside a shared folder
// counts against its owner's account.
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/files_state.h"

namespace qorsa::fakecloud {
namespace {

namespace fv2 = net::qorsa::openapi::file::v2;

// The nearest shared folder at or above path, or null.
const Entry* ShareOf(Files::State& s, const std::string& user, std::string path) {
  // Most accounts hold no shared folder: every allocation asks, and the walk up resolves each
  // parent.
  if (s.Of(user).shares.empty()) return nullptr;
  while (path.size() > 1) {
    if (Entry* e = s.Resolve(user, path); e && !e->DeletedMs && IsCollaborationFolder(*e)) return e;
    path = ParentOf(path);
  }
  return nullptr;
}

bool HoldsShare(Files::State& s, const std::string& user, const std::string& path) {
  const std::set<std::string>& shares = s.Of(user).shares;
  const Tree& t = s.TreeOf(user);
  auto live = [&](const std::string& p) {
    ++s.visited;
    auto e = t.find(p);
    return e != t.end() && !e->second.DeletedMs;
  };
  if (shares.contains(path) && live(path)) return true;
  const std::string prefix = path + "/";
  for (auto it = shares.lower_bound(prefix); it != shares.end() && it->starts_with(prefix); ++it) {
    if (live(*it)) return true;
  }
  return false;
}

}  // namespace

bool IsCollaborationFolder(const Entry& e) { return e.Folder && KindNumber(e) == fv2::COLLABORATION_FOLDER; }

std::string OwnerOf(Files::State& s, const std::string& user, const std::string& path) {
  const Entry* share = ShareOf(s, user, path);
  return share && !share->Owner.empty() ? share->Owner : user;
}

void Files::MountShare(const std::string& user, const std::string& path, const std::string& owner) {
  std::lock_guard lock(s_->mu);
  Entry e;
  e.Path = NormalPath(path);
  e.Folder = true;
  e.Kind = fv2::COLLABORATION_FOLDER;
  e.Owner = owner;
  e.CreatedMs = e.ModifiedMs = NowMs();
  s_->EnsureParents(user, e.Path);
  const Entry& made = s_->Set(user, std::move(e));
  s_->Touch(user);
  s_->AnnounceItem(user, "ACCEPT_SHARE_FOLDER_INVITE", "ACCEPT_SHARE_FOLDER_INVITE", "ACCEPT_SHARE_FOLDER_INVITE",
                   made, Actor{});
}

void Files::LeaveShare(const std::string& user, const std::string& path) {
  std::lock_guard lock(s_->mu);
  Entry* e = s_->Resolve(user, path);
  if (!e || e->DeletedMs || !IsCollaborationFolder(*e)) return;
  Entry gone = *e;
  s_->Erase(user, gone.Path);
  s_->AnnounceItem(user, "LEAVE_SHARE_FOLDER", "LEAVE_SHARE_FOLDER", "LEAVE_SHARE_FOLDER", gone, Actor{});
}

void Files::SetQuotaLocked(const std::string& user, bool on) {
  std::lock_guard lock(s_->mu);
  if (on) s_->quotaLocked.insert(user);
  else s_->quotaLocked.erase(user);
}

std::optional<std::string> QuotaLockBody(Files::State& s, const std::string& user, const std::string& xid) {
  if (!s.quotaLocked.count(user)) return std::nullopt;
  return LegacyErrorBody(xid, "account is full and write locked", {{36, "QUOTA_FULL_WRITE_LOCKED"}});
}

std::optional<MoveRefusal> RefuseMove(Files::State& s, const std::string& user, const std::string& from,
                                      const std::string& to) {
  std::string target = ParentOf(to);
  if (HoldsShare(s, user, from) && ShareOf(s, user, target)) {
    return MoveRefusal{fv2::MoveResponse::MOVE_SHARE_ONTO_SHARE, "share onto share"};
  }
  if (OwnerOf(s, user, ParentOf(from)) != OwnerOf(s, user, target)) {
    return MoveRefusal{fv2::MoveResponse::MOVE_BETWEEN_USERS, "move between users"};
  }
  return std::nullopt;
}

}  // namespace qorsa::fakecloud
