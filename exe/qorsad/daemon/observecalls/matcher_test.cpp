/*
 * Checks MatcherFor against fixed sources holding two downloads, one upload and one backup. A
 * table pairs requests with a remote path and the expected answer, covering hits, near misses and
 * names that are not found. A second test makes the backup list fail, to see how the error is
 * labelled and which requests it affects.
 */
#include "exe/qorsad/daemon/observecalls/matcher.h"

#include <gtest/gtest.h>

namespace qorsa::observecalls {
namespace {

using remotepath::RPath;

transfer::TransferState State(const std::string& id, RPath remote) {
  transfer::TransferState t;
  t.TransferID = id;
  t.Remote = std::move(remote);
  return t;
}

class Sources final : public MatcherSources {
 public:
  explicit Sources(bool backupsFail = false) : backupsFail_(backupsFail) {}
  std::vector<transfer::TransferState> Downloads() override {
    // The two roots differ in their ending, so both ways of building the prefix run: "/docs" gains
    // a slash and "/pc/" keeps the one it has.
    return std::vector<transfer::TransferState>{State("d1", RPath(remotepath::Sync, "/docs")),
                                                State("d2", RPath(remotepath::Archive, "/pc/"))};
  }
  std::vector<transfer::TransferState> Uploads() override {
    return std::vector<transfer::TransferState>{State("u1", RPath(remotepath::Archive, "/pc/up"))};
  }
  Result<std::vector<status::Backup>> Backups() override {
    if (backupsFail_) return errors::Fail(errors::New("qorsad is not logged in"));
    status::Backup b;
    b.set_path("/home/u/Docs");
    // Device and name form the remote root, /dev1/Docs; the local path above only selects the
    // entry.
    b.set_name("Docs");
    b.set_deviceid("dev1");
    return std::vector<status::Backup>{b};
  }

 private:
  bool backupsFail_;
};

api::ObserveRequest Req(api::ObserveRequest::Observable what, const std::string& name = "") {
  api::ObserveRequest r;
  r.set_toobserve(what);
  r.set_name(name);
  return r;
}

TEST(Matcher, EachKindMatchesWhatLiesBelowItsRoot) {
  struct Case {
    const char* name;
    api::ObserveRequest req;
    RPath path;
    bool match;
  };
  // Each near miss breaks one condition: "/docsx/a" shares the letters of "/docs" but not the
  // slash, and "/docs/a" in Archive has the right path in the wrong module.
  const Case cases[] = {
      {"below the download", Req(api::ObserveRequest::Download, "d1"), RPath(remotepath::Sync, "/docs/a"), true},
      {"the download itself", Req(api::ObserveRequest::Download, "d1"), RPath(remotepath::Sync, "/docs"), false},
      {"a sibling sharing the prefix", Req(api::ObserveRequest::Download, "d1"), RPath(remotepath::Sync, "/docsx/a"), false},
      {"another module", Req(api::ObserveRequest::Download, "d1"), RPath(remotepath::Archive, "/docs/a"), false},
      {"a root ending in a slash", Req(api::ObserveRequest::Download, "d2"), RPath(remotepath::Archive, "/pc/a"), true},
      {"an unknown download matches all", Req(api::ObserveRequest::Download, "zz"), RPath(remotepath::Photos, "/x"), true},
      {"below the upload", Req(api::ObserveRequest::Upload, "u1"), RPath(remotepath::Archive, "/pc/up/f"), true},
      {"outside the upload", Req(api::ObserveRequest::Upload, "u1"), RPath(remotepath::Archive, "/pc/f"), false},
      {"below the backup", Req(api::ObserveRequest::Backup, "/home/u/Docs"), RPath(remotepath::Backup, "/dev1/Docs/a"), true},
      {"another backup", Req(api::ObserveRequest::Backup, "/home/u/Docs"), RPath(remotepath::Backup, "/dev1/Pics/a"), false},
      {"sync", Req(api::ObserveRequest::Sync, "ignored"), RPath(remotepath::Sync, "/a"), true},
      {"sync, other module", Req(api::ObserveRequest::Sync), RPath(remotepath::Archive, "/a"), false},
      {"none", Req(api::ObserveRequest::None), RPath(remotepath::Sync, "/a"), false},
      {"all", Req(api::ObserveRequest::All), RPath(remotepath::Trash, "/a"), true},
  };
  Sources sources;
  for (const Case& c : cases) {
    auto m = MatcherFor(c.req, sources);
    // A row without a matcher must stop the test, since the next line dereferences it; a wrong
    // answer there only marks its row, and the rest still run.
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ((*m)(c.path), c.match) << c.name;
  }
}

TEST(Matcher, ABackupListThatFailsIsLabelledAndOnlyTheBackupCaseReadsIt) {
  Sources failing(true);
  auto m = MatcherFor(Req(api::ObserveRequest::Backup, "/home/u/Docs"), failing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "getbackuplist: qorsad is not logged in");
  // This would fail as well if the backup list were read before the kind of request is known.
  EXPECT_TRUE(MatcherFor(Req(api::ObserveRequest::Download, "d1"), failing).has_value());
}

}  // namespace
}  // namespace qorsa::observecalls
