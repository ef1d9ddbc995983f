/*
 * Builds the candidates for shell completion from remote listings, the trash and the backup
 * status. Each call first collects the finished texts, with visible names and closing slashes in
 * place, and sorts them last, because those additions can change the order.
 */
#include "exe/qorsad/daemon/completioncalls.h"

#include <algorithm>

namespace qorsa::daemon {

namespace {

template <class List>
void SortInto(std::vector<std::string> texts, List* out) {
  std::sort(texts.begin(), texts.end());
  for (std::string& t : texts) out->Add(std::move(t));
}

}  // namespace

Result<api::RemotePathCompletionResponse> CompletionCalls::RemotePathCompletion(
    const api::RemotePathCompletionRequest& r) {
  auto items = lister_->List(r.query(), false, r.listtrash());
  // A path that is no folder has nothing to offer and yields an empty success; other errors reach
  // the caller.
  if (!items && errors::Is(items.error(), remote::ErrNotAFolder())) return api::RemotePathCompletionResponse();
  if (!items) return errors::Fail(items.error());
  std::vector<std::string> paths;
  for (const qftp::PathItem& item : *items) {
    // The service names every device's area by its display name, which repeats between devices;
    // only the visible name leads back to the one device.
    auto parent = item.Path.Dir();
    const bool deviceArea = item.Path.Module() == remotepath::Backup && !item.Path.IsModuleRoot() && parent &&
                            parent->IsModuleRoot();
    std::string name = deviceArea ? lister_->translator().NewPublicName(item.Path) : item.Name;
    // The name is appended to the query as typed, so "sync/docs/" and folder "a" give
    // "sync/docs/a/". The query must therefore end where a name can begin.
    paths.push_back(r.query() + name + (item.IsFolder() ? "/" : ""));
  }
  api::RemotePathCompletionResponse out;
  SortInto(std::move(paths), out.mutable_paths());
  return out;
}

Result<api::TrashPathCompletionResponse> CompletionCalls::TrashPathCompletion(
    const api::TrashPathCompletionRequest& r) {
  auto items = lister_->List("trash", false, false);
  if (!items) return errors::Fail(items.error());
  std::vector<std::string> paths;
  for (const qftp::PathItem& item : *items) {
    auto p = lister_->translator().NewPublicPath(item.Path);
    // Translation comes before the prefix test, so one item without a public path fails the call
    // even if the query would not have matched it.
    if (!p) return errors::Fail(p.error());
    if (p->starts_with(r.query())) paths.push_back(std::move(*p));
  }
  api::TrashPathCompletionResponse out;
  SortInto(std::move(paths), out.mutable_paths());
  return out;
}

Result<api::BackupCompletionResponse> CompletionCalls::BackupCompletion(const api::BackupCompletionRequest&) {
  std::vector<std::string> paths;
  status::BackupStatus s = backup_->Status(false);
  // Without the enabled part there are no backups to name, and the answer stays empty.
  if (s.has_enabled()) {
    for (const status::Backup& b : s.enabled().backups()) paths.push_back(b.path());
  }
  api::BackupCompletionResponse out;
  SortInto(std::move(paths), out.mutable_backups());
  return out;
}

}  // namespace qorsa::daemon
