// Actions: the planned steps of a sync round.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/model/file.h"

namespace qorsa::model {

enum class ActionType : std::int64_t {
  CreateLocalFolder = 1,
  Download = 2,
  Upload = 3,
  RestoreTree = 4,
  CreateRemoteFolder = 5,
  DeleteRemoteFolder = 6,
  RenameRemoteFolder = 7,
  RenameLocalFolder = 8,
  RenameLocalFile = 9,
  RenameRemoteFile = 10,
  DeleteLocalFolder = 11,
  DeleteRemoteFile = 12,
  DeleteLocalFile = 13,
  PersistBothKnownFolder = 14,
  PersistBothDeletedKnownFolder = 15,
  BothDeletedFile = 16,
  PersistBothKnownFile = 17,
  Conflict = 18,
  AddToParent = 19,
  RemoveFromParent = 20,
  BothRenamedFolder = 21,
  AnErrorOccurred = 22,
  SyncComplete = 23,
};

// "create-local-folder" and so on; "unknown action %d" for any other value.
std::string String(ActionType t);

struct Rename {
  relativepath::Path From;
  relativepath::Path To;
  bool IsCaseRename() const { return From.CaseInsensitiveEqual(To); }
  // Byte equality of both paths.
  bool Equal(const Rename& o) const { return From == o.From && To == o.To; }
  std::string String() const { return From.String() + " => " + To.String(); }
  friend bool operator==(const Rename&, const Rename&) = default;
};

// A field that most actions leave empty, kept out of line: a plan holds an action for every
// file it transfers. Absent, it reads as the empty value; an empty value is never held. A copy
// is its own.
template <class T>
class OutOfLine {
  template <class U>
  static constexpr bool Makes = std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, T> &&
                                !std::same_as<std::remove_cvref_t<U>, OutOfLine>;

 public:
  OutOfLine() = default;
  OutOfLine(T v) { *this = std::move(v); }
  // A value of another type that makes a T, such as a literal for a text.
  template <class U>
    requires Makes<U>
  OutOfLine(U&& v) : OutOfLine(T(std::forward<U>(v))) {}
  template <class U>
    requires Makes<U>
  OutOfLine& operator=(U&& v) {
    return *this = T(std::forward<U>(v));
  }
  OutOfLine(const OutOfLine& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(const OutOfLine& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(T v) {
    if (v == Empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }

  const T& operator*() const { return p_ ? *p_ : Empty(); }
  const T* operator->() const { return &**this; }
  // For writing part of the value in place; made when absent.
  T& Mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return *a == *b; }

 private:
  static const T& Empty() {
    static const T empty{};
    return empty;
  }
  std::unique_ptr<T> p_;
};

using RenameSlot = OutOfLine<model::Rename>;

struct Action {
  model::ActionType ActionType{};
  relativepath::Path Parent;
  FileRef File;
  FileRef Conflict;
  OutOfLine<std::string> FolderName;
  RenameSlot Rename;
  std::shared_ptr<const Action> Next;
  bool NeedsMetadata = false;
  bool IgnoreSaveError = false;

  // The path the action is about.
  relativepath::Path Path() const;
  std::string PathString() const;
  std::string PrettyPrint() const;
  // The JSON form.
  std::string String() const;
  // The one-line description of logs and dumps; types without one are an error.
  Result<std::string> Diff() const;

  bool IsCreateFolder() const;
  bool IsCreate() const;
  bool IsRenameFolder() const;
  bool IsRenameFile() const;
  bool IsRemoveFolder() const;
  bool IsRemove() const;
  bool IsLocal() const;
  bool IsRemote() const;
  bool HasNext() const { return Next != nullptr; }

  // All fields equal, references by identity.
  friend bool operator==(const Action& a, const Action& b);
};

using ActionSlice = std::vector<Action>;

// The actions in order without each one whose path an earlier action already has (exact text; a
// file move by its source and target): the first action on a path is the one kept.
ActionSlice RemoveDuplicates(const ActionSlice& list);
// The same in place, so that a large list is never held twice.
void RemoveDuplicatesInPlace(ActionSlice& list);
// The Diff line of each action with a line break; the first action without one is an error.
Result<std::string> String(const ActionSlice& list);
// The JSON array of the actions' forms, one-space indent.
std::string MarshalActions(const ActionSlice& list);
// The gzip-compressed JSON array, written as a state file (0600, its folder 0700 when created).
Error Save(const ActionSlice& list, fsenv::Env& env, const localpath::LPath& file);
// Without the folder renames that an earlier rename of the list already implies.
ActionSlice ReduceRenameFolders(const ActionSlice& list);

}  // namespace qorsa::model
