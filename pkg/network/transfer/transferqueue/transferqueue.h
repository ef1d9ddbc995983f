// A persistent queue of the files of one user-started transfer: one folder per transfer under a
// root of queues, holding the store file "db" with the buckets "metadata", "items" and "status".
//
// Items are numbered in the order of adding; their keys are those numbers as 8 little-endian
// bytes, so the store's byte order is not the order of adding and readers that need that order
// read the keys 0, 1, 2 ... one by one. Statuses are keyed by the item's remote path text when it
// carries a content reference (downloads), else by its local path text (uploads).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/qorsa/openapi/ref.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::transferqueue {

using localpath::LPath;
using measure::Count;
using remotepath::RPath;

// Transfer.StartSelection of the local API.
enum class Selection : int { SingleFile = 0, SingleFolder = 1, MultiSelect = 2, MultiFolder = 3, MultiFiles = 4 };
// "Single File", "Multi Select", ...
std::string SelectionName(Selection s);

enum class Status : std::uint8_t { Queued = 0, Working = 1, Finished = 2, Failed = 3, GivenUp = 4 };
// One stored status byte: "nil or empty status value", "invalid status %d".
Result<Status> StatusFromValue(const std::optional<std::string>& value);

// One counted failure of an item. Code is a qerror.TransferError code.
struct TransferError {
  std::int64_t Code = 0;
  std::string Message;
  const std::string& Error() const { return Message; }
  bool operator==(const TransferError&) const = default;
};

struct Item {
  std::string EncodedContentRef;
  std::string Checksum;
  std::int64_t Size = 0;
  RPath RemotePath;
  LPath LocalPath;
  std::int64_t Attempts = 0;
  std::vector<TransferError> Errors;
  std::int64_t Modified = 0;  // ms since the epoch
  std::int64_t Created = 0;
  bool MergeWithMetadata = false;
  std::optional<net::qorsa::openapi::ContentRef> ContentRef;
  bool TransferFinished = false;
  // The item's number in its store; set when the queue hands it out.
  std::uint64_t id = 0;

  // The key of the item's status entry.
  std::string StatusKey() const;
  // The local API's error for the last failure; none without failures.
  std::optional<qerror::TransferError> ToError(const std::string& remotePath) const;
};

// JSON with one space per level; "contentref" holds the protobuf of ContentRef in Base64.
std::string EncodeItem(const Item& item);
nlohmann::ordered_json ItemToJSON(const Item& item);
Result<Item> DecodeItem(std::string_view bytes);
Result<Item> ItemFromJSON(const nlohmann::json& j);
// An integer field of a record read back: anything but an integer that fits T throws the JSON
// library's type error, as a plain get would for a string (a plain get casts floats unchecked).
template <typename T, typename J>
T JSONInteger(const J& v) {
  const bool fits = v.is_number_integer() &&
                    (v.is_number_unsigned() ? v.template get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max())
                                            : v.template get<std::int64_t>() >= std::int64_t(std::numeric_limits<T>::min()) &&
                                                  v.template get<std::int64_t>() <= std::int64_t(std::numeric_limits<T>::max()));
  if (!fits) throw J::type_error::create(302, std::string("type must be an integer that fits, but is ") + v.type_name(), &v);
  return v.template get<T>();
}

// The error record for an item's error list.
TransferError NewError(const Error& err);
// An Error whose layer is the record itself, so NewError gives it back unchanged.
Error TransferErrorValue(const TransferError& rec);

struct QueueInformation {
  LPath Local;
  RPath Remote;
  Count Total;
  Count Remaining;
  Count SelectionCount;
  transferqueue::Selection Selection = Selection::SingleFile;
};

using Stats = std::map<std::string, std::int64_t>;
std::string StatsString(const Stats& s);
void AddStats(Stats& into, const Stats& other);

// "Queue is empty": the normal end of the queued items.
const Error& ErrQueueEmpty();

// One transfer's queue. Every operation is serialised by the queue's own lock.
class TransferQueue {
 public:
  virtual ~TransferQueue() = default;
  // Working entries become failed (a stop); they are handed out again later.
  virtual Error AbortAll() = 0;
  virtual Error AddBatch(const std::vector<Item>& items) = 0;
  virtual Error Close() = 0;
  // Every entry that is not finished becomes given up (a critical error).
  virtual Error ErrorAll() = 0;
  // The given-up items.
  virtual Result<std::vector<Item>> Errors() = 0;
  // Items interrupted by a stop: failed without counting an attempt.
  virtual void FailItems(const std::vector<Item>& items) = 0;
  virtual int Failed() = 0;
  // Counts the attempt (the caller appended its error record first); true when given up.
  virtual bool FailedItem(Item& item) = 0;
  virtual Error FinishItems(const std::vector<Item>& items) = 0;
  virtual Error FinishItemsBeforeTransferStarts(const std::vector<Item>& items) = 0;
  // Nothing queued, working or failed.
  virtual bool Finished() = 0;
  virtual std::string ID() = 0;
  virtual int MaxRetries() = 0;
  // The next queued item in the order of adding, now working; ErrQueueEmpty at the end.
  virtual Result<Item> Next() = 0;
  // Up to n items as Next hands them out, made working in one commit.
  virtual Result<std::vector<Item>> NextBatch(size_t n) = 0;
  virtual int Queued() = 0;
  // Closes the store and deletes the queue folder.
  virtual Error Remove() = 0;
  virtual Error SetAlreadyCompleted(const Count& c) = 0;
  virtual Error SetLocalPath(const LPath& p) = 0;
  virtual Error SetRemotePath(const RPath& p) = 0;
  virtual QueueInformation State() = 0;
  virtual transferqueue::Stats Stats() = 0;
  virtual void UpdateSelectionCount(const Count& c) = 0;
};

// A folder of queues. Queue folders are made 0700 and their stores 0600.
class Root {
 public:
  static Result<std::shared_ptr<Root>> New(const LPath& folder, fsenv::Env& fs,
                                           concurrent::Clock& clock);
  // The queues that still have work, by folder name in byte order; finished ones are deleted.
  // A queue that fails to load is logged and left on disk.
  std::vector<std::shared_ptr<TransferQueue>> LoadAll();
  Result<std::shared_ptr<TransferQueue>> NewQueue(const std::string& id, const RPath& remote, const LPath& local,
                                                  int maxRetries, transferqueue::Selection selection,
                                                  const Count& selectionCount);
  // Loads the queue in one folder of the root (LoadAll's step, for tests and tools).
  Result<std::shared_ptr<TransferQueue>> Load(const std::string& id);
  const LPath& Folder() const { return folder_; }

  Root(LPath folder, fsenv::Env& fs, concurrent::Clock& clock) : folder_(std::move(folder)), fs_(fs), clock_(clock) {}

 private:
  LPath folder_;
  fsenv::Env& fs_;
  concurrent::Clock& clock_;
};

// The 8-byte key of item number n.
std::string ItemKey(std::uint64_t n);

}  // namespace qorsa::transferqueue
