/*
 * Turns an observe request into a predicate over remote paths: transfers and backups are looked up
 * by the request's name and narrowed to what lies below their remote root, while the other kinds
 * need no lookup.
 */
#include "exe/qorsad/daemon/observecalls/matcher.h"

namespace qorsa::observecalls {

namespace {

// Paths below root in its module; root itself is not matched.
observe::Matcher Below(const remotepath::RPath& root) {
  std::string prefix = root.Path();
  // The closing slash keeps siblings out: root "/docs" gives the prefix "/docs/", which "/docs/a"
  // starts with and "/docsx/a" does not.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return [m = root.Module(), prefix](const remotepath::RPath& p) { return p.Module() == m && p.Path().starts_with(prefix); };
}

observe::Matcher Transfer(const std::vector<transfer::TransferState>& states, const std::string& id) {
  for (const auto& t : states) {
    if (t.TransferID == id) return Below(t.Remote);
  }
  // An id that is not in the list widens the stream to all paths instead of failing the request.
  return observe::MatchAll;
}

}  // namespace

Result<observe::Matcher> MatcherFor(const api::ObserveRequest& r, MatcherSources& s) {
  switch (r.toobserve()) {
    case api::ObserveRequest::Download:
      return Transfer(s.Downloads(), r.name());
    case api::ObserveRequest::Upload:
      return Transfer(s.Uploads(), r.name());
    case api::ObserveRequest::Backup: {
      auto backups = s.Backups();
      if (!backups) return errors::Fail(errors::Wrap(backups.error(), "getbackuplist"));
      for (const auto& b : *backups) {
        if (b.path() == r.name()) {
          return Below(remotepath::NewFromModulePath(remotepath::Backup, b.deviceid(), b.name()));
        }
      }
      // As with transfers, an unlisted backup path matches everything.
      return observe::MatchAll;
    }
    case api::ObserveRequest::Sync:
      return observe::Matcher([](const remotepath::RPath& p) { return p.Module() == remotepath::Sync; });
    case api::ObserveRequest::None:
      return observe::Matcher(observe::MatchNone);
    default:
      return observe::Matcher(observe::MatchAll);
  }
}

}  // namespace qorsa::observecalls
