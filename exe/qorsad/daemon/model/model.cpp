#include "exe/qorsad/daemon/model/model.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace qorsa::model {
namespace {

Error TypeError(std::string_view key, std::string_view want) {
  return errors::Errorf("json: cannot read {} as {}", key, want);
}

// Readers of one member; null leaves the field as it was.
Error Read(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error Read(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return TypeError(key, "int64");
}

Error Read(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(key, "bool");
  out = v.get<bool>();
  return {};
}

Error Read(const Json& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "time");
  auto t = datetime::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

Error Read(const Json& v, std::string_view key, LPath& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "path");
  auto p = LPath::FromJSON(nlohmann::json(v.get_ref<const std::string&>()));
  if (!p) return p.error();
  out = std::move(*p);
  return {};
}

std::string TimeText(const Time& t) { return datetime::FormatRFC3339Nano(t); }

// Go's default text of a time, for diagnostics.
std::string DefaultTimeText(const Time& t) {
  if (t.Offset() == t.Local().Offset()) return datetime::LocalTimeString(t.ToSysTime());
  auto f = t.Fields();
  std::string frac;
  if (t.Nanosecond() != 0) {
    frac = fmt::format(".{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
  }
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  std::string zone = fmt::format("{}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", f.year, f.month, f.day, f.hour, f.minute,
                     f.second, frac, zone, zone);
}

}  // namespace

int64_t Millis(const Time& t) {
  __int128 ns = static_cast<__int128>(t.Unix()) * 1'000'000'000 + t.Nanosecond();
  return static_cast<int64_t>(ns / 1'000'000);
}

std::string Count::String() const { return fmt::format("{} files {} bytes", Files, Bytes); }

// --- File ----------------------------------------------------------------------------------

void File::Update(const File& src) {
  Size = src.Size;
  Modified = src.Modified;
  Created = src.Created;
  Checksum = src.Checksum;
  State = src.State;
  Dirty = src.Dirty;
}

std::pair<bool, std::string> File::Changed(const File& current) const {
  if (Size != current.Size) return {true, "sizediff"};
  if (Millis(Modified) != Millis(current.Modified)) return {true, "modifieddiff"};
  if (State == kStateAdded) return {true, fmt::format("state: {} ? {} :: {}", State, current.State, kStateAdded)};
  return {false, ""};
}

std::string File::Change(const File& other) const {
  if (Size == other.Size) {
    if (Modified == other.Modified) return "No diff???";
    return fmt::format("Modified diff: {} != {} ({} !? {})", DefaultTimeText(Modified), DefaultTimeText(other.Modified),
                       Millis(Modified), Millis(other.Modified));
  }
  return fmt::format("Size diff: {} != {}", Size, other.Size);
}

Json File::ToJSON() const {
  Json j = Json::object();
  j["Name"] = Name;
  j["Size"] = Size;
  j["Modified"] = TimeText(Modified);
  j["Created"] = TimeText(Created);
  j["Checksum"] = Checksum;
  j["State"] = State;
  j["Dirty"] = Dirty;
  return j;
}

Error File::FromJSON(const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("File", "object");
  File f = *this;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    Error e;
    if (k == "Name") e = Read(*it, k, f.Name);
    else if (k == "Size") e = Read(*it, k, f.Size);
    else if (k == "Modified") e = Read(*it, k, f.Modified);
    else if (k == "Created") e = Read(*it, k, f.Created);
    else if (k == "Checksum") e = Read(*it, k, f.Checksum);
    else if (k == "State") e = Read(*it, k, f.State);
    else if (k == "Dirty") e = Read(*it, k, f.Dirty);
    if (e) return e;
  }
  *this = std::move(f);
  return {};
}

std::string File::JSON() const { return bytejson::Marshal(ToJSON()); }

// --- Folder --------------------------------------------------------------------------------

Folder::Folder(const Folder& other) : Path(other.Path), Saved(other.Saved), Folders(other.Folders) {
  Files.reserve(other.Files.size());
  for (const auto& f : other.Files) Files.push_back(std::make_shared<File>(*f));
  ReloadSelf();
}

Folder& Folder::operator=(const Folder& other) {
  if (this != &other) {
    Folder copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Folder NewFolder(const LPath& path) { return Folder(path); }

void Folder::Index(const std::shared_ptr<File>& f) {
  fileMap_.erase(std::string_view(f->Name));
  fileMap_.emplace(std::string_view(f->Name), f);
}

void Folder::ReloadSelf() {
  fileMap_.clear();
  fileMap_.reserve(Files.size());
  for (const auto& f : Files) Index(f);
  folderSet_.clear();
  for (const auto& n : Folders) folderSet_.insert(n);
}

Error Folder::Load(std::string_view bytes) {
  auto parsed = bytejson::Parse(bytes);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("Folder", "object");
  LPath path = Path;
  bool saved = Saved;
  std::vector<std::string> folders = Folders;
  std::vector<std::shared_ptr<File>> files = Files;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = *it;
    if (k == "Path") {
      if (Error e = Read(v, k, path)) return e;
    } else if (k == "Saved") {
      if (Error e = Read(v, k, saved)) return e;
    } else if (k == "Folders") {
      if (v.is_null()) {
        folders.clear();
        continue;
      }
      if (!v.is_array()) return TypeError(k, "list");
      folders.clear();
      folders.reserve(v.size());
      for (const auto& n : v) {
        if (!n.is_string()) return TypeError(k, "string");
        folders.push_back(n.get<std::string>());
      }
    } else if (k == "Files") {
      if (v.is_null()) {
        files.clear();
        continue;
      }
      if (!v.is_array()) return TypeError(k, "list");
      files.clear();
      files.reserve(v.size());
      for (const auto& fj : v) {
        auto f = std::make_shared<File>();
        if (Error e = f->FromJSON(fj)) return e;
        files.push_back(std::move(f));
      }
    }
  }
  Path = std::move(path);
  Saved = saved;
  Folders = std::move(folders);
  Files = std::move(files);
  ReloadSelf();
  return {};
}

void Folder::Add(const File& file) {
  if (File* f = Get(file.Name)) {
    f->Update(file);
    return;
  }
  auto f = std::make_shared<File>(file);
  Files.push_back(f);
  Index(f);
}

void Folder::Update(const File& file) {
  File* f = Get(file.Name);
  if (!f) {
    std::fputs(("INVALID UPDATe " + file.Name + "\n").c_str(), stdout);
    return;
  }
  f->Update(file);
}

void Folder::Remove(std::string_view name) {
  auto it = fileMap_.find(name);
  if (it == fileMap_.end()) return;
  fileMap_.erase(it);
  for (auto f = Files.begin(); f != Files.end(); ++f) {
    if ((*f)->Name == name) {
      Files.erase(f);
      break;
    }
  }
}

File* Folder::Get(std::string_view name) const {
  auto it = fileMap_.find(name);
  return it == fileMap_.end() ? nullptr : it->second.get();
}

std::shared_ptr<File> Folder::GetShared(std::string_view name) const {
  auto it = fileMap_.find(name);
  return it == fileMap_.end() ? nullptr : it->second;
}

void Folder::AddFolder(std::string_view name) {
  if (folderSet_.insert(std::string(name)).second) Folders.emplace_back(name);
}

void Folder::RemoveFolder(std::string_view name) {
  if (folderSet_.erase(std::string(name)) == 0) return;
  for (auto it = Folders.begin(); it != Folders.end(); ++it) {
    if (*it == name) {
      Folders.erase(it);
      break;
    }
  }
}

measure::Count Folder::Count() const {
  measure::Count c;
  for (const auto& f : Files) c.AddFile(f->Size);
  return c;
}

Json Folder::ToJSON() const {
  Json j = Json::object();
  j["Path"] = Path.String();
  j["Saved"] = Saved;
  Json folders = Json::array();
  for (const auto& n : Folders) folders.push_back(n);
  j["Folders"] = std::move(folders);
  Json files = Json::array();
  for (const auto& f : Files) files.push_back(f->ToJSON());
  j["Files"] = std::move(files);
  return j;
}

std::string Folder::JSON() const { return bytejson::MarshalIndent(ToJSON(), "", " "); }

// --- Root ----------------------------------------------------------------------------------

bool Root::HasStartedBackgroundJob() const {
  auto started = [](const std::string& id) { return !id.empty() && id != kPendingBackgroundJob; };
  return started(BackgroundDeleteJobID) || started(BackgroundRenameJobID);
}

Json Root::ToJSON() const {
  Json j = Json::object();
  j["Username"] = Username;
  j["Device"] = Device;
  j["DeviceID"] = DeviceID;
  j["Path"] = Path.String();
  j["Name"] = Name;
  j["FilesystemID"] = FilesystemID;
  j["AutoRepairVersion"] = AutoRepairVersion;
  j["LastScan"] = TimeText(LastScan);
  j["LastScanStarted"] = TimeText(LastScanStarted);
  j["LastCompleted"] = TimeText(LastCompleted);
  j["Paused"] = Paused;
  j["Remote"] = Remote;
  j["BackgroundDeleteJobID"] = BackgroundDeleteJobID;
  j["BackgroundRenameJobID"] = BackgroundRenameJobID;
  j["PendingRenameFrom"] = PendingRenameFrom;
  j["PendingRenameFromLocal"] = PendingRenameFromLocal;
  j["BackupDeleteError"] = BackupDeleteError;
  j["BackupRenameError"] = BackupRenameError;
  return j;
}

Error Root::FromJSON(const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("Root", "object");
  Root r = *this;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = *it;
    Error e;
    if (k == "Username") e = Read(v, k, r.Username);
    else if (k == "Device") e = Read(v, k, r.Device);
    else if (k == "DeviceID") e = Read(v, k, r.DeviceID);
    else if (k == "Path") e = Read(v, k, r.Path);
    else if (k == "Name") e = Read(v, k, r.Name);
    else if (k == "FilesystemID") e = Read(v, k, r.FilesystemID);
    else if (k == "AutoRepairVersion") e = Read(v, k, r.AutoRepairVersion);
    else if (k == "LastScan") e = Read(v, k, r.LastScan);
    else if (k == "LastScanStarted") e = Read(v, k, r.LastScanStarted);
    else if (k == "LastCompleted") e = Read(v, k, r.LastCompleted);
    else if (k == "Paused") e = Read(v, k, r.Paused);
    else if (k == "Remote") e = Read(v, k, r.Remote);
    else if (k == "BackgroundDeleteJobID") e = Read(v, k, r.BackgroundDeleteJobID);
    else if (k == "BackgroundRenameJobID") e = Read(v, k, r.BackgroundRenameJobID);
    else if (k == "PendingRenameFrom") e = Read(v, k, r.PendingRenameFrom);
    else if (k == "PendingRenameFromLocal") e = Read(v, k, r.PendingRenameFromLocal);
    else if (k == "BackupDeleteError") e = Read(v, k, r.BackupDeleteError);
    else if (k == "BackupRenameError") e = Read(v, k, r.BackupRenameError);
    if (e) return e;
  }
  *this = std::move(r);
  return {};
}

std::string Root::JSON() const { return bytejson::MarshalIndent(ToJSON(), "", " "); }
std::string Root::CompactJSON() const { return bytejson::Marshal(ToJSON()); }

// --- kinds ---------------------------------------------------------------------------------

std::string_view String(ScanOperation op) {
  switch (op) {
    case ScanOperation::FullScan: return "full scan";
    case ScanOperation::PartialScan: return "partial scan";
    case ScanOperation::Repair: return "repair";
    case ScanOperation::RemoteRepair: return "remote repair";
    case ScanOperation::RepairDryRun: return "repair dry run";
    case ScanOperation::RepairDeviceCheck: return "repair device check";
    case ScanOperation::EventScan: return "event scan";
    case ScanOperation::Count: return "count";
  }
  return "unknown";
}

bool IsDeviceCheck(ScanOperation op) {
  return op == ScanOperation::RemoteRepair || op == ScanOperation::RepairDryRun ||
         op == ScanOperation::RepairDeviceCheck;
}

ScanOperation Operation(DeviceCheckType t) {
  switch (t) {
    case DeviceCheckType::DryRun: return ScanOperation::RepairDryRun;
    case DeviceCheckType::UploadMissing: return ScanOperation::RepairDeviceCheck;
    case DeviceCheckType::Full: return ScanOperation::RemoteRepair;
    default: return ScanOperation::FullScan;
  }
}

Time GetCreatedTime(const fsenv::FileInfo& info) {
  return Time::FromUnix(info.ctime.tv_sec, info.ctime.tv_nsec).Local();
}

File NewFile(std::string_view name, const fsenv::FileInfo& info) {
  File f;
  f.Name = std::string(name);
  f.Size = info.size;
  f.Modified = Time::FromUnix(info.mtime.tv_sec, info.mtime.tv_nsec).Local();
  f.Created = GetCreatedTime(info);
  f.State = std::string(kStateAdded);
  return f;
}

}  // namespace qorsa::model
