// trash: the remote trash's top level, restoring one item, purging one item or everything.
#include <sstream>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/listing.h"
#include "exe/qorsa-cli/cmd/parsepath/parsepath.h"
#include "exe/qorsa-cli/cmd/termtext.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/datetime/datetime.h"
#include "pkg/measure/measure.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/term/table/table.h"

namespace qorsa::cmd {

namespace {

// The restore path as the daemon takes it, or the error that names what to give instead.
Result<std::string> TrashArgument(const std::string& word) {
  // Months are converted before the check, and the converted path is what gets returned, shown in
  // the question and sent to the daemon.
  std::string path = parsepath::ConvertPathMonths(word);
  // Hands each name back unchanged, so the parse below serves purely as a test of the path's form;
  // its result is thrown away.
  auto keepName = [](std::string_view name) -> Result<std::string> { return std::string(name); };
  if (!remotepath::NewFromPublicString(path, keepName)) {
    return errors::Fail(errors::New("invalid argument: use the 'Restore path' from 'qorsa-cli trash list -l' as an "
                                    "argument. Not the name of the file/folder"));
  }
  return path;
}

Error Restore(Run& r) {
  // Indexing without a check relies on TrashCommand setting exactWords to 1 for restore.
  auto path = TrashArgument(r.words()[0]);
  if (!path) return path.error();
  return r.daemonClient->RestoreTrash(*path);
}

// With a path, purges that item silently; without one, purges the whole trash and reports
// progress. Both ask first unless --force is given, and both treat a refusal as a normal end: no
// error, nothing deleted.
Error Purge(Run& r) {
  std::vector<std::string> words = r.words();
  const bool force = r.flag("--force");
  if (!words.empty()) {
    auto path = TrashArgument(words[0]);
    if (!path) return path.error();
    if (!force) {
      auto yes = input::GetBoolResponse(
          fmt::format("This will irrecoverably delete {}. Do you want to continue? (y/n)", *path), r.in(), r.out());
      if (!yes) return yes.error();
      if (!*yes) return Error();
    }
    // No progress callback and no summary for a single item; the counts in the result are dropped
    // and only an error is passed on.
    auto n = r.daemonClient->PurgeTrash(*path, nullptr);
    return n ? Error() : n.error();
  }
  if (!force) {
    auto yes = input::GetBoolResponse(
        "This will irrecoverably delete everything in your remote trashcan. Do you want to continue? (y/n)", r.in(),
        r.out());
    if (!yes) return yes.error();
    if (!*yes) return Error();
  }
  r.out() << "Starting purge of trashcan...\n";
  const bool terminal = r.env.OutputIsTerminal();
  // Taken after the question has been answered, so the time the user spent deciding isn't part of
  // the reported duration.
  concurrent::Time start = r.env.clock->Now();
  // The empty path stands for the entire trash, which is why this call sits behind the
  // words.empty() test and its own question.
  auto n = r.daemonClient->PurgeTrash("", [&](const std::string& p) { r.out() << TerminalText(p, terminal) << "\n"; });
  if (!n) return n.error();
  r.out() << fmt::format("Purged trashcan in {}. {} files and {} folders were purged\n",
                         datetime::DurationString(r.env.clock->Now() - start), n->Files, n->Folders);
  return Error();
}

// Folders come before files in both forms. The short form puts the names on one line, so an empty
// trash prints just a line break; -l prints a table whose last column is the path that restore and
// purge expect.
Error List(Run& r) {
  auto listing = r.daemonClient->Ls("/trash", false);
  if (!listing) return listing.error();
  const bool terminal = r.env.OutputIsTerminal();
  auto safe = [&](const std::string& text) { return TerminalText(text, terminal); };
  if (r.flag("-l")) {
    const std::string& layout = r.daemonSettings.user().timeformat();
    table::Table t;
    t.Headers = {"Name", "Size", "Deleted", "Restore Path"};
    std::vector<table::Row> rows;
    for (const auto& f : listing->folders()) {
      // The size cell is left blank for folders, but must be there to keep the later cells under
      // their headers.
      rows.push_back({safe(f.name()), "", ToCustomTimeFormatMS(f.deleted(), layout), safe(f.path())});
    }
    for (const auto& f : listing->files()) {
      rows.push_back({safe(f.name()), measure::SizeCalc(f.size()), ToCustomTimeFormatMS(f.deleted(), layout),
                      safe(f.path())});
    }
    return writeTable(r.out(), t, rows);
  }
  for (const auto& f : listing->folders()) r.out() << safe(f.name()) << " ";
  for (const auto& f : listing->files()) r.out() << safe(f.name()) << " ";
  r.out() << "\n";
  return Error();
}

}  // namespace

Command TrashCommand() {
  Command c{.name = "trash", .shortHelp = "Manage your remote trashcan"};
  Command restore{.name = "restore", .shortHelp = "restore a path in the trashcan"};
  restore.takesWords = true;
  restore.wordsUsage = "[path]";
  restore.exactWords = 1;
  restore.complete = FirstWordOnly(completeTrashPath);
  restore.action = Restore;
  Command purge{.name = "purge",
                .shortHelp = "purge a path in the trashcan. If no path is specified, the entire trash can will be purged"};
  // Purge looks this flag up as --force, so the long name here and the one there have to match.
  purge.flags = {{"-f,--force", "this prevents the confirmation dialog from appearing"}};
  // No exact count is set, unlike for restore and list, because leaving the path out is how the
  // whole trash is chosen.
  purge.takesWords = true;
  purge.wordsUsage = "[path]";
  purge.complete = FirstWordOnly(completeTrashPath);
  purge.action = Purge;
  Command list{.name = "list", .shortHelp = "list the contents of your trashcan"};
  list.flags = {{"-l", "output is one line per folder/file with details"}};
  list.takesWords = true;
  list.exactWords = 0;
  list.action = List;
  c.children = {restore, purge, list};
  return c;
}

}  // namespace qorsa::cmd
