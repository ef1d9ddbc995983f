// The local-file index as the daemon core holds it, and a stand-in for when it was not built.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/localfiles/localfiles.h"

namespace qorsa::localfiles {

// Refuses everything but path locks, which need no index.
class Unavailable : public LocalFileDB {
 public:
  Error Add(const std::string&, const LPath&) override { return err(); }
  Error AddRoot(const LPath&) override { return err(); }
  Error Close() override { return err(); }
  Error Reopen() override { return err(); }
  Result<std::vector<LPath>> Find(const std::string&) override { return errors::Fail(err()); }
  Error FindChecksums(const std::set<std::string>&, const ChecksumVisitor&) override { return err(); }
  Error ForceFlush() override { return err(); }
  Error Remove(const std::string&, const LPath&) override { return err(); }
  Error RemoveRoot(const LPath&) override { return err(); }
  Error MoveRoot(const LPath&, const LPath&) override { return err(); }
  std::unique_ptr<Lock> WaitForLock(const LPath& path) override { return locks_.WaitForLock(path); }

 private:
  static Error err() { return errors::New("local-file index not available"); }
  PathLocker locks_;
};

}  // namespace qorsa::localfiles
