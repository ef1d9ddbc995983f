// The share, share-folder and trash commands against a fake daemon that keeps what it was asked.
#include <mutex>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "exe/qorsa-cli/cmd/termtext.h"

namespace qorsa::cmd {
namespace {
namespace share_test {

// The handlers capture this and store each request under mu, and the tests read the fields after a
// run has returned. The daemon is the last member, so the state its handlers use is built before
// it and destroyed after it.
struct ShareDaemon {
  std::mutex mu;
  std::vector<api::SharePathRequest> shares;
  std::vector<std::string> disabled, restored, purged;
  // A trailing slash marks a folder. The purge command's summary counts by it, so these three make
  // two files and one folder.
  std::vector<std::string> trashPaths = {"/Sync/old/", "/Sync/a.txt", "/Sync/b.txt"};
  bool purgeFailsAfterFirst = false;
  fakedaemon::FakeDaemon d{Script()};

  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    s.SharePath = [this](const api::SharePathRequest& req, api::SharePathResponse* resp) {
      std::lock_guard lock(mu);
      shares.push_back(req);
      // The number is the count of shares so far, so a link tells which request it answers: the
      // first share gets /s/1 and the second /s/2.
      resp->set_url("https://share.qorsa.example/s/" + std::to_string(shares.size()));
      return grpc::Status::OK;
    };
    s.DisableSharePath = [this](const api::DisableSharePathRequest& req, api::DisableSharePathResponse*) {
      std::lock_guard lock(mu);
      disabled.push_back(req.path());
      return grpc::Status::OK;
    };
    s.ListShared = [](const api::ListSharedRequest&, api::ListSharedResponse* resp) {
      auto* a = resp->add_files();
      a->set_path("/Sync/a.txt");
      a->set_sharedpath("S1");
      auto* team = resp->add_files();
      // The name carries an escape sequence that clears a terminal. The item has no shared path,
      // which makes it a collaborative folder in the list.
      team->set_path("/Shared/te\x1b[2Jam");
      return grpc::Status::OK;
    };
    s.RestoreTrash = [this](const api::RestoreTrashRequest& req, api::RestoreTrashResponse* resp) {
      std::lock_guard lock(mu);
      restored.push_back(req.path());
      resp->set_pathrestored(req.path());
      return grpc::Status::OK;
    };
    s.PurgeTrash = [this](const api::PurgeTrashRequest& req, std::vector<api::PurgeTrashResponse>* out) {
      std::lock_guard lock(mu);
      purged.push_back(req.pathtopurge());
      // An empty path means the whole trashcan. Only then are the purged paths reported, one
      // message each.
      if (!req.pathtopurge().empty()) return grpc::Status::OK;
      for (const auto& p : trashPaths) {
        api::PurgeTrashResponse m;
        m.set_pathpurged(p);
        out->push_back(m);
        // The error comes after the first path was already put out, as when a service breaks off
        // halfway.
        if (purgeFailsAfterFirst) return grpc::Status(grpc::StatusCode::UNKNOWN, "service unavailable");
      }
      return grpc::Status::OK;
    };
    s.ListRemote = [](const api::ListRemoteRequest& req, api::ListRemoteResponse* resp) {
      // Any path but /trash is refused, so a command that lists the wrong place fails instead of
      // showing a plausible result.
      if (req.path() != "/trash") return grpc::Status(grpc::StatusCode::NOT_FOUND, "unexpected " + req.path());
      auto* f = resp->add_folders();
      f->set_name("old");
      f->set_path("/Sync/old");
      auto* a = resp->add_files();
      a->set_name("a.txt");
      a->set_path("/Sync/a.txt");
      a->set_size(2048);
      return grpc::Status::OK;
    };
    return s;
  }
};

TEST(ShareCommand, SharesAFileAndPrintsOrCopiesTheLink) {
  ShareDaemon sd;
  auto o = clitest::Run(sd.d, {"share", "/Sync/a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\nFile was shared successfully\nAccess the file here:  https://share.qorsa.example/s/1\n\n");
  std::vector<std::string> copied;
  auto clip = clitest::Run(sd.d, {"share", "--clipboard", "/Sync/a.txt"}, "", [&](Environment& env) {
    env.clipboard = [&](const std::string& text) {
      copied.push_back(text);
      return Error();
    };
  });
  EXPECT_EQ(clip.out, "\nFile was shared successfully\ncopied shared url to clipboard\n");
  // The clipboard gets the bare link without a newline, and the output in that case does not
  // repeat it.
  EXPECT_EQ(copied, std::vector<std::string>{"https://share.qorsa.example/s/2"});
  ASSERT_EQ(sd.shares.size(), 2u);
  EXPECT_FALSE(sd.shares[0].isdir());
  EXPECT_EQ(sd.shares[0].password(), "");
}

TEST(ShareCommand, DisableListAndHelp) {
  ShareDaemon sd;
  auto off = clitest::Run(sd.d, {"share", "--disable", "/Sync/a.txt"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(sd.disabled, std::vector<std::string>{"/Sync/a.txt"});

  auto list = clitest::Run(sd.d, {"share", "--list"}, "", [](Environment& env) {
    env.sites.report.website = "https://web.example";
    // Control characters are replaced only for a terminal, so the run has to claim one. The escape
    // byte becomes "?", and the harmless rest of the sequence, "[2J", stays readable.
    env.outputIsTerminal = [] { return true; };
  });
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("https://web.example/s/S1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Collaborative folder"), std::string::npos) << list.out;
  // A name from the service cannot clear the terminal.
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("/Shared/te?[2Jam"), std::string::npos) << list.out;

  auto help = clitest::Run(sd.d, {"share"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Generate a public url"), std::string::npos) << help.out;
  // Disabling, listing and the help shown for a missing path must none of them create a share.
  EXPECT_TRUE(sd.shares.empty());
}

TEST(ShareCommand, FolderPasswordFromTheOptionOrStandardInput) {
  ShareDaemon sd;
  auto plain = clitest::Run(sd.d, {"share-folder", "/Sync/team"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "\nFile was shared successfully\nAccess the file here:  https://share.qorsa.example/s/1\n\n");
  auto opt = clitest::Run(sd.d, {"share-folder", "--password", "pw1", "/Sync/team"});
  ASSERT_EQ(opt.code, 0) << opt.err;
  // Without a terminal the line is read with no prompt, and its ending "\r\n" is removed
  // completely.
  auto piped = clitest::Run(sd.d, {"share-folder", "--password-stdin", "/Sync/team"}, "pw two\r\n");
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out.find("pw two"), std::string::npos) << piped.out;
  auto both = clitest::Run(sd.d, {"share-folder", "--password-stdin", "--password", "x", "/Sync/team"}, "y\n");
  EXPECT_EQ(both.code, 1);
  auto none = clitest::Run(sd.d, {"share-folder", "--password-stdin", "/Sync/team"}, "");
  EXPECT_EQ(none.code, 1);
  // Five runs but three requests: the one with both options and the one without input failed
  // before anything was sent.
  ASSERT_EQ(sd.shares.size(), 3u);
  EXPECT_TRUE(sd.shares[0].isdir());
  EXPECT_EQ(sd.shares[0].password(), "");
  EXPECT_EQ(sd.shares[1].password(), "pw1");
  EXPECT_EQ(sd.shares[2].password(), "pw two");
}

TEST(TrashCommand, RestoreChecksThePathBeforeTheDaemon) {
  ShareDaemon sd;
  auto bare = clitest::Run(sd.d, {"trash", "restore", "a.txt"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_NE(bare.err.find("invalid argument: use the 'Restore path' from 'qorsa-cli trash list -l'"),
            std::string::npos)
      << bare.err;
  // The device name between the two slashes is empty, so the path is turned down by the client.
  // The empty list of restores covers this run and the one before.
  auto noDevice = clitest::Run(sd.d, {"trash", "restore", "/Backup//x"});
  EXPECT_EQ(noDevice.code, 1);
  EXPECT_TRUE(sd.restored.empty());
  auto ok = clitest::Run(sd.d, {"trash", "restore", "/Backup/Laptop/docs/a.txt"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(sd.restored, std::vector<std::string>{"/Backup/Laptop/docs/a.txt"});
}

TEST(TrashCommand, PurgeAsksUnlessForcedAndCountsWhatWentAway) {
  ShareDaemon sd;
  // Declining ends with code 0 here, unlike logout, where a "no" ends with code 1.
  auto declined = clitest::Run(sd.d, {"trash", "purge", "/Sync/a.txt"}, "n\n");
  ASSERT_EQ(declined.code, 0) << declined.err;
  EXPECT_TRUE(sd.purged.empty());
  auto one = clitest::Run(sd.d, {"trash", "purge", "--force", "/Sync/a.txt"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "");
  auto all = clitest::Run(sd.d, {"trash", "purge"}, "y\n");
  ASSERT_EQ(all.code, 0) << all.err;
  // The paths are printed as the daemon reports them, and the line after them holds the time
  // taken, so the comparison stops just before it.
  EXPECT_NE(all.out.find("Starting purge of trashcan...\n/Sync/old/\n/Sync/a.txt\n/Sync/b.txt\nPurged trashcan in "),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find(". 2 files and 1 folders were purged\n"), std::string::npos) << all.out;
  // Two entries from three runs: the declined one sent nothing, the forced one sent its path, and
  // the purge of everything sent an empty path.
  EXPECT_EQ(sd.purged, (std::vector<std::string>{"/Sync/a.txt", ""}));

  sd.purgeFailsAfterFirst = true;
  auto broken = clitest::Run(sd.d, {"trash", "purge", "-f"});
  EXPECT_EQ(broken.code, 1);
  // What was purged before the failure is still shown, but the closing summary is left out, since
  // it would report a purge that did not finish.
  EXPECT_NE(broken.out.find("/Sync/old/\n"), std::string::npos) << broken.out;
  EXPECT_EQ(broken.out.find("Purged trashcan"), std::string::npos) << broken.out;
}

TEST(TrashCommand, ListPlainAndDetailed) {
  ShareDaemon sd;
  auto plain = clitest::Run(sd.d, {"trash", "list"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // Names stand on one line, folders before files, each followed by a space, including the last.
  EXPECT_EQ(plain.out, "old a.txt \n");
  auto detailed = clitest::Run(sd.d, {"trash", "list", "-l"});
  ASSERT_EQ(detailed.code, 0) << detailed.err;
  EXPECT_NE(detailed.out.find("Restore Path"), std::string::npos);
  EXPECT_NE(detailed.out.find("/Sync/old"), std::string::npos);
  // The fake's size of 2048 bytes is 2 times 1024, shown with two decimals.
  EXPECT_NE(detailed.out.find("2.00KiB"), std::string::npos) << detailed.out;
  EXPECT_LT(detailed.out.find("old"), detailed.out.find("a.txt"));
  auto extra = clitest::Run(sd.d, {"trash", "list", "x"});
  EXPECT_EQ(extra.code, 1);
}

TEST(TerminalText, ReplacesControlCharactersOnATerminalOnly) {
  struct Case {
    std::string in, terminal;
  };
  // Tab and newline pass, while other control characters become one "?" each. The bytes c2 9b are
  // a single control character in UTF-8 and give one mark, not two; c3 a9 is a letter and stays.
  for (const Case& c : {Case{"a\tb\nc", "a\tb\nc"}, Case{"x\x1b[31my", "x?[31my"}, Case{"\r\b\x7f", "???"},
                        Case{"c1 \xc2\x9b", "c1 ?"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    EXPECT_EQ(TerminalText(c.in, true), c.terminal) << c.in;
    // Output to a file or pipe keeps the exact bytes, so a script can use the name as it is.
    EXPECT_EQ(TerminalText(c.in, false), c.in);
  }
}

}  // namespace share_test
}  // namespace
}  // namespace qorsa::cmd
