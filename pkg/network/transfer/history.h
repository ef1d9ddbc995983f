// The finished transfers of one direction: in memory for listing and in the store file
// "history" of the direction's folder, until the user clears them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/transfer/records.h"

namespace qorsa::transfer {

class History {
 public:
  // Loads the file; entries that do not decode are dropped from it. Never fails.
  History(fsenv::Env& env, LPath folder);
  // Records the snapshot (replacing one of the same ID); a failure to store it is logged.
  void AddTransfer(const TransferState& finished);
  bool Remove(const std::string& id);
  void RemoveAll();
  std::vector<TransferState> Get() const;
  const TransferState* Find(const std::string& id) const;

 private:
  fsenv::Env& env_;
  LPath file_;
  std::map<std::string, TransferState> history_;
};

}  // namespace qorsa::transfer
