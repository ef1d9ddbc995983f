/*
 * Builds the sync errors and keeps those of one sync root. The New functions format a text and
 * hand it to NewBlockingError or NewNonBlocking, which assemble the object. ErrorStore::Add turns
 * a name-rule error into such an object and passes it to Report, which files it under its path;
 * other errors go to a plain list. Get returns both as records, which Group sorts by label. One
 * mutex guards the map, the list and the callback; it is not recursive, so a method that holds it
 * must not call one that locks it.
 */
#include "sync/errors/errors.h"

#include <fmt/core.h>

#include "pkg/measure/measure.h"
#include "pkg/strings/strings.h"

namespace qorsa::syncerrors {
namespace {

// True when p lies strictly below parent; the root (empty or "/") holds every path.
bool Below(const Path& parent, const Path& p) {
  // The root is handled here because it is written in two ways. Either form counts as the parent
  // of a path like "/a", but not of the root itself in either spelling.
  if (parent.IsEmpty() || parent.String() == "/") return !p.IsEmpty() && p.String() != "/";
  return parent.IsParentOf(p);
}

}  // namespace

errors::Error NewBlockingError(SyncFileErrorCode code, std::string message, Path path, Path path2) {
  return errors::Error(std::make_shared<BlockingError>(code, std::move(message), std::move(path), std::move(path2)));
}

errors::Error NewMassDeletionError(std::string_view side, std::int64_t deleted, std::int64_t synced, bool sideEmpty) {
  // The deletions would happen on side, so the other side is the one found empty. With side
  // "local", deleted 40 and synced 60 the text begins "Sync would delete 40 of the 60 synced files
  // on the local side"; with sideEmpty set, deleted does not appear in it.
  std::string_view other = side == "local" ? "remote" : "local";
  std::string message =
      sideEmpty ? fmt::format("The {} side of the sync root is empty although {} files were synced: run '{}' to delete "
                              "them on the {} side as well",
                              other, synced, kConfirmDeletionsCommand, side)
                : fmt::format("Sync would delete {} of the {} synced files on the {} side: run '{}' to go ahead", deleted,
                              synced, side, kConfirmDeletionsCommand);
  return NewBlockingError(kMassDeletionNeedsConfirmation, std::move(message));
}

errors::Error NewCaseCollisionError(const Path& first, const Path& second) {
  return NewBlockingError(kCaseCollision,
                          fmt::format("{} already exists with different case ({}): Case Collision in tree",
                                      second.String(), first.String()),
                          first, second);
}

std::string LinkInTheWayError::Message() const {
  return fmt::format("{} is a symbolic link where sync must put a folder or file: sync does not write through links; "
                     "move or remove the link",
                     Path.String());
}

const LinkInTheWayError* IsLinkInTheWay(const errors::Error& err) { return errors::As<LinkInTheWayError>(err); }

NonBlockingErrorRef NewLinkInTheWayError(const Path& path) {
  // Marked as a folder, with a code that ValidateChildErrors does not look at: the entry goes
  // through one of the Clear methods or when another report replaces it.
  return NewNonBlocking(path, ::qerror::InvalidPathError, LinkInTheWayError(path).Message(), {}, true);
}

// Looks at the innermost cause alone, so labels added by Wrap do not hide a blocking error, while
// one held as the inner error of another message is not found. The pointer is borrowed from err's
// chain: keep err alive while using it.
const BlockingError* IsBlockingError(const errors::Error& err) {
  if (!err) return nullptr;
  errors::Error cause = errors::Cause(err);
  return dynamic_cast<const BlockingError*>(cause.node());
}

// The object keeps the path as given while the record gets an escaped copy. The store's key is the
// former, so look an error up by the original path, not by the text in its record. path is moved
// last, after the record has been filled from it.
NonBlockingErrorRef NewNonBlocking(Path path, SyncFileErrorCode code, std::string message, std::vector<std::string> info,
                                   bool folder, std::string checksum, std::int64_t size) {
  Record r;
  r.set_code(code);
  r.set_path(strings::EscapeInvalidUTF8(path.String()));
  r.set_message(strings::EscapeInvalidUTF8(message));
  r.set_folder(folder);
  for (auto& i : info) r.add_info(strings::EscapeInvalidUTF8(i));
  return std::make_shared<NonBlockingError>(std::move(path), std::move(r), std::move(checksum), size);
}

NonBlockingErrorRef NewNotEnoughSpaceError(const Path& path, std::string checksum, std::int64_t size) {
  return NewNonBlocking(path, ::qerror::NotEnoughDiskSpace,
                        "Could not download file.(" + measure::SizeCalc(size) + ") Not enough space on local harddrive",
                        {}, false, std::move(checksum), size);
}

NonBlockingErrorRef NewIllegalPathError(const Path& path, const std::string& component) {
  std::string message = component.empty()
                            ? fmt::format("illegal path {}", path.String())
                            : fmt::format("illegal path {}. contains invalid name [name:{}]", path.String(), component);
  return NewNonBlocking(path, ::qerror::IllegalPathComponent, std::move(message), {component});
}

NonBlockingErrorRef NewIllegalCharacterError(const Path& path, std::int64_t index, const std::string& character) {
  return NewNonBlocking(path, ::qerror::IllegalCharacter,
                        fmt::format("illegal character in path {}, at index {} ['{}']", path.String(), index, character),
                        {character});
}

NonBlockingErrorRef NewInvalidDos83PathError(const Path& path, const std::string& name, bool folder) {
  return NewNonBlocking(path, ::qerror::InvalidDos83Path,
                        fmt::format("The path [{}] Contains a dos83 name [{}]", path.String(), name), {name}, folder);
}

NonBlockingErrorRef NewInvalidTrailingCharacterError(const Path& path, const std::string& character, bool folder) {
  return NewNonBlocking(path, ::qerror::InvalidTrailingCharacter,
                        fmt::format("invalid trailing character in path:[{}] character:[{}]", path.String(), character),
                        {character}, folder);
}

NonBlockingErrorRef NewInvalidPathOnHostError(const Path& path, char32_t character) {
  // The message is fixed, so info is where the character itself is found; it is encoded as UTF-8
  // because info holds strings.
  return NewNonBlocking(path, ::qerror::InvalidPathOnHostError, std::string(kHostPathText), {[&] {
                          std::string c;
                          strings::AppendRune(c, character);
                          return c;
                        }()});
}

// index counts bytes of the original path, not of the escaped text shown beside it: for "/bad"
// followed by the byte 0xFF it is 4, though that byte takes four characters when printed.
std::string InvalidEncodingText(const Path& path, std::int64_t index) {
  return fmt::format("the name in path {} is not valid UTF-8 (at index {}): rename it to sync it",
                     strings::EscapeInvalidUTF8(path.String()), index);
}

NonBlockingErrorRef NewInvalidEncodingError(const Path& path, std::int64_t index, const std::string& byte) {
  return NewNonBlocking(path, ::qerror::IllegalCharacter, InvalidEncodingText(path, index), {byte});
}

// --- the store -------------------------------------------------------------------------------

ErrorStore::ErrorStore(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.log) deps_.log = trace::NewDevnullTracer();
}

bool ErrorStore::isFolder(const Path& path) const {
  auto info = deps_.env.Stat(deps_.syncRoot.JoinRel(path));
  return info && info->IsDir();
}

// The name rules and isFolder run before the lock is taken, and the name branch returns without
// taking it, because Report locks the same mutex.
void ErrorStore::Add(const errors::Error& err, bool remote) {
  if (!err) return;
  if (deps_.nameRules) {
    if (std::optional<NameRuleError> n = deps_.nameRules(err)) {
      NonBlockingErrorRef nb;
      switch (n->kind) {
        case NameRuleError::Kind::HostPath: nb = NewInvalidPathOnHostError(n->path, n->character); break;
        case NameRuleError::Kind::IllegalPath: nb = NewIllegalPathError(n->path, n->detail); break;
        case NameRuleError::Kind::TrailingCharacter:
          nb = NewInvalidTrailingCharacterError(n->path, n->detail, isFolder(n->path));
          break;
        case NameRuleError::Kind::IllegalCharacter: nb = NewIllegalCharacterError(n->path, n->index, n->detail); break;
        case NameRuleError::Kind::Dos83Name: nb = NewInvalidDos83PathError(n->path, n->detail, isFolder(n->path)); break;
        case NameRuleError::Kind::InvalidEncoding: nb = NewInvalidEncodingError(n->path, n->index, n->detail); break;
      }
      // Set before Report makes the object visible to other threads; ValidateChildErrors later
      // reads it to leave remote entries alone.
      nb->SetRemote(remote);
      Report(std::move(nb));
      return;
    }
  }
  std::lock_guard lock(mu_);
  errors_.push_back(err);
  deps_.log->Printf("unknown error added => {}", err);
}

void ErrorStore::Report(NonBlockingErrorRef err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  // operator[] creates a null entry for a new path, so the pointer tells a first report from a
  // replacement. It must be filled before the lock is released, since Get dereferences the entries
  // without a test.
  auto& slot = reportable_[err->Path().String()];
  if (slot) {
    deps_.log->Printf("Replacing error => {} with {}", slot->Error(), err->Error());
  } else {
    deps_.log->Printf("Reported error => {}", err->Error());
  }
  slot = err;
  // Runs after the entry is stored, and again when the same path is reported again. The callback
  // gets the escaped path of the record, not the key.
  if (err->Proto().code() == ::qerror::ServerCouldNotFindFile && missingFile_) {
    missingFile_(err->Checksum(), err->Proto().path());
  }
}

std::vector<Record> ErrorStore::Get() const {
  std::lock_guard lock(mu_);
  // Copies are returned, so the caller can use them without the lock. The path-keyed part comes
  // out sorted by path text, not in order of arrival.
  std::vector<Record> out;
  out.reserve(reportable_.size() + errors_.size());
  for (const auto& [path, e] : reportable_) out.push_back(e->Proto());
  for (const errors::Error& e : errors_) {
    Record r;
    r.set_code(::qerror::Unknown);
    r.set_message(e.Message());
    out.push_back(std::move(r));
  }
  return out;
}

void ErrorStore::ValidateChildErrors(const Path& path) {
  std::lock_guard lock(mu_);
  for (auto it = reportable_.begin(); it != reportable_.end();) {
    const NonBlockingError& e = *it->second;
    bool stale = false;
    // Remote entries are passed over because the local disk says nothing about them. The codes
    // listed below concern the local item itself and lapse with it; a code such as
    // NotEnoughDiskSpace stays.
    if (Below(path, e.Path()) && !e.Remote()) {
      switch (e.Proto().code()) {
        case ::qerror::IllegalPathComponent:
        case ::qerror::IllegalCharacter:
        case ::qerror::InvalidDos83Path:
        case ::qerror::InvalidTrailingCharacter:
        case ::qerror::PermissionDenied: {
          // Only an item known to be gone clears its error; a failing test keeps it.
          auto there = fsenv::Exists(deps_.env, deps_.syncRoot.JoinRel(e.Path()));
          stale = there && !*there;
          break;
        }
        default: break;
      }
    }
    // erase returns the next position, so the walk goes on after a removal; e then refers to an
    // erased entry and must not be used past this line.
    it = stale ? reportable_.erase(it) : std::next(it);
  }
}

void ErrorStore::Clear(const Path& path) {
  std::lock_guard lock(mu_);
  reportable_.erase(path.String());
}

NonBlockingErrorRef ErrorStore::Find(const Path& path) const {
  std::lock_guard lock(mu_);
  auto it = reportable_.find(path.String());
  return it == reportable_.end() ? nullptr : it->second;
}

// Unlike ValidateChildErrors this looks at neither code nor origin and does not touch the disk;
// the entry of path itself stays.
void ErrorStore::ClearChildren(const Path& path) {
  std::lock_guard lock(mu_);
  std::erase_if(reportable_, [&](const auto& kv) { return Below(path, kv.second->Path()); });
}

void ErrorStore::ClearAll() {
  std::lock_guard lock(mu_);
  reportable_.clear();
  errors_.clear();
}

bool ErrorStore::HasErrors() const {
  std::lock_guard lock(mu_);
  return !errors_.empty() || !reportable_.empty();
}

void ErrorStore::AddMissingFileCallback(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  missingFile_ = std::move(fn);
}

// --- grouping --------------------------------------------------------------------------------

std::string_view GroupLabel(SyncFileErrorCode code) {
  // Codes without a case, InvalidPathError and the two blocking codes among them, fall to the
  // unknown label, so a new code needs a case here to get a label of its own.
  switch (code) {
    case ::qerror::ServerCouldNotFindFile: return kCouldNotDownload;
    case ::qerror::IllegalPathComponent:
    case ::qerror::IllegalCharacter:
    case ::qerror::InvalidTrailingCharacter: return kInvalidFilename;
    case ::qerror::InvalidDos83Path: return kInvalidFolderName;
    case ::qerror::PermissionDenied: return kCouldNotUpload;
    case ::qerror::NotEnoughDiskSpace: return kNotEnoughSpace;
    case ::qerror::StorageHardwareError: return kStorageHardwareError;
    default: return kUnknownError;
  }
}

std::map<std::string, std::vector<Record>> Group(const std::vector<Record>& records) {
  std::map<std::string, std::vector<Record>> out;
  for (const Record& r : records) out[std::string(GroupLabel(r.code()))].push_back(r);
  return out;
}

}  // namespace qorsa::syncerrors
