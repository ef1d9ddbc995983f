// Sync scenarios as users meet them: a synced root, edits on the local disk and by another
// device, rounds by `sync trigger` or by automatic sync, and the checks that every case ends
// with (scenario.h). Each case runs in both modes, each its own CTest test.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/rpc.h"
#include "sync/e2e/scenario.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace sync_e2e_test {

using namespace sync_e2e;
using namespace std::chrono_literals;

struct Step {
  // The edits of both sides, and any command, before the round.
  std::function<void(Scenario&)> edit;
  Expect want;
  // Checks of the round's change lines and of what it left on the disk.
  std::function<void(Scenario&, const Lines&)> check;
  // What automatic sync ends in, where its edit differs from the triggered one.
  std::optional<Expect> automatic;

  const Expect& For(Mode m) const { return m == Mode::Automatic && automatic ? *automatic : want; }
};

struct Case {
  std::string name;
  Start start;
  std::vector<Step> steps;
  // Modes in which the case waits for a mend of its behaviour (said at the case); its test is
  // disabled there.
  std::vector<Mode> waiting;
};


constexpr std::initializer_list<Mode> kBoth = {Mode::Triggered, Mode::Automatic};

const Contents kBase = {{"/a.txt", "alpha"}, {"/docs/b.txt", "bravo"}, {"/docs/sub/s.txt", "sierra"}};

// c without the paths gone (and what lies below them), with more added.
Contents With(Contents c, const Contents& more, const std::vector<std::string>& gone = {}) {
  for (const auto& p : gone) {
    for (auto it = c.begin(); it != c.end();) {
      it = it->first == p || it->first.starts_with(p + "/") ? c.erase(it) : std::next(it);
    }
  }
  for (const auto& [p, v] : more) c[p] = v;
  return c;
}

// The round moved content only where it had to. The lines are those `sync trigger` streams;
// automatic rounds are checked by their trees and inodes.
std::function<void(Scenario&, const Lines&)> NoTransfers(std::vector<std::string> wanted = {}) {
  return [wanted](Scenario& s, const Lines& l) {
    if (s.mode() != Mode::Triggered) return;
    EXPECT_EQ(CountKind(l, "Upload") + CountKind(l, "Download"), 0u) << Joined(l);
    for (const auto& w : wanted) EXPECT_NE(std::ranges::find(l, w), l.end()) << w << " is missing:\n" << Joined(l);
  };
}

std::function<void(Scenario&, const Lines&)> Exactly(Lines want) {
  // A round transfers in no fixed order.
  std::ranges::sort(want);
  return [want](Scenario& s, const Lines& l) {
    Lines got = l;
    std::ranges::sort(got);
    if (s.mode() == Mode::Triggered) {
      EXPECT_EQ(got, want) << Joined(l);
    }
  };
}

// A local change of a file's time alone goes up as that time of the content the cloud holds: no
// body, no new revision, nothing down, no conflicted copy. Automatic sync has it from an event
// and may end its round later than the trees match, so the cloud's time is waited for.
std::function<void(Scenario&, const Lines&)> TimeWentUp(std::string path, int64_t seconds) {
  return [=](Scenario& s, const Lines& l) {
    if (s.mode() == Mode::Triggered) {
      EXPECT_EQ(l, Lines{"Upload " + path}) << Joined(l);
    }
    auto remote = [&] { return s.World().Cloud().files().Get("alice", "/sync" + path); };
    EXPECT_TRUE(e2e::Eventually(
        [&] {
          auto e = remote();
          return e && e->ModifiedMs == seconds * 1000;
        },
        60s)) << "the cloud's time of " << path << " is " << (remote() ? remote()->ModifiedMs : -1) << "\n" << s.Log();
    if (auto e = remote()) {
      EXPECT_EQ(e->Revisions.size(), 1u) << path;
    }
    std::error_code ec;
    const auto local = fs::last_write_time(s.At(path), ec);
    EXPECT_FALSE(ec) << path;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(local).time_since_epoch()).count(),
              seconds)
        << path << " was written again";
  };
}

// A remote change that comes down as a local rename leaves the file's inode as it was.
struct Inode {
  std::string before, after;
};
std::function<void(Scenario&)> Remembering(std::vector<std::string> paths, std::function<void(Scenario&)> edit,
                                           std::shared_ptr<std::map<std::string, ino_t>> into) {
  return [=](Scenario& s) {
    for (const auto& p : paths) (*into)[p] = s.Inode(p);
    edit(s);
  };
}

// Runs edit, remembering the local inodes of before; the check then finds them at after.
void SameInodes(Step& step, std::vector<Inode> moves) {
  auto kept = std::make_shared<std::map<std::string, ino_t>>();
  std::vector<std::string> paths;
  for (const auto& m : moves) paths.push_back(m.before);
  step.edit = Remembering(paths, step.edit, kept);
  auto inner = step.check;
  step.check = [=](Scenario& s, const Lines& l) {
    if (inner) inner(s, l);
    for (const auto& m : moves) {
      EXPECT_NE(kept->at(m.before), 0u) << m.before;
      EXPECT_EQ(s.Inode(m.after), kept->at(m.before)) << m.after << " was written again instead of renamed";
    }
  };
}

Step One(std::function<void(Scenario&)> edit, Expect want, std::function<void(Scenario&, const Lines&)> check = {}) {
  return Step{std::move(edit), std::move(want), std::move(check)};
}

void Cli(Scenario& s, std::vector<std::string> args) {
  e2e::Outcome o = s.Cli(args);
  EXPECT_EQ(o.Code, 0) << e2e::Show(o);
}

// Automatic sync passes over a remote event of a path it leaves out; it lists the whole account
// as it starts.
void RestartAutomatic(Scenario& s) {
  if (s.mode() != Mode::Automatic) return;
  Cli(s, {"sync", "stop"});
  Cli(s, {"sync", "start"});
}

// qorsad stopped and started again, with what it keeps on disk.
void Restart(Scenario& s) {
  auto stopped = s.World().StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_FALSE(s.World().StartDaemon());
  // The daemon answers before automatic sync is up again; triggered sync comes up at its trigger.
  if (s.mode() == Mode::Automatic) {
    EXPECT_TRUE(e2e::Eventually([&] { return s.Cli({"sync", "log", "-n", "1"}).Code == 0; }, 30s)) << s.Log();
  }
}

// The files of a folder of n, named f<i>.txt.
Contents Many(const std::string& folder, int n) {
  Contents c;
  for (int i = 0; i < n; ++i) c[folder + "/f" + std::to_string(i) + ".txt"] = folder + " file " + std::to_string(i);
  return c;
}

std::vector<Case> Cases() {
  std::vector<Case> c;
  auto add = [&](Case k) { c.push_back(std::move(k)); };

  // --- one side changes a file ---------------------------------------------------------------
  add({"LocalCreate", {kBase}, {One([](Scenario& s) { s.Write("/new.txt", "new here"); },
                                    {With(kBase, {{"/new.txt", "new here"}})}, Exactly({"Upload /new.txt"}))}});
  add({"LocalEdit", {kBase}, {One([](Scenario& s) { s.Write("/a.txt", "alpha edited here"); },
                                  {With(kBase, {{"/a.txt", "alpha edited here"}})}, Exactly({"Upload /a.txt"}))}});
  add({"LocalDelete", {kBase}, {One([](Scenario& s) { s.Remove("/a.txt"); }, {With(kBase, {}, {"/a.txt"})},
                                    Exactly({"DeleteFile /a.txt"}))}});
  // An empty body has a length too: a download of one must not wait for the end of a kept-alive
  // connection.
  add({"EmptyFilesBothWays", {kBase}, {One(
                                          [](Scenario& s) {
                                            s.Write("/empty here.txt", "");
                                            s.Upload("/empty there.txt", "");
                                          },
                                          {With(kBase, {{"/empty here.txt", ""}, {"/empty there.txt", ""}})},
                                          Exactly({"Upload /empty here.txt", "Download /empty there.txt"}))}});
  add({"RemoteCreate", {kBase}, {One([](Scenario& s) { s.Upload("/new.txt", "new there"); },
                                     {With(kBase, {{"/new.txt", "new there"}})}, Exactly({"Download /new.txt"}))}});
  add({"RemoteEdit", {kBase}, {One([](Scenario& s) { s.Upload("/a.txt", "alpha edited there"); },
                                   {With(kBase, {{"/a.txt", "alpha edited there"}})}, Exactly({"Download /a.txt"}))}});
  add({"RemoteDelete", {kBase}, {One([](Scenario& s) { s.RemoteDelete("/a.txt"); }, {With(kBase, {}, {"/a.txt"})},
                                     Exactly({"DeleteFile /a.txt"}))}});

  // --- renames and moves -----------------------------------------------------------------------
  add({"LocalRenameFile", {kBase}, {One([](Scenario& s) { s.Rename("/a.txt", "/c.txt"); },
                                        {With(kBase, {{"/c.txt", "alpha"}}, {"/a.txt"})},
                                        NoTransfers({"RenameFile /a.txt => /c.txt"}))}});
  add({"LocalMoveIntoNewFolder", {kBase}, {One(
                                               [](Scenario& s) {
                                                 s.Mkdir("/new");
                                                 s.Rename("/a.txt", "/new/a.txt");
                                               },
                                               {With(kBase, {{"/new/a.txt", "alpha"}}, {"/a.txt"})}, NoTransfers())}});
  add({"LocalCaseOnlyRename", {kBase}, {One([](Scenario& s) { s.Rename("/a.txt", "/A.txt"); },
                                            {With(kBase, {{"/A.txt", "alpha"}}, {"/a.txt"})}, NoTransfers())}});
  add({"LocalRenameFolder", {kBase}, {One([](Scenario& s) { s.Rename("/docs", "/papers"); },
                                          {With(kBase, {{"/papers/b.txt", "bravo"}, {"/papers/sub/s.txt", "sierra"}}, {"/docs"})},
                                          NoTransfers())}});
  {
    Case k{"RemoteRenameFile", {kBase}, {One([](Scenario& s) { s.RemoteMove("/a.txt", "/c.txt"); },
                                             {With(kBase, {{"/c.txt", "alpha"}}, {"/a.txt"})}, NoTransfers())}};
    SameInodes(k.steps[0], {{"/a.txt", "/c.txt"}});
    add(k);
  }
  {
    Case k{"RemoteMoveIntoNewFolder", {kBase}, {One(
                                                   [](Scenario& s) {
                                                     s.RemoteMkdir("/new");
                                                     s.RemoteMove("/a.txt", "/new/a.txt");
                                                   },
                                                   {With(kBase, {{"/new/a.txt", "alpha"}}, {"/a.txt"})}, NoTransfers())}};
    SameInodes(k.steps[0], {{"/a.txt", "/new/a.txt"}});
    add(k);
  }
  {
    Case k{"RemoteCaseOnlyRename", {kBase}, {One([](Scenario& s) { s.RemoteMove("/a.txt", "/A.txt"); },
                                                {With(kBase, {{"/A.txt", "alpha"}}, {"/a.txt"})}, NoTransfers())}};
    SameInodes(k.steps[0], {{"/a.txt", "/A.txt"}});
    add(k);
  }
  {
    Case k{"RemoteRenameFolder", {kBase}, {One([](Scenario& s) { s.RemoteMove("/docs", "/papers"); },
                                              {With(kBase, {{"/papers/b.txt", "bravo"}, {"/papers/sub/s.txt", "sierra"}},
                                                    {"/docs"})},
                                              NoTransfers())}};
    SameInodes(k.steps[0], {{"/docs/b.txt", "/papers/b.txt"}, {"/docs/sub/s.txt", "/papers/sub/s.txt"}});
    add(k);
  }

  // What a round leaves when it stops after its moves and before their records: the same rename
  // on both sides, which the next round takes as done.
  add({"SameRenameOnBothSides", {kBase}, {One(
                                             [](Scenario& s) {
                                               s.Rename("/a.txt", "/c.txt");
                                               s.RemoteMove("/a.txt", "/c.txt");
                                             },
                                             {With(kBase, {{"/c.txt", "alpha"}}, {"/a.txt"})}, NoTransfers())}});
  {
    // More renames than one record write takes, beside one coming down in the same round; the
    // round after has nothing left to do.
    const Contents many = With(kBase, Many("/many", 250));
    Contents renamed = With(kBase, {{"/c.txt", "alpha"}}, {"/a.txt"});
    for (int i = 0; i < 250; ++i) renamed["/many/g" + std::to_string(i) + ".txt"] = "/many file " + std::to_string(i);
    add({"ManyRenamesInOneFolder", {many}, {One(
                                                [](Scenario& s) {
                                                  for (int i = 0; i < 250; ++i) {
                                                    s.Rename("/many/f" + std::to_string(i) + ".txt",
                                                             "/many/g" + std::to_string(i) + ".txt");
                                                  }
                                                  s.RemoteMove("/a.txt", "/c.txt");
                                                },
                                                {renamed}, NoTransfers({"RenameFile /many/f0.txt => /many/g0.txt"})),
                                            One([](Scenario&) {}, {renamed}, Exactly({}))}});
  }

  // --- folders ------------------------------------------------------------------------------
  add({"LocalNewFolders", {kBase}, {One(
                                       [](Scenario& s) {
                                         s.Mkdir("/empty");
                                         s.Write("/new/deep/x.txt", "x-ray");
                                       },
                                       {With(kBase, {{"/empty/", ""}, {"/new/deep/x.txt", "x-ray"}})})}});
  add({"RemoteNewFolders", {kBase}, {One(
                                        [](Scenario& s) {
                                          s.RemoteMkdir("/empty");
                                          s.Upload("/new/deep/x.txt", "x-ray");
                                        },
                                        {With(kBase, {{"/empty/", ""}, {"/new/deep/x.txt", "x-ray"}})})}});
  add({"LocalFolderDelete", {kBase}, {One([](Scenario& s) { s.Remove("/docs"); }, {With(kBase, {}, {"/docs"})},
                                          NoTransfers())}});
  add({"RemoteFolderDelete", {kBase}, {One([](Scenario& s) { s.RemoteDelete("/docs"); }, {With(kBase, {}, {"/docs"})},
                                           NoTransfers())}});
  add({"LocalFileBecomesFolder", {kBase}, {One(
                                              [](Scenario& s) {
                                                s.Remove("/a.txt");
                                                s.Write("/a.txt/inner.txt", "inner");
                                              },
                                              {With(kBase, {{"/a.txt/inner.txt", "inner"}}, {"/a.txt"})})}});
  add({"RemoteFileBecomesFolder", {kBase}, {One(
                                               [](Scenario& s) {
                                                 s.RemoteDelete("/a.txt");
                                                 s.Upload("/a.txt/inner.txt", "inner");
                                               },
                                               {With(kBase, {{"/a.txt/inner.txt", "inner"}}, {"/a.txt"})})}});

  // --- conflicts: the remote content keeps the name, the local one goes to the conflicted copy --
  add({"BothEdit", {kBase}, {One(
                                [](Scenario& s) {
                                  s.Write("/a.txt", "alpha edited here");
                                  s.Upload("/a.txt", "alpha edited there");
                                },
                                {With(kBase, {{"/a.txt", "alpha edited there"}, {"/a(conflicted copy).txt", "alpha edited here"}})})}});
  add({"BothCreate", {kBase}, {One(
                                  [](Scenario& s) {
                                    s.Write("/n.txt", "november here");
                                    s.Upload("/n.txt", "november there");
                                  },
                                  {With(kBase, {{"/n.txt", "november there"}, {"/n(conflicted copy).txt", "november here"}})})}});
  {
    Case k{"IdenticalEdits", {kBase}, {One(
                                          [](Scenario& s) {
                                            // One second on both sides: in other seconds the newer
                                            // side's time would travel with the file.
                                            s.Write("/a.txt", "alpha edited alike");
                                            s.Touch("/a.txt", 1700000000);
                                            s.Upload("/a.txt", "alpha edited alike", 1700000000 * 1000LL);
                                          },
                                          {With(kBase, {{"/a.txt", "alpha edited alike"}})}, NoTransfers())}};
    SameInodes(k.steps[0], {{"/a.txt", "/a.txt"}});
    add(k);
  }
  {
    // The same content on both sides in other seconds.
    auto alike = [](std::string path, int64_t localSeconds, int64_t remoteSeconds) {
      return [=](Scenario& s) {
        s.Write(path, "alike in other seconds");
        s.Touch(path, localSeconds);
        s.Upload(path, "alike in other seconds", remoteSeconds * 1000);
      };
    };
    // Both sides end in the cloud's time, the cloud's file with the one revision it had.
    auto inTheCloudsTime = [](std::string path, int64_t seconds, std::function<void(Scenario&, const Lines&)> lines) {
      return [=](Scenario& s, const Lines& l) {
        lines(s, l);
        auto local = [&] {
          std::error_code ec;
          const auto t = fs::last_write_time(s.At(path), ec);
          return ec ? -1
                    : std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
        };
        EXPECT_TRUE(e2e::Eventually([&] { return local() == seconds; }, 60s)) << path << " has the time " << local();
        auto remote = s.World().Cloud().files().Get("alice", "/sync" + path);
        ASSERT_TRUE(remote) << path;
        EXPECT_EQ(remote->ModifiedMs, seconds * 1000) << path;
        EXPECT_EQ(remote->Revisions.size(), 1u) << path;
      };
    };
    const Contents inNew = With(kBase, {{"/new/x.txt", "alike in other seconds"}});
    const Contents inDocs = With(kBase, {{"/docs/x.txt", "alike in other seconds"}});
    // In a folder new on both sides the times do not count; the local file takes the cloud's.
    add({"IdenticalFilesOfANewFolderInOtherSeconds", {kBase},
         {One(alike("/new/x.txt", 1700000000, 1600000000), {inNew},
              inTheCloudsTime("/new/x.txt", 1600000000, NoTransfers()))}});
    // In a folder both sides knew the newer time wins: the cloud's comes down with the file, and
    // a newer local one is not sent up (the cloud keeps its own time for content it holds, and
    // the round after would bring that time down again): the local file takes the cloud's time.
    add({"IdenticalNewFilesOfAKnownFolderLocalNewer", {kBase},
         {One(alike("/docs/x.txt", 1700000000, 1600000000), {inDocs},
              inTheCloudsTime("/docs/x.txt", 1600000000, NoTransfers()))}});
    add({"IdenticalNewFilesOfAKnownFolderLocalOlder", {kBase},
         {One(alike("/docs/x.txt", 1600000000, 1700000000), {inDocs},
              inTheCloudsTime("/docs/x.txt", 1700000000, Exactly({"Download /docs/x.txt"})))}});
  }
  add({"IdenticalNewFolder", {kBase}, {One(
                                          [](Scenario& s) {
                                            s.Write("/new/x.txt", "x-ray alike");
                                            s.Write("/new/y.txt", "yankee alike");
                                            s.Upload("/new/x.txt", "x-ray alike");
                                            s.Upload("/new/y.txt", "yankee alike");
                                          },
                                          {With(kBase, {{"/new/x.txt", "x-ray alike"}, {"/new/y.txt", "yankee alike"}})},
                                          NoTransfers())}});
  add({"LocalEditAgainstRemoteDelete", {kBase}, {One(
                                                    [](Scenario& s) {
                                                      s.Write("/a.txt", "alpha edited here");
                                                      s.RemoteDelete("/a.txt");
                                                    },
                                                    {With(kBase, {{"/a.txt", "alpha edited here"}})})}});
  add({"LocalDeleteAgainstRemoteEdit", {kBase}, {One(
                                                    [](Scenario& s) {
                                                      s.Remove("/a.txt");
                                                      s.Upload("/a.txt", "alpha edited there");
                                                    },
                                                    {With(kBase, {{"/a.txt", "alpha edited there"}})})}});
  add({"LocalRenameAgainstRemoteDelete", {kBase}, {One(
                                                      [](Scenario& s) {
                                                        s.Rename("/docs", "/archive");
                                                        s.RemoteDelete("/docs");
                                                      },
                                                      {With(kBase, {{"/archive/b.txt", "bravo"}, {"/archive/sub/s.txt", "sierra"}},
                                                            {"/docs"})})}});
  add({"RenameAgainstRename", {kBase}, {One(
                                           [](Scenario& s) {
                                             s.Rename("/docs", "/L");
                                             s.RemoteMove("/docs", "/R");
                                           },
                                           {With(kBase,
                                                 {{"/L/b.txt", "bravo"}, {"/L/sub/s.txt", "sierra"}, {"/R/b.txt", "bravo"},
                                                  {"/R/sub/s.txt", "sierra"}},
                                                 {"/docs"})})}});
  add({"CrossingMoves", {With(kBase, {{"/photos/p.txt", "papa"}})}, {One(
                                                                        [](Scenario& s) {
                                                                          s.Rename("/docs", "/photos/docs");
                                                                          s.RemoteMove("/photos", "/docs/photos");
                                                                        },
                                                                        // Both moves hold: each folder ends inside the other's new place.
                                                                        {With(kBase, {{"/photos/docs/b.txt", "bravo"},
                                                                                      {"/photos/docs/sub/s.txt", "sierra"},
                                                                                      {"/docs/photos/p.txt", "papa"}},
                                                                              {"/docs"})})}});
  add({"TouchedTimesOnly", {kBase}, {One([](Scenario& s) { s.Touch("/a.txt", 1700000000); }, {kBase},
                                         TimeWentUp("/a.txt", 1700000000)),
                                     One([](Scenario& s) { s.Touch("/docs/b.txt", 1700000100); }, {kBase},
                                         TimeWentUp("/docs/b.txt", 1700000100))}});

  // --- selective sync -------------------------------------------------------------------------
  add({"ExcludedFolderKeepsItsChangesOnEachSide", {kBase}, {One(
                                                               [](Scenario& s) {
                                                                 Cli(s, {"sync", "selective", "add", "docs"});
                                                                 s.Write("/docs/here.txt", "made here");
                                                                 s.Upload("/docs/there.txt", "made there");
                                                               },
                                                               {.local = With(kBase, {{"/docs/here.txt", "made here"}}),
                                                                .remote = With(kBase, {{"/docs/there.txt", "made there"}}),
                                                                .unsynced = {"/docs"}},
                                                               NoTransfers())}});
  add({"ReIncludedFolderWithTheSameFiles",
       {.local = kBase, .remote = kBase, .ignored = {"docs"}},
       {One([](Scenario& s) { Cli(s, {"sync", "selective", "rem", "docs"}); }, {kBase}, NoTransfers())}});
  {
    // Automatic sync fetches a folder as soon as it appears: there it is left out while it comes
    // down, and keeps the folder that was made for it, empty (leaving out never removes a local
    // folder). Triggered, it is left out before the round.
    Step step = One(
        [](Scenario& s) {
          if (s.mode() == Mode::Automatic) {
            auto left = std::make_shared<std::atomic<bool>>(false);
            s.DuringDownload(md5::Checksum("papa"), [&s, left] {
              Cli(s, {"sync", "selective", "add", "photos"});
              *left = true;
            });
            s.Upload("/photos/p.txt", "papa");
            EXPECT_TRUE(e2e::Eventually([&] { return left->load(); }, 60s)) << "the folder never came down:\n" << s.Log();
          } else {
            s.Upload("/photos/p.txt", "papa");
            Cli(s, {"sync", "selective", "add", "photos"});
          }
        },
        {.local = kBase, .remote = With(kBase, {{"/photos/p.txt", "papa"}}), .unsynced = {"/photos"}}, NoTransfers());
    step.automatic = Expect{.local = With(kBase, {{"/photos/", ""}}),
                            .remote = With(kBase, {{"/photos/p.txt", "papa"}}),
                            .unsynced = {"/photos"}};
    add({"ExcludedFolderThatAppearedRemotely", {kBase}, {step}});
  }

  // --- names ----------------------------------------------------------------------------------
  {
    // A link where a folder new on the other side belongs: nothing is written through it, it is an
    // error of that path, and the remote folder stays.
    Step step = One(
        [](Scenario& s) {
          const fs::path outside = s.FolderUnder("/var/tmp");
          ASSERT_FALSE(outside.empty());
          fs::create_directory_symlink(outside, s.At("/photos"));
          s.Upload("/photos/p.txt", "papa");
        },
        {.local = With(kBase, {{"/photos/", ""}}),
         .remote = With(kBase, {{"/photos/p.txt", "papa"}}),
         .unsynced = {"/photos"},
         .errors = {"/photos"}},
        [](Scenario& s, const Lines& lines) {
          EXPECT_EQ(CountKind(lines, "Download"), 0u) << Joined(lines);
          const fs::path outside = fs::read_symlink(s.At("/photos"));
          EXPECT_TRUE(fs::is_empty(outside)) << "something was written through the link into " << outside;
          e2e::Outcome st = s.Cli({"status", "-v"});
          EXPECT_NE(st.Out.find("/photos"), std::string::npos) << "the status does not name the link:\n" << e2e::Show(st);
        });
    add({"ALinkWhereARemoteFolderComes", {kBase}, {step}});
  }
  add({"NamesThatCannotBeSynced", {kBase}, {One(
                                               [](Scenario& s) {
                                                 s.Write("/what?.txt", "refused name");
                                                 s.Write("/con", "reserved name");
                                                 s.Write("/ok.txt", "fine name");
                                               },
                                               // A refused character is taken out of the local name; a reserved name stays local.
                                               {.local = With(kBase, {{"/what.txt", "refused name"}, {"/con", "reserved name"}, {"/ok.txt", "fine name"}}),
                                                .remote = With(kBase, {{"/what.txt", "refused name"}, {"/ok.txt", "fine name"}}),
                                                .unsynced = {"/con"}},
                                               Exactly({"Upload /ok.txt", "Upload /what.txt"}))}});
  {
    // A name the other device may write but this one may not is an error of its path in every
    // round, also in a round that finds nothing changed.
    const Expect refused{.local = kBase, .remote = With(kBase, {{"/a:b.txt", "colon"}}), .unsynced = {"/a:b.txt"},
                         .errors = {"/a:b.txt"}};
    add({"ARemoteNameThatCannotBeSyncedKeepsItsErrorThroughAQuietRound", {kBase},
         {One(
              [](Scenario& s) {
                s.Upload("/a:b.txt", "colon");
                RestartAutomatic(s);
              },
              refused, NoTransfers()),
          One(RestartAutomatic, refused, Exactly({}))}});
  }
  {
    const std::string nfc = "/folder/caf\xc3\xa9.txt", nfd = "/folder/cafe\xcc\x81.txt";
    add({"NameTwinsOnBothSides", {kBase}, {One(
                                              [=](Scenario& s) {
                                                s.Write("/folder/HeLlO,wOrLd!.txt", "twin");
                                                s.Write(nfc, "accent");
                                                s.Upload("/folder/hello,WORLD!.txt", "twin");
                                                s.Upload(nfd, "accent");
                                              },
                                              {.local = With(kBase, {{"/folder/HeLlO,wOrLd!.txt", "twin"}, {nfc, "accent"}}),
                                               .remote = With(kBase, {{"/folder/hello,WORLD!.txt", "twin"}, {nfd, "accent"}}),
                                               .blocking = "Case Collision in tree"})}});
  }
  {
    // Another device writes a file under the decomposed spelling of a name this device holds
    // composed, as a Mac writes it. The same content is one file on both sides; other content
    // takes the name of a Unicode conflict beside it, and both versions stay.
    const std::string nfc = "/folder/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xb6.txt";
    const std::string nfd = "/folder/e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "o\xcc\x88.txt";
    const std::string aside = "/folder/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xb6 (Unicode conflict).txt";
    const Contents start = With(kBase, {{nfc, "accent"}});
    add({"ADecomposedTwinWithTheSameContentIsOneFile", {start},
         {One([=](Scenario& s) { s.Upload(nfd, "accent"); }, {start}, NoTransfers())}});
    add({"ADecomposedTwinWithOtherContentStaysBesideIt", {start},
         {One([=](Scenario& s) { s.Upload(nfd, "accent from the phone"); },
              {With(start, {{aside, "accent from the phone"}})}, Exactly({"Download " + aside}))}});
    {
      // The twin comes while a round carries another change down: the next round settles it.
      const Contents edited = With(start, {{"/a.txt", "alpha edited there"}});
      Step during = One(
          [=](Scenario& s) {
            s.During(md5::Checksum("alpha edited there"), [&s, nfd] { s.Upload(nfd, "accent"); });
            s.Upload("/a.txt", "alpha edited there");
          },
          {.local = edited, .remote = With(edited, {{nfd, "accent"}})}, Exactly({"Download /a.txt"}));
      during.automatic = Expect{.local = edited};
      add({"ADecomposedTwinWrittenDuringARoundIsOneFileAfterTheNext", {start},
           {during, One(RestartAutomatic, {edited}, NoTransfers())}});
    }
    {
      // A cloud that will neither trash nor move the twin: its folder waits with the clash as
      // its error, and the rounds complete.
      auto refuse = [](Scenario& s) {
        for (const char* call : {"Delete", "Move"}) {
          s.World().Cloud().faults().Set(std::string("/net.qorsa.openapi.file.v2.FileService/") + call,
                                          fakecloud::Fault{.FailNext = 1000, .Status = 13, .Body = "refused"});
        }
      };
      add({"ADecomposedTwinTheCloudWillNotSettleWaitsWithItsFolderAsAnError", {start},
           {One(
               [=](Scenario& s) {
                 refuse(s);
                 s.Upload(nfd, "accent from the phone");
                 RestartAutomatic(s);
               },
               {.local = start, .remote = With(start, {{nfd, "accent from the phone"}}), .errors = {"/folder"}},
               [](Scenario& s, const Lines& l) {
                 NoTransfers()(s, l);
                 const std::string status = s.Status(true);
                 EXPECT_NE(status.find("have the same name"), std::string::npos) << status;
                 EXPECT_EQ(status.find("Expecting actions"), std::string::npos) << status;
               })}});
    }
    // The file came down from the decomposed spelling: what this device changes goes up to it.
    const Start decomposed{.local = kBase, .remote = With(kBase, {{nfd, "accent"}})};
    add({"ALocalEditGoesUpUnderTheCloudsDecomposedSpelling", decomposed,
         {One([=](Scenario& s) { s.Write(nfc, "accent edited here"); },
              {.local = With(kBase, {{nfc, "accent edited here"}}), .remote = With(kBase, {{nfd, "accent edited here"}})},
              Exactly({"Upload " + nfc}))}});
  }
  add({"CaseTwinsOnDisk", {kBase}, {One(
                                       [](Scenario& s) {
                                         s.Write("/folder/Hello.txt", "upper");
                                         s.Write("/folder/hello.txt", "lower");
                                       },
                                       {.local = With(kBase, {{"/folder/Hello.txt", "upper"}, {"/folder/hello.txt", "lower"}}),
                                        .remote = kBase,
                                        .blocking = "Case Collision in tree"})}});

  // --- the root -------------------------------------------------------------------------------
  add({"EmptiedRoot", {kBase}, {One(
                                   [](Scenario& s) {
                                     for (const auto& e : fs::directory_iterator(s.Root())) {
                                       if (!e.path().filename().string().starts_with(".qorsa")) s.Remove("/" + e.path().filename().string());
                                     }
                                   },
                                   {.local = {}, .remote = kBase, .blocking = "sync root is empty"})}});
  add({"DeletedRoot", {kBase}, {One([](Scenario& s) { fs::remove_all(s.Root()); },
                                    {.local = {}, .remote = kBase, .blocking = "the sync root has been deleted"})}});
  {
    const Contents many = With(kBase, Many("/many", 60));
    Contents kept = kBase;
    for (int i = 55; i < 60; ++i) kept["/many/f" + std::to_string(i) + ".txt"] = "/many file " + std::to_string(i);
    add({"MassDeletionStopsUntilConfirmed", {many}, {One(
                                                         [](Scenario& s) {
                                                           for (int i = 0; i < 55; ++i) s.Remove("/many/f" + std::to_string(i) + ".txt");
                                                         },
                                                         {.local = kept, .remote = many,
                                                          .blocking = "Sync would delete 55 of the 63 synced files on the remote "
                                                                      "side: run 'qorsa-cli sync start --force' to go ahead"}),
                                                     One(
                                                         [](Scenario& s) {
                                                           Cli(s, {"sync", "start", "--force"});
                                                           if (s.mode() == Mode::Triggered) Cli(s, {"sync", "stop"});
                                                         },
                                                         {kept})}});
  }
  add({"SmallDeletionsGoAhead", {With(kBase, Many("/few", 9))}, {One(
                                                                    [](Scenario& s) {
                                                                      for (int i = 0; i < 5; ++i) s.Remove("/few/f" + std::to_string(i) + ".txt");
                                                                    },
                                                                    {With(With(kBase, Many("/few", 9)), {}, {"/few/f0.txt", "/few/f1.txt", "/few/f2.txt", "/few/f3.txt", "/few/f4.txt"})})}});
  add({"RootMoveOnOneFileSystem", {kBase}, {One(
                                               [](Scenario& s) {
                                                 const fs::path to = s.Root().parent_path() / "Moved";
                                                 e2e::Outcome o = s.Cli({"sync", "move", to.string()});
                                                 EXPECT_EQ(o.Code, 0) << e2e::Show(o) << s.Log();
                                                 EXPECT_FALSE(fs::exists(s.Root()));
                                                 s.SetRoot(to);
                                                 s.Write("/after.txt", "after the move");
                                               },
                                               {With(kBase, {{"/after.txt", "after the move"}})})}});
  {
    // A target that holds a ".DS_Store" refuses the rename, so the root is copied: the old root
    // goes whole, with what sync leaves out (an excluded folder, the download folder, a name the
    // move does not take), the copy holds the rest, and sync forgets the old root.
    auto old = std::make_shared<fs::path>();
    const Contents synced = With(kBase, {{"/down.txt", "came down"}});
    const Contents moved = With(synced, {{"/docs/here.txt", "made here"}, {"/.DS_Store", "the target's"}});
    add({"RootMoveByCopyWithAnExcludedFolderRemovesTheWholeOldRoot", {kBase},
         {One([](Scenario& s) { s.Upload("/down.txt", "came down"); }, {synced}),
          One(
              [old](Scenario& s) {
                Cli(s, {"sync", "selective", "add", "docs"});
                s.Write("/docs/here.txt", "made here");
                e2e::Spit((s.Root() / ".DS_Store").string(), "the old root's");
                const fs::path to = s.Root().parent_path() / "Moved";
                e2e::Spit((to / ".DS_Store").string(), "the target's");
                *old = s.Root();
                e2e::Outcome o = s.Cli({"sync", "move", to.string()});
                EXPECT_EQ(o.Code, 0) << e2e::Show(o) << s.Log();
                EXPECT_FALSE(fs::exists(*old)) << "the old root stayed:\n" << e2e::Show(o);
                s.SetRoot(to);
              },
              {.local = moved, .remote = synced, .unsynced = {"/docs", "/.DS_Store"}},
              [old](Scenario& s, const Lines&) {
                // The busy-path registry checks its roots every 5 s: the old one is no longer among them.
                EXPECT_FALSE(e2e::Eventually([&] { return s.Log().find("root missing " + old->string()) != std::string::npos; },
                                             7s))
                    << s.Log();
              })}});
  }
  add({"RootMoveAcrossFileSystemsWithAFileWrittenDuringTheCopy", {With(kBase, {{"/big.bin", std::string(16 << 20, 'b')}})},
       {One(
           [](Scenario& s) {
             const fs::path shm = s.FolderUnder("/dev/shm");
             if (shm.empty()) GTEST_SKIP() << "no folder can be made in /dev/shm, the other file system";
             const fs::path to = shm / "Moved";
             const fs::path old = s.Root();
             e2e::Outcome o;
             std::thread move([&] { o = s.Cli({"sync", "move", to.string()}); });
             EXPECT_TRUE(e2e::Eventually([&] { return fs::exists(to); }, 60s));
             // Into the old root as it stands, as an editor saves: the move removes the emptied root
             // at its end, and a write that comes later finds no folder and never takes place.
             std::ofstream late(old / "late.txt", std::ios::binary | std::ios::trunc);
             late << "written during the copy";
             late.close();
             const bool written = !late.fail();
             move.join();
             if (o.Code != 0 && o.Err.find("not equal to the original folder") != std::string::npos) {
               // The old root was listed while the file stood empty and the copy took it written:
               // the move went back as a whole, and sync goes on at the old root, the file with it.
               EXPECT_EQ(e2e::Slurp((old / "late.txt").string()), "written during the copy") << e2e::Show(o);
               s.Remove("/late.txt");
               return;
             }
             s.SetRoot(to);
             if (!written) {
               // The move was whole and had removed the old root before the write came.
               EXPECT_EQ(o.Code, 0) << e2e::Show(o) << s.Log();
               EXPECT_FALSE(fs::exists(old)) << "the write into " << old << " failed while it stood";
               return;
             }
             if (o.Code == 0) {
               // The write missed the copy's window on a quick machine: either the copy took the
               // file along, or the move was whole before it came. Nothing may be lost either way.
               if (fs::exists(to / "late.txt")) {
                 EXPECT_EQ(e2e::Slurp((to / "late.txt").string()), "written during the copy");
                 s.Remove("/late.txt");
               } else {
                 EXPECT_EQ(e2e::Slurp((old / "late.txt").string()), "written during the copy");
               }
               return;
             }
             // The root moved, but not all of it: the command fails and names what stayed.
             EXPECT_EQ(o.Code, 1) << e2e::Show(o) << s.Log();
             EXPECT_NE(o.Err.find((old / "late.txt").string()), std::string::npos)
                 << "the move did not name the file it left behind:\n" << e2e::Show(o);
             EXPECT_EQ(e2e::Slurp((old / "late.txt").string()), "written during the copy");
           },
           {With(kBase, {{"/big.bin", std::string(16 << 20, 'b')}})})}});

  {
    // A folder qorsad may not read stops the round that scans it with an error that names it;
    // nothing in it is taken for deleted, and sync goes on once it may be read and the user
    // starts sync again as the status says.
    Start closed{With(kBase, {{"/closed/x.txt", "x-ray"}})};
    closed.dropReadOverride = true;
    const Contents after = With(kBase, {{"/closed/x.txt", "x-ray"}, {"/closed/y.txt", "yankee"}, {"/a.txt", "alpha while closed"}});
    add({"AFolderTheDaemonMayNotReadStopsSyncWithItsPathUntilItIsReadable", closed,
         {Step{[](Scenario& s) {
                 fs::permissions(s.At("/closed"), fs::perms::none);
                 s.Write("/a.txt", "alpha while closed");
                 // Automatic sync scans the root as it starts.
                 if (s.mode() == Mode::Automatic) {
                   Cli(s, {"sync", "stop"});
                   Cli(s, {"sync", "start"});
                 }
               },
               {.local = With(kBase, {{"/closed/x.txt", "x-ray"}, {"/a.txt", "alpha while closed"}}),
                .remote = With(kBase, {{"/closed/x.txt", "x-ray"}}),
                .blocking = "could not be read due to its permissions"},
               [](Scenario& s, const Lines&) {
                 const std::string status = s.Status();
                 EXPECT_NE(status.find(s.At("/closed").string()), std::string::npos)
                     << "the status does not name the folder:\n" << status;
               }},
          One(
              [](Scenario& s) {
                fs::permissions(s.At("/closed"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
                s.Write("/closed/y.txt", "yankee");
                Cli(s, {"sync", "start", "--force"});
                if (s.mode() == Mode::Triggered) Cli(s, {"sync", "stop"});
              },
              {after})}});
  }

  {
    // A folder qorsad may not write stops sync where a change must be written into it, a file that
    // comes down (in a batch) or one that goes (on its own): the status names the folder with the
    // folder-permission error (203) and never says it is up to date; once the folder may be
    // written and the user starts sync again, the change is made.
    struct Refused {
      std::string name;
      std::function<void(Scenario&)> remoteEdit;
      Contents remote;
      std::string blocking;
    };
    const Contents before = With(kBase, {{"/ro/x.txt", "x-ray"}, {"/ro/y.txt", "yankee"}});
    const auto readable = fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    for (const Refused& r : std::vector<Refused>{
             {"ADownloadIntoAFolderTheDaemonMayNotWriteStopsSyncWithItsPath",
              [](Scenario& s) { s.Upload("/ro/new.txt", "from the phone"); }, With(before, {{"/ro/new.txt", "from the phone"}}),
              "A file could not be downloaded into a folder due to the folders permissions"},
             {"ADeleteInAFolderTheDaemonMayNotWriteStopsSyncWithItsPath",
              [](Scenario& s) { s.RemoteDelete("/ro/x.txt"); }, With(before, {}, {"/ro/x.txt"}),
              "delete-local-file [/ro/x.txt] could not occur due to the folders permissions"},
         }) {
      Start start{before};
      start.dropReadOverride = true;
      add({r.name, start,
           {Step{[=](Scenario& s) {
                   fs::permissions(s.At("/ro"), fs::perms::owner_read | fs::perms::owner_exec | readable);
                   r.remoteEdit(s);
                 },
                 {.local = before, .remote = r.remote, .blocking = r.blocking},
                 [](Scenario& s, const Lines&) {
                   const std::string status = s.Status(true);
                   EXPECT_NE(status.find("path    : \"/ro\""), std::string::npos)
                       << "the status does not name the folder:\n" << status;
                   EXPECT_EQ(status.find("Up to date"), std::string::npos) << status;
                 }},
            One(
                [=](Scenario& s) {
                  fs::permissions(s.At("/ro"), fs::perms::owner_all | readable);
                  Cli(s, {"sync", "start", "--force"});
                  if (s.mode() == Mode::Triggered) Cli(s, {"sync", "stop"});
                },
                {r.remote})}});
    }
  }

  // --- folders other users shared -----------------------------------------------------------
  {
    // The service refuses a move into a folder another user shared: the folder goes there as
    // copies of its files and leaves its old place, and nothing comes back down.
    const Contents mine = With(kBase, {{"/Mine/a.txt", "my a"}, {"/Mine/sub/b.txt", "my b"}});
    const Contents team = With(mine, {{"/Team/plan.txt", "team plan"}});
    // The revision the cloud held before the move: a move would keep it, a copy is a new one.
    auto before = std::make_shared<std::string>();
    add({"AFolderMovedIntoAShareOfAnotherUserGoesThereAsCopies", {mine},
         {One(
              [](Scenario& s) {
                s.World().Cloud().files().MountShare("alice", "/sync/Team", "bob");
                s.Upload("/Team/plan.txt", "team plan");
              },
              {team}),
          One(
              [before](Scenario& s) {
                auto e = s.World().Cloud().files().Get("alice", "/sync/Mine/sub/b.txt");
                ASSERT_TRUE(e && !e->Revisions.empty());
                *before = e->Revisions.back().Id;
                s.World().Cloud().log().Clear();
                s.Rename("/Mine", "/Team/Mine");
              },
              {With(team, {{"/Team/Mine/a.txt", "my a"}, {"/Team/Mine/sub/b.txt", "my b"}}, {"/Mine"})},
              [before](Scenario& s, const Lines& l) {
                if (s.mode() == Mode::Triggered) {
                  EXPECT_EQ(CountKind(l, "Download"), 0u) << Joined(l);
                  EXPECT_EQ(CountKind(l, "Upload"), 2u) << Joined(l);
                }
                const auto calls = s.World().Cloud().log().All();
                EXPECT_TRUE(std::ranges::any_of(calls, [](const fakecloud::Call& c) { return c.Path.ends_with("FileService/Move"); }))
                    << "the move was never asked for";
                auto moved = s.World().Cloud().files().Get("alice", "/sync/Team/Mine/sub/b.txt");
                ASSERT_TRUE(moved && !moved->Revisions.empty());
                EXPECT_EQ(moved->Revisions.size(), 1u);
                EXPECT_NE(moved->Revisions.back().Id, *before) << "the refused move went through";
              })}});
  }
  {
    // A shared folder cannot go into another one: sync stops with both paths until the user
    // moves it back, and then carries on with nothing to do.
    const Contents shares = With(kBase, {{"/Team/plan.txt", "team plan"}, {"/Club/rules.txt", "club rules"}});
    add({"AShareMovedIntoAnotherShareStopsSyncUntilItIsMovedBack", {kBase},
         {One(
              [](Scenario& s) {
                s.World().Cloud().files().MountShare("alice", "/sync/Team", "bob");
                s.World().Cloud().files().MountShare("alice", "/sync/Club", "carol");
                s.Upload("/Team/plan.txt", "team plan");
                s.Upload("/Club/rules.txt", "club rules");
              },
              {shares}),
          Step{[](Scenario& s) { s.Rename("/Team", "/Club/Team"); },
               {.local = With(shares, {{"/Club/Team/plan.txt", "team plan"}}, {"/Team"}), .remote = shares,
                .blocking = "Cannot move a share into another share"},
               [](Scenario& s, const Lines&) {
                 const std::string status = s.Status(true);
                 EXPECT_NE(status.find("\"/Team\""), std::string::npos) << "the status does not name the share:\n" << status;
                 EXPECT_EQ(status.find("Up to date"), std::string::npos) << status;
               }},
          One(
              [](Scenario& s) {
                s.Rename("/Club/Team", "/Team");
                Cli(s, {"sync", "start", "--force"});
                if (s.mode() == Mode::Triggered) Cli(s, {"sync", "stop"});
              },
              {shares}, NoTransfers())}});
  }

  {
    // A full account refuses uploads: in a folder another user shared it is the owner's account,
    // and the file waits as an error of its own while the rest syncs; in the account's own area
    // sync stops until the user starts it again.
    const Contents team = With(kBase, {{"/Team/plan.txt", "team plan"}});
    const Contents written = With(team, {{"/Team/note.txt", "note for the team"}});
    auto shareUp = [team] {
      return One(
          [](Scenario& s) {
            s.World().Cloud().files().MountShare("alice", "/sync/Team", "bob");
            s.Upload("/Team/plan.txt", "team plan");
          },
          {team});
    };
    const Step refused{[](Scenario& s) {
                         s.World().Cloud().files().SetWriteLocked("bob", true);
                         s.Write("/Team/note.txt", "note for the team");
                       },
                       {.local = written, .remote = team, .errors = {"/Team/note.txt"}},
                       [](Scenario& s, const Lines&) {
                         const std::string status = s.Status(true);
                         EXPECT_EQ(status.find("does not have enough space"), std::string::npos) << "sync stopped:\n" << status;
                       }};
    add({"AnUploadIntoTheShareOfAFullAccountWaitsAsAnErrorOfItsPath", {kBase},
         {shareUp(), refused,
          One(
              [](Scenario& s) {
                // The owner's account unlocked, a fresh start sends the file up.
                s.World().Cloud().files().SetWriteLocked("bob", false);
                Restart(s);
              },
              {written}, Exactly({"Upload /Team/note.txt"}))}});
    // The lock of the owner's account is not the user's: uploads to the user's own area go on.
    add({"AFullShareOwnersAccountLeavesUploadsToTheUsersOwnAreaGoing", {kBase},
         {shareUp(), refused,
          One([](Scenario& s) { s.Write("/mine.txt", "mine"); },
              {.local = With(written, {{"/mine.txt", "mine"}}), .remote = With(team, {{"/mine.txt", "mine"}}),
               .errors = {"/Team/note.txt"}})}});
    add({"AnUploadToAFullAccountStopsSyncUntilItIsStartedAgain", {kBase},
         {One(
              [](Scenario& s) {
                s.World().Cloud().files().SetWriteLocked("alice", true);
                s.Write("/mine.txt", "mine");
              },
              {.local = With(kBase, {{"/mine.txt", "mine"}}), .remote = kBase,
               .blocking = "Your qorsacloud account does not have enough space to store the file"},
              [](Scenario& s, const Lines&) {
                const std::string status = s.Status(true);
                EXPECT_NE(status.find("\"/mine.txt\""), std::string::npos) << "the status does not name the file:\n" << status;
                EXPECT_EQ(status.find("Up to date"), std::string::npos) << status;
              }),
          One(
              [](Scenario& s) {
                s.World().Cloud().files().SetWriteLocked("alice", false);
                Restart(s);
                Cli(s, {"sync", "start", "--force"});
                if (s.mode() == Mode::Triggered) Cli(s, {"sync", "stop"});
              },
              {With(kBase, {{"/mine.txt", "mine"}})})}});
  }

  // --- realtime races -------------------------------------------------------------------------
  add({"LocalEditWhileARemoteChangeComesDown", {kBase}, {One(
                                                            [](Scenario& s) {
                                                              s.During(md5::Checksum("alpha edited there"),
                                                                       [&s] { s.Write("/a.txt", "alpha edited here meanwhile"); });
                                                              s.Upload("/a.txt", "alpha edited there");
                                                            },
                                                            {With(kBase, {{"/a.txt", "alpha edited there"},
                                                                          {"/a(conflicted copy).txt", "alpha edited here meanwhile"}})})}});
  // The other device's version lands while the local one goes up, after the upload's check.
  add({"RemoteEditWhileALocalChangeGoesUp", {kBase}, {One(
                                                         [](Scenario& s) {
                                                           s.During(md5::Checksum("alpha edited here"),
                                                                    [&s] { s.Upload("/a.txt", "alpha edited there meanwhile"); });
                                                           s.Write("/a.txt", "alpha edited here");
                                                         },
                                                         {With(kBase, {{"/a.txt", "alpha edited there meanwhile"},
                                                                       {"/a(conflicted copy).txt", "alpha edited here"}})})}});
  return c;
}

// A case by reference: gtest copies its parameters many times over as it registers them, and
// a case's contents run to megabytes, which made every start of this program cost seconds.
struct Param {
  const Case* c;
  Mode mode;
};

std::ostream& operator<<(std::ostream& o, const Param& p) { return o << p.c->name << "_" << ModeName(p.mode); }

class SyncScenario : public ::testing::TestWithParam<Param> {};

TEST_P(SyncScenario, EndsAsExpected) {
  const Case& c = *GetParam().c;
  const Mode mode = GetParam().mode;
  if (c.start.dropReadOverride && !e2e::ReadOverrideDroppable()) {
    GTEST_SKIP() << "running as root, this process may not start qorsad without the power to read any folder";
  }
  auto begun = Scenario::Begin(mode, c.start);
  ASSERT_TRUE(begun) << begun.error().Message();
  Scenario& s = **begun;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    step.edit(s);
    if (HasFatalFailure() || IsSkipped()) return;
    const Lines lines = s.Round(step.For(mode));
    SCOPED_TRACE("the round's changes:\n" + Joined(lines));
    if (step.check) step.check(s, lines);
  }
  s.Settled(c.steps.back().For(mode));
}

// What an up-to-date round costs, through the built programs: one listing of the account, so that
// every remote name meets the name rules again, and none of the tree files written again.
TEST(SyncRoundCost, AnUpToDateRoundListsOnceAndRewritesNoTree) {
  auto begun = Scenario::Begin(Mode::Triggered, Start{kBase});
  ASSERT_TRUE(begun) << begun.error().Message();
  Scenario& s = **begun;
  fakecloud::FakeCloud& cloud = s.World().Cloud();
  const fs::path data = fs::path(s.World().DataDir()) / "sync";
  const std::vector<fs::path> treeFiles = {data / "database.tree", data / "remote.tree", data / "local.tree",
                                           data / "cursor" / "tree"};
  // A replaced file is a new inode; one left alone keeps its inode and its change time.
  auto stamps = [&] {
    std::vector<std::pair<ino_t, int64_t>> out;
    for (const fs::path& f : treeFiles) {
      struct stat st {};
      EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
      out.emplace_back(st.st_ino, int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
    }
    return out;
  };
  auto listings = [&] {
    size_t n = 0;
    for (const auto& c : cloud.log().All()) n += c.Path.ends_with("/ListFolderStream");
    return n;
  };
  s.Round({kBase});
  const auto before = stamps();
  cloud.log().Clear();
  const Lines idle = s.Round({kBase});
  EXPECT_TRUE(idle.empty()) << Joined(idle);
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(stamps(), before) << "a tree file was written again";
  EXPECT_EQ(s.Cli({"sync", "trigger"}).Code, 0);
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(stamps(), before);

  // A local edit goes up in a round of one listing.
  s.Write("/docs/b.txt", "bravo edited here");
  const Contents edited = With(kBase, {{"/docs/b.txt", "bravo edited here"}});
  const Lines up = s.Round({edited});
  EXPECT_EQ(CountKind(up, "Upload"), 1u) << Joined(up);
  EXPECT_EQ(listings(), 3u);
  EXPECT_EQ(s.Remote(), SumsOf(edited));

  // Another device's edit comes down in a round of one listing.
  s.Upload("/docs/sub/s.txt", "sierra from the phone");
  const Contents both = With(edited, {{"/docs/sub/s.txt", "sierra from the phone"}});
  const Lines down = s.Round({both});
  EXPECT_EQ(CountKind(down, "Download"), 1u) << Joined(down);
  EXPECT_EQ(listings(), 4u);
  EXPECT_EQ(s.Local(), SumsOf(both));
  // That round started from what the upload recorded: its dump of the database follows it.
  EXPECT_NE(stamps()[0], before[0]) << "the database's dump stayed as it was before the upload";
  s.Settled({both});

  // A restart knows none of the files it wrote: their bytes tell that they stand.
  ASSERT_TRUE(s.Round({both}).empty());
  const auto settled = stamps();
  auto stopped = s.World().StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_FALSE(s.World().StartDaemon());
  EXPECT_TRUE(s.Round({both}).empty());
  EXPECT_EQ(stamps(), settled) << "a tree file was written again after the restart";
  EXPECT_EQ(s.Local(), SumsOf(both));
  EXPECT_EQ(s.Remote(), SumsOf(both));
}

// The cases in the modes where they hold, and apart those that wait for a mend: CTest leaves
// out a test whose suite is named DISABLED_.
std::vector<Param> Params(bool waiting) {
  static const std::vector<Case> all = Cases();
  std::vector<Param> out;
  for (const Case& c : all) {
    for (Mode m : kBoth) {
      if ((std::ranges::find(c.waiting, m) != c.waiting.end()) == waiting) out.push_back({&c, m});
    }
  }
  return out;
}

std::string Name(const ::testing::TestParamInfo<Param>& info) {
  return info.param.c->name + "_" + ModeName(info.param.mode);
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncScenario, ::testing::ValuesIn(Params(false)), Name);
INSTANTIATE_TEST_SUITE_P(DISABLED_Waiting, SyncScenario, ::testing::ValuesIn(Params(true)), Name);

// A remote name that ends in a blank is an error of its path; resolving that error through the
// local API renames the item in the cloud without the blank, clears the error, and the next
// round brings the file down under the new name.
TEST(SyncResolveE2eTest, ATrailingBlankOfARemoteNameIsRenamedAwayAndTheFileComesDown) {
  auto begun = Scenario::Begin(Mode::Triggered, Start{.local = kBase});
  ASSERT_TRUE(begun) << begun.error().Message();
  Scenario& s = **begun;
  s.Upload("/notes ", "blank at the end");
  s.Round({.local = kBase, .remote = With(kBase, {{"/notes ", "blank at the end"}}), .unsynced = {"/notes "},
           .errors = {"/notes "}});

  auto stub = api::Qorsa::NewStub(s.World().Channel());
  api::SyncStatusResponse st;
  ASSERT_TRUE(stub->SyncStatus(s.World().Context(10s).get(), {}, &st).ok());
  std::optional<qerror::SyncNonBlockingError> blank;
  for (const auto& e : st.status().nonblockingerrors()) {
    if (e.code() == qerror::InvalidTrailingCharacter) blank = e;
  }
  ASSERT_TRUE(blank) << st.DebugString();
  api::ResolveSyncErrorRequest req;
  *req.mutable_nonblockingerror() = *blank;
  api::ResolveSyncErrorResponse res;
  const grpc::Status resolved = stub->ResolveSyncError(s.World().Context(10s).get(), req, &res);
  ASSERT_TRUE(resolved.ok()) << resolved.error_message() << "\n" << s.Log();
  EXPECT_FALSE(s.World().Cloud().files().Get("alice", "/sync/notes "));
  ASSERT_TRUE(s.World().Cloud().files().Get("alice", "/sync/notes"));

  const Contents fixed = With(kBase, {{"/notes", "blank at the end"}});
  const Lines down = s.Round({fixed});
  EXPECT_EQ(down, Lines{"Download /notes"}) << Joined(down);
  EXPECT_EQ(s.Status(true).find("notes "), std::string::npos) << s.Status(true);
}

// A client that cancels `sync trigger` ends the round it started: the daemon's round is over
// within a second, having changed nothing, and the next trigger runs in full.
TEST(SyncTriggerE2eTest, ACancelledTriggerEndsItsRoundWithinASecond) {
  auto begun = Scenario::Begin(Mode::Triggered, Start{.local = kBase});
  ASSERT_TRUE(begun) << begun.error().Message();
  Scenario& s = **begun;
  e2e::World& world = s.World();
  auto roundsEnded = [&] {
    const std::string log = world.DaemonLog();
    const std::string line = "----- triggered sync complete -----";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const size_t before = roundsEnded();

  // The round's listing of the sync area holds until the test lets it go.
  auto entered = std::make_shared<std::promise<void>>();
  auto listing = entered->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  fakecloud::Fault hold;
  hold.BeforeCall = [entered, once, release](const google::protobuf::Message&) {
    std::call_once(*once, [&] { entered->set_value(); });
    (void)e2e::Eventually([&] { return release->load(); }, 60s);
  };
  world.Cloud().faults().Set("/net.qorsa.openapi.file.v2.FileService/ListFolderStream", hold);
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } letGo{release};

  s.Write("/new.txt", "november");
  auto stub = api::Qorsa::NewStub(world.Channel());
  auto ctx = world.Context(120s);
  auto call = std::async(std::launch::async, [&] {
    auto reader = stub->SyncTrigger(ctx.get(), api::TriggerSyncRequest());
    api::TriggerSyncResponse m;
    while (reader->Read(&m)) {
    }
    return reader->Finish();
  });
  ASSERT_EQ(listing.wait_for(60s), std::future_status::ready) << world.DaemonLog();
  world.Cloud().faults().Clear();
  const auto cancelled = std::chrono::steady_clock::now();
  ctx->TryCancel();
  const bool over = e2e::Eventually([&] { return roundsEnded() > before; }, 1s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
  EXPECT_TRUE(over) << "the round outlived its request by " << took.count() << " ms\n" << world.DaemonLog();
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  *release = true;
  EXPECT_FALSE(s.Remote().contains("/new.txt")) << "the cancelled round went on to upload";

  e2e::Outcome next = s.Cli({"sync", "trigger"});
  EXPECT_EQ(next.Code, 0) << e2e::Show(next) << world.DaemonLog();
  EXPECT_TRUE(s.Remote().contains("/new.txt"));
}

}  // namespace sync_e2e_test
}  // namespace
}  // namespace qorsa
