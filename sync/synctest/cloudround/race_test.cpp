// Another device changes a path while a round works from its listing: between the listing and
// the plan, right before the action that would overwrite, delete or move onto what the listing
// showed, or once that action has checked the item and its call reaches the service. Whatever
// the moment, every version either device wrote survives somewhere.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "sync/model/action.h"
#include "sync/synctest/cloudround/cloudround.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "tools/fakecloud/files.h"

namespace qorsa::cloudround {
namespace {
namespace race_test {

using model::ActionType;
namespace fv2 = net::qorsa::openapi::file::v2;
using Step = std::function<void(Harness&, const std::string& d)>;
// The other device's change, given the path (below the root) the raced call writes when it
// comes with one; none right after the listing.
using Other = std::function<void(Harness&, const std::string& d, const std::string* target)>;

enum class Moment { AfterListing, BeforeAction, AtTheCall };

struct Race {
  std::string name;
  Step synced;  // written on both sides and synced first
  Step local;   // the change that plans the action raced
  ActionType action;
  Other other;
  // Contents that must be on one side or the other afterwards, for the moment.
  std::function<std::vector<std::string>(const std::string& d, Moment m)> survivors;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

int RemoteCopies(Harness& h, const std::string& content) {
  int n = 0;
  h.files().WithTree(kUser, [&](std::map<std::string, fakecloud::Entry>& tree) {
    for (const auto& [path, e] : tree) n += !e.Folder && !e.DeletedMs && e.Content == content;
  });
  return n;
}

std::vector<Race> Races() {
  // A time of each race's own, so that no move is found across races.
  auto mod = [](const std::string& d) { return kDefaultMod + std::int64_t(std::hash<std::string>()(d) % 100'000) * 1000; };
  auto file = [=](std::string rel) {
    return [=](Harness& h, const std::string& d) { h.WriteBoth(d + rel, "synced " + d, mod(d)); };
  };
  auto writeThere = [=](std::string rel, std::string tag) {
    return [=](Harness& h, const std::string& d, const std::string*) {
      h.WriteRemote(d + rel, tag + " " + d, mod(d) + 120'000);
    };
  };
  auto keep = [](std::vector<std::string> tags) {
    return [=](const std::string& d, Moment) {
      std::vector<std::string> out;
      for (const auto& t : tags) out.push_back(t + " " + d);
      return out;
    };
  };
  return {
      {"delete-meets-new-version", file("/a.txt"), [](Harness& h, const std::string& d) { h.RemoveLocal(d + "/a.txt"); },
       ActionType::DeleteRemoteFile, writeThere("/a.txt", "theirs"), keep({"theirs"})},
      {"delete-meets-delete", file("/a.txt"), [](Harness& h, const std::string& d) { h.RemoveLocal(d + "/a.txt"); },
       ActionType::DeleteRemoteFile,
       [](Harness& h, const std::string& d, const std::string*) { h.RemoveRemote(d + "/a.txt"); }, keep({})},
      {"replace-meets-new-version", file("/b.txt"),
       [=](Harness& h, const std::string& d) { h.WriteLocal(d + "/b.txt", "mine " + d, mod(d) + 60'000); },
       ActionType::Upload, writeThere("/b.txt", "theirs"), keep({"mine", "theirs"})},
      {"replace-meets-delete", file("/b.txt"),
       [=](Harness& h, const std::string& d) { h.WriteLocal(d + "/b.txt", "mine " + d, mod(d) + 60'000); },
       ActionType::Upload, [](Harness& h, const std::string& d, const std::string*) { h.RemoveRemote(d + "/b.txt"); },
       keep({"mine"})},
      {"new-meets-new", file("/keep.txt"),
       [=](Harness& h, const std::string& d) { h.WriteLocal(d + "/c.txt", "mine " + d, mod(d) + 60'000); },
       ActionType::Upload, writeThere("/c.txt", "theirs"), keep({"mine", "theirs", "synced"})},
      // Both sides changed the file: the local version goes up under a conflicted-copy name,
      // which the other device takes first (or, right after the listing, it writes the file
      // itself once more).
      {"conflicted-copy-meets-new", file("/e.txt"),
       [=](Harness& h, const std::string& d) {
         h.WriteLocal(d + "/e.txt", "mine " + d, mod(d) + 60'000);
         h.WriteRemote(d + "/e.txt", "theirs " + d, mod(d) + 90'000);
       },
       ActionType::Conflict,
       [=](Harness& h, const std::string& d, const std::string* target) {
         h.WriteRemote(target ? *target : d + "/e.txt", "third " + d, mod(d) + 120'000);
       },
       [](const std::string& d, Moment m) {
         std::vector<std::string> out{"mine " + d, "third " + d};
         if (m != Moment::AfterListing) out.push_back("theirs " + d);
         return out;
       }},
      {"move-meets-new-target", file("/f.txt"), [](Harness& h, const std::string& d) { h.RenameLocal(d + "/f.txt", d + "/g.txt"); },
       ActionType::RenameRemoteFile, writeThere("/g.txt", "theirs"), keep({"synced", "theirs"})},
      {"move-meets-new-version", file("/f.txt"), [](Harness& h, const std::string& d) { h.RenameLocal(d + "/f.txt", d + "/g.txt"); },
       ActionType::RenameRemoteFile, writeThere("/f.txt", "theirs"), keep({"theirs"})},
      {"folder-delete-meets-new-file", file("/x/a.txt"), [](Harness& h, const std::string& d) { h.RemoveLocal(d + "/x"); },
       ActionType::DeleteRemoteFolder, writeThere("/x/new.txt", "theirs"), keep({"theirs"})},
      {"folder-delete-meets-new-version", file("/x/a.txt"), [](Harness& h, const std::string& d) { h.RemoveLocal(d + "/x"); },
       ActionType::DeleteRemoteFolder, writeThere("/x/a.txt", "theirs"), keep({"theirs"})},
      {"folder-move-meets-new-target", file("/h/a.txt"), [](Harness& h, const std::string& d) { h.RenameLocal(d + "/h", d + "/i"); },
       ActionType::RenameRemoteFolder, writeThere("/i/z.txt", "theirs"), keep({"synced", "theirs"})},
  };
}

// The path an action is about, its source for a move.
std::string PathOf(const model::Action& a) {
  return (a.IsRenameFile() || a.IsRenameFolder() ? a.Rename->From : a.Path()).String();
}

// The service call that carries out each kind of action raced here.
std::string CallOf(ActionType t) {
  switch (t) {
    case ActionType::DeleteRemoteFile:
    case ActionType::DeleteRemoteFolder: return "Delete";
    case ActionType::RenameRemoteFile:
    case ActionType::RenameRemoteFolder: return "Move";
    default: return "Allocate";
  }
}

// The path below the root that a file-service request names, from the race's folder on.
std::optional<std::string> Below(const google::protobuf::Message& req, const std::string& d) {
  std::string path;
  if (auto* del = dynamic_cast<const fv2::DeleteRequest*>(&req)) path = del->path();
  if (auto* mv = dynamic_cast<const fv2::MoveRequest*>(&req)) path = mv->from_path();
  if (auto* up = dynamic_cast<const fv2::AllocateRequest*>(&req)) path = up->path();
  const size_t at = path.find(d + "/");
  if (at == std::string::npos) return std::nullopt;
  return path.substr(at);
}

void RunRaces(Moment moment) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  const auto races = Races();
  // Enough untouched files that the changes stay far from the mass-deletion guard's share.
  for (int i = 0; i < 60; ++i) h.WriteBoth("/ballast/" + std::to_string(i), "ballast " + std::to_string(i));
  for (const auto& r : races) r.synced(h, "/" + r.name);
  RoundResult first = h.Round();
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_EQ(h.Differences(), "");
  for (const auto& r : races) r.local(h, "/" + r.name);

  std::mutex mu;
  std::set<std::string> raced;
  if (moment == Moment::AfterListing) {
    h.AfterNextRemoteListing([&] {
      for (const auto& r : races) {
        r.other(h, "/" + r.name, nullptr);
        raced.insert(r.name);
      }
    });
  } else if (moment == Moment::BeforeAction) {
    h.BeforeEachAction([&](const model::Action& a) {
      for (const auto& r : races) {
        const std::string d = "/" + r.name;
        if (a.ActionType != r.action || !PathOf(a).starts_with(d + "/")) continue;
        std::lock_guard lock(mu);
        if (!raced.insert(r.name).second) continue;
        const std::string target = a.Conflict ? d + "/" + a.Conflict->Name : PathOf(a);
        r.other(h, d, &target);
      }
    });
  } else {
    for (const std::string call : {"Delete", "Move", "Allocate"}) {
      fakecloud::Fault f;
      f.BeforeCall = [&, call](const google::protobuf::Message& req) {
        for (const auto& r : races) {
          const std::string d = "/" + r.name;
          auto target = Below(req, d);
          if (CallOf(r.action) != call || !target) continue;
          std::lock_guard lock(mu);
          if (!raced.insert(r.name).second) continue;
          r.other(h, d, &*target);
        }
      };
      h.cloud().faults().Set("/net.qorsa.openapi.file.v2.FileService/" + call, f);
    }
  }
  RoundResult round = h.Round();
  h.BeforeEachAction(nullptr);
  h.cloud().faults().Clear();
  EXPECT_FALSE(round.err) << round.err.Message() << "\n" << Joined(round.lines);
  // What a failed round left is settled by the next, as a user's next round would; versions
  // lost are lost by then.
  if (round.err) (void)h.Round();
  EXPECT_EQ(h.Differences(), "");
  for (const auto& r : races) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(raced.count(r.name)) << "the other device never came: no " << model::String(r.action) << " was planned\n"
                                     << Joined(round.lines);
    for (const auto& content : r.survivors("/" + r.name, moment)) {
      EXPECT_GE(h.LocalCopies("/", content) + RemoteCopies(h, content), 1) << "lost: " << content;
    }
  }
  EXPECT_EQ(h.Converge(), "");
}

TEST(CloudRace, AChangeRightAfterTheListingLosesNoVersion) { RunRaces(Moment::AfterListing); }

TEST(CloudRace, AChangeRightBeforeTheActionLosesNoVersion) { RunRaces(Moment::BeforeAction); }

// The action has found the item as the plan saw it; the change lands as its call reaches the
// service, so only a check after the call can find it.
TEST(CloudRace, AChangeWhileTheCallIsOnItsWayLosesNoVersion) { RunRaces(Moment::AtTheCall); }

}  // namespace race_test
}  // namespace
}  // namespace qorsa::cloudround
