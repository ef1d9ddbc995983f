// How a typed text names one of the daemon's backups, and the backup history block.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/proto/backuphistory/backuphistory.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::cmd {

struct BackupMatcher {
  std::string Path;
  std::string Name;
  std::string Remote;  // "/backup/<device id>/<name>"
};

// The backup whose path equals t (one trailing "/" dropped), else, when t is a bare name (no
// "/"), the backup of that name. A path never matches by its last component, so a folder that
// merely shares a backup's name cannot stand for it.
Result<BackupMatcher> matchBackup(const std::vector<status::Backup>& backups, const std::string& t);
// matchBackup over the daemon's backup list.
Result<BackupMatcher> matchPathOrPatternToBackup(qorsadclient::Cli& cli, const std::string& t);

// The history of one backup, newest run first.
std::string formatHistory(const std::string& path, const backuphistory::BackupHistory& history, bool si);

}  // namespace qorsa::cmd
