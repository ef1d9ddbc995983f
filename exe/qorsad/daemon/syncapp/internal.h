// Helpers shared by the service's files.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"
#include "sync/errors/errors.h"

namespace qorsa::syncapp {

inline bool IsBlockingCode(const Error& err, ::qerror::SyncFileErrorCode code) {
  auto* b = syncerrors::IsBlockingError(err);
  return b && b->Code() == code;
}

inline Error ErrRootDeleted() {
  return syncerrors::NewBlockingError(::qerror::RootDeleted, "the sync root has been deleted");
}

// Roots compare equal with one trailing "/" removed from each.
inline std::string_view TrimSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
inline bool SameRoot(const localpath::LPath& a, const localpath::LPath& b) {
  return TrimSlash(a.String()) == TrimSlash(b.String());
}
// path lies inside root, or is root.
inline bool InsideRoot(const localpath::LPath& root, const localpath::LPath& path) {
  return SameRoot(root, path) || root.IsParentOf(path);
}

// The bytes of the files of the tree at top (top included) that filtered lets through, paths
// relative to root; filtered folders are still walked.
Result<int64_t> TreeSize(fsenv::Env& env, const localpath::LPath& root, const localpath::LPath& top,
                         const std::function<bool(const relativepath::Path&)>& filtered, trace::Tracer& log);

}  // namespace qorsa::syncapp
