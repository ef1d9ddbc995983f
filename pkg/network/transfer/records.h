// The records that the transfer manager passes between its pieces and shows to clients.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/datetime/datetime.h"
#include "pkg/measure/measure.h"
#include "pkg/network/transfer/transferqueue/transferqueue.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace api {
class Transfer;
}

namespace qorsa::transfer {

using localpath::LPath;
using measure::Count;
using remotepath::RPath;
using transferqueue::Selection;

// One side or the other of a transfer; one of the two is set.
struct EitherPath {
  LPath Local;
  RPath Remote;
  bool HasRemote() const { return !Remote.IsEmpty(); }
  // Local's text when set, else Remote's.
  std::string String() const;
  friend bool operator==(const EitherPath& a, const EitherPath& b) {
    return a.Local == b.Local && a.Remote == b.Remote;
  }
  friend auto operator<=>(const EitherPath& a, const EitherPath& b) {
    if (auto c = a.Local <=> b.Local; c != 0) return c;
    return a.Remote <=> b.Remote;
  }
};

// A child of the source chosen (or left out) by the user, relative to the source.
struct IncludeOnly {
  std::string Name;
  bool IsDir = false;
};

struct DownloadBatchRequest {
  RPath RemotePath;
  std::vector<IncludeOnly> IncludeOnlyThese;
  std::vector<IncludeOnly> ExcludeOnlyThese;
  int MaxRetries = 0;  // 0: 3
  // Files already at the destination are recognised by size and time instead of by checksum.
  bool MergeWithMetadata = false;
  // The destination when known now; Begin gives it otherwise.
  LPath LocalPath;
};

struct UploadBatchRequest {
  LPath LocalPath;
  RPath RemotePath;
  std::vector<IncludeOnly> IncludeOnlyThese;
  int MaxRetries = 0;
  std::string OverrideUploadHost;
};

// What a direction prepares a transfer from.
struct TransferInformation {
  EitherPath SourcePath;
  std::vector<IncludeOnly> IncludeOnlyThese;
  std::vector<IncludeOnly> ExcludeOnlyThese;
  int MaxRetries = 0;
  bool MergeWithMetadata = false;
  std::string OverrideUploadHost;
  LPath LocalPath;
  Count SelectionCount;
  transfer::Selection Selection = Selection::SingleFile;
};

// A snapshot of one transfer, as lists, the history and clients see it.
struct TransferState {
  std::string TransferID;
  LPath Local;
  RPath Remote;
  Count Total;
  Count Remaining;
  int64_t Position = 0;
  // The epoch while the transfer has not finished; the zero time in an empty state.
  datetime::Time CompletedTime;
  datetime::Time StartedTime;
  // The failed items, in the snapshot of a finished transfer.
  std::vector<transferqueue::Item> Errors;
  std::optional<qerror::TransferError> CriticalError;
  transfer::Selection Selection = Selection::SingleFile;
  Count SelectionCount;

  // 1 with a critical error, else the number of failed items.
  int64_t ErrorCount() const { return CriticalError ? 1 : int64_t(Errors.size()); }
};

// The history's JSON form of a snapshot.
std::string EncodeState(const TransferState& s);
Result<TransferState> DecodeState(std::string_view bytes);

// Milliseconds since the epoch from the wrapping 64-bit nanosecond count (the zero time gives
// -6795364578871).
int64_t UnixMilli(const datetime::Time& t);
// The clock's reading as a time in the local zone.
datetime::Time FromClock(concurrent::Time t);

// A remote path as users see it.
class PublicPaths {
 public:
  virtual ~PublicPaths() = default;
  virtual Result<std::string> PublicPath(const RPath& p) = 0;
};
// The remote path is shown as paths gives it, or as its own text (logged) when that fails.
api::Transfer StateToTransfer(const TransferState& s, PublicPaths& paths);

// A new transfer ID: 10 lower-case hexadecimal digits from the source path and the time.
std::string MakeID(const EitherPath& source, concurrent::Time now);

}  // namespace qorsa::transfer
