/*
 * Decodes two kinds of XML documents, the list stream and the mount point, into plain records, and
 * keeps the listing's file list consistent with its folder tables. A list stream is walked in
 * document order: each file goes into its folder's table and, by pointer, into the ordered list;
 * then folders are linked to their parents and the counts compared with the stats. Those pointers
 * rely on table records staying at their address, so copying a result has to rebind them. Mount
 * points are read recursively, folder by folder. The first error ends either decoding.
 */
#include "pkg/network/qftp/liststream.h"

#include <charconv>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "pkg/log/log.h"

namespace qorsa::qftp {

namespace {

// The nodes read later belong to doc, so the caller has to keep it alive while it uses them.
Result<pugi::xml_document*> Load(pugi::xml_document& doc, std::string_view xml) {
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return errors::Fail(errors::Errorf("XML syntax error at offset {}: {}", r.offset, r.description()));
  return &doc;
}

// A missing element succeeds and leaves *out as it was, which keeps the field's default. A present
// one must be a decimal number from end to end: "12" and "-3" pass, while "", "12 " and a value
// beyond 64 bits fail.
Error Int(const pugi::xml_node& parent, const char* name, int64_t* out) {
  pugi::xml_node n = parent.child(name);
  if (!n) return {};
  std::string_view s = n.text().get();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return errors::Errorf("strconv.ParseInt: parsing {:?}: invalid syntax", std::string(s));
  }
  return {};
}

std::string Text(const pugi::xml_node& parent, const char* name) { return parent.child(name).text().get(); }

Result<ListStreamFile> File(const pugi::xml_node& n) {
  ListStreamFile f;
  f.Path = Text(n, "path");
  f.Name = Text(n, "filename");
  f.Checksum = Text(n, "md5");
  if (Error e = Int(n, "size", &f.Size)) return errors::Fail(e);
  // An absent time keeps its default; one that is present but unreadable fails the whole record.
  for (auto [name, field] : {std::pair{"modified", &f.Modified}, {"created", &f.Created}}) {
    if (pugi::xml_node t = n.child(name)) {
      auto parsed = ParseXMLTime(t.text().get());
      if (!parsed) return errors::Fail(parsed.error());
      *field = *parsed;
    }
  }
  return f;
}

// Cuts the first five bytes without checking what they are: "/abcd/x" gives "/x", and "/abcd"
// alone gives "/".
Result<std::string> DropPrefix(const std::string& path) {
  if (path.size() < 5) return errors::Fail(errors::Errorf("path too short: {:?}", path));
  return path.size() == 5 ? std::string("/") : path.substr(5);
}

// Backslashes count as separators. "/a/b" gives "/a", "/a" gives "/", "/" gives itself, and a name
// without any separator gives ".".
std::string ParentPath(std::string p) {
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t k = p.rfind('/');
  if (k == std::string::npos) return ".";
  return k == 0 ? "/" : p.substr(0, k);
}

nlohmann::ordered_json FileJson(const ListStreamFile& f) {
  return {{"path", f.Path}, {"filename", f.Name}, {"md5", f.Checksum}, {"size", f.Size},
          {"modified", datetime::FormatRFC3339(f.Modified.Time)}, {"created", datetime::FormatRFC3339(f.Created.Time)}};
}

// Remote names are not always valid UTF-8; such bytes are shown replaced rather than ending the dump.
std::string ListJSONText(const nlohmann::ordered_json& j) {
  return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string XMLTime::ToJSON() const { return nlohmann::json(datetime::FormatRFC3339(Time)).dump(); }

Result<XMLTime> ParseXMLTime(std::string_view text) {
  Result<datetime::Time> t = text.find('.') != std::string_view::npos
                                 ? errors::Fail(errors::Errorf("parsing time {:?}: fractions of seconds", std::string(text)))
                                 : datetime::ParseRFC3339(text);
  if (!t) {
    log::Print("qfs.list.parse.error " + t.error().Message());
    return errors::Fail(t.error());
  }
  return XMLTime{t->Local()};
}

std::string ListStreamFile::String() const { return ListJSONText(FileJson(*this)); }

void ListStreamFiles::Add(ListStreamFolder& folder, ListStreamFile f) {
  auto [it, added] = folder.Files.try_emplace(f.Name);
  if (!added) {
    // The earlier entry keeps what came with it. It is most often the last one of its folder,
    // so the search from the end is short.
    const ListStreamFile* old = &it->second;
    // A std::list never moves its elements, so the address stored in list_ below stays valid as
    // more records are replaced. Moving the record out leaves the table's node in place, and old
    // is used only as an address from here on.
    replaced_.push_back(std::move(it->second));
    for (auto k = list_.rbegin(); k != list_.rend(); ++k) {
      if (*k == old) {
        *k = &replaced_.back();
        break;
      }
    }
  }
  it->second = std::move(f);
  // Inserting into a std::map does not move existing records, so this pointer outlives later
  // additions. Adding "a" twice leaves one record in the table and two entries here, the first
  // pointing into replaced_.
  list_.push_back(&it->second);
}

// Translates each pointer of o through a map from old address to new one. The tables in to must
// already be filled, since their addresses are taken here.
void ListStreamFiles::CopyFrom(const ListStreamFiles& o, const std::map<std::string, ListStreamFolder>& from,
                               const std::map<std::string, ListStreamFolder>& to) {
  list_.clear();
  replaced_ = o.replaced_;
  std::unordered_map<const ListStreamFile*, const ListStreamFile*> moved;
  moved.reserve(o.list_.size());
  auto r = replaced_.begin();
  // The copied list has the same order as its source, so walking both in step pairs each replaced
  // record with its copy.
  for (const ListStreamFile& old : o.replaced_) moved.emplace(&old, &*r++);
  // Both maps hold the same keys in the same order.
  for (auto a = from.begin(), b = to.begin(); a != from.end() && b != to.end(); ++a, ++b) {
    for (auto fa = a->second.Files.begin(), fb = b->second.Files.begin();
         fa != a->second.Files.end() && fb != b->second.Files.end(); ++fa, ++fb) {
      moved.emplace(&fa->second, &fb->second);
    }
  }
  list_.reserve(o.list_.size());
  for (const ListStreamFile* f : o.list_) {
    auto it = moved.find(f);
    if (it != moved.end()) list_.push_back(it->second);
  }
}

ListStreamResult::ListStreamResult(const ListStreamResult& o) : Folders(o.Folders), Stats(o.Stats) {
  Files.CopyFrom(o.Files, o.Folders, Folders);
}

// Folders has to be assigned before Files is rebound to it. Self-assignment is skipped because
// CopyFrom clears the list before reading the source's.
ListStreamResult& ListStreamResult::operator=(const ListStreamResult& o) {
  if (this != &o) {
    Folders = o.Folders;
    Stats = o.Stats;
    Files.CopyFrom(o.Files, o.Folders, Folders);
  }
  return *this;
}

std::string ListStreamResult::String() const {
  nlohmann::ordered_json folders = nlohmann::ordered_json::object();
  for (const auto& [path, f] : Folders) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [name, file] : f.Files) files[name] = FileJson(file);
    folders[path] = {{"Files", files}, {"Folders", f.Folders}};
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Replaced records appear here too, so this array can be longer than the folder tables together.
  for (const auto& f : Files) list.push_back(FileJson(f));
  nlohmann::ordered_json j = {{"Folders", folders},
                              {"Files", list},
                              {"Stats", {{"Folders", Stats.Folders}, {"Files", Stats.Files}, {"Bytes", Stats.Bytes}}}};
  return ListJSONText(j);
}

Result<ListStreamResult> DecodeListStream(std::string_view xml) {
  pugi::xml_document doc;
  if (auto d = Load(doc, xml); !d) return errors::Fail(d.error());
  ListStreamResult r;
  Error failed;
  // Elements of interest may sit at any depth; their own content is not searched further.
  std::vector<pugi::xml_node> stack{doc.document_element()};
  while (!stack.empty() && !failed) {
    pugi::xml_node n = stack.back();
    stack.pop_back();
    std::string_view name = n.name();
    if (name == "stats") {
      if (Error e = Int(n, "folders", &r.Stats.Folders)) failed = e;
      else if (Error e2 = Int(n, "files", &r.Stats.Files)) failed = e2;
      continue;
    }
    if (name == "folder" || name == "file") {
      auto f = File(n);
      if (!f) {
        failed = f.error();
        continue;
      }
      auto path = DropPrefix(f->Path);
      if (!path) {
        failed = path.error();
        continue;
      }
      f->Path = *path;
      // Creates the folder if it is new, so a file whose folder has no element of its own still
      // adds one to the folder count. For a file the path is that of its folder.
      ListStreamFolder& folder = r.Folders[f->Path];
      if (name == "file") {
        // The modification time overrides any creation time given, though an unreadable one has
        // already failed in File.
        f->Created = f->Modified;
        r.Files.Add(folder, std::move(*f));
      }
      continue;
    }
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) kids.push_back(c);
    }
    // Pushed in reverse so that the first child is popped first, which keeps Files in document
    // order.
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
  if (failed) return errors::Fail(failed);
  // Done after the walk, so a child may be delivered before its parent. The root is its own parent
  // and is skipped; a folder whose parent is not listed stays unlinked.
  for (const auto& [path, f] : r.Folders) {
    std::string parent = ParentPath(path);
    if (parent == path) continue;
    if (auto it = r.Folders.find(parent); it != r.Folders.end()) {
      it->second.Folders.insert(path.substr(path.rfind('/') + 1));
    }
  }
  // Repeated folder paths count once here, whereas repeated files each count below. Without a
  // stats element both expected counts are 0, so only an empty listing passes.
  if (int64_t(r.Folders.size()) != r.Stats.Folders) {
    return errors::Fail(errors::Errorf("Invalid number of folders: {} != {}", r.Stats.Folders, r.Folders.size()));
  }
  if (int64_t(r.Files.size()) != r.Stats.Files) {
    return errors::Fail(errors::Errorf("Invalid number of files: {} != {}", r.Stats.Files, r.Files.size()));
  }
  return r;
}

namespace {

Result<MountFile> MountFileOf(const pugi::xml_node& n) {
  MountFile f;
  f.Uuid = n.attribute("uuid").value();
  f.Name = n.attribute("name").value();
  f.Abspath = Text(n, "abspath");
  f.Path = Text(n, "path");
  // If there is no current revision, lookups on the null node yield nothing: the numbers stay 0
  // and the texts empty.
  pugi::xml_node rev = n.child("currentRevision");
  if (Error e = Int(rev, "number", &f.Number)) return errors::Fail(e);
  if (Error e = Int(rev, "size", &f.Size)) return errors::Fail(e);
  f.Modified = Text(rev, "modified");
  f.Updated = Text(rev, "updated");
  f.State = Text(rev, "state");
  f.Md5 = Text(rev, "md5");
  f.Mime = Text(rev, "mime");
  f.Created = Text(rev, "created");
  f.Mstyle = Text(rev, "mstyle");
  return f;
}

Error Children(const pugi::xml_node& n, std::vector<MountFolder>* folders, std::vector<MountFile>* files, int depth);

// Recurses through Children, one level deeper for each folder. The mount point starts at 0, so 256
// nested folders are accepted and the 257th fails.
Result<MountFolder> MountFolderOf(const pugi::xml_node& n, int depth) {
  MountFolder f;
  f.Name = n.attribute("name").value();
  f.Path = Text(n, "path");
  f.Abspath = Text(n, "abspath");
  if (Error e = Children(n, &f.Folders, &f.Files, depth + 1)) return errors::Fail(e);
  return f;
}

Error Children(const pugi::xml_node& n, std::vector<MountFolder>* folders, std::vector<MountFile>* files, int depth) {
  // Deeply nested input would otherwise exhaust the stack.
  if (depth > 256) return errors::New("mount point nested too deeply");
  for (pugi::xml_node c : n.child("folders").children("folder")) {
    auto f = MountFolderOf(c, depth);
    if (!f) return f.error();
    folders->push_back(std::move(*f));
  }
  for (pugi::xml_node c : n.child("files").children("file")) {
    auto f = MountFileOf(c);
    if (!f) return f.error();
    files->push_back(std::move(*f));
  }
  return {};
}

}  // namespace

// Absent elements and attributes become empty strings. Size and times are kept as text here, so a
// malformed one does not fail the decoding.
Result<MountPoint> DecodeMountPoint(std::string_view xml) {
  pugi::xml_document doc;
  if (auto d = Load(doc, xml); !d) return errors::Fail(d.error());
  pugi::xml_node n = doc.document_element();
  MountPoint m;
  m.Abspath = Text(n, "abspath");
  m.Device = Text(n, "device");
  m.Host = n.attribute("host").value();
  m.User = Text(n, "user");
  m.Time = n.attribute("time").value();
  m.Name = Text(n, "name");
  m.Path = Text(n, "path");
  m.Size = Text(n, "size");
  m.Modified = Text(n, "modified");
  if (Error e = Children(n, &m.Folders, &m.Files, 0)) return errors::Fail(e);
  return m;
}

}  // namespace qorsa::qftp
