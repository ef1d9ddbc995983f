// The completers of the listing and transfer commands, through the request command.
#include <mutex>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"

namespace qorsa::cmd {
namespace {
namespace transfercompletion_test {

TEST(TransferCompletionTest, PathsAndIdentifiers) {
  // The daemon's handlers may run on other threads than the test, so the list they fill is locked.
  // Both are declared before the daemon and thus outlive it.
  std::mutex mu;
  std::vector<api::RemotePathCompletionRequest> queries;
  fakedaemon::Script s;  // no Hello: completing does not greet
  // Records every request and answers by listtrash alone, without looking at the query, so the
  // checks at the end are what prove the query right.
  s.RemotePathCompletion = [&](const api::RemotePathCompletionRequest& req, api::RemotePathCompletionResponse* r) {
    std::lock_guard lock(mu);
    queries.push_back(req);
    if (req.listtrash()) {
      r->add_paths("Archive/x/foo/sub/");
    } else {
      // The blank and the parentheses are there to show that the completer escapes them for the
      // shell, as kRemote expects.
      r->add_paths("Backup/pc/Docs (old)/");
      r->add_paths("Backup/pc/Downloads/");
    }
    return grpc::Status::OK;
  };
  // Ties the trash folder "foo" to its former place. Completing "trash/foo/s" must therefore ask
  // for "Archive/x/foo/", and the answer "Archive/x/foo/sub/" must come back as "Trash/foo/sub/".
  s.ListRemote = [](const api::ListRemoteRequest& req, api::ListRemoteResponse* r) {
    if (req.path() == "/trash") {
      auto* f = r->add_folders();
      f->set_name("foo");
      f->set_path("/archive/x/foo");
    }
    return grpc::Status::OK;
  };
  s.DownloadIDCompletion = [](const api::DownloadIDCompletionRequest&, api::DownloadIDCompletionResponse* r) {
    r->add_downloadids("d1");
    r->add_downloadids("d2");
    return grpc::Status::OK;
  };
  s.UploadIDCompletion = [](const api::UploadIDCompletionRequest&, api::UploadIDCompletionResponse* r) {
    r->add_uploadids("u1");
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  // The expected output is one candidate a line, then a line with a colon and a number. That
  // number is compared too: 6 after remote paths, 4 after identifiers, 0 where download expects
  // its second word.
  const char* const kRemote = "Backup/pc/Docs\\ \\(old\\)/\nBackup/pc/Downloads/\n:6\n";
  struct {
    std::vector<std::string> words;
    const char* out;
  } cases[] = {
      {{"ls", "Backup/pc/Do"}, kRemote},
      {{"ls", "Backup/pc/Docs", ""}, ":4\n"},
      {{"ls", "trash/foo/s"}, "Trash/foo/sub/\n:6\n"},
      {{"revisions", "Backup/pc/Do"}, kRemote},
      {{"download", "Backup/pc/Do"}, kRemote},
      {{"download", "Backup/pc/Docs", ""}, ":0\n"},
      {{"download", "Backup/pc/Docs", "/tmp", ""}, ":4\n"},
      {{"download", "--abort", ""}, "d1\nd2\n:4\n"},
      {{"download", "--clear="}, "d1\nd2\n:4\n"},
      {{"download", "--retry", ""}, "d1\nd2\n:4\n"},
      {{"download", "--mergemode", ""}, "checksum\nmetadata\n:4\n"},
      {{"list", "downloaderrors", "--downloadid="}, "d1\nd2\n:4\n"},
      {{"list", "uploaderrors", "--uploadid", ""}, "u1\n:4\n"},
      {{"archive", "--abort", ""}, "u1\n:4\n"},
      {{"archive", "--retry="}, "u1\n:4\n"},
      {{"archive", ""}, ":0\n"},
  };
  // The cases share one daemon, so queries grows from case to case and their order matters for the
  // checks after the loop.
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "__completeNoDesc");
    clitest::Outcome o = clitest::Run(d, words);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out) << c.words[0] << " " << c.words.back();
  }
  // Stops the test here if too few requests came in, as the lines below index the list.
  ASSERT_GE(queries.size(), 2u);
  // Only the part up to the last slash is sent: "Backup/pc/Do" asks for "Backup/pc/". The next
  // recorded query belongs to the third case, so the second case, whose path is already complete,
  // must send none.
  EXPECT_EQ(queries[0].query(), "Backup/pc/");
  EXPECT_FALSE(queries[0].listtrash());
  // The trash folder's name became its former place.
  EXPECT_EQ(queries[1].query(), "Archive/x/foo/");
  EXPECT_TRUE(queries[1].listtrash());
  // Both words always, with their descriptions; the shell narrows them.
  clitest::Outcome described = clitest::Run(d, {"__complete", "download", "--mergemode", "m"});
  EXPECT_EQ(described.out,
            "checksum\tslower - checksum files to validate if they have been downloaded already\n"
            "metadata\tfaster - use file metadata to validate if they have been downloaded already\n:4\n");
}

}  // namespace transfercompletion_test
}  // namespace
}  // namespace qorsa::cmd
