/*
 * Decides whether sync leaves a path alone by asking a list of filters in order, and loads and
 * stores the selective entries that stand first in that list. New builds the chain with the names
 * rule last, so a path that an earlier member excludes is not reported to the error handler.
 * Checks read one snapshot of the member list, while Add publishes a changed copy. Selective
 * entries come from LoadSelectiveData through ParseSelectiveData, and go back through
 * FormatSelectiveData in SaveSelectiveData.
 */
#include "sync/pathfilter/pathfilter.h"

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"

namespace qorsa::pathfilter {
namespace {

const std::vector<std::string>& defaultPatterns() {
  static const std::vector<std::string> p = {"*/~$*",  "*___jb_old___", "*___jb_bak___", "*.crdownload",
                                             "*.part", "*.~*",          "*/__MACOSX/*",  "*.swp",
                                             "*.db-shm", "*.db-wal",    "*.sqlite-wal"};
  return p;
}

std::set<std::string, std::less<>> defaultNames() {
  return {".DS_Store", "Icon\r", "thumbs.db", "desktop.ini", "__MACOSX", ".qorsadpermissiontest", ".qorsacloud",
          ".qorsacloudsyncstate"};
}

// The path itself or anything below it; the root lies above every path.
bool atOrBelow(const Path& top, const Path& path) {
  const std::string& t = top.String();
  const std::string& p = path.String();
  if (t == "/") return true;
  // The slash test keeps "/a" from covering "/ab" while it still covers "/a/b". The size test must
  // come first, as it keeps the index in range.
  return p == t || (p.size() > t.size() && p.compare(0, t.size(), t) == 0 && p[t.size()] == '/');
}

class downloadCacheFilter final : public Filter {
 public:
  explicit downloadCacheFilter(Path root) : root_(std::move(root)) {}
  Answer Check(const Path& path, const Path&, bool) override {
    // The root lies above every path, so without this test a root folder here would filter the
    // whole tree.
    if (root_.IsEmpty() || root_.String() == "/") return {};
    if (atOrBelow(root_, path)) return {.filtered = true};
    return {};
  }

 private:
  Path root_;
};

class nullFilter final : public Filter {
 public:
  Answer Check(const Path&, const Path&, bool) override { return {}; }
};

std::string_view lastComponent(const Path& p) {
  std::string_view s = p.String();
  auto i = s.rfind('/');
  // The view points into the path's own string, so the path must outlive it. The root gives an
  // empty name.
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view text) {
  // The shapes of most patterns: "*" and a text without stars is a suffix test, the same
  // between two stars a search.
  if (!pattern.empty() && pattern[0] == '*') {
    const std::size_t next = pattern.find('*', 1);
    if (next == std::string_view::npos) return text.ends_with(pattern.substr(1));
    // For "*.~*" the second star is at 3, the last position, so ".~" is searched for. A lone "*"
    // was settled one line above, since every text ends with the empty suffix.
    if (next == pattern.size() - 1) return text.find(pattern.substr(1, next - 1)) != std::string_view::npos;
  }
  // Greedy with one backtrack point: the last star seen absorbs one more character on a mismatch.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before equality, so a '*' in the text cannot use up the pattern's star as
    // a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // Retries from just after the star with one more character given to it. For "a*bc" and
      // "abbc" the star first takes nothing, "c" fails against the second "b", then the star takes
      // the first "b" and the rest fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, and stars left over match nothing; any other character left in the
  // pattern means no match.
  return p == pattern.size();
}

void SyncSelectiveFilter::AddPath(SelectiveFilterData d) {
  // Valid holds when exactly one of path and pattern is set, so an entry with both or neither is
  // dropped without a message. Code that fills Paths directly, as New does, bypasses this test.
  if (d.Valid()) Paths.push_back(std::move(d));
}

Answer SyncSelectiveFilter::Check(const Path& path, const Path&, bool) {
  for (const auto& e : Paths) {
    if (!e.PathValue.IsEmpty()) {
      if (atOrBelow(e.PathValue, path)) return {.filtered = true};
    } else if (MatchPattern(e.Pattern, path.String())) {
      log_->Printf("pf.pattern.match [{}] [{}] ", e.Pattern, path.String());
      return {.filtered = true};
    }
  }
  return {};
}

Answer PatternFilter::Check(const Path& path, const Path&, bool) {
  for (const auto& p : patterns_) {
    if (MatchPattern(p, path.String())) {
      log_->Printf("pf.pattern.match [{}] [{}] ", p, path.String());
      return {.filtered = true};
    }
  }
  return {};
}

Answer FileNameFilter::Check(const Path& path, const Path&, bool) {
  std::string_view name = lastComponent(path);
  // The set's transparent comparison looks the view up without building a string.
  if (filenames_.contains(name)) {
    log_->Printf("pf.filename.match [{}]", name);
    return {.filtered = true};
  }
  return {};
}

Answer IllegalPathFilter::Check(const Path& path, const Path& second, bool remote) {
  // For a remote move the new name is what counts, so the target is judged in place of the source.
  const Path& judged = second.IsEmpty() ? path : second;
  Error err = isIllegalPath(judged.String());
  if (!err) return {};
  // The handler runs within the check, on the caller's task, once for each check of a bad name; a
  // path asked about twice is reported twice.
  if (errHandler_) errHandler_(err, remote);
  log_->Printf("pf.illegalpath.match [{}]", judged.String());
  return {.filtered = true, .keepEvent = true};
}

namespace {

Answer firstMatch(const std::vector<std::shared_ptr<Filter>>& members, const Path& path, const Path& second,
                  bool remote) {
  for (const auto& f : members) {
    Answer a = f->Check(path, second, remote);
    // The answer is passed on whole, keepEvent included, and later members are not asked, so their
    // side effects do not happen either.
    if (a.filtered) return a;
  }
  return {};
}

}  // namespace

Answer MultiFilter::Check(const Path& path, const Path& second, bool remote) {
  return firstMatch(filters_, path, second, remote);
}

Answer Filters::Check(const Path& path, const Path& second, bool remote) {
  // The pointer returned by load lives until the call ends, so the list stays valid even if Add
  // replaces it meanwhile.
  return firstMatch(*filters_.load(), path, second, remote);
}

void Filters::Add(std::shared_ptr<Filter> f) {
  std::shared_ptr<const Members> now = filters_.load();
  for (;;) {
    auto next = std::make_shared<Members>(*now);
    next->push_back(f);
    // A failed exchange puts the current list into now, and the next round copies that one, so
    // concurrent additions are not lost. f is copied above rather than moved because the loop may
    // run again.
    if (filters_.compare_exchange_weak(now, std::shared_ptr<const Members>(std::move(next)))) return;
  }
}

// Copies the list but shares the filters: a later Add does not reach the returned object.
std::shared_ptr<Filter> Filters::Get() { return std::make_shared<MultiFilter>(*filters_.load()); }

std::shared_ptr<Filter> NullFilter() { return std::make_shared<nullFilter>(); }

std::shared_ptr<Filter> Get(Filters* chain) {
  if (!chain) {
    log::Print("WARNING: pathfilter: nil filter :(");
    return NullFilter();
  }
  return chain->Get();
}

std::shared_ptr<Filters> New(std::shared_ptr<trace::Tracer> tracer, const Path& downloadFolder, ErrorHandler handler,
                             const std::vector<SelectiveFilterData>& selective) {
  auto chain = std::make_shared<Filters>(tracer);
  if (!selective.empty()) {
    auto s = std::make_shared<SyncSelectiveFilter>(tracer);
    s->Paths = selective;  // as read: an entry with both set acts by its path, with neither by nothing
    chain->Add(s);
  }
  chain->Add(std::make_shared<PatternFilter>(defaultPatterns(), tracer));
  chain->Add(std::make_shared<FileNameFilter>(defaultNames(), tracer));
  chain->Add(std::make_shared<downloadCacheFilter>(downloadFolder));
  // The two neighbours are placed beside the download folder, under its parent; without a parent
  // they are left out.
  if (auto parent = downloadFolder.Dir()) {
    chain->Add(std::make_shared<downloadCacheFilter>(parent->Join(".dropbox.cache")));
    chain->Add(std::make_shared<downloadCacheFilter>(parent->Join(".filen.trash.local")));
  }
  // Must stay last: placed earlier, it would report bad names inside folders that the other
  // members exclude anyway.
  chain->Add(std::make_shared<IllegalPathFilter>(std::move(handler), tracer));
  return chain;
}

Result<std::vector<SelectiveFilterData>> ParseSelectiveData(std::string_view bytes) {
  std::vector<SelectiveFilterData> out;
  if (bytes.empty()) return out;
  // The false argument turns parse exceptions off; bad input gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::New("selective sync data: invalid JSON"));
  if (j.is_null()) return out;
  if (!j.is_array()) return errors::Fail(errors::New("selective sync data: not a JSON array"));
  for (const auto& e : j) {
    if (e.is_null()) {
      // A null entry keeps its place as a blank one, so the result has as many entries as the
      // array.
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return errors::Fail(errors::New("selective sync data: an entry is not an object"));
    SelectiveFilterData d;
    // A missing or null key leaves the field empty, but a wrong type fails the whole parse, and no
    // partial list is returned. Other keys are ignored.
    if (auto it = e.find("path"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return errors::Fail(errors::New("selective sync data: \"path\" is not a string"));
      auto p = Path::FromJSON(*it);
      if (!p) return errors::Fail(p.error());
      d.PathValue = std::move(*p);
    }
    if (auto it = e.find("pattern"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return errors::Fail(errors::New("selective sync data: \"pattern\" is not a string"));
      d.Pattern = it->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string FormatSelectiveData(const std::vector<SelectiveFilterData>& entries) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["path"] = e.PathValue.String();
    o["pattern"] = e.Pattern;
    j.push_back(std::move(o));
  }
  // With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default handler
  // would throw.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<SelectiveFilterData> SelectiveEntriesFromPaths(const std::vector<std::string>& paths) {
  std::vector<SelectiveFilterData> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back({.PathValue = relativepath::New(p), .Pattern = {}});
  return out;
}

std::vector<SelectiveFilterData> LoadSelectiveData(fsenv::Env& env, const localpath::LPath& file) {
  auto bytes = fsenv::ReadFile(env, file);
  if (!bytes) {
    log::Printf("Could not load selective sync data: {}", bytes.error().Message());
    return {};
  }
  auto entries = ParseSelectiveData(*bytes);
  if (!entries) {
    log::Printf("Could not parse selective sync data: {}", entries.error().Message());
    return {};
  }
  // The move is spelled out because entries is a Result, and returning its content by plain
  // dereference would copy the vector.
  return std::move(*entries);
}

Error SaveSelectiveData(fsenv::Env& env, const localpath::LPath& file, const std::vector<SelectiveFilterData>& entries) {
  if (entries.empty()) {
    Error err = env.Remove(file);
    // A file that is already gone counts as success. Loading afterwards gives an empty list, the
    // same as was saved.
    return errors::Is(err, errors::ErrNotExist()) ? Error() : err;
  }
  if (auto dir = file.Dir()) {
    // The folder has to exist before the file can be put in place, so a failure here ends the save
    // with the old file untouched.
    if (Error err = fsenv::MakeDirAll(env, *dir, 0700)) return err;
  }
  return fsenv::ReplaceFile(env, file, FormatSelectiveData(entries), 0600);
}

}  // namespace qorsa::pathfilter
