/*
 * Tests the trash calls without a cloud or a database. One fixture plays the guard, the remote
 * trash and the record dump at once, records what was deleted and restored, and can be told to
 * fail. Tests fill its lists, make a call through its calls member, and compare the messages sent
 * with what the fixture recorded.
 */
#include "exe/qorsad/daemon/trashcalls/trashcalls.h"

#include <gtest/gtest.h>

namespace qorsa::trashcalls {
namespace {

using remotepath::RPath;

// The sync area's paths only: "/Sync/…" and back.
struct SyncPaths final : remote::PublicPaths {
  Result<RPath> NewRemotePath(std::string_view text) override {
    if (!text.starts_with("/Sync/")) return errors::Fail(errors::New("no valid module for path " + std::string(text)));
    // Cuts the five characters of /Sync and keeps the slash, so /Sync/a.txt becomes /a.txt.
    return RPath(remotepath::Sync, std::string(text.substr(5)));
  }
  Result<std::string> NewPublicPath(const RPath& p) override {
    // Paths of other areas have no public form here, which gives the purge an item it can delete
    // but not report.
    if (p.Module() != remotepath::Sync) return errors::Fail(errors::New("unknown device"));
    return "/Sync" + p.Path();
  }
};

struct Fixture final : localapi::Guard, RemoteTrash, RecordDump {
  // Members are initialised in this order: the publisher needs the loop and the feed before it,
  // and calls, which comes last, needs the feed, the paths and self.
  loop::Loop owner;
  std::shared_ptr<loop::Feed<bool>> loggedInFeed = std::make_shared<loop::Feed<bool>>(true);
  loop::Published<bool> loggedIn{owner, loggedInFeed};
  Error guard;
  std::vector<RPath> deleted, restored;
  std::vector<qftp::PathItem> trash;
  std::string failDeleteOf;
  std::vector<std::string> records;
  SyncPaths paths;
  // Not owned: the fixture outlives the calls.
  std::shared_ptr<Fixture> self{std::shared_ptr<Fixture>(), this};
  TrashCalls calls{loggedInFeed, *this, paths, self, self};

  Error Check(bool) override { return guard; }
  Result<std::vector<qftp::PathItem>> TrashTop() override { return trash; }
  Error PermanentlyDelete(const RPath& p) override {
    // Fails before recording, so a path in deleted is one whose deletion succeeded.
    if (p.Path() == failDeleteOf) return errors::New("service unavailable");
    deleted.push_back(p);
    return {};
  }
  Error Restore(const RPath& p) override {
    restored.push_back(p);
    return {};
  }
  Error Dump(const std::function<Error(std::string_view)>& fn) override {
    for (const auto& r : records) {
      // Passes on the callback's error and stops, as a sender that has gone away needs.
      if (Error err = fn(r)) return err;
    }
    return {};
  }
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles() override {
    net::qorsa::openapi::file::v2::PathItem i;
    i.set_path("/sync/a.txt");
    i.set_name("a.txt");
    i.set_size(3);
    // Set so that a test can show this field is not copied into the answer.
    i.set_mime("text/plain");
    return std::vector{i};
  }

  void AddTrash(const std::string& path, bool folder, remotepath::Module m = remotepath::Sync) {
    qftp::PathItem i;
    i.Path = RPath(m, path);
    // The type text makes the item a folder, which is what earns it the closing slash in a purge
    // report.
    i.Type = folder ? "FOLDER" : "FILE";
    trash.push_back(i);
  }
};

std::vector<std::string> Sent(const std::vector<api::PurgeTrashResponse>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.pathpurged());
  return out;
}

TEST(TrashCalls, PurgeOfTheWholeTrashReportsEachPublicPathFoldersWithASlash) {
  Fixture f;
  f.AddTrash("/old", true);
  f.AddTrash("/gone", false, remotepath::Backup);  // no public path: deleted, not reported
  f.AddTrash("/a.txt", false);
  std::vector<api::PurgeTrashResponse> sent;
  auto send = [&](const api::PurgeTrashResponse& m) {
    sent.push_back(m);
    return Error();
  };
  ASSERT_FALSE(f.calls.PurgeTrash(concurrent::Background(), api::PurgeTrashRequest(), send));
  // Two reports for three deletions: the backup item is missing and the order of the listing is
  // kept.
  EXPECT_EQ(Sent(sent), (std::vector<std::string>{"/Sync/old/", "/Sync/a.txt"}));
  EXPECT_EQ(f.deleted.size(), 3u);
}

TEST(TrashCalls, APurgeStopsAtTheFirstFailureAndKeepsWhatWentBefore) {
  Fixture f;
  f.AddTrash("/a", false);
  f.AddTrash("/b", false);
  f.AddTrash("/c", false);
  f.failDeleteOf = "/b";
  std::vector<api::PurgeTrashResponse> sent;
  Error err = f.calls.PurgeTrash(concurrent::Background(), api::PurgeTrashRequest(), [&](const auto& m) {
    sent.push_back(m);
    return Error();
  });
  EXPECT_EQ(err.Message(), "service unavailable");
  // /a was deleted and reported before /b failed, and the loop returned without trying /c.
  EXPECT_EQ(Sent(sent), std::vector<std::string>{"/Sync/a"});
}

TEST(TrashCalls, OnePathAndRestoreNeedALoginAndAValidPath) {
  Fixture f;
  f.AddTrash("/a.txt", false);
  api::PurgeTrashRequest one;
  one.set_pathtopurge("/Sync/a.txt");
  int sends = 0;
  auto count = [&](const api::PurgeTrashResponse&) {
    ++sends;
    return Error();
  };
  ASSERT_FALSE(f.calls.PurgeTrash(concurrent::Background(), one, count));
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(f.deleted, std::vector<RPath>{RPath(remotepath::Sync, "/a.txt")});

  api::RestoreTrashRequest r;
  r.set_path("/Sync/a.txt");
  EXPECT_EQ(f.calls.RestoreTrash(r).value().pathrestored(), "/Sync/a.txt");
  // Without the /Sync/ prefix the path cannot be translated, so the call fails before it reaches
  // the cloud.
  r.set_path("a.txt");
  EXPECT_FALSE(f.calls.RestoreTrash(r).has_value());
  // Publishes into the same feed that calls holds, so the next call already sees the logout.
  f.loggedIn.Set(false);
  r.set_path("/Sync/a.txt");
  EXPECT_EQ(f.calls.RestoreTrash(r).error().Message(), "Not logged in");
  EXPECT_EQ(f.calls.PurgeTrash(concurrent::Background(), one, count).Message(), "Not logged in");
  // One entry shows that neither the bad path nor the call after the logout got as far as Restore.
  EXPECT_EQ(f.restored.size(), 1u);
}

TEST(TrashCalls, APurgeOfOnePathRefusesWhatTheTrashDoesNotHold) {
  Fixture f;
  f.AddTrash("/old", true);
  f.AddTrash("/a.txt", false);
  auto none = [](const api::PurgeTrashResponse&) { return Error(); };
  // A live item, one below a trashed folder, a trashed name in another case and a prefix of
  // one: none is an item of the trash's top level.
  for (const char* path : {"/Sync/live.txt", "/Sync/old/inner.txt", "/Sync/A.txt", "/Sync/ol"}) {
    api::PurgeTrashRequest one;
    one.set_pathtopurge(path);
    // The message repeats the path as the caller wrote it, not its translated form.
    EXPECT_EQ(f.calls.PurgeTrash(concurrent::Background(), one, none).Message(),
              std::string(path) + " is not in the trash: purge takes a 'Restore path' from 'qorsa-cli trash list -l'");
  }
  EXPECT_TRUE(f.deleted.empty());
  api::PurgeTrashRequest folder;
  // This is the form a purge report gives a folder. It translates to /old/, which still equals the
  // listed /old.
  folder.set_pathtopurge("/Sync/old/");
  ASSERT_FALSE(f.calls.PurgeTrash(concurrent::Background(), folder, none));
  // The cloud is handed the path translated from the request, with its slash, and not the path of
  // the listed item.
  EXPECT_EQ(f.deleted, std::vector<RPath>{RPath(remotepath::Sync, "/old/")});
}

TEST(TrashCalls, DumpSendsEveryRecordThenTheLastMark) {
  Fixture f;
  std::vector<api::DumpResponse> sent;
  auto send = [&](const api::DumpResponse& m) {
    sent.push_back(m);
    return Error();
  };
  ASSERT_FALSE(f.calls.Dump(concurrent::Background(), api::DumpRequest(), send));
  ASSERT_EQ(sent.size(), 1u);  // an empty database: only the closing message
  EXPECT_TRUE(sent[0].last());
  sent.clear();
  f.records = {R"({"backuproot":"/r","folder":"","files":[]})", R"({"backuproot":"/r","folder":"/x","files":[]})"};
  ASSERT_FALSE(f.calls.Dump(concurrent::Background(), api::DumpRequest(), send));
  // Two records make two chunks, and the closing mark is the third message.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].chunk(), f.records[1]);
  EXPECT_FALSE(sent[1].last());
  EXPECT_TRUE(sent[2].last());
  EXPECT_TRUE(sent[2].chunk().empty());
  f.guard = errors::New("qorsad is not logged in");
  sent.clear();
  EXPECT_EQ(f.calls.Dump(concurrent::Background(), api::DumpRequest(), send).Message(), "qorsad is not logged in");
  // The two records are still there, so the empty list shows that the guard is asked before any
  // record or the closing mark is sent.
  EXPECT_TRUE(sent.empty());
}

TEST(TrashCalls, RecentFilesCopyTheListedFieldsOnly) {
  Fixture f;
  auto r = f.calls.RecentFiles(api::RecentFilesRequest());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->items_size(), 1);
  EXPECT_EQ(r->items(0).path(), "/sync/a.txt");
  EXPECT_EQ(r->items(0).size(), 3);
  // The fixture's item has a mime type, so an empty one here proves the field was left out.
  EXPECT_EQ(r->items(0).mime(), "");
}

}  // namespace
}  // namespace qorsa::trashcalls
