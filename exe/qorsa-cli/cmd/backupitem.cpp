// delete-backup-item, move-backup-item and copy-backup-item: a folder of this device's remote
// backup area, listed first, changed only with --commit.
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "pkg/log/log.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::cmd {

namespace {

// The three factories at the end pick the value and ItemCommand captures it in the action.
// BackupItem returns from its Delete branch, so the code after that branch only tells Move from
// Copy.
enum class Change { Delete, Move, Copy };

// "." and ".." would let an item or a target reach outside the device's area.
Error CheckComponents(std::string_view text, std::string_view what) {
  size_t start = 0;
  // The bound is inclusive so that the text after a final "/" is looked at too. The last component
  // sets start to size + 1, which ends the loop. For "a/.." the components are "a" (start 0, end
  // 1) and ".." (start 2, end 4), and the second one is refused.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view c = text.substr(start, end - start);
    // Whole components are compared, so names such as "..." or "a..b" pass, and so do empty
    // components: the target "/c/" is accepted.
    if (c == "." || c == "..") return errors::Errorf("{} may not hold \".\" or \"..\": {}", what, text);
    start = end + 1;
  }
  return Error();
}

// The item is checked before the daemon is asked to list it, the target only after the listing and
// the --commit check. A bad item therefore causes no listing, while a bad target is reported with
// the listing already printed.
Error BackupItem(Run& r, Change change) {
  auto st = r.daemonClient->RawStatus();
  if (!st) return st.error();
  if (!st->backup().has_enabled()) return errors::New("backup is disabled");
  const std::string device = st->backup().enabled().devicename();
  std::vector<std::string> words = r.words();
  std::string item = words.empty() ? "" : words[0];
  // A leading "/" would double the slash after the device name.
  while (!item.empty() && item.front() == '/') item.erase(0, 1);
  if (Error err = CheckComponents(item, "the backup item")) return err;
  const remotepath::RPath path = remotepath::NewFromModulePath(remotepath::Backup, device, item);
  // The listing runs with --commit as well, and its failure ends the run before anything is
  // changed.
  auto listing = r.daemonClient->RawListRemote(path.String());
  if (!listing) return listing.error();
  const std::string prefix = "/backup/" + device + "/";
  // On device "Laptop", "/backup/Laptop/Photos/2023" is shown as "Photos/2023". A path outside the
  // device's area keeps its full form.
  auto shown = [&prefix](const std::string& p) { return p.starts_with(prefix) ? p.substr(prefix.size()) : p; };
  for (const auto& f : listing->folders()) log::Print(shown(f.path()));
  for (const auto& f : listing->files()) log::Print(shown(f.path()));
  if (!r.flag("--commit")) return Error();
  // Without an item the change would reach the device's whole area.
  if (item.empty()) return errors::New("a backup item is required with commit");

  if (change == Change::Delete) {
    log::Printf("Actually deleting backup folder {}", path.String());
    if (Error err = r.daemonClient->DeletePath(path.String())) {
      log::Printf("Failed to delete backup folder {}", path.String());
      return err;
    }
    log::Printf("Deleted backup folder {}", path.String());
    return Error();
  }
  // Read only past the delete branch, because the delete command declares no --target.
  const std::string target = r.option("--target");
  if (target.empty()) return errors::New("--target is required with commit");
  if (Error err = CheckComponents(target, "--target")) return err;
  // The target is relative to the folder that holds the item, not to the device's area: item "a/b"
  // with target "c" gives "/backup/Laptop/a/c". A target of several components such as "x/y" is
  // accepted too.
  auto parent = path.Dir();
  if (!parent) return errors::New("--target is invalid");
  const remotepath::RPath dest = parent->Join(target);
  const bool move = change == Change::Move;
  log::Printf("{} {} => {}", move ? "Actually moving backup folder" : "Actually copying backup folder", path.String(),
              dest.String());
  Error err = move ? r.daemonClient->MovePath(path.String(), dest.String())
                   : r.daemonClient->CopyPath(path.String(), dest.String());
  if (err) {
    log::Printf("{} {}", move ? "Failed to move backup folder" : "Failed to copy folder", path.String());
    return err;
  }
  log::Printf("{} {} => {}", move ? "Moved backup folder" : "Copied backup folder", path.String(), dest.String());
  return Error();
}

Command ItemCommand(const char* name, const char* commitHelp, const char* targetHelp, Change change) {
  Command c{.name = name, .hidden = true};
  c.flags = {{"--commit", commitHelp}};
  // A null targetHelp is how the delete command says that it has no --target option.
  if (targetHelp != nullptr) c.options = {{"--target", targetHelp}};
  c.takesWords = true;
  c.errorWithUsage = true;
  c.action = [change](Run& r) { return BackupItem(r, change); };
  return c;
}

}  // namespace

Command DeleteBackupItemCommand() {
  return ItemCommand("delete-backup-item", "actually delete the folder", nullptr, Change::Delete);
}

Command MoveBackupItemCommand() {
  return ItemCommand("move-backup-item", "actually move the folder",
                     "the name of the new folder. it will be renamed in place", Change::Move);
}

Command CopyBackupItemCommand() {
  return ItemCommand("copy-backup-item", "actually copy the folder",
                     "the name of the new folder. it will be copied into the same folder as the source", Change::Copy);
}

}  // namespace qorsa::cmd
