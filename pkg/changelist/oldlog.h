// The older change log: a key/value file with one bucket per root, each holding a JSON index
// "history" of time-named sub-buckets whose keys are millisecond times and whose values are
// encoded Items. It is read once, imported into the SQLite log and removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/changelist/changelist.h"
#include "pkg/kv/kv.h"

namespace qorsa::changelist {

// The sub-bucket names of a "history" index, oldest first.
Result<std::vector<std::string>> ParseHistoryIndex(std::string_view json);
// The index as the older log wrote it (one-space indent, names in Base64).
std::string EncodeHistoryIndex(const std::vector<std::string>& names);
// A sub-bucket's name is the RFC 3339 time it was started; milliseconds since the epoch.
Result<int64_t> BucketStartMillis(std::string_view name);
// A decimal millisecond key; anything else reads as 0.
int64_t ItemKeyToMillis(std::string_view key);

// The reader of one root's older log.
class OldLogDB {
 public:
  OldLogDB(kv::DB& db, std::string bucket) : db_(db), bucket_(std::move(bucket)) {}
  // Every item of the root up to now, newest first.
  Error GetAll(int64_t nowMillis, const ItemCallback& cb);
  Error QueryRange(const QuerySettings& q, const ItemCallback& cb);

 private:
  kv::DB& db_;
  std::string bucket_;
};

enum class ImportResult { NoOldLog, Imported, Busy, MovedAside };

// Imports the older log at p into store in one transaction and removes it. A file that another
// process holds is left for the next start; one that cannot be read is moved aside.
ImportResult ImportOldLog(const LPath& p, ItemStore& store, fsenv::Env& env, concurrent::Clock& clock);

}  // namespace qorsa::changelist
