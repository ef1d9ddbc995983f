/*
 * Drives the API calls with a real share cache on top of one fixture that plays every other
 * collaborator. Requests carry public paths such as "/Sync/a.txt", so each test passes through the
 * path translation as well. The fixture's fields steer failures and record what reached it: how
 * many shares were enabled and whether each listing was forced. The tests then compare answers,
 * error texts and those records.
 */
#include "exe/qorsad/daemon/sharing/sharecalls.h"

#include <gtest/gtest.h>

namespace qorsa::sharing {
namespace {

using remotepath::RPath;

// Plays the service, guard, path translation and listing at once, so it can hand itself to the
// calls in all of these roles. Members are built in declaration order: self has to come before the
// cache, and the cache before the calls that refer to it.
struct Fixture final : ShareService, localapi::Guard, remote::PublicPaths, remote::Listing {
  int enabled = 0;
  // Empty by default, which lets every call pass; a test assigns an error to make the guard
  // refuse.
  Error guard;
  bool serviceDown = false;
  std::vector<bool> forced;  // of each listing
  // Not owned: the fixture outlives the cache and the calls.
  std::shared_ptr<ShareService> self{std::shared_ptr<ShareService>(), this};
  ShareCache cache{self};
  ShareCalls calls{cache, self, *this, *this, *this};

  Result<std::vector<RPath>> SharedPaths() override {
    if (serviceDown) return errors::Fail(errors::New("connection refused"));
    return std::vector<RPath>{};
  }
  Result<std::string> Enable(const RPath& p, bool, const std::string&) override {
    ++enabled;
    return "https://web.example/s/" + p.Base();
  }
  Error Disable(const RPath&) override { return Error(); }
  Result<qftp::ShareInfo> Info(const RPath& p) override {
    qftp::ShareInfo i;
    // Uses the path's own text form, which is why the share info test expects the module in lower
    // case.
    i.Path = p.String();
    i.Owner = {"alice", "alice@example.com", "Alice"};
    i.Members = {{"bob", "bob@example.com", "Bob"}};
    i.ShareURL = "https://web.example/s/S1";
    return i;
  }
  Error Check(bool) override { return guard; }
  Result<RPath> NewRemotePath(std::string_view text) override {
    if (!text.starts_with("/Sync/")) return errors::Fail(errors::New("invalid remote path"));
    // Cuts the five characters of "/Sync" and keeps the slash: "/Sync/a.txt" becomes "/a.txt" in
    // the Sync module.
    return RPath(remotepath::Sync, std::string(text.substr(5)));
  }
  Result<std::string> NewPublicPath(const RPath& p) override {
    // Only Sync paths have a public form here, which makes the Backup item of the listing
    // untranslatable.
    if (p.Module() != remotepath::Sync) return errors::Fail(errors::New("unknown device"));
    return "/Sync" + p.Path();
  }
  Result<std::vector<qftp::PathItem>> List(const std::string& text, bool force, bool includeDeleted) override {
    // Fails on other arguments, so the tests also pin that ListShared asks for the shared root
    // without deleted items.
    if (text != "/shared" || includeDeleted) return errors::Fail(errors::New("unexpected listing " + text));
    forced.push_back(force);
    qftp::PathItem a, b;
    a.Name = "a.txt";
    a.Path = RPath(remotepath::Sync, "/a.txt");
    a.Checksum = "abc";
    a.PublicLinkID = "S1";
    b.Name = "team";
    b.Path = RPath(remotepath::Backup, "/gone/team");
    return std::vector<qftp::PathItem>{a, b};
  }
};

TEST(ShareCalls, ShareAndIsSharedGoThroughThePathTranslation) {
  Fixture f;
  api::IsSharedRequest is;
  is.set_path("/Sync/a.txt");
  // Loads the cache's empty set, so the share that follows is inserted into a loaded set and the
  // next question finds it.
  EXPECT_FALSE(f.calls.IsShared(is).value().shared());
  api::SharePathRequest req;
  req.set_path("/Sync/a.txt");
  EXPECT_EQ(f.calls.SharePath(req).value().url(), "https://web.example/s/a.txt");
  EXPECT_TRUE(f.calls.IsShared(is).value().shared());
  // Lacks the "/Sync/" prefix, so the translation refuses it before the cache is asked.
  is.set_path("a.txt");
  EXPECT_EQ(f.calls.IsShared(is).error().Message(), "invalid remote path");
}

TEST(ShareCalls, TheGuardRefusesSharingButNotTheQuestion) {
  Fixture f;
  f.guard = errors::New("qorsad on host is not logged in");
  api::SharePathRequest req;
  req.set_path("/Sync/a.txt");
  EXPECT_EQ(f.calls.SharePath(req).error().Message(), "qorsad on host is not logged in");
  api::DisableSharePathRequest off;
  off.set_path("/Sync/a.txt");
  EXPECT_EQ(f.calls.DisableSharePath(off).error().Message(), "qorsad on host is not logged in");
  // The guard stopped the share before it reached the service, so the refusal is more than an
  // error in the answer.
  EXPECT_EQ(f.enabled, 0);
  api::IsSharedRequest is;
  is.set_path("/Sync/a.txt");
  // The same guard error is still set, yet the question gets a plain answer.
  EXPECT_FALSE(f.calls.IsShared(is).value().shared());
}

TEST(ShareCalls, IsSharedReportsAnUnreachableServiceInsteadOfFalse) {
  Fixture f;
  f.serviceDown = true;
  api::IsSharedRequest is;
  is.set_path("/Sync/a.txt");
  auto r = f.calls.IsShared(is);
  // The failed load has to surface as an error; a false here would claim that the path is not
  // shared.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connection refused");
}

TEST(ShareCalls, ListSharedKeepsTheOrderAndNamesUntranslatablePaths) {
  Fixture f;
  auto r = f.calls.ListShared(api::ListSharedRequest());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Both items arrive although the second path cannot be translated.
  ASSERT_EQ(r->files_size(), 2);
  EXPECT_EQ(r->files(0).name(), "a.txt");
  EXPECT_EQ(r->files(0).path(), "/Sync/a.txt");
  EXPECT_EQ(r->files(0).checksum(), "abc");
  EXPECT_EQ(r->files(0).sharedpath(), "S1");
  EXPECT_EQ(r->files(1).path(), "error: unknown device");
  // An item without a link identifier gives an empty field, and its path error does not spill over
  // into it.
  EXPECT_EQ(r->files(1).sharedpath(), "");
}

TEST(ShareCalls, ShareInfoCarriesOwnerMembersAndAddress) {
  Fixture f;
  api::GetShareInfoRequest req;
  req.set_path("/Sync/team");
  auto r = f.calls.GetShareInfo(req);
  ASSERT_TRUE(r.has_value());
  // The path is passed on as the service gave it, not translated back to the public "/Sync/team".
  EXPECT_EQ(r->info().path(), "/sync/team");
  EXPECT_EQ(r->info().owner().email(), "alice@example.com");
  ASSERT_EQ(r->info().members_size(), 1);
  EXPECT_EQ(r->info().members(0).username(), "bob");
  EXPECT_EQ(r->info().shareurl(), "https://web.example/s/S1");
}

// The list after a share or an unshare of ours comes from the service, not from a listing
// cached before it; the lists after that may come from the cache again.
TEST(ShareCalls, TheListAfterAChangeIsAskedOfTheService) {
  Fixture f;
  // Nothing has changed yet, so this first list may be served from a cached listing.
  ASSERT_TRUE(f.calls.ListShared({}));
  api::SharePathRequest share;
  share.set_path("/Sync/a.txt");
  ASSERT_TRUE(f.calls.SharePath(share));
  ASSERT_TRUE(f.calls.ListShared({}));
  // The list before it used up the flag, so this one is not forced again.
  ASSERT_TRUE(f.calls.ListShared({}));
  api::DisableSharePathRequest off;
  off.set_path("/Sync/a.txt");
  ASSERT_TRUE(f.calls.DisableSharePath(off));
  ASSERT_TRUE(f.calls.ListShared({}));
  // One entry for each of the four lists: before any change, after the share, repeated without a
  // change, and after the unshare.
  EXPECT_EQ(f.forced, (std::vector<bool>{false, true, false, true}));
}

}  // namespace
}  // namespace qorsa::sharing
