// Name changers: before the scanner judges a local name, a rule that applies renames the entry
// on disk to a name that can be synced, picks a conflict name that states the rule when that
// name is taken, or deletes the entry when an identical copy already exists under the new name
// or one of the rule's conflict names. One call applies at most one rule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "pkg/errors/errors.h"
#include "pkg/report/trace/trace.h"
#include "sync/filesystem/filesystem.h"

namespace qorsa::namechange {

using localpath::LPath;
using Entries = std::vector<filesystem::EntryInfo>;

struct Change {
  std::string name;  // the new name; empty when the entry keeps its name (or is gone)
  Error err;
};

class NameChange {
 public:
  virtual ~NameChange() = default;
  // folder holds name; entries is its listing, whose names and types are read.
  virtual Change ChangeName(const LPath& folder, const std::string& name, const Entries& entries) = 0;
};

// The entry was deleted because an identical copy exists.
const Error& ErrRedundantFileDeleted();
// The failure of the Unicode rule.
const Error& ErrBothNFCAndNFD();

// What a rule needs of the disk and where it writes its lines.
struct Deps {
  std::shared_ptr<filesystem::FileSystem> fs;
  std::shared_ptr<trace::Tracer> log;
};

class NameChanger final : public NameChange {
 public:
  using NewNameFunc = std::function<std::string(const std::string& name, const Entries& entries)>;
  using ShouldChangeFunc = std::function<bool(const std::string& name)>;

  // A null failure error becomes "Could not forcechange filename".
  NameChanger(Deps deps, std::string label, ShouldChangeFunc shouldChange, NewNameFunc newName, Error changeError);
  Change ChangeName(const LPath& folder, const std::string& name, const Entries& entries) override;

 private:
  std::optional<std::string> checksum(const LPath& folder, const std::string& name, const Entries& entries);
  bool sameFile(const LPath& a, const LPath& b);
  // Deletes s as redundant; false (and logged) when that fails.
  bool deleteRedundant(const LPath& s, std::string_view failLine);

  Deps deps_;
  std::unique_ptr<RE2> regexp_;
  std::string conflictName_;
  ShouldChangeFunc shouldChange_;
  NewNameFunc newName_;
  Error changeError_;
};

class MultiNameChanger final : public NameChange {
 public:
  MultiNameChanger(std::vector<std::shared_ptr<NameChange>> changers, std::shared_ptr<trace::Tracer> log)
      : nameChangers_(std::move(changers)), log_(std::move(log)) {}
  Change ChangeName(const LPath& folder, const std::string& name, const Entries& entries) override;

 private:
  std::vector<std::shared_ptr<NameChange>> nameChangers_;
  std::shared_ptr<trace::Tracer> log_;
};

// The chain of the five rules: trailing blanks, refused characters, 8.3 short names, trailing
// no-break spaces, names not in NFC.
std::shared_ptr<NameChange> New(Deps deps);

// The name split at its last ".": ("archive.tar", ".gz"); (".profile" gives "" and ".profile").
std::pair<std::string, std::string> SplitExtension(std::string_view name);

}  // namespace qorsa::namechange
