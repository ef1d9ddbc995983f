#include <cerrno>
#include <fstream>

#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {
namespace {

Error WritePage(const Tree::Page& page, const std::string& dir) {
  std::string name = page.path;
  for (char& ch : name) {
    if (ch == ' ') ch = '_';
  }
  const std::string file = dir + "/" + name + ".md";
  std::ofstream f(file, std::ios::trunc);
  f << "## " << page.path << "\n\n" << page.description << "\n\n### Synopsis\n\n```\n" << page.usage << "```\n";
  if (!f) return errors::PathError("write", file, errno);
  return Error();
}

Error MarkdownAction(Run& r) {
  std::vector<std::string> words = r.words();
  if (words.empty()) return errors::New("markdown needs the folder to write the pages into");
  for (const Tree::Page& page : r.tree.Pages()) {
    if (Error err = WritePage(page, words[0])) {
      std::string text = err.Message();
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
