// Ignore patterns of the backed-up folders, and backups taken over from another installation.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/backup/app/sametext.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/patternmatch/patternmatch.h"

namespace qorsa::backupapp {

namespace {

// Changes and lists the ignore patterns of backup roots, and registers a folder with its stored
// records as a new backup. The three pattern calls share one step that turns a request into a list
// of roots, then work on the excluder root by root; adding or removing a pattern also restarts the
// scan of that root. An import builds the backup in memory, stores its root in the database,
// enters it in paths_ and then stores the folder records. Schedulers are attached afterwards, when
// FinishSettingsImport runs over the registered backups.
constexpr int32_t kInvalidIgnorePattern = 500;

}  // namespace

// With all set, text is not looked at. Otherwise a root matches by exact name or by path, and text
// that does not parse as a path can still match a name. No match gives an empty list rather than
// an error, so the callers then succeed without changing anything.
Result<std::vector<backupmodel::Root>> Manager::backupsForIgnorePattern(bool all, const std::string& text) {
  auto roots = db_->GetRoots();
  if (!roots) return roots;
  if (all) return roots;
  std::optional<LPath> asPath;
  if (auto p = localpath::NewFromPublicString(text)) asPath = *p;
  std::vector<backupmodel::Root> out;
  for (const auto& r : *roots) {
    if (r.Name == text || (asPath && SameText(r.Path.String(), asPath->String()))) out.push_back(r);
  }
  return out;
}

// New patterns apply to the next scan; a scan that runs with the old ones is stopped, and the
// folder's scheduling starts again with a full scan, so that the change takes effect and nothing
// stays stopped.
void Manager::afterPatternChange(const backupmodel::Root& root) {
  auto b = BackupForPath(root.Path);
  // The lookup result counts only when its own root equals this one, so a backup found under a
  // different root is left alone.
  if (!b || !b->Path().Equal(root.Path) || b->IsBusy()) return;
  auto s = b->GetScheduler();
  if (!s) return;
  // Read before Stop, since stopping may change both values. Uploads still waiting count as busy
  // too, because the old patterns chose those files.
  const bool busy = s->IsScanning() || b->UploadingCount().Files > 0;
  if (busy) (void)s->Stop();
  // A paused backup gets no scan here, though its running work was stopped above.
  if (b->IsPaused()) return;
  if (Error err = b->Scan()) log::Printf("backup: could not scan {} after an ignore change: {}", root.Path.String(), err.Message());
}

Result<api::AddIgnorePatternResponse> Manager::AddIgnorePattern(const api::AddIgnorePatternRequest& r) {
  std::string pattern = r.pattern().data();
  // Validation and storage both see forward slashes: build\tmp is checked and added as build/tmp.
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  if (Error err = patternmatch::ValidatePattern(pattern)) {
    return errors::Fail(coded::MakeError(coded::MakeRecord(kInvalidIgnorePattern, err.Message(), {})));
  }
  auto roots = backupsForIgnorePattern(r.allbackups(), r.backup());
  if (!roots) return errors::Fail(roots.error());
  // One failing root does not end the loop. With three roots where the second fails, the first and
  // third still get the pattern and the reply carries the second's error, so an error does not
  // mean that nothing changed.
  Error first;
  for (const auto& root : *roots) {
    if (Error err = excluder_->AddPattern(pattern, root.Path)) {
      log::Printf("WARNING: AddPattern failed => {}", err.Message());
      if (!first) first = errors::Wrapf(err, "add pattern to {}", root.Path.String());
      continue;
    }
    afterPatternChange(root);
  }
  if (first) return errors::Fail(first);
  return api::AddIgnorePatternResponse();
}

Result<api::RemoveIgnorePatternResponse> Manager::RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& r) {
  auto roots = backupsForIgnorePattern(r.allbackups(), r.backup());
  if (!roots) return errors::Fail(roots.error());
  Error first;
  for (const auto& root : *roots) {
    if (Error err = excluder_->RemovePattern(r.pattern().data(), root.Path)) {
      log::Printf("WARNING: RemovePattern failed => {}", err.Message());
      if (!first) first = errors::Wrapf(err, "remove pattern from {}", root.Path.String());
      continue;
    }
    afterPatternChange(root);
  }
  if (first) return errors::Fail(first);
  return api::RemoveIgnorePatternResponse();
}

Result<api::ListIgnorePatternResponse> Manager::ListIgnorePattern(const api::ListIgnorePatternRequest& r) {
  auto roots = backupsForIgnorePattern(r.allbackups(), r.backup());
  if (!roots) {
    log::Printf("ListIgnorePattern.err => {}", roots.error().Message());
    return errors::Fail(roots.error());
  }
  std::vector<LPath> paths;
  for (const auto& root : *roots) paths.push_back(root.Path);
  api::ListIgnorePatternResponse out;
  for (auto& root : excluder_->List(paths)) *out.add_backups() = std::move(root);
  return out;
}

// --- settings import ----------------------------------------------------------------------------

Error Manager::ImportBackup(const std::string& name, const LPath& folder, const std::vector<FolderRecord>& folders,
                            const std::vector<std::string>& excludes, bool) {
  // A folder that could not be added by hand is not taken over either.
  if (auto fs = validateRoot(folder, false, true); !fs) {
    log::Printf("unable to verify root of backup[{}] => {}", folder.String(), coded::MessageOf(fs.error()));
    return fs.error();
  }
  const std::string unique = uniqueName(name.empty() ? folder.Base() : name, nullptr);
  auto b = backup::Backup::NewBackup(folder, unique, *cfg_.rt.clock);
  const std::string remoteID = cfg_.Device->Get().DeviceRemoteID;
  const std::string user = external_->Username();
  const datetime::Time stamp(cfg_.rt.clock->Now());
  b->UpdateRoot([&](backupmodel::Root& r) {
    r.Username = user;
    r.Device = remoteID;
    r.DeviceID = remoteID;
    r.FilesystemID = "only-linux-cares-about-this";
    r.AutoRepairVersion = 1;
    r.LastCompleted = stamp;
    r.Remote = false;
  });
  b->BackupID = ++seed_;
  if (cfg_.WorkWatcher) b->SetWorkingTree(cfg_.WorkWatcher->New(folder));
  if (cfg_.LocalFilesDB) (void)cfg_.LocalFilesDB->AddRoot(folder);
  if (Error err = excluder_->AddRoot(folder)) log::Printf("UNABLE TO ADD ROOT TO IGNORE {}", err.Message());
  for (const auto& p : excludes) {
    if (Error err = excluder_->AddPattern(p, folder)) {
      log::Printf("error adding exclude pattern {} {} to {}", err.Message(), p, folder.String());
    }
  }
  auto [id, err] = db_->AddRoot(b->GetRoot());
  if (err) return err;
  b->SetDatabaseID(id);
  {
    std::lock_guard lock(mu_);
    paths_[folder] = b;
  }
  rootInPlace(*b);
  if (folders.empty()) return {};
  // Records are stored only for folders of this root, under the path they carry.
  std::vector<backupmodel::Folder> records;
  size_t skipped = 0;
  for (const auto& rec : folders) {
    backupmodel::Folder f;
    if (Error perr = f.Load(rec.Json)) {
      ++skipped;
      continue;
    }
    if (!(f.Path.Equal(folder) || folder.IsParentOf(f.Path)) || !f.Path.Equal(rec.Path)) {
      ++skipped;
      continue;
    }
    records.push_back(std::move(f));
  }
  if (skipped) log::Printf("backupimport: skipped {} folder records outside {}", skipped, folder.String());
  if (Error werr = db_->ImportBackupFolders(b->GetRoot(), records)) {
    log::Printf("Error importing backup folders {}", werr.Message());
    return errors::Wrap(werr, "Error importing backup folders");
  }
  return {};
}

Error Manager::FinishSettingsImport() {
  if (Error err = Start()) {
    log::Printf("Unable to start backup after settingsimport {}", err.Message());
    return err;
  }
  const bool paused = external_->AllBackupsPaused();
  for (const auto& b : BackupsSorted()) {
    const std::string root = b->Path().String();
    if (b->IsBusy()) continue;
    // A failure is logged and costs only this backup its scheduler; the others go on and the call
    // still returns success.
    if (Error err = b->AttachScheduler(*scheduler_, external_->Events())) {
      log::Printf("Error adding scheduler for {} {}", root, err.Message());
      continue;
    }
    if (Error err = b->StartScheduling(paused)) log::Printf("Error starting scheduler for {} {}", root, err.Message());
    auto s = b->GetScheduler();
    // In this mode a scan is requested at once instead of being left to the schedule.
    if (s && s->ScheduleMode() == settings::Scheduled) {
      log::Printf("overriding schedule for backup {}", root);
      if (Error err = b->Scan()) log::Printf("Error force scanning backup {}", err.Message());
    }
  }
  return {};
}

}  // namespace qorsa::backupapp
