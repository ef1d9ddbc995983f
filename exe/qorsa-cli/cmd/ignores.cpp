// ignores: the backup ignore rules, changed and listed by the daemon, tried out here with the
// same matcher the daemon's backup uses.
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/patternmatch/patternmatch.h"

namespace qorsa::cmd {

namespace {

// Adjacent literals are joined with nothing between them, so line breaks come only from "\n" and a
// sentence split across two literals must keep its space in one of them.
const char* const kIgnoresHelp =
    " \nThe ignore command lets you manage what files and folders\nwithin a backup root you don't want backed up.\n\n"
    " qorsa-cli ignores add --pattern PATTERN --backup BACKUP\n qorsa-cli ignores add --pattern PATTERN  ( adds the "
    "pattern to all backups )\n\nwhere PATTERN can be either a file/folder path relative to the backup root\nor a "
    "glob-like pattern.\n\nIf the PATTERN is glob-like (* or **) use quotes to avoid shell expansion\n\n qorsa-cli "
    "ignores add --pattern \"/path/to/folder/*match**\" --backup BACKUP\n\nAll patterns are defined relative to the "
    "root of a backup folder.\nE.g. In a backup with an absolute path of /backup1,\nif you want to ignore a folder "
    "with the absolute path /backup1/folder/subfolder,\nyou would use the pattern folder/subfolder (and not "
    "/backup1/folder/subfolder).\n\nYou can use * or ** to make more dynamic patterns\n\n*  matches everything in "
    "the given folder \n** matches everything in the given folder and its subfolders\n\nExamples:\n\n **.png          "
    "   matches every .png in the tree\n *.png              matches every .png in the root folder\n backup/*.png      "
    " matches every .png in the backup folder in the root folder\n backup/**.png      matches every .png in any "
    "folder below the backup folder in the root folder\n **backup/**.png    matches every .png in any folder below "
    "any [SOMETHING]backup folder \n\nAny leading / in a pattern will be ignored. It is implied as all patterns\nstart "
    "relative to the backup root. Any leading or trailing whitespaces are also ignored.\n\nYou can test if a pattern "
    "will match a given path using\n \n qorsa-cli ignores test --pattern --path\n\nSome hardcoded patterns exist and "
    "cannot be removed.\nThey include: \n\n **.DS_Store\n **.Thumbs.db\n **.desktop.ini";

// Serves both as the action of list and as the last step of Change. It prints just the roots the
// daemon returns, so an empty answer prints nothing and still succeeds.
Error ListPatterns(Run& r) {
  api::ListIgnorePatternRequest req;
  req.set_backup(r.option("--backup"));
  // Without --backup the request covers all backups: "list" sends an empty backup with true, "list
  // -b Docs" sends "Docs" with false.
  req.set_allbackups(req.backup().empty());
  auto roots = r.daemonClient->ListIgnorePatterns(req);
  if (!roots) return roots.error();
  for (const ignores::Root& root : *roots) {
    r.out() << fmt::format("Listing patterns for backup: {}\n", root.path());
    for (const ignores::Pattern& p : root.patterns()) r.out() << fmt::format(" > {}\n", p.data());
  }
  return Error();
}

// add and rem differ only in the call.
template <class Request>
Error Change(Run& r, Error (qorsadclient::Cli::*call)(const Request&)) {
  std::string pattern = r.option("--pattern");
  // Checked before a request is built, so a missing pattern never reaches the daemon.
  if (pattern.empty()) return errors::New("specify a pattern with --pattern flag");
  Request req;
  // Request must offer the pattern, backup and allbackups fields; mutable_pattern creates the
  // nested message on first use.
  req.mutable_pattern()->set_data(pattern);
  req.set_backup(r.option("--backup"));
  req.set_allbackups(req.backup().empty());
  // The inner parentheses are required, because a call binds tighter than ".*". A refusal returns
  // here, before any listing.
  if (Error err = ((*r.daemonClient).*call)(req)) return err;
  return ListPatterns(r);
}

// Runs entirely in the client, with no call to the daemon. Both outcomes of the match count as
// success; only a pattern that NewPattern refuses, such as "*" or "a//b", gives an error.
Error Test(Run& r) {
  const std::string pattern = r.option("--pattern");
  auto p = patternmatch::NewPattern(pattern);
  if (!p) return p.error();
  const std::string path = r.option("--path");
  // Only the printed form is normalised: "x/y/" shows as "/x/y" and an empty path as empty text.
  // The matcher gets the path as typed.
  std::string shown = relativepath::New(path).String();
  if (p->Match(path)) {
    r.out() << fmt::format("Pattern [{}] matched path[{}]\n", pattern, shown);
  } else {
    r.out() << fmt::format("Pattern [{}] did not match path[{}]\n", pattern, shown);
  }
  return Error();
}

}  // namespace

Command IgnoresCommand() {
  Command c{.name = "ignores", .shortHelp = "exclude files and folders from backup", .longHelp = kIgnoresHelp};
  Command add{.name = "add", .shortHelp = "add an ignore rule",
              .longHelp = "\nqorsa-cli ignores add --pattern PATTERN --backup BACKUP\n\t\t"};
  add.options = {{"-p,--pattern", "the pattern"},
                 {"-b,--backup", "the name of the backup you want to add the ignore rule to", "", false, completeBackupNames}};
  add.takesWords = true;
  // The request type is spelled out and has to agree with the parameter of the member function
  // passed along; a mismatched pair does not compile.
  add.action = [](Run& r) { return Change<api::AddIgnorePatternRequest>(r, &qorsadclient::Cli::AddIgnorePattern); };
  Command rem{.name = "rem", .shortHelp = "remove an ignore rule",
              .longHelp = "\nqorsa-cli ignores rem --pattern PATTERN --backup BACKUP\n\t\t"};
  rem.options = {{"-p,--pattern", "the pattern"},
                 {"-b,--backup", "the name of the backup you want to remove the ignore rule from", "", false,
                  completeBackupNames}};
  rem.takesWords = true;
  rem.action = [](Run& r) {
    return Change<api::RemoveIgnorePatternRequest>(r, &qorsadclient::Cli::RemoveIgnorePattern);
  };
  Command list{.name = "list", .shortHelp = "list ignore rules"};
  // Leaving --backup out is a valid choice here, as in add and rem: ListPatterns then asks for all
  // backups.
  list.options = {{"-b,--backup",
                   "the name of the backup you want to list rules for. if you specify nothing all backups are listed", "",
                   false, completeBackupNames}};
  list.takesWords = true;
  list.action = ListPatterns;
  Command test{.name = "test", .shortHelp = "test ignore rules"};
  // There is no --backup here, since the pattern is tried against the given path alone.
  test.options = {{"-p,--pattern", "the pattern to test"}, {"--path", "the path to test againt"}};
  test.takesWords = true;
  test.action = Test;
  // The braced list copies the subcommands, so each must have its options and action set before
  // this line; later changes to add or rem would not reach c.
  c.children = {add, rem, list, test};
  return c;
}

}  // namespace qorsa::cmd
