#include "sync/source/scanner.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/path/files/files.h"
#include "pkg/strings/strings.h"
#include "sync/errors/errors.h"

namespace qorsa::source {
namespace {

// Lower-cases with the Unicode simple mapping, without a round trip through utf8proc for ASCII.
std::string lower(std::string_view s) {
  if (!strings::IsASCII(s)) return strings::ToLower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string nfc(const std::string& s) { return strings::IsNFC(s) ? s : strings::ToNFC(s); }

}  // namespace

Error FolderReadError(const Path& rel, const LPath& abs, const Error& err) {
  if (!files::IsPermissionDeniedError(err)) return err;
  return syncerrors::NewBlockingError(::qerror::PermissionDeniedFolder,
                                      fmt::format("Folder [{}] could not be read due to its permissions", abs.String()),
                                      rel);
}

std::string UnchangeableNameError::Message() const {
  return fmt::format("the name of {} cannot be changed to its NFC form: {}", RelPath.String(), cause_.Message());
}

Scanner::Scanner(std::shared_ptr<filesystem::FileSystem> fs, std::shared_ptr<pathfilter::Filter> filter,
                 std::shared_ptr<namechange::NameChange> nameChanger, ErrorHandler onError)
    : fs_(std::move(fs)), filter_(std::move(filter)), nameChanger_(std::move(nameChanger)), onError_(std::move(onError)) {}

std::unique_ptr<Scanner> NewScanner(std::shared_ptr<filesystem::FileSystem> fs,
                                    std::shared_ptr<pathfilter::Filter> filter,
                                    std::shared_ptr<namechange::NameChange> nameChanger,
                                    Scanner::ErrorHandler onError) {
  return std::make_unique<Scanner>(std::move(fs), std::move(filter), std::move(nameChanger), std::move(onError));
}

CaseCheck EnsureCaseSensitiveStat(filesystem::FileSystem& fs, const LPath& path) {
  auto parent = path.Dir();
  if (!parent || path.IsRoot()) return {};
  const std::string name = path.Base();
  const std::string want = lower(name);
  auto entries = fs.ReadDir(*parent);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (lower(e.name) != want) continue;
    if (e.name == name) return {};
    log::Printf("There's a {} but not a {} in {}", e.name, name, parent->String());
    return {.ok = false, .nameOnDisk = e.name};
  }
  return {};
}

Result<model::FolderRef> Scanner::scanFolder(const LPath& root, const LPath& folder) {
  CaseCheck cc = EnsureCaseSensitiveStat(*fs_, folder);
  if (!cc.ok) {
    return errors::Fail(errors::Wrapf(errors::PathError("stat", folder.String(), ENOENT),
                                      "ensureCaseSensitiveStat {} (conflict: {})", folder.String(), cc.nameOnDisk));
  }
  auto rel = folder.RelativeTo(root);
  if (!rel) return errors::Fail(rel.error());
  auto read = readFolder(Item{folder, *rel}, nullptr);
  if (!read) return errors::Fail(FolderReadError(*rel, folder, read.error()));
  return read;
}

Result<model::FolderRef> Scanner::readFolder(const Item& item, std::vector<Item>* subfolders) {
  auto listing = fs_->ReadDir(item.disk);
  if (!listing) return errors::Fail(errors::Wrap(listing.error(), "scan.readdir"));

  model::FolderRef folder = model::NewFolder(item.rel);
  // Names of this folder by their lower-cased form: two that differ only in letter case refuse
  // the folder.
  std::unordered_map<std::string, std::string> seen;
  seen.reserve(listing->size());
  std::unordered_set<std::string> listed;  // made only when a kept NFD name needs it

  for (const auto& entry : *listing) {
    std::string diskName = entry.name;
    std::string name = diskName;
    bool cannotRename = false;

    namechange::Change change = nameChanger_->ChangeName(item.disk, diskName, *listing);
    if (change.err) {
      if (errors::Is(change.err, namechange::ErrRedundantFileDeleted())) {
        log::Print("Scanner.RedundantFileDeleted");
        continue;
      }
      if (!errors::Is(change.err, namechange::ErrBothNFCAndNFD())) {
        // The other rules leave only names the path filter refuses on every tree: it reports them.
        (void)filter_->Check(item.rel.Join(diskName), {}, false);
        continue;
      }
      // Dropping a name that only fails the Unicode rule would read as a local deletion of the
      // synced NFC file. With an NFC twin beside it the twin stands for the path; without one
      // the entry stays under its NFC name and may not be taken for a move.
      name = nfc(diskName);
      if (listed.empty()) {
        for (const auto& e : *listing) listed.insert(e.name);
      }
      if (onError_) {
        onError_(Error(std::make_shared<UnchangeableNameError>(item.rel.Join(name), diskName, change.err)), false);
      }
      if (listed.contains(name)) continue;
      cannotRename = true;
    } else if (!change.name.empty()) {
      log::Printf("Scanner.NameChange [{}] => [{}]", diskName, change.name);
      name = diskName = change.name;
    }

    name = nfc(name);
    const Path rel = item.rel.Join(name);
    if (auto [it, fresh] = seen.try_emplace(lower(name), name); !fresh) {
      return errors::Fail(syncerrors::NewCaseCollisionError(item.rel.Join(it->second), rel));
    }
    if (filter_->Check(rel, {}, false).filtered) {
      if (name != ".DS_Store") log::Printf("scanner.filtered {}", rel.String());
      continue;
    }
    const auto& info = entry.info;
    if (info.IsDir()) {
      folder->AddFolder(name);
      if (subfolders) subfolders->push_back(Item{item.disk.Join(diskName), rel});
      continue;
    }
    if (!info.IsRegular()) continue;  // links, devices, pipes, sockets
    model::FileRef f = model::NewFile(name, model::Time::FromUnixParts(info.mtime.tv_sec, info.mtime.tv_nsec), info.size);
    timespec cre = fs_->GetCreated(info);
    f->SetCre(model::Time::FromUnixParts(cre.tv_sec, cre.tv_nsec));
    if (cannotRename) f->SetCannotRename(true);
    for (const auto& t : transforms) {
      if (Error err = t(item.disk, *f)) return errors::Fail(errors::Wrap(err, "scan.transformfile"));
    }
    folder->AddFile(std::move(f));
  }
  return folder;
}

ScanResult Scanner::Scan(const LPath& root) {
  ScanResult out{.tree = model::NewTree(relativepath::Root()), .count = {}, .err = {}};
  CaseCheck cc = EnsureCaseSensitiveStat(*fs_, root);
  if (!cc.ok) {
    out.err = errors::Wrapf(errors::PathError("stat", root.String(), ENOENT), "ensureCaseSensitiveStat {} (conflict: {})",
                            root.String(), cc.nameOnDisk);
    return out;
  }
  // Below the root every folder's name comes from its parent's listing, exactly as the disk
  // spells it, so the case test has nothing more to find.
  std::vector<Item> stack{Item{root, relativepath::Root()}};
  std::vector<Item> children;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    children.clear();
    auto folder = readFolder(item, &children);
    if (!folder) {
      out.err = FolderReadError(item.rel, item.disk, folder.error());
      return out;
    }
    for (auto& c : children) stack.push_back(std::move(c));
    out.tree.Add(std::move(*folder));
    if (abort && abort()) {
      out.err = aborterror::ErrAborted();
      return out;
    }
  }
  return out;
}

}  // namespace qorsa::source
