// Shell completion of a command tree: the candidates for the word under the cursor, the one-line
// protocol in which the request command hands them to the shell, and the scripts that bash, zsh,
// fish and PowerShell load to ask for them.
//
// The protocol: one candidate a line ("name" or "name<TAB>description"), then a last line ":N"
// with N the directive bits. A shell script runs "<program> __complete <words...>", the last word
// being the one under the cursor (empty when the cursor follows a blank).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qorsa::completion {

enum Directive : int {
  Default = 0,
  Error = 1,
  NoSpace = 2,
  NoFileComp = 4,
  FilterFileExt = 8,
  FilterDirs = 16,
  KeepOrder = 32,
};

struct Result {
  std::vector<std::string> candidates;  // "name" or "name\tdescription"
  int directive = Default;
};

// Given the positional words of the command so far and the text under the cursor.
using Func = std::function<Result(const std::vector<std::string>& args, const std::string& toComplete)>;

struct Flag {
  std::vector<std::string> names;  // "--backup", "-b"
  std::string description;
  bool takesValue = false;
  bool hidden = false;
  Func complete;  // of the value; none: the shell's default
};

struct Node {
  std::string name;
  std::string description;
  bool hidden = false;
  std::vector<Flag> flags;  // a node's flags hold for the nodes beneath it as well
  std::vector<Node> children;
  Func complete;  // of the positional words; none: the shell's default
};

// The candidates for the last of words, the words after the program name.
Result Complete(const Node& root, const std::vector<std::string>& words);

// The request command's output; descriptions off drops the part after the tab.
std::string Format(const Result& r, bool descriptions);

// The entries of list that start with toComplete, with NoFileComp.
Result Static(const std::vector<std::string>& list, const std::string& toComplete);

inline constexpr std::string_view kRequest = "__complete";
inline constexpr std::string_view kRequestNoDesc = "__completeNoDesc";

std::string BashScript(std::string_view program);
std::string ZshScript(std::string_view program);
std::string FishScript(std::string_view program);
std::string PowershellScript(std::string_view program);

}  // namespace qorsa::completion
