/*
 * Writes one Markdown page per entry of the command tree into a folder named on the command line.
 * The action walks the pages and hands each to a helper that builds the text and writes it through
 * the run's file system; the first failure ends the run, and pages written before it stay.
 */
#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/path/files/cmdline.h"

namespace qorsa::cmd {
namespace {

Error WritePage(fsenv::Env& env, const Tree::Page& page, const std::string& dir) {
  std::string name = page.path;
  for (char& ch : name) {
    // A page path of "a b" gives the file a_b.md, while the heading inside keeps the space.
    if (ch == ' ') ch = '_';
  }
  const std::string file = dir + "/" + name + ".md";
  const std::string text =
      "## " + page.path + "\n\n" + page.description + "\n\n### Synopsis\n\n```\n" + page.usage + "```\n";
  auto path = files::FromCommandLine(file);
  if (!path) return GivenPathError("write", file, path.error());
  // Written as any program writes a file it is told to: through a link at the name as well.
  auto f = env.Create(*path, {.perm = 0666, .noFollow = false});
  if (!f) return GivenPathError("write", file, f.error());
  Error err = (*f)->Append(text);
  // Close runs even after a failed Append. The Append error is reported first; otherwise a failing
  // Close still fails the page.
  Error closed = (*f)->Close();
  if (!err) err = closed;
  return err ? GivenPathError("write", file, err) : Error();
}

Error MarkdownAction(Run& r) {
  std::vector<std::string> words = r.words();
  if (words.empty()) return errors::New("markdown needs the folder to write the pages into");
  for (const Tree::Page& page : r.tree.Pages()) {
    if (Error err = WritePage(*r.env.fs, page, words[0])) {
      std::string text = err.Message();
      // Adds the line end only where the message lacks one.
      if (text.empty() || text.back() != '\n') text += '\n';
      return ExitWith(text);
    }
  }
  return Error();
}

}  // namespace

Command MarkdownCommand() {
  Command c;
  c.name = "markdown";
  c.shortHelp = "A brief description of your command";
  c.longHelp = "Writes the help of every command as Markdown pages into a folder.";
  c.hidden = true;
  c.takesWords = true;
  c.action = MarkdownAction;
  return c;
}

}  // namespace qorsa::cmd
