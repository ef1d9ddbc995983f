/*
 * Holds the backup records, from a File through its Folder to the Root, and moves them to and from
 * JSON. A Folder keeps ordered lists as its content and a name index and a name set beside them
 * for lookup; the mutators keep both sides in step, and ReloadSelf rebuilds the lookup side after
 * a bulk change. Reading fills local values first and assigns them only on success, so a failed
 * read leaves the record as it was. File has a tree form, a compact form and an indented form,
 * whose member names and order have to agree. The end of the code maps scan kinds and turns file
 * system data into new entries.
 */
#include "exe/qorsad/daemon/model/model.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qorsa::backupmodel {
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

// Accepts integers only; a number held as floating point, such as 1.5, is a type error and not
// rounded.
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
  // The parser's own error is passed on, so unlike a type error it is returned without the key
  // being added here.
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

// The tree, compact and indented writers share this, so a time has the same text in each form.
std::string TimeText(const Time& t) { return datetime::FormatRFC3339Nano(t); }

// Go's default text of a time, for diagnostics.
std::string DefaultTimeText(const Time& t) {
  // The offsets are compared for this very instant, so a time in another zone that happens to have
  // the local offset also takes the local form.
  if (t.Offset() == t.Local().Offset()) return datetime::LocalTimeString(t.ToSysTime());
  auto f = t.Fields();
  std::string frac;
  if (t.Nanosecond() != 0) {
    // Nine digits with trailing zeros cut: 120'000'000 ns becomes .12. The nanoseconds are not
    // zero here, so the trimming stops at a digit before it could reach the dot.
    frac = fmt::format(".{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
  }
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes come out positive: -12600 seconds gives
  // 3 and 30, printed as -0330.
  off = std::abs(off);
  std::string zone = fmt::format("{}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  // The zone is printed twice, the second time in the place of a zone name.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", f.year, f.month, f.day, f.hour, f.minute,
                     f.second, frac, zone, zone);
}

}  // namespace

int64_t Millis(const Time& t) {
  // Seconds times 10^9 leaves the int64 range for dates past the year 2262 or before 1677, hence
  // the wider type.
  __int128 ns = static_cast<__int128>(t.Unix()) * 1'000'000'000 + t.Nanosecond();
  // Truncates toward zero: 1'700'000'000 s plus 300'000 ns gives 1'700'000'000'000, the same as
  // without the nanoseconds.
  return static_cast<int64_t>(ns / 1'000'000);
}

std::string Count::String() const { return fmt::format("{} files {} bytes", Files, Bytes); }

// --- File ----------------------------------------------------------------------------------

void File::Update(const File& src) {
  // Name is left alone on purpose of the index: Folder finds an entry by the name it was filed
  // under, so a rename in place would make the lookup miss.
  Size = src.Size;
  Modified = src.Modified;
  Created = src.Created;
  Checksum = src.Checksum;
  State = src.State;
  Dirty = src.Dirty;
}

// Call it on the reference entry with the scanned one as argument, because only this side's State
// counts. Size is tested first, then Modified in whole milliseconds, then the added state, and the
// first hit gives the reason. Checksum and Created are not compared.
std::pair<bool, std::string> File::Changed(const File& current) const {
  if (Size != current.Size) return {true, "sizediff"};
  if (Millis(Modified) != Millis(current.Modified)) return {true, "modifieddiff"};
  if (State == kStateAdded) return {true, fmt::format("state: {} ? {} :: {}", State, current.State, kStateAdded)};
  return {false, ""};
}

std::string File::Change(const File& other) const {
  if (Size == other.Size) {
    // Compares the full time, while Changed compares milliseconds. A gap of 300 microseconds is
    // therefore described here although Changed may ignore it, and an entry changed only by its
    // state ends up with this text.
    if (Modified == other.Modified) return "No diff???";
    return fmt::format("Modified diff: {} != {} ({} !? {})", DefaultTimeText(Modified), DefaultTimeText(other.Modified),
                       Millis(Modified), Millis(other.Modified));
  }
  return fmt::format("Size diff: {} != {}", Size, other.Size);
}

// A new member has to be added here, in AppendJSON and in AppendFile for writing, and in FromJSON
// and Decode for reading.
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
  // Works on a copy, so an error in a later member does not leave half of the values applied.
  // Members that are absent or null keep their present value, and unknown keys are passed over.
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

std::string File::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

// Appends to out without clearing it, which lets Folder::AppendCompactJSON write its entries into
// one buffer.
void File::AppendJSON(std::string& out) const {
  out += "{\"Name\":";
  bytejson::AppendString(out, Name);
  out += ",\"Size\":";
  out += std::to_string(Size);
  out += ",\"Modified\":";
  bytejson::AppendString(out, TimeText(Modified));
  out += ",\"Created\":";
  bytejson::AppendString(out, TimeText(Created));
  out += ",\"Checksum\":";
  bytejson::AppendString(out, Checksum);
  out += ",\"State\":";
  bytejson::AppendString(out, State);
  out += ",\"Dirty\":";
  out += Dirty ? "true}" : "false}";
}

// --- Folder --------------------------------------------------------------------------------

Folder::Folder(const Folder& other) : Path(other.Path), Saved(other.Saved), Folders(other.Folders) {
  // Makes a new File for each entry. Sharing the pointers would let a change in the copy show up
  // in the original.
  Files.reserve(other.Files.size());
  for (const auto& f : other.Files) Files.push_back(std::make_shared<File>(*f));
  // The index and the folder set are not copied but rebuilt, so that lookups lead to this folder's
  // own entries.
  ReloadSelf();
}

Folder& Folder::operator=(const Folder& other) {
  if (this != &other) {
    // The copy is finished before anything here is replaced, so an exception while copying leaves
    // this folder intact.
    Folder copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Folder NewFolder(const LPath& path) { return Folder(path); }

void Folder::Index(const std::shared_ptr<File>& f) {
  // emplace does not replace an existing key. Erasing first makes the last of several entries with
  // one name the one that lookups find.
  fileMap_.erase(std::string_view(f->Name));
  fileMap_.emplace(std::string_view(f->Name), f);
}

// Needed after Files or Folders has been replaced as a whole; until then Get and the folder
// lookups answer from the old content.
void Folder::ReloadSelf() {
  fileMap_.clear();
  fileMap_.reserve(Files.size());
  for (const auto& f : Files) Index(f);
  folderSet_.clear();
  for (const auto& n : Folders) folderSet_.insert(n);
}

namespace {

using Kind = bytejson::Reader::Kind;

// Readers of one member from the stream, with the rules of the Json readers above.
Error ReadMember(bytejson::Reader& r, std::string_view key, std::string& out) {
  Kind k = r.Peek();
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::String) return TypeError(key, "string");
  return r.ReadString(out);
}

Error ReadMember(bytejson::Reader& r, std::string_view key, int64_t& out) {
  if (r.Peek() == Kind::Null) return r.ReadNull();
  bool ok = false;
  // Two kinds of failure: an error from the reader is returned as it is, while a value read
  // without ok being set becomes a type error.
  if (Error e = r.ReadInt(out, ok)) return e;
  return ok ? Error() : TypeError(key, "int64");
}

Error ReadMember(bytejson::Reader& r, std::string_view key, bool& out) {
  Kind k = r.Peek();
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Bool) return TypeError(key, "bool");
  return r.ReadBool(out);
}

Error ReadMember(bytejson::Reader& r, std::string_view key, Time& out, std::string& scratch) {
  Kind k = r.Peek();
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::String) return TypeError(key, "time");
  // The text goes into the caller's scratch, so one buffer serves both time members of a file.
  if (Error e = r.ReadString(scratch)) return e;
  auto t = datetime::ParseRFC3339(scratch);
  if (!t) return t.error();
  out = *t;
  return {};
}

// The indented form that MarshalIndent(ToJSON(), "", " ") gives, written directly: every scan
// stores one per changed folder.
void AppendFile(std::string& out, const File& f, std::string_view pad) {
  // Members sit one space deeper than the braces, which are at pad itself. Folder::JSON passes two
  // spaces, so its file members are indented by three.
  auto key = [&](std::string_view k) {
    out += pad;
    out += ' ';
    out += '"';
    out += k;
    out += "\": ";
  };
  out += pad;
  out += "{\n";
  key("Name");
  bytejson::AppendString(out, f.Name);
  out += ",\n";
  key("Size");
  out += std::to_string(f.Size);
  out += ",\n";
  key("Modified");
  bytejson::AppendString(out, TimeText(f.Modified));
  out += ",\n";
  key("Created");
  bytejson::AppendString(out, TimeText(f.Created));
  out += ",\n";
  key("Checksum");
  bytejson::AppendString(out, f.Checksum);
  out += ",\n";
  key("State");
  bytejson::AppendString(out, f.State);
  out += ",\n";
  key("Dirty");
  out += f.Dirty ? "true" : "false";
  out += '\n';
  out += pad;
  // Ends without a comma or line break; the caller writes the separators between entries.
  out += '}';
}

}  // namespace

Error File::Decode(bytejson::Reader& r) {
  std::string key, scratch;
  // Filled in place of the record itself and moved over it at the end, so a broken entry changes
  // nothing.
  File f = *this;
  Kind k = r.Peek();
  // A null is still consumed, since the reader has to stand behind the value before the caller
  // goes on.
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Object) return TypeError("File", "object");
  if (Error e = r.BeginObject()) return e;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return more.error();
    if (!*more) break;
    // Each branch has to consume exactly one value before the next key is read, which is why
    // unknown members are skipped explicitly.
    Error e;
    if (key == "Name") e = ReadMember(r, key, f.Name);
    else if (key == "Size") e = ReadMember(r, key, f.Size);
    else if (key == "Modified") e = ReadMember(r, key, f.Modified, scratch);
    else if (key == "Created") e = ReadMember(r, key, f.Created, scratch);
    else if (key == "Checksum") e = ReadMember(r, key, f.Checksum);
    else if (key == "State") e = ReadMember(r, key, f.State);
    else if (key == "Dirty") e = ReadMember(r, key, f.Dirty);
    else e = r.Skip();
    if (e) return e;
  }
  *this = std::move(f);
  return {};
}


Error Folder::Load(std::string_view bytes) {
  bytejson::Reader r(bytes);
  if (r.Peek() != Kind::Object && r.Peek() != Kind::Null) {
    // The general parser names what is wrong with the text.
    auto parsed = bytejson::Parse(bytes);
    if (!parsed) return parsed.error();
    // Reached when the text parses but is something else, for example a list or a number.
    return TypeError("Folder", "object");
  }
  // Finish runs as the last step before the new values are assigned, so if it reports an error the
  // folder keeps its old content.
  return Decode(r, [&] { return r.Finish(); });
}

Error Folder::Decode(bytejson::Reader& r) {
  // Nothing is checked after the object, so the reader can go on with what follows it.
  return Decode(r, [] { return Error(); });
}

// Reads the members into locals, calls last, and only then assigns. Any error before that point,
// including one from last, leaves the folder unchanged. A null document changes nothing either,
// but last still runs.
Error Folder::Decode(bytejson::Reader& r, const std::function<Error()>& last) {
  if (r.Peek() == Kind::Null) {
    if (Error e = r.ReadNull()) return e;
    return last();
  }
  if (r.Peek() != Kind::Object) return TypeError("Folder", "object");
  LPath path = Path;
  bool saved = Saved;
  // An empty optional means the key was absent and the present list stays. A null or an empty list
  // in the text sets an empty vector, which clears the list.
  std::optional<std::vector<std::string>> folders;
  std::optional<std::vector<std::shared_ptr<File>>> files;
  std::string key, scratch;
  if (Error e = r.BeginObject()) return e;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return more.error();
    if (!*more) break;
    if (key == "Path") {
      Kind k = r.Peek();
      if (k == Kind::Null) {
        if (Error e = r.ReadNull()) return e;
        // Null keeps the path read so far, unlike null for the two lists, which empties them.
        continue;
      }
      if (k != Kind::String) return TypeError(key, "path");
      if (Error e = r.ReadString(scratch)) return e;
      auto p = LPath::FromJSON(nlohmann::json(scratch));
      if (!p) return p.error();
      path = std::move(*p);
    } else if (key == "Saved") {
      if (Error e = ReadMember(r, key, saved)) return e;
    } else if (key == "Folders") {
      Kind k = r.Peek();
      if (k == Kind::Null) {
        if (Error e = r.ReadNull()) return e;
        folders.emplace();
        continue;
      }
      if (k != Kind::Array) return TypeError(key, "list");
      // Starts a fresh list, so if the key is repeated the later one replaces the earlier instead
      // of extending it.
      folders.emplace();
      if (Error e = r.BeginArray()) return e;
      for (;;) {
        auto next = r.NextElement();
        if (!next) return next.error();
        if (!*next) break;
        if (r.Peek() != Kind::String) return TypeError(key, "string");
        if (Error e = r.ReadString(folders->emplace_back())) return e;
      }
    } else if (key == "Files") {
      Kind k = r.Peek();
      if (k == Kind::Null) {
        if (Error e = r.ReadNull()) return e;
        files.emplace();
        continue;
      }
      if (k != Kind::Array) return TypeError(key, "list");
      files.emplace();
      if (Error e = r.BeginArray()) return e;
      for (;;) {
        auto next = r.NextElement();
        if (!next) return next.error();
        if (!*next) break;
        // Starts from a default File, so members the text leaves out have default values, and a
        // null element still adds an entry.
        auto f = std::make_shared<File>();
        if (Error e = f->Decode(r)) return e;
        files->push_back(std::move(f));
      }
    } else if (Error e = r.Skip()) {
      return e;
    }
  }
  if (Error e = last()) return e;
  Path = std::move(path);
  Saved = saved;
  if (folders) Folders = std::move(*folders);
  if (files) Files = std::move(*files);
  // Both lists may be new by now; without this the index would still lead to the former entries.
  ReloadSelf();
  return {};
}

void Folder::Add(const File& file) {
  if (File* f = Get(file.Name)) {
    // Updates in place rather than swapping the entry, so holders of its shared pointer see the
    // new values and its position in Files stays.
    f->Update(file);
    return;
  }
  auto f = std::make_shared<File>(file);
  // The key comes from the stored copy's name, not from the argument, which may not outlive the
  // call. It also has to happen before f is moved into Files.
  fileMap_.emplace(std::string_view(f->Name), f);  // the name is not there yet
  Files.push_back(std::move(f));
}

// Changes known entries only. An unknown name is reported on stdout and not added, which is the
// difference from Add.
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
  // The index does not know positions, so the list is searched in order. erase keeps the order of
  // the rest and invalidates f, so the loop has to end there.
  for (auto f = Files.begin(); f != Files.end(); ++f) {
    if ((*f)->Name == name) {
      Files.erase(f);
      break;
    }
  }
}

// The pointer does not own the entry and is valid only while something still holds it; use
// GetShared to keep the entry beyond a later Remove.
File* Folder::Get(std::string_view name) const {
  auto it = fileMap_.find(name);
  return it == fileMap_.end() ? nullptr : it->second.get();
}

std::shared_ptr<File> Folder::GetShared(std::string_view name) const {
  auto it = fileMap_.find(name);
  return it == fileMap_.end() ? nullptr : it->second;
}

void Folder::AddFolder(std::string_view name) {
  // The set decides whether the name is new and the list keeps the order of arrival, so adding a
  // name again changes neither.
  if (folderSet_.insert(std::string(name)).second) Folders.emplace_back(name);
}

void Folder::RemoveFolder(std::string_view name) {
  // An unknown name ends here, without a search through the list.
  if (folderSet_.erase(std::string(name)) == 0) return;
  for (auto it = Folders.begin(); it != Folders.end(); ++it) {
    if (*it == name) {
      Folders.erase(it);
      break;
    }
  }
}

// Adds up the files directly in this record; names in Folders are not counted.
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

std::string Folder::JSON() const {
  std::string out;
  // An estimate to avoid repeated growth, not a limit. A path of 5 characters with 10 folders and
  // 100 files reserves 64 + 5 + 240 + 22000 = 22309 bytes.
  out.reserve(64 + Path.String().size() + Folders.size() * 24 + Files.size() * 220);
  out += "{\n \"Path\": ";
  bytejson::AppendString(out, Path.String());
  out += ",\n \"Saved\": ";
  out += Saved ? "true" : "false";
  out += ",\n \"Folders\": ";
  // An empty list is written as [] on one line, without the line breaks used around elements.
  if (Folders.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < Folders.size(); ++i) {
      // The separator goes before each element, so no comma follows the last one.
      out += i ? ",\n  " : "\n  ";
      bytejson::AppendString(out, Folders[i]);
    }
    out += "\n ]";
  }
  out += ",\n \"Files\": ";
  if (Files.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < Files.size(); ++i) {
      out += i ? ",\n" : "\n";
      AppendFile(out, *Files[i], "  ");
    }
    out += "\n ]";
  }
  out += "\n}";
  return out;
}

void Folder::AppendCompactJSON(std::string& out) const {
  out += "{\"Path\":";
  bytejson::AppendString(out, Path.String());
  out += ",\"Saved\":";
  out += Saved ? "true" : "false";
  out += ",\"Folders\":[";
  for (size_t i = 0; i < Folders.size(); ++i) {
    if (i) out += ',';
    bytejson::AppendString(out, Folders[i]);
  }
  out += "],\"Files\":[";
  for (size_t i = 0; i < Files.size(); ++i) {
    if (i) out += ',';
    Files[i]->AppendJSON(out);
  }
  out += "]}";
}

// --- Root ----------------------------------------------------------------------------------

bool Root::HasStartedBackgroundJob() const {
  // The pending marker fills the field before a real job id does, so it counts as not started,
  // just like an empty id.
  auto started = [](const std::string& id) { return !id.empty() && id != kPendingBackgroundJob; };
  return started(BackgroundDeleteJobID) || started(BackgroundRenameJobID);
}

// The names written here have to match the ones compared in FromJSON, which passes over a key it
// does not know without an error.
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
  // As with File, members are read into a copy, and one bad value rejects the whole update.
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
  // There is no default case, so a compiler can warn when a new kind lacks a text; values outside
  // the enum fall through to unknown.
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

// True for the three kinds that Operation returns for its named check types. A plain Repair is not
// among them.
bool IsDeviceCheck(ScanOperation op) {
  return op == ScanOperation::RemoteRepair || op == ScanOperation::RepairDryRun ||
         op == ScanOperation::RepairDeviceCheck;
}

ScanOperation Operation(DeviceCheckType t) {
  switch (t) {
    case DeviceCheckType::DryRun: return ScanOperation::RepairDryRun;
    case DeviceCheckType::UploadMissing: return ScanOperation::RepairDeviceCheck;
    case DeviceCheckType::Full: return ScanOperation::RemoteRepair;
    // Any other type becomes a full scan, for which IsDeviceCheck is false.
    default: return ScanOperation::FullScan;
  }
}

Time GetCreatedTime(const fsenv::FileInfo& info) {
  // Created comes from ctime. File::Changed does not compare it, so a new ctime alone does not
  // mark a file as modified.
  return Time::FromUnix(info.ctime.tv_sec, info.ctime.tv_nsec).Local();
}

File NewFile(std::string_view name, const fsenv::FileInfo& info) {
  File f;
  f.Name = std::string(name);
  f.Size = info.size;
  f.Modified = Time::FromUnix(info.mtime.tv_sec, info.mtime.tv_nsec).Local();
  f.Created = GetCreatedTime(info);
  // While this state stays, File::Changed on this entry reports a change even against an identical
  // file. Checksum is not filled in here.
  f.State = std::string(kStateAdded);
  return f;
}

}  // namespace qorsa::backupmodel
