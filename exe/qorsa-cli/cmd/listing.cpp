// ls and revisions: one remote folder as names, a table or JSON, trash folders addressed by
// their names; the stored revisions of one remote file.
#include <algorithm>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/jsonout.h"
#include "exe/qorsa-cli/cmd/listing.h"
#include "exe/qorsa-cli/cmd/parsepath/parsepath.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/strings/strings.h"
#include "pkg/term/table/table.h"

namespace qorsa::cmd {

// A Tabulate error returns before anything reaches out, so no half-written table is printed.
Error writeTable(std::ostream& out, const table::Table& t, const std::vector<table::Row>& rows) {
  std::ostringstream buffered;
  if (Error err = t.Tabulate(buffered, rows)) return err;
  out << buffered.str();
  // Flushing before the test also reports an error that shows only when the stream's buffer is
  // emptied.
  out.flush();
  if (!out) return errors::New("write error");
  return Error();
}

namespace {

// Empty parts are kept, so the result has at least one element: "" gives {""} and "a//b" gives
// {"a", "", "b"}. listingTrash relies on this when it takes element 0 unchecked.
std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find('/', start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string JoinSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Removes one slash at most: "//trash" becomes "/trash", whose first component is then empty.
std::string DropLeadingSlash(std::string s) {
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return s;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

}  // namespace

// The whole component is compared, so "/Trash/x" matches and "trashcan/x" does not.
bool listingTrash(const std::string& path) {
  std::string first = SplitSlash(DropLeadingSlash(path))[0];
  return strings::ToLowerASCII(first) == "trash";
}

// Needs at least two components, since the second is read and both are erased; listTrash checks
// that. For trash/foo/sub and a trash folder foo with the path /archive/x/foo, the result is
// Archive/x/foo/sub.
Result<std::string> convertTrashPath(qorsadclient::Cli& cli, const std::string& text,
                                     std::vector<std::string> components) {
  auto trash = cli.Ls("/trash", false);
  if (!trash) return errors::Fail(trash.error());
  for (const auto& folder : trash->folders()) {
    // The comparison is exact, case included, and the first folder with the name decides, even if
    // a later one has it too.
    if (folder.name() != components[1]) continue;
    // A former path needs at least "/" and one character to name a place.
    if (folder.path().size() < 2 || folder.path()[0] != '/') return text;
    std::string former = folder.path().substr(1);
    // The former path gets a capital first letter, "archive/x" becoming "Archive/x". The cast
    // keeps toupper defined for bytes above 127.
    former[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(former[0])));
    // Two components go out and one string goes in, which may itself hold slashes; JoinSlash only
    // puts the rest behind it.
    components.erase(components.begin(), components.begin() + 2);
    components.insert(components.begin(), former);
    return JoinSlash(components);
  }
  return text;
}

Result<TrashListing> listTrash(qorsadclient::Cli& cli, const std::string& text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') continue;
    path += text[i];
  }
  path = DropLeadingSlash(path);
  std::vector<std::string> parts = SplitSlash(path);
  // The bare trash has one component and is listed as it stands, with isTrash false. With a second
  // component isTrash is true even when no trash folder had that name and the path came back
  // unchanged.
  if (parts.size() >= 2 && strings::ToLowerASCII(parts[0]) == "trash") {
    auto converted = convertTrashPath(cli, path, parts);
    if (!converted) return errors::Fail(converted.error());
    return TrashListing{*converted, parts[1], true};
  }
  return TrashListing{path, "", false};
}

namespace {

// The folder names as the listing shows them; month words in a timeline year when the user
// wants them. On a failed month word, the names before it and the error.
std::pair<std::vector<std::string>, Error> FolderNames(const api::ListRemoteResponse& l, bool monthWords) {
  // Names keep the order of the listing, so index i here is folder i there as long as no error cut
  // the list short.
  std::vector<std::string> names;
  for (const auto& f : l.folders()) {
    if (!monthWords) {
      names.push_back(f.name());
      continue;
    }
    auto word = parsepath::ConvertMonthNumberToWord(f.name());
    if (!word) return {names, word.error()};
    names.push_back(*word);
  }
  return {names, Error()};
}

// The typed words become one path, which passes the trash conversion and then the month conversion
// before it is requested. Nothing here sorts by name: that order is already in the reply of the
// client's Ls.
Error Ls(Run& r) {
  std::string path = JoinWords(r.words());
  bool trashFlag = false;
  if (listingTrash(path)) {
    auto t = listTrash(*r.daemonClient, path);
    if (!t) return t.error();
    path = t->path;
    trashFlag = t->isTrash;
  }
  path = parsepath::ConvertPathMonths(path);
  auto listing = r.daemonClient->Ls(path, trashFlag);
  if (!listing) return listing.error();
  // Tested before the output flags, so --json and -l print this sentence too, and the command
  // still succeeds.
  if (listing->folders().empty() && listing->files().empty()) {
    r.out() << "nothing found. maybe its a file?\n";
    return Error();
  }
  auto* files = listing->mutable_files();
  // Only files are sorted, largest or newest first, and folders stay where they are. -S wins when
  // both flags are given. Files with equal keys may come out in any order, as std::sort is not
  // stable.
  if (r.flag("-S")) {
    std::sort(files->begin(), files->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  } else if (r.flag("-t")) {
    std::sort(files->begin(), files->end(), [](const auto& a, const auto& b) { return a.modified() > b.modified(); });
  }
  // Answered before the month words are made, so JSON keeps the folder names as the daemon sent
  // them.
  if (r.flag("--json")) {
    auto text = RecordJSON(*listing, 2);
    if (!text) return text.error();
    r.out() << *text << "\n";
    return Error();
  }
  const settings::UserSettings& user = r.daemonSettings.user();
  const bool monthWords = user.photosmonthastext() && parsepath::IsPathTimelineYear(path);
  auto [folderNames, monthErr] = FolderNames(*listing, monthWords);
  auto when = [&](int64_t ms) { return ToCustomTimeFormatMS(ms, user.timeformat()); };
  if (r.flag("-l")) {
    // Must come before the rows: after a failed month word folderNames is shorter than the folder
    // list, and folderNames[i] would run past its end.
    if (monthErr) return monthErr;
    const bool detailed = r.flag("-a");
    // Asks the typed words again, because path may by now hold the former place, which no longer
    // starts with trash. The bare trash counts here as well, although its trashFlag is false.
    const bool inTrash = listingTrash(JoinWords(r.words()));
    table::Table t;
    if (!r.flag("--omitheader")) {
      // Headers and rows must agree on the columns: three for -l, four with -a, five with -a in
      // the trash.
      t.Headers = detailed ? std::vector<std::string>{"Name", "Size", "Checksum", "Last Modified"}
                           : std::vector<std::string>{"Name", "Size", "Last Modified"};
      if (detailed && inTrash) t.Headers.push_back("Deleted");
    }
    std::vector<table::Row> rows;
    for (int i = 0; i < listing->folders_size(); ++i) {
      // Folders show no size, checksum or modification time; the empty cells keep the later
      // columns in place.
      table::Row row = detailed ? table::Row{folderNames[i], "", "", ""} : table::Row{folderNames[i], "", ""};
      if (detailed && inTrash) row.push_back(when(listing->folders(i).deleted()));
      rows.push_back(row);
    }
    for (const auto& f : listing->files()) {
      // Only the detailed form follows the user's unit setting: with SI units on, 2000 bytes reads
      // 2.00KB here and 1.95KiB in the short form.
      table::Row row = detailed ? table::Row{f.name(), SizeCalcCustom(f.size(), user.usesiunits()), f.checksum(),
                                             when(f.modified())}
                                : table::Row{f.name(), measure::SizeCalc(f.size()), when(f.modified())};
      if (detailed && inTrash) row.push_back(when(f.deleted()));
      rows.push_back(row);
    }
    return writeTable(r.out(), t, rows);
  }
  // formatFolders, then formatFiles: the file names and the line end come even after a
  // month word failed.
  for (const std::string& name : folderNames) r.out() << name << " ";
  for (const auto& f : listing->files()) r.out() << f.name() << " ";
  r.out() << "\n";
  return monthErr;
}

Error Revisions(Run& r) {
  std::string path = parsepath::ConvertPathMonths(JoinWords(r.words()));
  auto revs = r.daemonClient->ListRevisions(path);
  if (!revs) return revs.error();
  if (revs->revisions().empty()) {
    r.out() << "nothing found. maybe its a folder?\n";
    return Error();
  }
  if (r.flag("--json")) {
    // Unlike ls, this prints the canonical protobuf form on one line, with camelCase names and
    // 64-bit numbers as strings.
    auto text = plainjson::MarshalCanonical(*revs);
    if (!text) return text.error();
    r.out() << *text << "\n";
    return Error();
  }
  table::Table t;
  t.Headers = {"Id", "Size", "Checksum", "Last Modified", "URL"};
  std::vector<table::Row> rows;
  for (const auto& rev : revs->revisions()) {
    rows.push_back({rev.id(), std::to_string(rev.size()), rev.checksum(),
                    ToCustomTimeFormatMS(rev.modified_at_millis(), r.daemonSettings.user().timeformat()), rev.url()});
  }
  std::ostringstream buffered;
  if (Error err = t.Tabulate(buffered, rows)) return err;
  r.out() << buffered.str();
  return Error();
}

// Completes the first argument only. Outside the trash the text goes on as typed; inside it, the
// converted path is completed together with the trash folder's name. An error yields no candidates
// instead of a message.
completion::Result CompleteLs(Run& r, const std::vector<std::string>& args, const std::string& toComplete) {
  if (!args.empty()) return {{}, completion::NoFileComp};
  if (!r.daemonClient) return {{}, completion::NoFileComp};
  if (!listingTrash(toComplete)) return completeListingPath(r, toComplete, "", false);
  auto t = listTrash(*r.daemonClient, toComplete);
  if (!t) return {{}, completion::NoFileComp};
  return completeListingPath(r, t->path, t->component, t->isTrash);
}

}  // namespace

Command LsCommand() {
  Command c{.name = "ls", .shortHelp = "List the contents of a backed up folder"};
  c.wordsUsage = "[REMOTE_PATH]";
  c.flags = {{"-l,--l", "output is one line per folder"},
             {"-a,--a", "show detailed information (must be used in combination with \"-l\")"},
             {"-H,--omitheader", "omit header when using -l"},
             {"-S,--S", "sort by size"},
             {"-t,--t", "sort by last modified time"},
             {"-j,--json", "output as JSON"}};
  c.takesWords = true;
  c.complete = CompleteLs;
  c.action = Ls;
  return c;
}

Command RevisionsCommand() {
  Command c{.name = "revisions", .shortHelp = "List the revisions of a path. Only works for files.", .hidden = true};
  c.wordsUsage = "REMOTE_FILE";
  c.flags = {{"-j,--json", "output as JSON"}};
  c.takesWords = true;
  c.complete = [](Run& r, const std::vector<std::string>& args, const std::string& toComplete) {
    if (!args.empty()) return completion::Result{{}, completion::NoFileComp};
    return completeRemotePath(r, args, toComplete);
  };
  // The path is not converted for the trash here, only for month words.
  c.action = Revisions;
  return c;
}

}  // namespace qorsa::cmd
