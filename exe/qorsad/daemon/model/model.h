// The records in which the backup engine remembers what it backed up: the backed-up folder
// (Root), one folder of its tree (Folder) with its file entries (File), and the kinds of scans
// and device checks.
//
// JSON: keys are the field names in declaration order; a reader ignores unknown keys, leaves a
// field whose key is absent as it was and reads null lists as empty. Names and paths may hold
// any bytes: they are written with pkg/encode/bytejson, so a name that is not valid UTF-8 reads
// back unchanged (a replaced name would make every scan delete and upload the file again).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/datetime/datetime.h"
#include "pkg/encode/bytejson/bytejson.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::backupmodel {

using datetime::Time;
using localpath::LPath;
using Json = bytejson::Json;

inline constexpr std::string_view kStateAdded = "Added";
inline constexpr std::string_view kStateCompleted = "Completed";

// A pair of counters.
struct Count {
  int64_t Files = 0;
  int64_t Bytes = 0;
  // "%d files %d bytes"
  std::string String() const;
  bool operator==(const Count&) const = default;
};

// One file directly inside a backed-up folder.
struct File {
  std::string Name;
  int64_t Size = 0;
  Time Modified;
  Time Created;
  std::string Checksum;  // MD5 of the uploaded content; empty until known
  std::string State;     // "Added" until the upload is confirmed, then "Completed"
  bool Dirty = false;    // the next scan verifies the remote copy

  // Copies every field but Name.
  void Update(const File& src);
  File Copy() const { return *this; }
  // Whether this stored entry must be uploaded again, given the freshly scanned one, and why.
  std::pair<bool, std::string> Changed(const File& current) const;
  // What differs, for diagnostics.
  std::string Change(const File& other) const;

  Json ToJSON() const;
  // Fills the fields whose keys are present.
  Error FromJSON(const Json& j);
  // The same from a reader standing at the value (null reads as nothing).
  Error Decode(bytejson::Reader& r);
  // Compact JSON.
  std::string JSON() const;
  void AppendJSON(std::string& out) const;
  std::string String() const { return JSON(); }
  bool operator==(const File&) const = default;
};

// The record of one folder of a backed-up tree, keyed in the database by its path. Beside the
// stored lists it keeps indexes: a set of subfolder names and a map from file name to the very
// entry in Files, so a change through Get is a change of the list entry.
class Folder {
 public:
  Folder() = default;
  explicit Folder(LPath path) : Path(std::move(path)) {}
  Folder(const Folder& other);
  Folder& operator=(const Folder& other);
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  LPath Path;
  bool Saved = false;  // the folder has been created on the remote side
  // Change these through the operations below, or call ReloadSelf afterwards.
  std::vector<std::string> Folders;
  std::vector<std::shared_ptr<File>> Files;

  // Decodes the JSON into the record and rebuilds the indexes; on an error nothing changes.
  Error Load(std::string_view bytes);
  // The same from a reader standing at the value; on an error the record is unchanged.
  Error Decode(bytejson::Reader& r);
  void ReloadSelf();

  // Updates the entry of the same name, or appends the file.
  void Add(const File& file);
  // Copies every field but Name into the entry of that name; without one prints
  // "INVALID UPDATe <name>" to standard output and changes nothing.
  void Update(const File& file);
  // Removes the entry of that name, keeping the order of the others.
  void Remove(const File& file) { Remove(file.Name); }
  void Remove(std::string_view name);
  // The entry of that name, or null.
  File* Get(std::string_view name) const;
  std::shared_ptr<File> GetShared(std::string_view name) const;
  bool ContainsFilename(std::string_view name) const { return Get(name) != nullptr; }

  void AddFolder(std::string_view name);
  void RemoveFolder(std::string_view name);
  bool ContainsFolder(std::string_view name) const { return folderSet_.contains(std::string(name)); }

  bool HasChildren() const { return !Files.empty() || !Folders.empty(); }
  // Entries and the sum of their sizes; folders 0.
  measure::Count Count() const;
  // The record's key in its root's bucket.
  std::string BucketID() const { return Path.String(); }

  Json ToJSON() const;
  // One-space indent.
  std::string JSON() const;
  // Compact, as Marshal(ToJSON()) writes it.
  void AppendCompactJSON(std::string& out) const;
  std::string String() const { return JSON(); }

 private:
  // last runs once the value is read, before anything changes; its error leaves the record as it was.
  Error Decode(bytejson::Reader& r, const std::function<Error()>& last);
  void Index(const std::shared_ptr<File>& f);
  // Keys view the Name of the entry they map to, which lives as long as the entry.
  std::unordered_map<std::string_view, std::shared_ptr<File>> fileMap_;
  std::unordered_set<std::string> folderSet_;
};

// An empty record with empty (not absent) lists.
Folder NewFolder(const LPath& path);

// The persisted record of one backed-up folder.
struct Root {
  std::string Username;
  std::string Device;
  std::string DeviceID;
  LPath Path;
  std::string Name;
  std::string FilesystemID;
  int64_t AutoRepairVersion = 0;
  Time LastScan;
  Time LastScanStarted;
  Time LastCompleted;
  bool Paused = false;
  bool Remote = false;
  std::string BackgroundDeleteJobID;
  std::string BackgroundRenameJobID;
  std::string PendingRenameFrom;
  std::string PendingRenameFromLocal;
  std::string BackupDeleteError;
  std::string BackupRenameError;

  bool IsDeleting() const { return !BackgroundDeleteJobID.empty() || !BackupDeleteError.empty(); }
  bool IsRenaming() const { return !BackgroundRenameJobID.empty(); }
  bool HasStartedBackgroundJob() const;
  std::string DatabaseID() const { return Path.String(); }
  bool IsWindowsSystemPath() const { return false; }

  Json ToJSON() const;
  Error FromJSON(const Json& j);
  // One-space indent.
  std::string JSON() const;
  std::string CompactJSON() const;
  bool operator==(const Root&) const = default;
};

// Stands in a job-id field while the job is requested and has no identifier yet.
inline constexpr std::string_view kPendingBackgroundJob = "PendingBackgroundJob";

enum class ScanOperation : uint32_t {
  FullScan = 0,
  PartialScan = 1,
  Repair = 2,
  RemoteRepair = 3,
  RepairDryRun = 4,
  RepairDeviceCheck = 5,
  EventScan = 6,
  Count = 7,
};
std::string_view String(ScanOperation op);
bool IsDeviceCheck(ScanOperation op);

// The kind of device check the cloud service orders.
enum class DeviceCheckType : uint8_t {
  None = 0,
  DryRun = 1,
  UploadMissing = 2,
  Full = 3,
};
ScanOperation Operation(DeviceCheckType t);

struct DeviceCheckTask {
  std::vector<LPath> Paths;
  DeviceCheckType Type = DeviceCheckType::None;
};

// The time of the last status change, in the local zone.
Time GetCreatedTime(const fsenv::FileInfo& info);
// An entry in state "Added" for a file just found.
File NewFile(std::string_view name, const fsenv::FileInfo& info);

// Milliseconds since the epoch, truncated toward zero: the precision at which times compare.
int64_t Millis(const Time& t);

}  // namespace qorsa::backupmodel
