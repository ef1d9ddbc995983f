// Actions and local files made by hand, for the tests of the performer and of what it runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/fsenv.h"
#include "sync/model/action.h"

namespace qorsa::perform::testing {

// The root is made by its own function; any other text goes through New.
inline relativepath::Path P(std::string_view s) { return s == "/" ? relativepath::Root() : relativepath::New(s); }

inline model::Action FileAction(model::ActionType t, const std::string& parent, model::FileRef f) {
  model::Action a;
  a.ActionType = t;
  a.Parent = P(parent);
  a.File = std::move(f);
  return a;
}
inline model::Action FolderAction(model::ActionType t, const std::string& parent, const std::string& name) {
  model::Action a;
  a.ActionType = t;
  a.Parent = P(parent);
  a.FolderName = name;
  return a;
}
inline model::Action RenameAction(model::ActionType t, const std::string& from, const std::string& to) {
  model::Action a;
  a.ActionType = t;
  a.Rename = model::Rename{P(from), P(to)};
  return a;
}

// Gives no value when the file cannot be opened. A read that fails midway ends the loop, and what
// was read until then is returned.
inline std::optional<std::string> ReadFile(fsenv::Env& env, const localpath::LPath& p) {
  auto r = env.Open(p);
  if (!r) return std::nullopt;
  std::string out;
  char buf[4096];
  for (auto n = (*r)->Read(buf); n && *n > 0; n = (*r)->Read(buf)) out.append(buf, *n);
  return out;
}

// The file with its folders, modified at mod (ms since the epoch).
inline void WriteFile(fsenv::Env& env, const localpath::LPath& p, const std::string& content, std::int64_t mod) {
  // Collected from the deepest folder upwards and made in reverse, since MakeDir needs the parent:
  // for /root/a/b/f the list is b, a and the calls are a, b.
  std::vector<localpath::LPath> missing;
  for (auto dir = p.Dir(); dir && !env.Stat(*dir); dir = dir->Dir()) missing.push_back(*dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ASSERT_FALSE(env.MakeDir(*it, 0755));
  auto w = env.Create(p);
  // A failed ASSERT leaves this helper alone, so the calling test runs on with the file missing or
  // incomplete.
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Append(content));
  ASSERT_FALSE((*w)->Close());
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns. The
  // times are set after Close, as writing would change them.
  timespec mt{mod / 1000, (mod % 1000) * 1'000'000};
  ASSERT_FALSE(env.SetTimes(p, mt, mt));
}

}  // namespace qorsa::perform::testing
