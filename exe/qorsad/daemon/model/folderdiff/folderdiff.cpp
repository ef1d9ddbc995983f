/*
 * Compares two records of one folder by name and turns the result into lists, net counts and JSON
 * text. Diff walks the scanned record for additions and totals, then the reference for deletions
 * and changes. Compare takes such a result against the remote and, when there is one, a second
 * against the stored record, and leaves out files whose names the second already accounts for.
 * ToModel builds a record from a remote listing that can serve as the reference.
 */
#include "exe/qorsad/daemon/model/folderdiff/folderdiff.h"

#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "pkg/encode/bytejson/bytejson.h"

namespace qorsa::folderdiff {
namespace {

using Json = bytejson::Json;

Json Names(const std::vector<std::string>& names) {
  Json j = Json::array();
  for (const auto& n : names) j.push_back(n);
  return j;
}

Json Entries(const std::vector<std::shared_ptr<File>>& files) {
  Json j = Json::array();
  for (const auto& f : files) j.push_back(f->ToJSON());
  return j;
}

Json CountJSON(const backupmodel::Count& c) { return Json{{"Files", c.Files}, {"Bytes", c.Bytes}}; }

}  // namespace

FolderDiff Diff(const Folder& reference, const Folder& scanned) {
  FolderDiff d;
  for (const auto& f : scanned.Files) {
    if (!reference.Get(f->Name)) {
      d.AddedFiles.push_back(f);
      ++d.Diff.Files;
      d.Diff.Bytes += f->Size;
    }
    ++d.Total.Files;
    d.Total.Bytes += f->Size;
  }
  for (const auto& ref : reference.Files) {
    std::shared_ptr<File> cur = scanned.GetShared(ref->Name);
    if (!cur) {
      d.DeletedFiles.push_back(ref);
      --d.Diff.Files;
      d.Diff.Bytes -= ref->Size;
    } else if (ref->Changed(*cur).first) {
      // The file exists on both sides, so only its size change counts: 10 bytes grown to 25 adds
      // 15 bytes and no file. This has to precede the move below, which empties cur.
      d.Diff.Bytes += cur->Size - ref->Size;
      d.ModifiedFiles.push_back(std::move(cur));
    } else {
      // Changed does not look at Checksum, so the entry kept is the reference's, with the checksum
      // recorded there.
      d.Files.push_back(ref);
    }
  }
  for (const auto& n : scanned.Folders) {
    if (!reference.ContainsFolder(n)) d.AddedFolders.push_back(n);
  }
  for (const auto& n : reference.Folders) {
    if (scanned.ContainsFolder(n)) d.Folders.push_back(n);
    else d.DeletedFolders.push_back(n);
  }
  return d;
}

Folder ToModel(const backupmodel::LPath& path, const pathitem::PathItem& listing) {
  Folder f = backupmodel::NewFolder(path);
  for (const auto& child : listing.children()) {
    if (child.type() == pathitem::FOLDER) {
      f.AddFolder(child.name());
      continue;
    }
    File e;
    e.Name = child.name();
    e.Size = child.size();
    e.Modified = datetime::FromMilliseconds(child.modified_at_millis()).Local();
    e.Created = datetime::FromMilliseconds(child.created_at_millis()).Local();
    e.Checksum = child.checksum();
    // File::Changed reports a reference entry still in the added state as modified even when size
    // and time match, so remote entries start out completed.
    e.State = std::string(backupmodel::kStateCompleted);
    f.Add(e);
  }
  return f;
}

DiffComparison Compare(const FolderDiff& remote, const FolderDiff* local) {
  static const FolderDiff kEmpty;
  // Without a stored record nothing is explained, and the whole remote difference counts.
  const FolderDiff& l = local ? *local : kEmpty;
  std::unordered_map<std::string_view, int64_t> added, deleted;
  for (const auto& f : l.AddedFiles) {
    if (!f->Name.empty()) added.emplace(f->Name, f->Size);
  }
  for (const auto& f : l.DeletedFiles) {
    if (!f->Name.empty()) deleted.emplace(f->Name, f->Size);
  }
  // A name in either local list is explained, whatever the sizes. With new (7 bytes) and l1 (3
  // bytes) missing remotely and only new added locally, LocalOnly ends at one file and 3 bytes.
  auto explained = [&](const std::string& n) { return added.contains(n) || deleted.contains(n); };
  DiffComparison c;
  for (const auto& f : remote.AddedFiles) {
    if (!explained(f->Name)) c.LocalOnly.AddFile(f->Size);
  }
  // Folder counts are taken whole; local folder changes are not subtracted.
  c.LocalOnly.Folders = static_cast<int64_t>(remote.AddedFolders.size());
  for (const auto& f : remote.DeletedFiles) {
    if (!explained(f->Name)) c.RemoteOnly.AddFile(f->Size);
  }
  c.RemoteOnly.Folders = static_cast<int64_t>(remote.DeletedFolders.size());
  return c;
}

std::string FolderDiff::String() const {
  Json j = Json::object();
  if (!DeletedFolders.empty()) j["DeletedFolders"] = Names(DeletedFolders);
  if (!AddedFolders.empty()) j["AddedFolders"] = Names(AddedFolders);
  if (!Folders.empty()) j["Folders"] = Names(Folders);
  if (!Files.empty()) j["Files"] = Entries(Files);
  if (!AddedFiles.empty()) j["AddedFiles"] = Entries(AddedFiles);
  if (!DeletedFiles.empty()) j["DeletedFiles"] = Entries(DeletedFiles);
  if (!ModifiedFiles.empty()) j["ModifiedFiles"] = Entries(ModifiedFiles);
  j["Diff"] = CountJSON(Diff);
  j["Total"] = CountJSON(Total);
  return bytejson::MarshalIndent(j, "", " ");
}

std::string DiffComparison::String() const {
  Json j = Json::object();
  j["RemoteOnly"] = RemoteOnly.ToJSON();
  j["LocalOnly"] = LocalOnly.ToJSON();
  return bytejson::MarshalIndent(j, "", " ");
}

}  // namespace qorsa::folderdiff
