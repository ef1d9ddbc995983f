// One world per case for the sync scenarios: the fake cloud in-process, the built qorsad and
// qorsa-cli as processes, a synced root to start from, edits on the local disk and by another
// device of the account, rounds by `sync trigger` or by automatic sync, and the checks every
// case ends with. Automatic sync is waited for on the daemon's stream of sync states, so that a
// wait costs the same however long the daemon's log has grown.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/e2e/device.h"
#include "tools/e2e/e2e.h"

namespace qorsa::sync_e2e {

namespace fs = std::filesystem;

enum class Mode { Triggered, Automatic };
const char* ModeName(Mode m);

// Contents by path below the root ("/docs/a.txt"); a conflicted copy's name as "(conflicted copy)".
using Contents = std::map<std::string, std::string>;
// MD5s by path, named the same way.
using Sums = std::map<std::string, std::string>;

Sums SumsOf(const Contents& c);
// "/a(alice's conflicted copy 2026-12-17 2).txt" as "/a(conflicted copy).txt".
std::string PlainConflictName(const std::string& path);
using e2e::Differences;

struct Start {
  Contents local, remote;   // before the first round; files both sides hold once it ends
  std::vector<std::string> ignored;  // top-level folders left out from the set-up on
  bool dropReadOverride = false;     // qorsad reads only what modes allow (e2e::Options)
};

// What a round must end in.
struct Expect {
  Contents local;                   // the local tree
  std::optional<Contents> remote;   // the remote tree; the local one when not given
  std::string blocking;             // the text of the blocking error the round ends at; "" for none
  std::string failure;              // text in the failed trigger's error; "" when it succeeds
  std::vector<std::string> unsynced;  // paths left out of sync on purpose, with what lies below
  // Paths the status lists as errors once the round is over: automatic sync has settled only
  // after the pass that met them, which may come after a pass that saw the trees already equal.
  std::vector<std::string> errors;
};

// The change lines of a round without their time ("Upload /a.txt", "RenameFile /a => /b").
using Lines = std::vector<std::string>;

class Scenario {
 public:
  // A world whose root holds what start gives on both sides after a first triggered round, in
  // the mode's state: automatic sync listening to events, or waiting for a trigger.
  static Result<std::unique_ptr<Scenario>> Begin(Mode mode, const Start& start);
  ~Scenario();

  Mode mode() const { return mode_; }
  e2e::World& World() { return *world_; }
  const fs::path& Root() const { return root_; }
  fs::path At(const std::string& path) const { return root_ / path.substr(1); }
  // After `sync move`: the root the checks look at.
  void SetRoot(fs::path root) { root_ = std::move(root); }
  // A fresh folder below base, removed with the scenario; empty when none could be made.
  fs::path FolderUnder(const std::string& base);

  // Local edits on the disk, as a person makes them.
  void Write(const std::string& path, const std::string& content);
  void Mkdir(const std::string& path);
  void Remove(const std::string& path);
  void Rename(const std::string& from, const std::string& to);
  // Sets a local file's modification time, seconds since 1970.
  void Touch(const std::string& path, int64_t seconds);
  ino_t Inode(const std::string& path) const;

  // Edits by the other device; a failed one fails the case.
  void Upload(const std::string& path, const std::string& content, int64_t modifiedMs = 0);
  void RemoteMkdir(const std::string& path);
  void RemoteMove(const std::string& from, const std::string& to);
  void RemoteDelete(const std::string& path);
  OtherDevice& Device() { return *device_; }

  Sums Local() const;
  Sums Remote();

  // While the next round carries the content with this checksum across (its download or its
  // upload), act runs once before the transfer goes on.
  void During(const std::string& md5, std::function<void()> act);
  // The same for the download alone: the other device's uploads pass.
  void DuringDownload(const std::string& md5, std::function<void()> act);

  // The round of the mode: `sync trigger` once, or automatic sync until the trees are as
  // expected and its status idle (or showing the expected blocking error). The lines it made.
  Lines Round(const Expect& want);
  // Every check a case ends with: the trees as expected, no version lost, the last-synced dump
  // equal to the final tree, and a second round that changes nothing.
  void Settled(const Expect& want);

  // The sync part of `qorsa-cli status` (`status -v` when verbose, with its errors listed).
  std::string Status(bool verbose = false) const;
  // The paths of errors that status (verbose) does not list.
  static std::vector<std::string> Unlisted(const std::string& status, const std::vector<std::string>& errors);
  e2e::Outcome Cli(std::vector<std::string> args, const std::string& input = "") const;
  std::string Log() const { return world_->DaemonLog(); }

  // Waits until automatic sync listens to events and is idle.
  bool WaitListening();

 private:
  Scenario() = default;
  Lines ChangeLog() const;
  // How many passes of the daemon's sync have ended so far, each with its state back at idle.
  // Reads only what the daemon wrote since the last call.
  size_t Passes() const;
  e2e::Outcome Trigger(Lines* lines);
  // Holds the routes until act has run once, on the first request of any of them.
  void Hold(const std::vector<std::string>& routes, std::function<void()> act);
  void Record(int side, const std::string& path, const std::string& content);
  void Forget(int side, const std::string& path);
  void Carry(int side, const std::string& from, const std::string& to);

  Mode mode_ = Mode::Triggered;
  std::unique_ptr<e2e::World> world_;
  std::unique_ptr<e2e::LocalFolder> folder_;
  std::unique_ptr<OtherDevice> device_;
  fs::path root_;
  std::vector<fs::path> extra_;
  // Passes() when automatic sync last settled: a round after an edit ends in a later pass.
  size_t settledPasses_ = 0;
  // Passes() so far, and how far it has read each of the daemon's output files.
  mutable size_t passes_ = 0;
  mutable std::map<std::string, std::uintmax_t> read_;
  // The versions each side wrote since the start, by path: each must survive somewhere.
  std::map<std::string, std::string> written_[2];
};

// A change line without its time; "" when it is none.
std::string WithoutTime(const std::string& line);
// How many lines begin with the kind ("Upload", "Download", "RenameFile", ...).
size_t CountKind(const Lines& lines, const std::string& kind);
std::string Joined(const Lines& lines);

}  // namespace qorsa::sync_e2e
