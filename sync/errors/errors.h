// Sync errors and the error store of one sync root.
//
// Three classes: a BlockingError stops sync; a NonBlockingError concerns one path and is kept in
// the root's ErrorStore while sync goes on; any other error that ends a round is unhandled (the
// store lists those handed to Add without a path). Group folds the records for display; the
// command-line client uses it too, so this package stays free of daemon and network code (the
// classification of failed transfers lives in sync/errors/classify).
//
// The namespace is syncerrors: "errors" is the error-value package every file uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::syncerrors {

using relativepath::Path;
using SyncFileErrorCode = ::qerror::SyncFileErrorCode;
using Record = ::qerror::SyncNonBlockingError;

// Fixed messages.
inline constexpr std::string_view kStorageHardwareText =
    "The operating system reported a storage hardware I/O error (drive or connection issue). Please replug "
    "external drives, try another cable/port, or check the disk for errors.";
inline constexpr std::string_view kInvalidFunctionText =
    "The operating system reported \"Invalid/Incorrect function\" when accessing this file. This usually means "
    "another application (for example another cloud storage provider) controls the file. Make sure it is fully "
    "available locally or move it to a regular folder.";
inline constexpr std::string_view kHostPathText =
    "The folder/file name contains an invalid character: TAB (ASCII 0x09). Please remove this character and try "
    "again.";

class BlockingError final : public errors::Node {
 public:
  BlockingError(SyncFileErrorCode code, std::string err, relativepath::Path path = {}, relativepath::Path path2 = {})
      : path_(std::move(path)), path2_(std::move(path2)), code_(code), err_(std::move(err)) {}
  const relativepath::Path& Path() const { return path_; }
  const relativepath::Path& Path2() const { return path2_; }
  SyncFileErrorCode Code() const { return code_; }
  const std::string& Error() const { return err_; }
  std::string Message() const override { return err_; }

 private:
  relativepath::Path path_, path2_;
  SyncFileErrorCode code_;
  std::string err_;
};

errors::Error NewBlockingError(SyncFileErrorCode code, std::string message, Path path = {}, Path path2 = {});
// Sync waits for the user to confirm a plan that would delete everything on one side or most of
// what was synced. The schema does not list it: it is numbered apart from the codes after 209,
// which other errors may take, and travels as the open enumeration's plain number.
inline constexpr SyncFileErrorCode kMassDeletionNeedsConfirmation = static_cast<SyncFileErrorCode>(250);

// Two names of one folder differ only in letter case (on disk, or once the plan were carried
// out): sync stops until one is renamed. Numbered apart like the mass-deletion stop.
inline constexpr SyncFileErrorCode kCaseCollision = static_cast<SyncFileErrorCode>(251);
// "<second> already exists with different case (<first>): Case Collision in tree"; Path() is
// first, Path2() second.
errors::Error NewCaseCollisionError(const Path& first, const Path& second);

// What the user runs to let the next round carry out the deletions.
inline constexpr std::string_view kConfirmDeletionsCommand = "qorsa-cli sync start --force";
// The blocking error of a plan that would delete everything on one side (sideEmpty) or more than
// half of the synced files: sync stops until the user confirms. side is "local" or "remote",
// where the deletions would happen.
errors::Error NewMassDeletionError(std::string_view side, std::int64_t deleted, std::int64_t synced, bool sideEmpty);
// The blocking error at the root cause of err (beneath its context labels), or nullptr.
const BlockingError* IsBlockingError(const errors::Error& err);

// An error of one path, kept in the store under that path.
class NonBlockingError {
 public:
  NonBlockingError(relativepath::Path path, Record record, std::string checksum = {}, std::int64_t size = 0)
      : path_(std::move(path)), checksum_(std::move(checksum)), size_(size), qerr_(std::move(record)) {}
  std::string Error() const { return qerr_.message(); }
  const relativepath::Path& Path() const { return path_; }
  const Record& Proto() const { return qerr_; }
  bool Remote() const { return remote_; }
  NonBlockingError& SetRemote(bool remote) {
    remote_ = remote;
    return *this;
  }
  // MD5 of the file (lower-case hex) where the producer knows it; else empty.
  const std::string& Checksum() const { return checksum_; }
  // The file's size where known (not-enough-space errors); else 0.
  std::int64_t Size() const { return size_; }

 private:
  relativepath::Path path_;
  std::string checksum_;
  std::int64_t size_ = 0;
  Record qerr_;
  bool remote_ = false;
};
using NonBlockingErrorRef = std::shared_ptr<NonBlockingError>;

// The record with the path as text. The record's texts are always valid UTF-8 (they travel in
// the local API's messages): a byte of no valid sequence is written as \xNN.
NonBlockingErrorRef NewNonBlocking(Path path, SyncFileErrorCode code, std::string message, std::vector<std::string> info = {},
                                   bool folder = false, std::string checksum = {}, std::int64_t size = 0);
NonBlockingErrorRef NewNotEnoughSpaceError(const Path& path, std::string checksum, std::int64_t size);
NonBlockingErrorRef NewIllegalPathError(const Path& path, const std::string& component);
NonBlockingErrorRef NewIllegalCharacterError(const Path& path, std::int64_t index, const std::string& character);
NonBlockingErrorRef NewInvalidDos83PathError(const Path& path, const std::string& name, bool folder);
NonBlockingErrorRef NewInvalidTrailingCharacterError(const Path& path, const std::string& character, bool folder);
NonBlockingErrorRef NewInvalidPathOnHostError(const Path& path, char32_t character);
// A name that is not valid UTF-8 (code IllegalCharacter); byte is the first invalid one as \xNN.
NonBlockingErrorRef NewInvalidEncodingError(const Path& path, std::int64_t index, const std::string& byte);
// Its message, with every invalid byte of the path written as \xNN.
std::string InvalidEncodingText(const Path& path, std::int64_t index);

// A symbolic link where sync must create a folder or put a file, or in a folder on the way
// there. Sync never writes through one: what it wrote would land outside the root, and the scan,
// which skips links, would then read the folder as deleted.
class LinkInTheWayError final : public errors::Node {
 public:
  explicit LinkInTheWayError(relativepath::Path path) : Path(std::move(path)) {}
  relativepath::Path Path;  // the link
  std::string Message() const override;
};
// The link error along err's chain, or nullptr.
const LinkInTheWayError* IsLinkInTheWay(const errors::Error& err);
// The link's error in the store, kept until a round no longer meets the link.
NonBlockingErrorRef NewLinkInTheWayError(const Path& path);

// An upload whose local file no longer exists; its text is the cause's.
class NotExistError final : public errors::Node {
 public:
  NotExistError(relativepath::Path path, errors::Error err) : Path(std::move(path)), Err(std::move(err)) {}
  relativepath::Path Path;
  errors::Error Err;
  std::string Message() const override { return Err.Message(); }
  errors::Error Unwrap() const override { return Err; }
};

// A name that breaks one of the rules of names that cannot be synced, as the path filter
// reports it: the store turns it into the non-blocking error of its kind.
struct NameRuleError {
  enum class Kind { IllegalPath, IllegalCharacter, Dos83Name, TrailingCharacter, HostPath, InvalidEncoding };
  Kind kind;
  relativepath::Path path;
  // The component, the character or the name the rule names.
  std::string detail;
  // IllegalCharacter, InvalidEncoding: the byte offset of the character in the path text.
  std::int64_t index = 0;
  // HostPath: the offending character.
  char32_t character = 0;
};
// Recognises the path filter's errors; the filter's package provides it, so that this one does
// not depend on the filter.
using NameRuleReader = std::function<std::optional<NameRuleError>(const errors::Error&)>;

struct Dependencies {
  // Existence tests of local paths below the sync root.
  fsenv::Env& env;
  localpath::LPath syncRoot;
  std::shared_ptr<trace::Tracer> log;
  NameRuleReader nameRules;
};

class ErrorStore {
 public:
  explicit ErrorStore(Dependencies deps);
  ErrorStore(const ErrorStore&) = delete;
  ErrorStore& operator=(const ErrorStore&) = delete;

  // The path filter's error handler: a name error becomes the path's non-blocking error (remote
  // tells where the path was seen); anything else is kept as an error without a path.
  void Add(const errors::Error& err, bool remote);
  // Keeps the error under its path, replacing the one there.
  void Report(NonBlockingErrorRef err);
  // The path-keyed records, then one record (code 0, no path) per unhandled error in arrival order.
  std::vector<Record> Get() const;
  // Drops the local name and permission errors below path whose local item is gone.
  void ValidateChildErrors(const Path& path);
  void Clear(const Path& path);
  // The error kept under path, or null.
  NonBlockingErrorRef Find(const Path& path) const;
  // Every entry strictly below path.
  void ClearChildren(const Path& path);
  void ClearAll();
  bool HasErrors() const;
  // fn(checksum, path) runs, under the store's lock, on every report of code 100; it must not
  // call the store.
  void AddMissingFileCallback(std::function<void(const std::string& checksum, const std::string& path)> fn);

 private:
  bool isFolder(const Path& path) const;
  Dependencies deps_;
  mutable std::mutex mu_;
  std::vector<errors::Error> errors_;
  std::map<std::string, NonBlockingErrorRef> reportable_;
  std::function<void(const std::string&, const std::string&)> missingFile_;
};

// Labels of the groups.
inline constexpr std::string_view kCouldNotDownload = "could not download";
inline constexpr std::string_view kInvalidFilename = "invalid filename";
inline constexpr std::string_view kInvalidFolderName = "invalid folder name";
inline constexpr std::string_view kCouldNotUpload = "could not upload";
inline constexpr std::string_view kNotEnoughSpace = "not enough space";
inline constexpr std::string_view kStorageHardwareError = "storage hardware error";
inline constexpr std::string_view kUnknownError = "unknown error";

std::string_view GroupLabel(SyncFileErrorCode code);
// The records by label, each list in input order; absent labels are absent.
std::map<std::string, std::vector<Record>> Group(const std::vector<Record>& records);

}  // namespace qorsa::syncerrors
