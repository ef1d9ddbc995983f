// The completers commands attach to their words and flags: backup names, transfer identifiers
// and remote paths from the daemon. Without an answer from it they offer nothing.
#include <algorithm>

#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {

namespace {

using Completions = completion::Result;

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') continue;
    out += text[i];
  }
  return out;
}

// Keeps empty parts and returns at least one: "" gives {""} and "/a/b" gives {"", "a", "b"}.
// completeListingPath relies on this when it writes to parts[0] without a check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}


}  // namespace

std::vector<std::string> escapeCompletionPathsWithSpaces(std::vector<std::string> paths) {
  for (std::string& p : paths) {
    std::string out;
    for (char c : p) {
      if (c == ' ' || c == '(' || c == ')') out += '\\';
      out += c;
    }
    p = std::move(out);
  }
  return paths;
}

// Takes one word only, so a second one gets no candidates. Unlike the other daemon completers, a
// successful answer carries Default and not NoFileComp.
Completions completeBackupNames(Run& r, const std::vector<std::string>& args, const std::string&) {
  if (!args.empty()) return {{}, completion::NoSpace | completion::NoFileComp};
  if (!r.daemonClient) return {};
  auto names = r.daemonClient->CompleteBackup();
  if (!names) return {};
  return {escapeCompletionPathsWithSpaces(*names), completion::Default};
}

namespace {

// The shared body of the download and upload completers, which differ only in the client method
// passed as call. The connection has to be checked before that method is called through the
// dereferenced pointer.
Completions TransferIDs(Run& r, const std::vector<std::string>& args,
                        qorsa::Result<std::vector<std::string>> (qorsadclient::Cli::*call)()) {
  if (!args.empty()) return {{}, completion::NoSpace | completion::NoFileComp};
  if (!r.daemonClient) return {{}, completion::NoFileComp};
  auto ids = ((*r.daemonClient).*call)();
  if (!ids) return {{}, completion::NoFileComp};
  return {escapeCompletionPathsWithSpaces(*ids), completion::NoFileComp};
}

// Takes the daemon's result unchecked, so callers can pass the call straight in. NoSpace keeps the
// shell from adding a blank after a candidate, so the user can go on typing a deeper path.
Completions RemotePaths(const qorsa::Result<std::vector<std::string>>& paths) {
  if (!paths) return {{}, completion::NoFileComp};
  return {escapeCompletionPathsWithSpaces(*paths), completion::NoSpace | completion::NoFileComp};
}

}  // namespace

Completions completeDownloadIDs(Run& r, const std::vector<std::string>& args, const std::string&) {
  return TransferIDs(r, args, &qorsadclient::Cli::CompleteDownloads);
}

Completions completeUploadIDs(Run& r, const std::vector<std::string>& args, const std::string&) {
  return TransferIDs(r, args, &qorsadclient::Cli::CompleteUploads);
}

Completions completeRemotePath(Run& r, const std::vector<std::string>&, const std::string& toComplete) {
  if (!r.daemonClient) return {{}, completion::NoFileComp};
  return RemotePaths(r.daemonClient->CompletePath(Unescape(toComplete), false));
}

Completions completeTrashPath(Run& r, const std::vector<std::string>&, const std::string& toComplete) {
  if (!r.daemonClient) return {{}, completion::NoFileComp};
  return RemotePaths(r.daemonClient->CompleteTrashPath(Unescape(toComplete)));
}

Completions completeListingPath(Run& r, const std::string& path, const std::string& component, bool isTrash) {
  // The path is passed on still escaped, since completeRemotePath unescapes it itself.
  if (!isTrash) return completeRemotePath(r, {}, path);
  if (!r.daemonClient) return {{}, completion::NoFileComp};
  auto found = r.daemonClient->CompletePath(Unescape(path), true);
  if (!found) return {{}, completion::NoFileComp};
  // True from the second "/" on: "/x/y" splits into three parts, "/x" into two.
  const bool deep = Split(path, '/').size() > 2 && !component.empty();
  std::vector<std::string> out;
  for (const std::string& candidate : *found) {
    std::vector<std::string> parts = Split(candidate, '/');
    // Replaces the text before the first "/", which is empty for an absolute path: "/x/y" becomes
    // "Trash/x/y".
    parts[0] = "Trash";
    if (deep) {
      // Drops what lies between "Trash" and the trash folder's name. With component "old",
      // "/x/old/a.txt" has the parts "Trash", "x", "old", "a.txt"; "x" is erased and
      // "Trash/old/a.txt" is offered. If no part equals component, everything after "Trash" goes.
      auto same = std::find(parts.begin() + 1, parts.end(), component);
      parts.erase(parts.begin() + 1, same);
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
    out.push_back(joined);
  }
  return {escapeCompletionPathsWithSpaces(out), completion::NoSpace | completion::NoFileComp};
}

Completer Offer(std::vector<std::string> list) {
  // The list is copied into the closure, since the completer is called long after Offer has
  // returned.
  return [list](Run&, const std::vector<std::string>& args, const std::string& toComplete) {
    if (!args.empty()) return Completions{{}, completion::NoFileComp};
    return completion::Static(list, toComplete);
  };
}

Completer FirstWordOnly(Completer c) {
  return [c](Run& r, const std::vector<std::string>& args, const std::string& toComplete) -> completion::Result {
    // Answers before c is called, so a later word costs no request that c might make to the
    // daemon.
    if (!args.empty()) return Completions{{}, completion::NoFileComp};
    return c(r, args, toComplete);
  };
}

}  // namespace qorsa::cmd
