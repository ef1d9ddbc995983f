/*
 * Breaks one thing at a time, on the local disk, in the fake cloud or in the stored tree, and
 * checks how a sync round ends while it is broken and how the next round recovers. Two tables
 * supply the cases and RunCase drives each in a fixed order: sync a starting state, change a side,
 * inject the fault, run the round, compare it with the Outcome, then lift the faults and run a
 * clean round. LocalFaults holds the disk faults behind one shared flag, so they all end together.
 * The last test does the same by hand for a folder that may not be listed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/crypto/md5/md5.h"
#include "sync/synctest/cloudround/cloudround.h"
#include "tools/fakecloud/files.h"

namespace qorsa::cloudround {
namespace {
namespace faults_test {

using Step = std::function<void(Harness&)>;
using Code = syncerrors::SyncFileErrorCode;

// Faults of the local disk that hold while armed; a clean round disarms them.
struct LocalFaults {
  // Shared because each injected predicate keeps its own copy of the pointer: one store of false
  // reaches all of them, and the flag lives on when this struct is destroyed before the harness
  // that holds the predicates. Atomic so that it can be read on another thread than the one that
  // clears it.
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(true);
  // Both kinds of rename.
  void FailRename(Harness& h, const std::string& rel, int err) {
    // A fault matches a single operation, so each rename needs its own; with only one injected,
    // code that uses the other would get through.
    Fail(h, faultenv::Op::Rename, rel, err);
    Fail(h, faultenv::Op::RenameNoReplace, rel, err);
  }
  void Fail(Harness& h, faultenv::Op op, const std::string& rel, int err) {
    // Takes a path below the sync root and turns it into the full path on this harness's disk, the
    // form the predicate compares.
    std::string target = h.root().JoinRel(relativepath::FromText(rel)).String();
    h.faults().Inject(faultenv::Fault{.op = op,
                                      .where = [armed = armed, target](const localpath::LPath& p) {
                                        // Asked at each matching call, so a disarmed fault stays
                                        // registered but no longer applies. The path must be
                                        // equal, not a prefix: a fault on /s leaves /s/a.txt
                                        // alone.
                                        return armed->load() && p.String() == target;
                                      },
                                      .err = err});
  }
};

// The fault's round ends so.
struct Outcome {
  // Checked both ways: false demands a round without error. When true, the engine's last
  // completion time must also stay as it was.
  bool fails = false;                        // the round returns an error
  // Unset is a demand too: the round's error, if there is one, must then not be a blocking one.
  std::optional<Code> blocking;              // ... and it is this blocking error
  std::string blockingPath;                  // at this path
  // Looked at only when blocking is set; left unset, the second path is not checked.
  std::optional<std::string> blockingPath2;  // ... and this second path
  // Unset checks nothing, so a case that leaves it out does not claim that the error store is
  // empty.
  std::optional<std::string> stored;         // a non-blocking record of this path is kept
  // Has an effect only together with stored; unset accepts a record with whatever code.
  std::optional<Code> storedCode;
  // Compared in each case, so a failing round that reports an incomplete plan must say so here.
  bool incomplete = false;                   // the plan stopped before its end (ErrPlanIncomplete)
  std::optional<std::string> logged;         // one of the round's lines holds this
};

// The tables use designated initializers, which C++ accepts only in declaration order, so moving a
// field here means reordering the cases as well.
struct FaultCase {
  std::string name;
  Step before;   // synced by a clean round first
  Step change;   // what the faulty round meets
  // Called without a check, like before and change, so a case that needs no fault passes an empty
  // lambda; an unset std::function would throw when called.
  std::function<void(Harness&, LocalFaults&)> inject;
  Outcome outcome;
  // Contents that must be on both sides once a clean round has followed.
  std::vector<std::string> kept;
  // Runs before the faults are lifted. It may also undo what the clean round could not get past,
  // such as a share the user has to move back.
  Step afterFault = [](Harness&) {};  // what holds right after the faulty round
};

// For cases that need no starting state beyond the ballast files RunCase writes.
void Nothing(Harness&) {}

// The key of a fault on downloading one particular content. It holds the content's checksum, so
// downloads of other contents are not refused.
std::string Dl(const std::string& content) { return "GET /dl/" + md5::Checksum(content); }

// The count is set far above the calls one small round makes, so retries within the round do not
// use the fault up; RunCase ends it by clearing the cloud's faults.
fakecloud::Fault Refuse(int status, std::string body = "refused") {
  return fakecloud::Fault{.FailNext = 1000, .Status = status, .Body = std::move(body)};
}

// A folder that bob shared with the account, holding one file.
void TeamSharedByBob(Harness& h) {
  // The fake service takes paths of the account, the harness takes paths below the sync root:
  // /sync/Team here is /Team in WriteBoth. The share is mounted first so that the file lands
  // inside it.
  h.files().MountShare(kUser, "/sync/Team", "bob");
  h.WriteBoth("/Team/plan.txt", "team plan");
}

// The account's own folder beside one that bob shared, each holding files.
void MineBesideTeam(Harness& h) {
  TeamSharedByBob(h);
  h.WriteBoth("/Mine/a.txt", "my a");
  h.WriteBoth("/Mine/sub/b.txt", "my b");
}

// The classification of failed transfers and folder creations in a batch.
std::vector<FaultCase> BatchCases() {
  // Three endings are told apart here: no error at all and the file simply not transferred yet, a
  // record kept for the path, and a round that fails. Several cases differ from a neighbour only
  // in one status, text or folder mode, and it is that difference which moves them from one ending
  // to another.
  return {
      {.name = "download-not-found",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteRemote("/d/r.txt", "remote r"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // A file gone by the time it is downloaded is no error of the round and leaves no
             // trace in the outcome; the round still may not report itself up to date, which
             // RunCase checks for each case.
             h.cloud().faults().Set(Dl("remote r"), Refuse(404, R"({"code":404,"message":"no such file"})"));
           },
       .outcome = {},
       .kept = {"remote r"},
       .afterFault = [](Harness& h) { EXPECT_FALSE(h.ReadLocal("/d/r.txt")); }},
      {.name = "upload-permission-denied",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/u/a.txt", "local a"); },
       .inject = [](Harness& h, LocalFaults& l) { l.Fail(h, faultenv::Op::Open, "/u/a.txt", EACCES); },
       .outcome = {.stored = "/u/a.txt"},
       .kept = {"local a"},
       .afterFault = [](Harness& h) { EXPECT_FALSE(h.ReadRemote("/u/a.txt")); }},
      {.name = "upload-invalid-function",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/u/a.txt", "local a"); },
       .inject = [](Harness& h, LocalFaults& l) { l.Fail(h, faultenv::Op::Open, "/u/a.txt", EOPNOTSUPP); },
       .outcome = {.stored = "/u/a.txt"},
       .kept = {"local a"}},
      {.name = "download-permission-denied",
       .before = [](Harness& h) { h.WriteBoth("/d/keep.txt", "keep"); },
       .change = [](Harness& h) { h.WriteRemote("/d/r.txt", "remote r"); },
       .inject = [](Harness& h, LocalFaults& l) { l.FailRename(h, "/d/r.txt", EACCES); },
       .outcome = {.stored = "/d/r.txt"},
       .kept = {"remote r", "keep"}},
      {.name = "download-into-read-only-folder",
       .before = [](Harness& h) { h.WriteBoth("/d/keep.txt", "keep"); },
       .change = [](Harness& h) { h.WriteRemote("/d/r.txt", "remote r"); },
       .inject =
           [](Harness& h, LocalFaults& l) {
             // The same refused rename as in the case before, where it only left a record for the
             // file. With the folder itself not writable the round is blocked instead, and the
             // error names the folder /d, not /d/r.txt.
             l.FailRename(h, "/d/r.txt", EACCES);
             h.SetWritable("/d", false);
           },
       .outcome = {.fails = true, .blocking = ::qerror::PermissionDeniedFolder, .blockingPath = "/d"},
       .kept = {"remote r", "keep"}},
      {.name = "remote-folder-quota-locked",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/new/x.txt", "in a new folder"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().SetQuotaLocked(kUser, true); },
       .outcome = {.fails = true, .stored = "/new", .storedCode = ::qerror::WriteLocked, .incomplete = true},
       .kept = {"in a new folder"},
       .afterFault = [](Harness& h) { EXPECT_FALSE(h.ReadRemote("/new/x.txt")); }},
      {.name = "upload-write-locked",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/w.txt", "written while locked"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().SetWriteLocked(kUser, true); },
       .outcome = {.fails = true, .blocking = ::qerror::NotEnoughQorsaSpace, .blockingPath = "/w.txt"},
       .kept = {"written while locked"}},
      // Inside a folder another user shared, the owner's account is the one that is full.
      {.name = "upload-write-locked-in-share",
       .before = TeamSharedByBob,
       .change = [](Harness& h) { h.WriteLocal("/Team/note.txt", "note for the team"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().SetWriteLocked("bob", true); },
       .outcome = {.stored = "/Team/note.txt", .storedCode = ::qerror::SharedFolderOwnerAccountFull},
       .kept = {"note for the team", "team plan"},
       .afterFault =
           [](Harness& h) {
             EXPECT_FALSE(h.ReadRemote("/Team/note.txt"));
             // Bob's lock is lifted here; the cases of this table that lock or fill the user's own
             // account leave that to RunCase.
             h.files().SetWriteLocked("bob", false);
           }},
      {.name = "upload-owner-account-full-in-share",
       .before = TeamSharedByBob,
       .change = [](Harness& h) { h.WriteLocal("/Team/note.txt", "note for the team"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().SetFull("bob", true); },
       .outcome = {.stored = "/Team/note.txt", .storedCode = ::qerror::SharedFolderOwnerAccountFull},
       .kept = {"note for the team", "team plan"},
       .afterFault = [](Harness& h) { h.files().SetFull("bob", false); }},
      {.name = "upload-account-full",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/big.txt", "does not fit"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().SetFull(kUser, true); },
       .outcome = {.stored = "/big.txt", .storedCode = ::qerror::NotEnoughQorsaSpace},
       .kept = {"does not fit"}},
      {.name = "upload-refused-otherwise",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/o.txt", "odd refusal"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // A refusal whose text is not recognized fails the round, without a blocking error.
             // The checksum and provider cases further down refuse the same call with the same
             // status and differ only in the text.
             h.cloud().faults().Set("/net.qorsa.openapi.file.v2.FileService/Allocate", Refuse(3, "bad allocation"));
           },
       .outcome = {.fails = true},
       .kept = {"odd refusal"}},
      {.name = "download-refused-otherwise",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteRemote("/o.txt", "odd refusal there"); },
       .inject = [](Harness& h, LocalFaults&) { h.cloud().faults().Set(Dl("odd refusal there"), Refuse(403)); },
       .outcome = {.fails = true},
       .kept = {"odd refusal there"}},

      {.name = "download-without-token",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteRemote("/d/r.txt", "remote r"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // Status and message make this one harmless to the round: the download is left for
             // later, whereas the plain 403 in the case before fails it.
             h.cloud().faults().Set(Dl("remote r"), Refuse(401, R"({"code":401,"message":"No token present!"})"));
           },
       .outcome = {},
       .kept = {"remote r"}},
      {.name = "download-checksum-failure",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteRemote("/d/r.txt", "remote r"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // The checksum text makes a failed download pass without an error. The same text on
             // an upload, in the next case, leaves a record of the path.
             h.cloud().faults().Set(Dl("remote r"), Refuse(422, "Data error (cyclic redundancy check)"));
           },
       .outcome = {},
       .kept = {"remote r"}},
      {.name = "upload-checksum-failure",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/u/a.txt", "local a"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // Same call and status as upload-refused-otherwise; the text alone turns a failed
             // round into one that ends without error and keeps a record for the file.
             h.cloud().faults().Set("/net.qorsa.openapi.file.v2.FileService/Allocate",
                                    Refuse(3, "Data error (cyclic redundancy check)"));
           },
       .outcome = {.stored = "/u/a.txt"},
       .kept = {"local a"}},
      {.name = "upload-provider-not-running",
       .before = Nothing,
       .change = [](Harness& h) { h.WriteLocal("/u/a.txt", "local a"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // Recognized by its text as well, but the record must carry the code Unknown, which
             // the checksum case above leaves open.
             h.cloud().faults().Set("/net.qorsa.openapi.file.v2.FileService/Allocate",
                                    Refuse(3, "The cloud file provider is not running"));
           },
       .outcome = {.stored = "/u/a.txt", .storedCode = ::qerror::Unknown},
       .kept = {"local a"}},

  };
}

// Faults that hit a whole tree, then actions that are refused. Some cases inject nothing, because
// the move itself is what the service will not do as a plain move.
std::vector<FaultCase> OtherCases() {
  return {
      // A tree that cannot be read whole reads as nothing, never as deletions.
      {.name = "listing-fails-midway",
       .before = [](Harness& h) { h.WriteBoth("/s/a.txt", "synced a"); },
       .change = [](Harness& h) { h.WriteRemote("/s/b.txt", "remote b"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().FailListingAfter(1, 14, "stream broke"); },
       .outcome = {.fails = true},
       .kept = {"synced a", "remote b"},
       .afterFault = [](Harness& h) { EXPECT_EQ(h.ReadLocal("/s/a.txt"), "synced a"); }},
      {.name = "listing-read-locked",
       .before = [](Harness& h) { h.WriteBoth("/s/a.txt", "synced a"); },
       .change = [](Harness& h) { h.WriteLocal("/s/c.txt", "local c"); },
       .inject = [](Harness& h, LocalFaults&) { h.files().SetReadLocked(kUser, true); },
       .outcome = {.fails = true, .blocking = ::qerror::Locked, .blockingPath = ""},
       .kept = {"synced a", "local c"},
       .afterFault =
           [](Harness& h) {
             // The clean round that follows has to list the account again, and this lock would
             // stop it just as it stopped the faulty one.
             h.files().SetReadLocked(kUser, false);
             EXPECT_EQ(h.ReadLocal("/s/a.txt"), "synced a");
           }},
      {.name = "local-folder-unreadable",
       .before = [](Harness& h) { h.WriteBoth("/s/a.txt", "synced a"); },
       .change = [](Harness& h) { h.WriteRemote("/s/b.txt", "remote b"); },
       .inject =
           [](Harness& h, LocalFaults& l) {
             // Both ways of reading the folder fail, so the case holds whichever one the scan
             // uses. EIO fails the round without a blocking error; the last test shows EACCES,
             // which does block.
             l.Fail(h, faultenv::Op::ReadDir, "/s", EIO);
             l.Fail(h, faultenv::Op::List, "/s", EIO);
           },
       .outcome = {.fails = true},
       .kept = {"synced a", "remote b"},
       .afterFault = [](Harness& h) { EXPECT_EQ(h.ReadRemote("/s/a.txt"), "synced a"); }},

      // The failures of the actions performed one at a time.
      {.name = "move-between-users",
       .before =
           [](Harness& h) {
             // The folder is put straight into the user's tree with bob as its owner, and the file
             // is written on the remote side only. The first round of RunCase therefore has to
             // download it before the local rename can take place.
             h.files().Put(kUser, fakecloud::Entry{.Path = "/sync/Team", .Folder = true, .Kind = 14, .Owner = "bob"});
             h.WriteRemote("/Team/plan.txt", "team plan");
           },
       .change = [](Harness& h) { h.RenameLocal("/Team/plan.txt", "/plan.txt"); },
       .inject = [](Harness&, LocalFaults&) {},
       .outcome = {},
       .kept = {"team plan"},
       .afterFault =
           [](Harness& h) {
             // The faulty round itself must have finished the job: the content is at the new place
             // and gone from the old one before the clean round starts.
             EXPECT_EQ(h.ReadRemote("/plan.txt"), "team plan");
             EXPECT_FALSE(h.ReadRemote("/Team/plan.txt"));
           }},
      {.name = "folder-move-between-users",
       .before = MineBesideTeam,
       .change = [](Harness& h) { h.RenameLocal("/Mine", "/Team/Mine"); },
       .inject = [](Harness&, LocalFaults&) {},
       .outcome = {},
       .kept = {"team plan", "my a", "my b"},
       .afterFault =
           [](Harness& h) {
             EXPECT_EQ(h.ReadRemote("/Team/Mine/a.txt"), "my a");
             EXPECT_EQ(h.ReadRemote("/Team/Mine/sub/b.txt"), "my b");
             EXPECT_FALSE(h.ReadRemote("/Mine/a.txt"));
             // Converged already at this point, so the replacement of the folder move leaves
             // nothing for the clean round to settle.
             EXPECT_EQ(h.Converge(), "");
           }},
      // A shared folder cannot go into another one; the user has to move it back.
      {.name = "share-moved-into-share",
       .before =
           [](Harness& h) {
             // Two shares with different owners. /Team is then moved into /Club, which puts one
             // share inside another.
             h.files().MountShare(kUser, "/sync/Team", "bob");
             h.files().MountShare(kUser, "/sync/Club", "carol");
             h.WriteBoth("/Team/plan.txt", "team plan");
             h.WriteBoth("/Club/rules.txt", "club rules");
           },
       .change = [](Harness& h) { h.RenameLocal("/Team", "/Club/Team"); },
       .inject = [](Harness&, LocalFaults&) {},
       .outcome = {.fails = true, .blocking = ::qerror::MoveShareOntoShare, .blockingPath = "/Team",
                   .blockingPath2 = "/Club/Team"},
       .kept = {"team plan", "club rules"},
       .afterFault =
           [](Harness& h) {
             EXPECT_EQ(h.ReadRemote("/Team/plan.txt"), "team plan");
             EXPECT_FALSE(h.ReadRemote("/Club/Team/plan.txt"));
             // Without this the clean round would meet the same forbidden move and be blocked
             // again. The contents then end up under their old paths, once each.
             h.RenameLocal("/Club/Team", "/Team");
           }},
      // A refused move is replaced by uploads and a delete worked out from the stored tree; when
      // that tree cannot be read, nothing is replaced and nothing deleted. The round starts from
      // the tree the round before it kept, so every read of the stored tree fails: the only one
      // is the replacement's. A folder holding a share
      // stops sync as a share moved into a share would (the user moves it back) ...
      {.name = "share-holder-moved-into-share-stored-tree-unreadable",
       .before =
           [](Harness& h) {
             // Only /Box/Team is a share; /Box and mine.txt are the user's own. Moving /Box
             // carries the share along, so the move is refused for the whole folder.
             h.files().MountShare(kUser, "/sync/Box/Team", "bob");
             h.files().MountShare(kUser, "/sync/Club", "carol");
             h.WriteBoth("/Box/Team/plan.txt", "team plan");
             h.WriteBoth("/Box/mine.txt", "my own");
             h.WriteBoth("/Club/rules.txt", "club rules");
           },
       .change = [](Harness& h) { h.RenameLocal("/Box", "/Club/Box"); },
       .inject = [](Harness& h, LocalFaults&) { h.FailStoredTreeReads(0); },
       .outcome = {.fails = true, .blocking = ::qerror::MoveShareOntoShare, .blockingPath = "/Box",
                   .blockingPath2 = "/Club/Box", .logged = "unable to get tree for transformMove"},
       .kept = {"team plan", "my own", "club rules"},
       .afterFault =
           [](Harness& h) {
             // The remote side must be exactly as before and the local side as the user left it,
             // with neither uploads nor deletes from a half-done replacement.
             EXPECT_EQ(h.ReadRemote("/Box/Team/plan.txt"), "team plan");
             EXPECT_EQ(h.ReadRemote("/Box/mine.txt"), "my own");
             // Asks for the folder entry and not for a file in it, so even an empty folder created
             // at the target would show.
             EXPECT_FALSE(h.files().Get(kUser, "/sync/Club/Box"));
             EXPECT_EQ(h.ReadLocal("/Club/Box/mine.txt"), "my own");
             EXPECT_EQ(h.ReadLocal("/Club/Box/Team/plan.txt"), "team plan");
             h.RenameLocal("/Club/Box", "/Box");
           }},
      // ... and a move between users ends the round with its refusal; the next round replaces it.
      {.name = "folder-move-between-users-stored-tree-unreadable",
       .before = MineBesideTeam,
       .change = [](Harness& h) { h.RenameLocal("/Mine", "/Team/Mine"); },
       .inject = [](Harness& h, LocalFaults&) { h.FailStoredTreeReads(0); },
       .outcome = {.fails = true, .logged = "unable to get tree for transformMove"},
       .kept = {"team plan", "my a", "my b"},
       .afterFault =
           [](Harness& h) {
             // Nothing is renamed back here, unlike in the case above: once the stored tree can be
             // read again, the clean round carries out the move and each content must exist once.
             EXPECT_EQ(h.ReadRemote("/Mine/a.txt"), "my a");
             EXPECT_EQ(h.ReadRemote("/Mine/sub/b.txt"), "my b");
             EXPECT_FALSE(h.files().Get(kUser, "/sync/Team/Mine"));
             EXPECT_EQ(h.ReadLocal("/Team/Mine/a.txt"), "my a");
             EXPECT_EQ(h.ReadLocal("/Team/Mine/sub/b.txt"), "my b");
           }},
      {.name = "local-delete-in-read-only-folder",
       .before = [](Harness& h) { h.WriteBoth("/ro/f.txt", "to delete"); },
       .change = [](Harness& h) { h.RemoveRemote("/ro/f.txt"); },
       .inject =
           [](Harness& h, LocalFaults& l) {
             // Removing and renaming are both refused, so the file cannot leave its place by being
             // moved aside either.
             l.Fail(h, faultenv::Op::Remove, "/ro/f.txt", EACCES);
             l.FailRename(h, "/ro/f.txt", EACCES);
             h.SetWritable("/ro", false);
           },
       .outcome = {.fails = true, .blocking = ::qerror::PermissionDeniedFolder, .blockingPath = "/ro"},
       .kept = {},
       .afterFault = [](Harness& h) { EXPECT_EQ(h.ReadLocal("/ro/f.txt"), "to delete"); }},
      {.name = "local-delete-write-protected",
       .before = [](Harness& h) { h.WriteBoth("/ro/f.txt", "to delete"); },
       .change = [](Harness& h) { h.RemoveRemote("/ro/f.txt"); },
       .inject =
           [](Harness& h, LocalFaults& l) {
             // The folder's mode is left alone this time; EROFS from the file operations is enough
             // for the same blocking error on the folder /ro.
             l.Fail(h, faultenv::Op::Remove, "/ro/f.txt", EROFS);
             l.FailRename(h, "/ro/f.txt", EROFS);
           },
       .outcome = {.fails = true, .blocking = ::qerror::PermissionDeniedFolder, .blockingPath = "/ro"},
       .kept = {},
       .afterFault = [](Harness& h) { EXPECT_EQ(h.ReadLocal("/ro/f.txt"), "to delete"); }},
      {.name = "conflict-permission-denied",
       .before = [](Harness& h) { h.WriteBoth("/c/f.txt", "first"); },
       .change =
           [](Harness& h) {
             // Both sides get a new version, the remote one 30'000 later than the local one. With
             // the rename refused the local version cannot be set aside, so neither may be
             // overwritten until the clean round keeps both.
             h.WriteLocal("/c/f.txt", "mine", kDefaultMod + 60'000);
             h.WriteRemote("/c/f.txt", "theirs", kDefaultMod + 90'000);
           },
       .inject = [](Harness& h, LocalFaults& l) { l.FailRename(h, "/c/f.txt", EACCES); },
       .outcome = {.fails = true, .blocking = ::qerror::PermissionDeniedReplace, .blockingPath = "/c/f.txt"},
       .kept = {"mine", "theirs"}},
      {.name = "remote-delete-refused",
       .before = [](Harness& h) { h.WriteBoth("/x/f.txt", "deleted here"); },
       .change = [](Harness& h) { h.RemoveLocal("/x/f.txt"); },
       .inject =
           [](Harness& h, LocalFaults&) {
             // The deletion is refused, so the remote file is still there after this round. The
             // clean round deletes it, which is why no content is listed as kept.
             h.cloud().faults().Set("/net.qorsa.openapi.file.v2.FileService/Delete", Refuse(3, "bad deletion"));
           },
       .outcome = {.fails = true},
       .kept = {},
       .afterFault = [](Harness& h) { EXPECT_EQ(h.ReadRemote("/x/f.txt"), "deleted here"); }},
  };
}

// Each case on an account and a disk of its own. A case is one process start cheaper than a
// test of its own, which matters in the sanitizer build.
void RunCase(const FaultCase& c) {
  // A failed ASSERT below only leaves this function, so the loops in the tests go on with the next
  // case; the trace says which case a message belongs to.
  SCOPED_TRACE(c.name);
  Harness h(Options{.faultEnv = true});
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  // Enough untouched files that no case comes near the mass-deletion guard.
  for (int i = 0; i < 4; ++i) h.WriteBoth("/ballast/" + std::to_string(i), "ballast " + std::to_string(i));
  c.before(h);
  // The starting state must be synced without error and without differences, or what is seen later
  // could not be put down to the fault.
  RoundResult first = h.Round();
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_EQ(h.Differences(), "");

  // The change comes before the faults, so that the faults meet the round and not the step that
  // prepares it.
  c.change(h);
  LocalFaults local;
  c.inject(h, local);
  // Apart in time, so that a round counted as completed shows.
  h.clock().Advance(std::chrono::minutes(1));
  // Taken after the clock has moved: it still holds the first round's time, and a round wrongly
  // counted as completed would replace it with one a minute later.
  const auto completedBefore = h.engine().Status().LastUpdated;
  RoundResult r = h.Round();
  std::string lines;
  for (const auto& l : r.lines) lines += l + "\n";
  EXPECT_EQ(bool(r.err), c.outcome.fails) << r.err.Message() << "\n" << lines;
  if (c.outcome.fails) {
    EXPECT_EQ(h.engine().Status().LastUpdated, completedBefore) << "a failed round completed";
  }
  if (c.outcome.logged) {
    EXPECT_NE(lines.find(*c.outcome.logged), std::string::npos) << lines;
  }
  // Null when the error is not a blocking one. The ASSERT below is needed because the pointer is
  // dereferenced right after it.
  const auto* blocking = syncerrors::IsBlockingError(r.err);
  if (c.outcome.blocking) {
    ASSERT_TRUE(blocking) << r.err.Message() << "\n" << lines;
    EXPECT_EQ(blocking->Code(), *c.outcome.blocking) << blocking->Message();
    EXPECT_EQ(blocking->Path().String(), c.outcome.blockingPath);
    if (c.outcome.blockingPath2) {
      EXPECT_EQ(blocking->Path2().String(), *c.outcome.blockingPath2);
    }
  } else {
    EXPECT_FALSE(blocking) << r.err.Message();
  }
  EXPECT_EQ(r.err && errors::Is(r.err, sync::ErrPlanIncomplete()), c.outcome.incomplete) << r.err.Message();
  if (c.outcome.stored) {
    bool found = false;
    // Other paths may have records too, and those are skipped; each record of the expected path
    // must carry the expected code.
    for (const auto& rec : h.errorStore().Get()) {
      if (rec.path() != *c.outcome.stored) continue;
      found = true;
      if (c.outcome.storedCode) {
        EXPECT_EQ(rec.code(), *c.outcome.storedCode) << rec.DebugString();
      }
    }
    std::string all;
    for (const auto& rec : h.errorStore().Get()) all += rec.ShortDebugString() + "\n";
    EXPECT_TRUE(found) << "no record for " << *c.outcome.stored << " among\n" << all << lines;
  }
  // Must stay before the faults are lifted and the clean round runs, since it looks at what the
  // faulty round alone left behind.
  c.afterFault(h);
  // Holds for each case, including those whose round ended without an error.
  EXPECT_FALSE(r.upToDate);

  // The fault goes; a clean round brings both sides together and loses no content.
  local.armed->store(false);
  // Each kind of fault has its own switch: the disk flag above, then the service's refusals, the
  // account's state, the stored tree and the folder modes. One left on would reach the clean
  // round.
  h.cloud().faults().Clear();
  h.AccountRecovered();
  h.StoredTreeReadsWork();
  // Done for both folders whatever the case was. A new case that makes another folder read-only
  // has to add it here.
  for (const char* f : {"/d", "/ro"}) h.SetWritable(f, true);
  RoundResult clean = h.Round();
  ASSERT_FALSE(clean.err) << clean.err.Message();
  EXPECT_EQ(h.Converge(), "");
  // Exactly one copy: zero would be a loss and two a duplicate. In the conflict case "mine" and
  // "theirs" must each be found once. Counting locally is enough, as the sides have just been
  // found to agree.
  for (const auto& content : c.kept) EXPECT_EQ(h.LocalCopies("/", content), 1) << content;
}

TEST(FaultRound, FailedTransfersAndFolderCreationsLoseNothingAndTheNextCleanRoundConverges) {
  for (const FaultCase& c : BatchCases()) RunCase(c);
}

TEST(FaultRound, BrokenTreesAndRefusedActionsLoseNothingAndTheNextCleanRoundConverges) {
  for (const FaultCase& c : OtherCases()) RunCase(c);
}

// A folder that sync may not read stops the round with the blocking error that names it, before
// anything is planned: nothing below it reads as deleted on either side.
TEST(FaultRound, AFolderThatMayNotBeReadStopsTheRoundAndNothingIsDeleted) {
  Harness h(Options{.faultEnv = true});
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteBoth("/closed/a.txt", "a");
  h.WriteBoth("/closed/sub/b.txt", "b");
  h.WriteBoth("/open/c.txt", "c");
  RoundResult first = h.Round();
  ASSERT_FALSE(first.err) << first.err.Message();
  // A pending upload that has nothing to do with the closed folder; whether it arrives shows if
  // the round got as far as planning.
  h.WriteLocal("/open/new.txt", "new");

  LocalFaults local;
  // Only the listing of /closed itself is refused, not that of /closed/sub, yet b.txt below it
  // must survive as well.
  local.Fail(h, faultenv::Op::List, "/closed", EACCES);
  RoundResult r = h.Round();
  const auto* blocking = syncerrors::IsBlockingError(r.err);
  ASSERT_NE(blocking, nullptr) << r.err.Message();
  // Compared as a number, so the test holds the code's value and not just its name.
  EXPECT_EQ(int(blocking->Code()), 203);
  EXPECT_EQ(blocking->Path().String(), "/closed");
  EXPECT_EQ(r.err.Message(), "Folder [" + h.root().String() + "/closed] could not be read due to its permissions");
  EXPECT_EQ(h.ReadRemote("/closed/a.txt"), "a");
  EXPECT_EQ(h.ReadRemote("/closed/sub/b.txt"), "b");
  EXPECT_FALSE(h.ReadRemote("/open/new.txt")) << "the round stopped before it planned";

  // The flag is the only thing that changes between the two rounds, so the upload that now goes
  // through shows that nothing of the blocked round lingers.
  local.armed->store(false);
  RoundResult healed = h.Round();
  ASSERT_FALSE(healed.err) << healed.err.Message();
  EXPECT_EQ(h.ReadRemote("/open/new.txt"), "new");
  EXPECT_EQ(h.Converge(), "");
}

}  // namespace faults_test
}  // namespace
}  // namespace qorsa::cloudround
