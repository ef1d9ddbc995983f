/*
 * Runs a Lister over the real cloud client against a fake cloud, with a recorder in between that
 * counts the calls getting past the lister's cache. The fixture starts the cloud first, since the
 * clients take their endpoints from it, and fills one account with three devices and a few files.
 * The tests then add files, move a fake clock, switch the login off or make the service fail, and
 * look at the answers, the counts and the stored texts. The JSON forms of listings and devices are
 * tested at the end without a cloud.
 */
#include "exe/qorsad/daemon/remote/listing.h"

#include <atomic>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"

#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::remote {
namespace {
namespace listing_test {

namespace fv2 = net::qorsa::openapi::file::v2;
using remotepath::RPath;

// The cloud client's files, counting listings and keeping the last sort order sent.
class Recording final : public RemoteFiles {
 public:
  explicit Recording(std::shared_ptr<RemoteFiles> f) : f_(std::move(f)) {}
  Result<qftp::PathItem> FolderListing(const RPath& p, bool del) override {
    ++listings;
    return f_->FolderListing(p, del);
  }
  Result<bool> PathIsFile(const RPath& p) override { return f_->PathIsFile(p); }
  Result<qftp::GetPathResponse> PagedFolderListing(const RPath& p, const std::string& c, int64_t l) override {
    return f_->PagedFolderListing(p, c, l);
  }
  Result<Page> GetPathPaged(const concurrent::Context& ctx, const RPath& p, const std::string& c, uint32_t l,
                            fv2::GetPathRequest::Sort s) override {
    sort = s;
    return f_->GetPathPaged(ctx, p, c, l, s);
  }
  Result<std::vector<qftp::Device>> ListDevices() override {
    ++deviceQueries;
    return f_->ListDevices();
  }
  Result<std::string> ToEncodedContentRef(const RPath& p) override { return f_->ToEncodedContentRef(p); }
  Result<fv2::ListRevisionsResponse> ListRevisions(const RPath& p) override { return f_->ListRevisions(p); }

  std::atomic<int> listings{0}, deviceQueries{0};
  // Holds -1 until a paged call is made, and after that the number of the order that was sent.
  std::atomic<int> sort{-1};

 private:
  std::shared_ptr<RemoteFiles> f_;
};

// Keeps the values in a public map, so a test can look at what was stored or clear it to take the
// fallback away. A key that is not there is an error and not an empty text, which would reach the
// decoders as a stored value.
class MemoryStore final : public Store {
 public:
  Error Save(const std::string& key, const std::string& value) override {
    values[key] = value;
    return {};
  }
  Result<std::string> Load(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return errors::Fail(errors::New("not found"));
    return it->second;
  }
  std::map<std::string, std::string> values;
};

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account acc = cloudtest::Alice();
    // Two devices share the name PC, which lets the tests check that both can be reached: dev-b
    // answers to PC_2.
    for (auto [id, name] : {std::pair{"dev-a", "PC"}, {"dev-b", "PC"}, {"dev-c", "laptop"}}) {
      net::qorsa::openapi::device::v2::Device d;
      d.set_id(id);
      d.set_display_name(name);
      d.set_path(std::string("/backup/") + id);
      d.set_type(net::qorsa::openapi::device::v2::WORKSTATION);
      acc.Devices.push_back(d);
    }
    // A fatal assertion ends only the function it is in, so the macro is what stops SetUp before
    // cloud_ is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, acc));
    auto& f = cloud_->files();
    // The listing of /backup reads folders while ListDevices reads the entries above, so each
    // device is set up in both places.
    for (const char* id : {"dev-a", "dev-b", "dev-c"}) f.AddFolder("alice", std::string("/backup/") + id);
    f.AddFile("alice", "/backup/dev-b/docs/a.txt", "aaa");
    f.AddFile("alice", "/archive/x/one.txt", "1");
    f.AddFolder("alice", "/archive/x/sub");
    f.AddFile("alice", "/sync/a/b.txt", "b");
    api_ = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud_->Endpoints(), concurrent::RealClock());
    files_ = std::make_shared<Recording>(NewCloudFiles(api_.files, api_.devices));
    store_ = std::make_shared<MemoryStore>();
  }

  std::unique_ptr<Lister> NewLister() { return testing::NewLister(files_, clock_, loggedIn_.feed, store_); }

  // Fails the two requests that the fallbacks depend on, the path request and the device list.
  // Each has its own fault because the second is a gRPC method with status codes of its own. The
  // high count keeps the faults in place for the calls that follow.
  void ServiceDown() {
    fakecloud::Fault f;
    f.FailNext = 1000;
    f.Status = 503;
    f.Body = "down";
    cloud_->faults().Set("POST /files/v2/get_path", f);
    fakecloud::Fault g = f;
    g.Status = 14;
    cloud_->faults().Set("/net.qorsa.openapi.device.v2.DeviceService/List", g);
  }

  // Declared first and so destroyed last: the clients below work against its endpoints.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  qftp::Clients api_;
  std::shared_ptr<Recording> files_;
  std::shared_ptr<MemoryStore> store_;
  // Moves only when a test advances it, which makes the age of a cached listing exact. The cloud
  // client runs on the real clock.
  concurrent::FakeClock clock_;
  testing::LoginSwitch loggedIn_;
};

std::vector<std::string> Names(const std::vector<qftp::PathItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name);
  return out;
}

TEST_F(ListingTest, TopLevelIsSyntheticAndNeedsALogin) {
  auto l = NewLister();
  // The empty text and the single slash both mean the top level.
  for (const char* root : {"", "/"}) {
    auto items = l->List(root, false, false);
    ASSERT_TRUE(items) << items.error().Message();
    EXPECT_EQ(Names(*items), (std::vector<std::string>{"Archive", "Backup", "Photos", "Sync", "Trash"}));
    for (const auto& i : *items) {
      EXPECT_EQ(i.Kind, "MODULE");
      EXPECT_EQ(i.Type, "FOLDER");
      EXPECT_TRUE(i.Path.IsModuleRoot());
    }
  }
  // Shows that the five modules came without a listing from the service.
  EXPECT_EQ(files_->listings, 0);
  // The login is read on each call, so the lister made above refuses from here on.
  loggedIn_.Set(false);
  auto out = l->List("/", false, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "Not logged in");
}

TEST_F(ListingTest, ListingsAreCachedPerTextForFiveSeconds) {
  auto l = NewLister();
  auto first = l->List("/archive/x", false, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"one.txt", "sub"}));
  EXPECT_EQ(files_->listings, 1);

  // Added without the lister knowing: seeing two names and not three at 4.9 s proves that the
  // cache answered.
  cloud_->files().AddFile("alice", "/archive/x/two.txt", "2");
  clock_.Advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(Names(l->List("/archive/x", false, false).value()).size(), 2u);
  EXPECT_EQ(files_->listings, 1);
  // Another text of the same folder is another entry.
  EXPECT_EQ(Names(l->List("/archive/x/", false, false).value()).size(), 3u);
  EXPECT_EQ(files_->listings, 2);

  // Being served does not renew an entry. 4900 and 100 ms add up to 5 s since the first listing,
  // although the cache answered in between.
  clock_.Advance(std::chrono::milliseconds(100));  // exactly 5 s: stale
  EXPECT_EQ(Names(l->List("/archive/x", false, false).value()).size(), 3u);
  EXPECT_EQ(files_->listings, 3);

  // A forced listing asks every time, and what it finds serves the next plain call.
  cloud_->files().AddFile("alice", "/archive/x/three.txt", "3");
  EXPECT_EQ(Names(l->List("/archive/x", true, false).value()).size(), 4u);
  EXPECT_EQ(Names(l->List("/archive/x", false, false).value()).size(), 4u);
  EXPECT_EQ(files_->listings, 4);
}

TEST_F(ListingTest, MissingFoldersFilesAndUnknownPathsAreErrorsAndOnlyAnEmptyFolderListsEmpty) {
  auto l = NewLister();
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"/archive/nothing", "cannot list /archive/nothing: no such folder"},
      {"/archive/x/one.txt", "cannot list /archive/x/one.txt: it is a file, not a folder"},
      {"/nomodule/x", "cannot list /nomodule/x: "},
      {"/backup/nobody/docs", "cannot list /backup/nobody/docs: Cannot find device nobody"},
  };
  for (const auto& c : cases) {
    auto items = l->List(c.text, false, false);
    ASSERT_FALSE(items) << c.text;
    // Compared by its start, because the /nomodule case leaves the translator's own wording open.
    EXPECT_TRUE(items.error().Message().starts_with(c.error)) << items.error().Message();
    // The first two cases get the sentinel from Lister::list after the service was asked, the last
    // two from a text that could not be translated. Callers see the same kind of error for both.
    EXPECT_TRUE(errors::Is(items.error(), ErrNotAFolder())) << c.text;
  }
  cloud_->files().AddFolder("alice", "/archive/empty");
  auto empty = l->List("/archive/empty", false, false);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  // A service that does not answer is an error of its own kind.
  ServiceDown();
  // A path that no earlier call has cached, so the service has to be asked.
  auto down = l->List("/archive/other", false, false);
  ASSERT_FALSE(down);
  EXPECT_FALSE(errors::Is(down.error(), ErrNotAFolder())) << down.error().Message();
}

TEST_F(ListingTest, AMissingFolderThatABackupKnowsListsEmptyAndEveryOtherStaysAnError) {
  // dev-c's empty root "Docs" was never created at the service; "Docs/old" is not known.
  struct Known final : BackupFolders {
    std::vector<RPath> asked;
    bool KnowsRemoteFolder(const RPath& p) override {
      asked.push_back(p);
      return p == RPath(remotepath::Backup, "/dev-c/Docs");
    }
  };
  auto backups = std::make_shared<Known>();
  std::vector<RPath>& asked = backups->asked;
  // Built by hand to pass in the Known hook. The null store means that no listing can come from a
  // stored copy.
  Lister l(files_, nullptr, clock_, std::make_shared<loop::Feed<bool>>(true), std::make_shared<loop::Feed<Error>>(),
           backups, NewPathTranslator(files_, nullptr));
  ASSERT_TRUE(l.List("/backup", false, false));  // learns the device names
  auto known = l.List("/backup/laptop/Docs", false, false);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_TRUE(known->empty());
  // The hook sees the translated path: /backup/laptop/Docs arrives with the device's ID as
  // /dev-c/Docs. It was asked once, about the missing folder, and not about the listing of
  // /backup.
  EXPECT_EQ(asked, (std::vector<RPath>{RPath(remotepath::Backup, "/dev-c/Docs")}));

  auto unknown = l.List("/backup/laptop/Docs/old", false, false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrNotAFolder())) << unknown.error().Message();
  // A file at a known path is still a file, and a folder that exists lists what it holds:
  // the hook is only asked about what the service does not have.
  cloud_->files().AddFile("alice", "/backup/dev-c/Docs", "x");
  // Forced, because the empty listing of this same text is still cached and the clock has not
  // moved.
  auto file = l.List("/backup/laptop/Docs", true, false);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Message().find("it is a file, not a folder"), std::string::npos) << file.error().Message();
  // Emptied so that the last check speaks only for the folder that exists.
  asked.clear();
  auto docs = l.List("/backup/PC_2/docs", false, false);
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(Names(*docs), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(asked.empty());
}

TEST_F(ListingTest, BackupTopLevelNamesDevicesAndFallsBackToTheStoredListing) {
  auto l = NewLister();
  auto items = l->List("/backup", false, false);
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_EQ(items->size(), 3u);
  EXPECT_EQ(files_->deviceQueries.load(), 0) << "the listing names the devices by their folders";
  // The listing filled the translator: both devices named PC can be addressed.
  EXPECT_EQ(l->translator().NewRemotePath("/backup/PC_2/docs").value(), RPath(remotepath::Backup, "/dev-b/docs"));
  auto below = l->List("/backup/PC_2/docs", false, false);
  ASSERT_TRUE(below);
  EXPECT_EQ(Names(*below), std::vector<std::string>{"a.txt"});
  // Saving happened as a side effect of listing the backup root, under the key that the fallback
  // reads.
  ASSERT_TRUE(store_->values.contains("ls.devices"));
  EXPECT_EQ(DecodeListing(store_->values["ls.devices"]).value().size(), 3u);

  ServiceDown();
  // Forced past the cache, which still holds the first listing, so these three items can only come
  // from the store.
  auto stored = l->List("/backup", true, false);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->size(), 3u);
  // Without a stored copy the service's error comes back.
  store_->values.clear();
  EXPECT_FALSE(l->List("/backup", true, false));
  // Folders other than the backup root have no stored copy at all, so a forced listing shows the
  // failure.
  EXPECT_FALSE(l->List("/archive/x", true, false));
}

TEST_F(ListingTest, DevicesFallBackToTheStoredList) {
  auto l = NewLister();
  auto devices = l->ListRemoteDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 3u);
  ServiceDown();
  auto stored = l->ListRemoteDevices();
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 3u);
  // The second list has been through the JSON form, so these fields must survive being written and
  // read back, and in the same order.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*stored)[i].ID, (*devices)[i].ID);
    EXPECT_EQ((*stored)[i].DisplayName, (*devices)[i].DisplayName);
    EXPECT_EQ((*stored)[i].Path, (*devices)[i].Path);
    EXPECT_EQ((*stored)[i].Type, (*devices)[i].Type);
  }
  // Device lists are not cached in memory, so with the store emptied nothing is left to answer
  // from.
  store_->values.clear();
  EXPECT_FALSE(l->ListRemoteDevices());
}

TEST_F(ListingTest, PagedListingMapsTheSortOrder) {
  auto l = NewLister();
  struct Case {
    api::ListRemotePagedRequest::Sort given;
    int sent;
  };
  // UNKNOWN and 42 lie outside the accepted range and are both sent as NAME_DESC. NAME_ASC and
  // SIZE_DESC are the two ends of the range and go through as they are.
  for (auto c : {Case{api::ListRemotePagedRequest::UNKNOWN, fv2::GetPathRequest::NAME_DESC},
                 Case{api::ListRemotePagedRequest::NAME_ASC, fv2::GetPathRequest::NAME_ASC},
                 Case{api::ListRemotePagedRequest::SIZE_DESC, fv2::GetPathRequest::SIZE_DESC},
                 Case{static_cast<api::ListRemotePagedRequest::Sort>(42), fv2::GetPathRequest::NAME_DESC}}) {
    api::ListRemotePagedRequest r;
    r.set_path("/archive/x");
    r.set_limit(10);
    r.set_sorting(c.given);
    auto page = l->ListRemotePaged(concurrent::Background(), r);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(files_->sort, c.sent) << c.given;
    // The reply names the order given, not the one sent, so 42 comes back as 42.
    EXPECT_EQ(page->sorting(), c.given);
    EXPECT_EQ(page->path(), "/archive/x");
    ASSERT_EQ(page->files_size(), 1);
    EXPECT_EQ(page->files(0).path(), "/archive/x/one.txt");
    ASSERT_EQ(page->folders_size(), 1);
    EXPECT_EQ(page->folders(0).name(), "sub");
  }
  api::ListRemotePagedRequest bad;
  // Fails in the translation of the path, before a page is asked for.
  bad.set_path("/nomodule");
  EXPECT_FALSE(l->ListRemotePaged(concurrent::Background(), bad));
}

TEST_F(ListingTest, PagedListFollowsCursors) {
  cloud_->files().SetDefaultPageSize(2);
  for (int i = 0; i < 5; ++i) cloud_->files().AddFile("alice", "/sync/many/f" + std::to_string(i), "x");
  auto l = NewLister();
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  do {
    auto page = l->PagedList(RPath(remotepath::Sync, "/many"), cursor, 2);
    ASSERT_TRUE(page) << page.error().Message();
    for (auto& n : Names(page->Items)) names.push_back(n);
    cursor = page->Cursor;
    // An empty cursor both starts the walk and marks its end. The limit of ten pages stops the
    // loop if a cursor never came back empty.
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  // Five files at two a page make pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);
}

// A page that fails while an authentication error is stored answers that error, which says
// what the user can do about it.
TEST_F(ListingTest, AFailedPageAnswersTheStoredAuthenticationError) {
  loop::Loop owner;
  auto stored = std::make_shared<loop::Feed<Error>>();
  loop::Published<Error> publish(owner, stored);
  Lister l(files_, nullptr, clock_, std::make_shared<loop::Feed<bool>>(true), stored,
           std::make_shared<testing::NoBackupFolders>(), NewPathTranslator(files_, nullptr));
  ServiceDown();
  auto down = l.PagedList(RPath(remotepath::Sync, "/a"), "", 2);
  ASSERT_FALSE(down);
  // With nothing published yet the service's own error comes back, so the match further down can
  // only come from the feed.
  EXPECT_NE(down.error().Message(), "token revoked");
  // The lister reads the feed at the time of the failure, so an error published after it was built
  // still reaches it.
  publish.Set(errors::New("token revoked"));
  auto refused = l.PagedList(RPath(remotepath::Sync, "/a"), "", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "token revoked");
}

TEST(StoredFormsTest, RoundTripAndRefuseBadInput) {
  qftp::PathItem item;
  item.Path = RPath(remotepath::Backup, "/dev-a");
  item.Name = "PC";
  item.Type = "FOLDER";
  item.Size = 12;
  auto back = DecodeListing(EncodeListing({item}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Path, item.Path);
  EXPECT_EQ((*back)[0].Size, 12);
  // The size is written as a text in quotes. The last bad listing below is the counterpart: a bare
  // 3 is refused.
  EXPECT_NE(EncodeListing({item}).find("\"size\": \"12\""), std::string::npos);

  qftp::Device d;
  d.ID = "x";
  d.DisplayName = "PC";
  d.Path = RPath(remotepath::Backup, "/x");
  d.Size = 7;
  auto devs = DecodeDevices(EncodeDevices({d}));
  ASSERT_TRUE(devs);
  EXPECT_EQ((*devs)[0].Path, d.Path);
  EXPECT_EQ((*devs)[0].Size, 7);
  // In turn: broken JSON, an object in place of the list, an element that is no object, a number
  // as the id and a text as the size.
  for (const char* bad : {"{", "{}", "[1]", "[{\"id\": 3}]", "[{\"Size\": \"x\"}]"}) {
    EXPECT_FALSE(DecodeDevices(bad)) << bad;
  }
  // Sizes differ between the two forms: a listing refuses a bare number, while a device must have
  // one.
  for (const char* bad : {"{", "{}", "[1]", "[{\"size\": 3}]"}) EXPECT_FALSE(DecodeListing(bad)) << bad;
}

}  // namespace listing_test
}  // namespace
}  // namespace qorsa::remote
