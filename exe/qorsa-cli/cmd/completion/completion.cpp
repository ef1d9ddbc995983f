/*
 * Walks the typed words down the command tree and answers with candidates for the last one.
 * Complete carries three things through the words before the cursor: the path of nodes from the
 * root, the positional words, and a flag still waiting for its value. What that walk leaves behind
 * picks the source: a flag's function, the flag names along the path, or the subcommands joined
 * with the node's own function. Format then turns the result into protocol lines.
 */
#include "exe/qorsa-cli/cmd/completion/completion.h"

#include <fmt/core.h>

namespace qorsa::completion {

namespace {

// The flag of node or of a node above it that is called name ("--backup", "-b").
const Flag* FindFlag(const std::vector<const Node*>& path, std::string_view name) {
  // Deepest node first, so a subcommand's flag wins over one of the same name nearer the root.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    for (const Flag& f : (*it)->flags) {
      for (const std::string& n : f.names) {
        if (n == name) return &f;
      }
    }
  }
  return nullptr;
}

const Node* FindChild(const Node& node, std::string_view name) {
  for (const Node& c : node.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string WithDescription(const std::string& name, const std::string& description) {
  return description.empty() ? name : name + "\t" + description;
}

Result Call(const Func& f, const std::vector<std::string>& args, const std::string& toComplete) {
  // Calling an empty std::function throws; the empty Result keeps the Default directive instead.
  if (!f) return {};
  return f(args, toComplete);
}

}  // namespace

Result Complete(const Node& root, const std::vector<std::string>& words) {
  std::vector<const Node*> path = {&root};
  std::vector<std::string> args;
  const Flag* pending = nullptr;  // a flag whose value is the next word
  bool onlyArgs = false;
  // The word under the cursor is left out of the walk; without the check, size() - 1 would wrap
  // around for an empty list.
  const size_t last = words.empty() ? 0 : words.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    const std::string& w = words[i];
    if (pending != nullptr) {
      pending = nullptr;
      continue;
    }
    if (!onlyArgs && w == "--") {
      onlyArgs = true;
      continue;
    }
    // A lone "-" is a positional word, hence the size test.
    if (!onlyArgs && w.size() > 1 && w[0] == '-') {
      const size_t eq = w.find('=');
      // Without "=" eq is npos and substr takes the whole word; "--host=h1" looks up "--host" and
      // leaves nothing pending.
      const Flag* f = FindFlag(path, w.substr(0, eq));
      if (f != nullptr && f->takesValue && eq == std::string::npos) pending = f;
      continue;
    }
    // After the first positional word nothing descends any more, even if a later word is a child's
    // name.
    if (const Node* child = FindChild(*path.back(), w); child != nullptr && args.empty() && !onlyArgs) {
      path.push_back(child);
      continue;
    }
    args.push_back(w);
  }
  const std::string toComplete = words.empty() ? "" : words.back();
  const Node& node = *path.back();

  // Comes before the "-" test, so a value that starts with "-" still reaches the flag's function.
  if (pending != nullptr) return Call(pending->complete, args, toComplete);
  if (!onlyArgs && !toComplete.empty() && toComplete[0] == '-') {
    if (const size_t eq = toComplete.find('='); eq != std::string::npos) {
      const Flag* f = FindFlag(path, toComplete.substr(0, eq));
      if (f == nullptr || !f->takesValue) return {{}, NoFileComp};
      // "--backup=Do" passes only "Do", so the candidates are bare values.
      return Call(f->complete, args, toComplete.substr(eq + 1));
    }
    Result r{{}, NoFileComp};
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      for (const Flag& f : (*it)->flags) {
        if (f.hidden) continue;
        for (const std::string& n : f.names) {
          // A lone "-" offers every name; "--" and longer only the long ones that fit.
          if (n.starts_with(toComplete)) r.candidates.push_back(WithDescription(n, f.description));
        }
      }
    }
    return r;
  }

  Result r;
  bool commands = false;
  if (args.empty() && !onlyArgs) {
    for (const Node& c : node.children) {
      if (c.hidden || !c.name.starts_with(toComplete)) continue;
      r.candidates.push_back(WithDescription(c.name, c.description));
      commands = true;
    }
  }
  if (node.complete) {
    Result own = node.complete(args, toComplete);
    r.candidates.insert(r.candidates.end(), own.candidates.begin(), own.candidates.end());
    r.directive = own.directive;
  } else if (!node.children.empty() || commands) {
    r.directive = NoFileComp;
  }
  return r;
}

std::string Format(const Result& r, bool descriptions) {
  std::string out;
  for (const std::string& c : r.candidates) {
    std::string line = descriptions ? c : c.substr(0, c.find('\t'));
    // A line end inside a candidate would break the protocol's lines.
    for (char& ch : line) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    out += line + "\n";
  }
  return out + fmt::format(":{}\n", r.directive);
}

Result Static(const std::vector<std::string>& list, const std::string& toComplete) {
  Result r{{}, NoFileComp};
  for (const std::string& s : list) {
    if (s.starts_with(toComplete)) r.candidates.push_back(s);
  }
  return r;
}

}  // namespace qorsa::completion
