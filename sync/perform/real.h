// The performer of a sync root over its file-system layer and the account's sync area.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"
#include "sync/filesystem/filesystem.h"
#include "sync/perform/performer.h"
#include "sync/perform/remote.h"
#include "sync/shared/shared.h"

namespace qorsa::perform {

// "action requires additional metadata", "ignored-action", "Cannot continue".
const Error& ErrNeedsMetadata();
const Error& ErrIgnoredAction();
const Error& ErrCannotContinue();

struct Dependencies {
  localpath::LPath localRoot;
  std::shared_ptr<RemoteAPI> remote;
  std::shared_ptr<filesystem::FileSystem> local;
  std::shared_ptr<ActionTracer> actionTracer;
  // Informational lines; dropped when null.
  std::shared_ptr<trace::Tracer> log;
  // Failure lines; the process log when null.
  std::shared_ptr<trace::Tracer> errlog;
  std::shared_ptr<shared::SharedFolderChecker> sfm;
  // Deletions and replacements act only on what these records still describe.
  SyncedFolderFunc synced;
  // Below the root, hidden from the scan: downloads wait here until they may replace a file.
  relativepath::Path staging = relativepath::New(".qorsaclouddownload");
};

// Fails when a dependency other than the two tracers is missing.
Result<std::shared_ptr<Performer>> NewRealPerformer(Dependencies deps);

}  // namespace qorsa::perform
