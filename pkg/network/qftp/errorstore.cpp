/*
 * Sorts incoming errors into two independent slots, lock and capacity, and ignores errors of other
 * kinds. A slot keeps its first error with the time it arrived, so the clear methods can log how
 * long the condition lasted. One mutex guards both slots in each method.
 */
#include "pkg/network/qftp/errorstore.h"

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/apierror/apierror.h"

namespace qorsa::qftp {

ErrorStore::ErrorStore(std::function<void(const Error&)> report, concurrent::Clock& clock)
    : report_(std::move(report)), clock_(clock) {}

void ErrorStore::Add(const Error& err) {
  std::lock_guard lock(mu_);
  if (apierror::IsLockError(err)) {
    if (locked_) return;
    log::Print("Account is now locked");
    locked_ = Recorded{err, clock_.Now()};
    // mu_ is held here and std::mutex is not recursive, so the callback must not call back into
    // this store.
    if (report_) report_(err);
  } else if (apierror::IsInsufficientCapacity(err)) {
    if (full_) return;
    log::Print("Account is now full");
    full_ = Recorded{err, clock_.Now()};
    if (report_) report_(err);
  }
}

void ErrorStore::ClearLock() {
  std::lock_guard lock(mu_);
  if (!locked_) return;
  log::Print("Cleared lock after " + datetime::DurationString(clock_.Since(locked_->time)));
  locked_.reset();
}

void ErrorStore::ClearAccountFull() {
  std::lock_guard lock(mu_);
  if (!full_) {
    log::Print("No account full error :S");
    return;
  }
  log::Print("Account no longer full after " + datetime::DurationString(clock_.Since(full_->time)));
  full_.reset();
}

Error ErrorStore::GetBlockingError() {
  std::lock_guard lock(mu_);
  if (locked_) return locked_->err;
  if (full_) return full_->err;
  return {};
}

}  // namespace qorsa::qftp
