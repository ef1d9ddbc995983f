/*
 * Decides whether a path below a backed-up root is ignored, and keeps the patterns behind that
 * decision in step with stored JSON records. Excluder answers for one root from a model that is
 * swapped atomically; Root owns the excluders and guards their map with mu_. A pattern edit copies
 * the current model, saves the copy and then calls reload, which reads the records back, cleans
 * and compiles them, and hands the excluders their new models. What is in memory thus follows from
 * what was stored, and a failed save ends the edit before reload.
 */
#include "exe/qorsad/daemon/exclude/e2/exclude.h"

#include <sys/stat.h>

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/bytejson/bytejson.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::exclude {
namespace {

using Json = bytejson::Json;

const char* const kAlways[] = {"**/.qorsaignore", "**/~$*", "**.crdownload", "**.part"};

void Compile(Pattern& p) {
  auto c = patternmatch::NewPattern(p.line);
  if (!c) {
    log::Printf("WARNING: unable to unmarshal ignore pattern: {}", c.error());
    // Clearing matters when p was compiled before: Match then answers false, while the line itself
    // stays in the record.
    p.p.reset();
    return;
  }
  p.p = std::move(*c);
}

// Works in one pass and goes on behind each replacement, so "///" with "//" turned into "/" ends
// as "//". The text in from must not be empty, or find would succeed for ever.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string TrimSlash(std::string_view s) { return std::string(strings::TrimSuffix(s, "/")); }

// Root, pattern lines only; a line seen before becomes empty.
ModelData CopyOf(const ModelData& m) {
  // Version stays 0 in the copy, so the reload after its save runs the root-prefix step again and
  // stores version 1. The blanked repeats are dropped there by Dirty, and the hidden-files flag is
  // set from the registry.
  ModelData c;
  c.Root = m.Root;
  std::set<std::string> seen;
  for (const auto& p : m.Patterns) {
    c.Patterns.push_back({seen.insert(p.line).second ? p.line : std::string(), std::nullopt});
  }
  return c;
}

}  // namespace

const Error& ErrAlwaysMatched() {
  static const Error e = errors::NewSentinel("pattern is always matched");
  return e;
}

// --- records -------------------------------------------------------------------------------

std::string WriteModel(const ModelData& m) {
  Json j = Json::object();
  j["version"] = m.Version;
  j["root"] = m.Root;
  Json lines = Json::array();
  for (const auto& p : m.Patterns) lines.push_back(p.line);
  j["patterns"] = std::move(lines);
  j["ignoreHidden"] = m.IgnoreHiddenFiles;
  return bytejson::MarshalIndent(j, "", " ");
}

// Absent and null keys leave the field in m as it was, which lets reload lay a record over the
// model an excluder already has. Unknown keys are passed over. The first value of a wrong type
// ends the read.
Error ReadModel(std::string_view data, ModelData& m) {
  auto j = bytejson::Parse(data);
  if (!j) return j.error();
  if (j->is_null()) return {};
  if (!j->is_object()) return errors::New("exclude record: not an object");
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = *it;
    if (v.is_null()) continue;
    if (k == "version") {
      if (!v.is_number_integer()) return errors::New("exclude record: version is not a number");
      m.Version = v.get<int>();
    } else if (k == "root") {
      if (!v.is_string()) return errors::New("exclude record: root is not a string");
      m.Root = v.get<std::string>();
    } else if (k == "patterns") {
      if (!v.is_array()) return errors::New("exclude record: patterns is not a list");
      m.Patterns.clear();
      for (const auto& line : v) {
        // A line that is not text is skipped; the others are kept.
        if (line.is_string()) m.Patterns.push_back({line.get<std::string>(), std::nullopt});
      }
    } else if (k == "ignoreHidden") {
      if (!v.is_boolean()) return errors::New("exclude record: ignoreHidden is not a bool");
      m.IgnoreHiddenFiles = v.get<bool>();
    }
  }
  return {};
}

// Blank data skips the parse, so a record of default values is written. Keys that ReadModel does
// not know are lost in the rewrite.
Result<std::string> PatchNFCData(std::string_view data) {
  ModelData m;
  if (!strings::TrimSpace(data).empty()) {
    if (Error e = ReadModel(data, m)) return errors::Fail(e);
  }
  for (auto& p : m.Patterns) p.line = strings::ToNFC(p.line);
  return WriteModel(m);
}

std::pair<std::string, bool> SanitizeRootExclude(std::string_view pattern, std::string_view root) {
  std::string nfc = strings::ToNFC(pattern);
  if (!nfc.starts_with(root)) return {nfc, false};
  // With root /r, the pattern "/r/tmp" leaves "/tmp", the added slash makes "//tmp" and the
  // collapse gives "/tmp". The pattern "/r" leaves nothing and becomes "/".
  std::string fixed = ReplaceAll("/" + nfc.substr(root.size()), "//", "/");
  log::Printf("exclude.fix remove root prefix from {} => {}", pattern, fixed);
  return {fixed, true};
}

bool Dirty(ModelData& m) {
  bool changed = false;
  std::vector<Pattern> kept;
  std::set<std::string> seen;
  for (auto& p : m.Patterns) {
    // The lookup uses the text as stored, while seen holds converted lines: a\b followed by a/b
    // leaves one line, a/b followed by a\b leaves a/b twice.
    if (strings::TrimSpace(p.line).empty() || seen.contains(p.line)) {
      changed = true;
      continue;
    }
    std::string line = p.line;
    for (char& c : line) {
      if (c == '\\') c = '/';
    }
    if (line != p.line) {
      changed = true;
      // The compiled form belongs to the old text; reload compiles after Dirty for this reason.
      p.p.reset();
    }
    p.line = line;
    seen.insert(line);
    kept.push_back(std::move(p));
  }
  m.Patterns = std::move(kept);
  return changed;
}

// --- Excluder ------------------------------------------------------------------------------

Excluder::Excluder(LPath root, std::vector<Pattern> always, std::shared_ptr<const ModelData> model)
    : root_(std::move(root)), always_(std::move(always)), model_(std::move(model)) {}

Result<std::string> Excluder::Relative(const LPath& path) const {
  auto rel = path.RelativeTo(root_);
  if (!rel) {
    return errors::Fail(errors::Errorf("Path[{}] passed was incompatible with excluder root:[{}] ", path, root_));
  }
  return rel->String();
}

// The character test comes first, then the built-in patterns, then the user's, and the first hit
// supplies the reason. A pattern without a compiled form is passed over.
std::pair<bool, std::string> Excluder::Common(const std::string& rel, const ModelData& m) const {
  // Bytes below 0x80 are whole characters in UTF-8, so a byte walk finds the same offset.
  for (size_t i = 0; i < rel.size(); ++i) {
    // Where char is signed, a byte such as 0xE9 would be negative without the cast and pass for a
    // control character.
    auto c = static_cast<unsigned char>(rel[i]);
    if ((c < 32 && c != '\n') || c == 127) return {true, fmt::format("invalidAscii in [{}] @ {}", rel, i)};
  }
  for (const auto& p : always_) {
    if (p.Match(rel)) return {true, p.line};
  }
  for (const auto& p : m.Patterns) {
    if (p.Match(rel)) return {true, p.line};
  }
  return {false, ""};
}

std::pair<bool, std::string> Excluder::IgnoreFolder(const LPath& path, const fsenv::FileInfo&) const {
  auto rel = Relative(path);
  // Outside the root nothing may be backed up by this root's rules.
  if (!rel) return {true, rel.error().Message()};
  auto m = model_.load();
  // The last element alone counts: /a/.git is hidden, /a/.git/config is not by this rule.
  if (m->IgnoreHiddenFiles && path.Base().starts_with('.')) return {true, "hidden"};
  return Common(*rel, *m);
}

// Links and pipes are settled before the hidden switch and the patterns. The mode in info must be
// that of the link itself, as lstat gives it, since stat reports the target's type.
std::pair<bool, std::string> Excluder::IgnoreFile(const LPath& path, const fsenv::FileInfo& info) const {
  auto rel = Relative(path);
  if (!rel) return {true, rel.error().Message()};
  if (S_ISLNK(info.mode)) return {true, "islink"};
  if (S_ISFIFO(info.mode)) return {true, "ispipe"};
  auto m = model_.load();
  if (m->IgnoreHiddenFiles && path.Base().starts_with('.')) return {true, "hidden"};
  return Common(*rel, *m);
}

bool Excluder::Match(std::string_view text) const {
  std::string rel = relativepath::New(text).String();
  if (rel.empty()) rel = "/";
  // The hidden, link and pipe tests are not made here. The pointer from load lives until the whole
  // expression ends, which keeps the model alive while Common reads it.
  return Common(rel, *model_.load()).first;
}

::ignores::Root Excluder::Export() const {
  ::ignores::Root r;
  r.set_path(root_.String());
  for (const auto& p : model_.load()->Patterns) r.add_patterns()->set_data(p.line);
  return r;
}

std::string Excluder::String() const {
  auto m = model_.load();
  if (m->Patterns.empty()) return "Empty excluder";
  std::string s = fmt::format("Excluder: {} \npatterns: {}\n", root_, m->Patterns.size());
  for (const auto& p : m->Patterns) s += "\t" + p.line + "\n";
  return s;
}

// --- registry ------------------------------------------------------------------------------

Root::Root(std::shared_ptr<Database> db, bool ignoreHiddenFiles)
    : db_(std::move(db)), ignoreHiddenFiles_(ignoreHiddenFiles) {
  for (const char* line : kAlways) always_.push_back({line, false});
}

Result<std::unique_ptr<Root>> Root::New(std::shared_ptr<Database> db, bool ignoreHiddenFiles) {
  std::unique_ptr<Root> r(new Root(std::move(db), ignoreHiddenFiles));
  // reload needs mu_ held. The lock is declared after r, so on failure it is released before the
  // mutex is destroyed with r.
  std::lock_guard lock(r->mu_);
  if (Error e = r->reload()) return errors::Fail(e);
  return r;
}

std::shared_ptr<const ModelData> Root::defaultModel() const {
  auto m = std::make_shared<ModelData>();
  for (const auto& d : defaults_) {
    Pattern p{d, std::nullopt};
    Compile(p);
    m->Patterns.push_back(std::move(p));
  }
  m->IgnoreHiddenFiles = ignoreHiddenFiles_;
  return m;
}

// Built-in lines are compiled here, once for the life of the excluder, and one that does not
// compile is left out.
std::shared_ptr<Excluder> Root::newExcluder(const std::string& root) const {
  LPath rootPath = root.starts_with('/') ? localpath::NewFromAbsolute(root) : localpath::FromBytes(root);
  std::vector<Pattern> always;
  for (const auto& a : always_) {
    std::string line = a.line;
    if (a.systempath) {
      LPath sys = localpath::FromBytes(a.line);
      if (!rootPath.IsParentOf(sys)) continue;
      // With root /home and the system path /home/x/cache, cutting 5 characters leaves "/x/cache"
      // and the line becomes "x/cache".
      line = std::string(strings::TrimPrefix(sys.String().substr(rootPath.String().size()), "/"));
    }
    auto c = patternmatch::NewPattern(line);
    if (c) always.push_back({line, std::move(*c)});
  }
  return std::make_shared<Excluder>(rootPath, std::move(always), defaultModel());
}

// Called with mu_ held. Listed roots get new Excluder objects, so an excluder that a caller still
// holds keeps its old rules. The new models are gathered in loaded and set after the last record
// has been read.
Error Root::reload() {
  auto keys = db_->List();
  if (!keys) return errors::Wrap(keys.error(), "db.list");
  for (const auto& k : *keys) {
    std::string root = TrimSlash(k);
    excluders_[root] = newExcluder(root);
  }
  std::vector<std::pair<std::shared_ptr<Excluder>, std::shared_ptr<ModelData>>> loaded;
  for (const auto& [key, ex] : excluders_) {
    auto data = db_->Get(ex->Root().String());
    if (!data) return data.error();
    auto m = std::make_shared<ModelData>(*ex->Model());
    (void)ReadModel(*data, *m);  // a damaged record keeps what could be read
    // Version 0 marks a record whose lines may still begin with the root's path. Storing version 1
    // keeps later loads from stripping them again.
    if (m->Version == 0) {
      m->Version = 1;
      for (auto& p : m->Patterns) {
        auto [fixed, changed] = SanitizeRootExclude(p.line, ex->Root().String());
        if (changed) p.line = fixed;
      }
      (void)db_->Save(ex->Root().String(), WriteModel(*m));
    }
    m->IgnoreHiddenFiles = ignoreHiddenFiles_;
    // Comes after the prefix step because that can create repeats: in root /r, "/r/tmp" and "/tmp"
    // are both "/tmp" by now. A failed save is ignored; the cleaned model is used all the same.
    if (Dirty(*m)) (void)db_->Save(ex->Root().String(), WriteModel(*m));
    for (auto& p : m->Patterns) Compile(p);
    loaded.emplace_back(ex, std::move(m));
  }
  for (auto& [ex, m] : loaded) ex->SetModel(std::move(m));
  return {};
}

bool Root::Contains(const LPath& root) {
  std::lock_guard lock(mu_);
  return excluders_.contains(root.String());
}

std::shared_ptr<Excluder> Root::Get(const LPath& root) {
  std::lock_guard lock(mu_);
  auto it = excluders_.find(root.String());
  if (it == excluders_.end()) {
    log::Printf("No such key [{}] out of {}", root, excluders_.size());
    return nullptr;
  }
  return it->second;
}

std::vector<std::shared_ptr<Excluder>> Root::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Excluder>> out;
  for (const auto& [k, e] : excluders_) out.push_back(e);
  return out;
}

Error Root::AddRoot(const LPath& root) {
  // Contains takes mu_ itself, and std::mutex is not recursive, so this call has to precede the
  // lock below.
  if (Contains(root)) return errors::New("already exists");
  std::lock_guard lock(mu_);
  ModelData m;
  m.Root = root.String();
  for (const auto& d : defaults_) m.Patterns.push_back({d, std::nullopt});
  m.IgnoreHiddenFiles = ignoreHiddenFiles_;
  if (Error e = db_->Save(root.String(), WriteModel(m))) return e;
  return reload();
}

Error Root::RemoveRoot(const LPath& root) {
  if (!Contains(root)) return errors::New("no such root");
  std::lock_guard lock(mu_);
  if (Error e = db_->Remove(root.String())) return e;
  // reload adds and replaces excluders but removes none, so the entry has to go here.
  excluders_.erase(root.String());
  return reload();
}

Error Root::saveCopy(const std::string& key, const ModelData& copy) {
  if (Error e = db_->Save(key, WriteModel(copy))) return errors::Wrap(e, "save new root modeldata");
  return {};
}

Error Root::IgnoreHiddenFiles(bool on) {
  std::lock_guard lock(mu_);
  ignoreHiddenFiles_ = on;
  for (const auto& [key, ex] : excluders_) {
    ModelData copy = CopyOf(*ex->Model());
    copy.IgnoreHiddenFiles = on;
    if (Error e = saveCopy(ex->Root().String(), copy)) return e;
  }
  return reload();
}

// The root prefix is cut first, so that the later comparisons are made with lines in their stored
// form. Then the checks follow in order: the line compiles, the root is known, the line is not
// built in.
Error Root::AddPattern(std::string_view pattern, const LPath& root) {
  std::lock_guard lock(mu_);
  auto [line, changed] = SanitizeRootExclude(pattern, root.String());
  log::Printf("exclude.add {} to {}", line, root);
  if (auto c = patternmatch::NewPattern(line); !c) return errors::Wrap(c.error(), "invalid pattern");
  auto it = excluders_.find(root.String());
  if (it == excluders_.end()) return errors::Errorf("no such exclude root: {}", root);
  for (const auto& a : always_) {
    if (a.line == line) return ErrAlwaysMatched();
  }
  ModelData copy = CopyOf(*it->second->Model());
  bool present = false;
  for (const auto& p : copy.Patterns) present = present || p.line == line;
  if (!present) copy.Patterns.push_back({line, std::nullopt});
  if (Error e = saveCopy(it->second->Root().String(), copy)) return e;
  return reload();
}

// Cutting the prefix as AddPattern does lets a pattern given by absolute path find its stored
// line. A pattern that is not there is no error, and the record is still saved.
Error Root::RemovePattern(std::string_view pattern, const LPath& root) {
  std::lock_guard lock(mu_);
  auto [line, changed] = SanitizeRootExclude(pattern, root.String());
  log::Printf("exclude.rem {} from {}", line, root);
  auto it = excluders_.find(root.String());
  if (it == excluders_.end()) return errors::Errorf("no such exclude root: {}", root);
  ModelData copy = CopyOf(*it->second->Model());
  for (auto p = copy.Patterns.begin(); p != copy.Patterns.end(); ++p) {
    if (p->line == line) {
      copy.Patterns.erase(p);
      // erase invalidates p, so the loop must end here. CopyOf has blanked the repeats, so one
      // erase is enough for a line that is not empty.
      break;
    }
  }
  if (Error e = saveCopy(it->second->Root().String(), copy)) return e;
  return reload();
}

}  // namespace qorsa::exclude
