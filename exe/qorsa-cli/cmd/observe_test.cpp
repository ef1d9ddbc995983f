// The observe command's raw lines and its live view.
#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "exe/qorsa-cli/cmd/observeui.h"

namespace qorsa::cmd {
namespace {
namespace observe_test {

// The fixed id 7 and rate 10 come back in the raw line expected below as "id:7" and "r=10".
observation::File FileEvent(const std::string& path, observation::ActionType a, int64_t done, int64_t total) {
  observation::File f;
  f.set_observationid(7);
  f.set_path(path);
  f.set_action(a);
  f.set_completedbytes(done);
  f.set_totalbytes(total);
  f.set_rate(10);
  return f;
}

TEST(ObserveCommand, RawLinesOfTheStream) {
  struct Case {
    std::vector<std::string> args;
    api::ObserveRequest::Observable want;
    std::string out;
  } cases[] = {
      {{"observe", "--debug"},
       api::ObserveRequest::All,
       "u.uploads:  0/100 (0/0) r=0\n"
       "g.backup.Docs: id:3 0/0 (0/0)  r=0\n"
       "g.sync.uploads: id:4 0/7 (0/1)  r=0\n"
       "d:1 id:7 f./sync/a?[2J.txt (Download) 5/10 r=10\n"
       "io.dr(0|0/0) dw(0|0/0) nr(4|0/0) nw(0|0/0)\n"
       "io.dr.tag:backup(0|0/0) dw(0|0/0) nr(0|0/0) nw(0|0/0)\n"
       "io.dr.tag:sync(0|0/0) dw(0|0/0) nr(0|0/0) nw(0|0/0)\n"},
      // Sync asked for: the backup's group and the totals that count it are not sync's.
      {{"observe", "--sync", "--debug"},
       api::ObserveRequest::Sync,
       "g.sync.uploads: id:4 0/7 (0/1)  r=0\n"
       "d:1 id:7 f./sync/a?[2J.txt (Download) 5/10 r=10\n"
       "io.dr(0|0/0) dw(0|0/0) nr(4|0/0) nw(0|0/0)\n"
       "io.dr.tag:sync(0|0/0) dw(0|0/0) nr(0|0/0) nw(0|0/0)\n"},
  };
  // Both cases run with --debug, so the stream is printed as lines and no screen is needed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    fakedaemon::Script s = clitest::Greeting();
    api::ObserveRequest seen;
    // The daemon sends the same three messages whatever was asked for. The shorter output of the
    // sync case therefore comes from filtering on the client's side.
    s.Observe = [&](const api::ObserveRequest& req, std::vector<api::ObserveResponse>* out) {
      seen = req;
      api::ObserveResponse b;
      // Only the upload total is set, and the raw output accordingly has a "u.uploads" line and
      // none for all downloads.
      b.mutable_batch()->mutable_alluploads()->set_totalbytes(100);
      auto* g = b.mutable_batch()->add_backupuploads();
      g->set_name("Docs");
      g->set_groupid(3);
      auto* sg = b.mutable_batch()->mutable_syncuploads();
      sg->set_groupid(4);
      sg->set_totalbytes(7);
      sg->set_totalfiles(1);
      out->push_back(b);
      api::ObserveResponse f;
      *f.mutable_file() = FileEvent("/sync/a\x1b[2J.txt", observation::Download, 5, 10);
      out->push_back(f);
      api::ObserveResponse io;
      io.mutable_iostats()->mutable_all()->mutable_networkread()->set_rate(4);
      io.mutable_iostats()->add_bytag()->set_tag("backup");
      io.mutable_iostats()->add_bytag()->set_tag("sync");
      out->push_back(io);
      return grpc::Status::OK;
    };
    fakedaemon::FakeDaemon d(std::move(s));
    // The output counts as a terminal here, so the escape byte in the file's path must come out as
    // "?": "a\x1b[2J.txt" is printed as "a?[2J.txt".
    auto o = clitest::Run(d, c.args, "", [](Environment& env) { env.outputIsTerminal = [] { return true; }; });
    // The end of the stream is an error, also when the daemon ends it cleanly.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(seen.toobserve(), c.want);
    EXPECT_EQ(o.out, c.out);
  }
}

// Without --debug the live view is the command: where it cannot be set up, that is the outcome
// and nothing of the stream is written.
TEST(ObserveCommand, OffATerminalTheLiveViewFails) {
  fakedaemon::Script s = clitest::Greeting();
  // The daemon does have something to send, so the empty output expected below means that the
  // command held it back.
  s.Observe = [&](const api::ObserveRequest&, std::vector<api::ObserveResponse>* out) {
    api::ObserveResponse io;
    io.mutable_iostats()->mutable_all()->mutable_networkread()->set_rate(4);
    out->push_back(io);
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(std::move(s));
  auto o = clitest::Run(d, {"observe"}, "", [](Environment& env) {
    env.outputIsTerminal = [] { return false; };
    env.screen = [] {
      // Init fails, so Loop returns before it draws or reads a key. The other methods only
      // complete the interface.
      struct NoTerminal final : ui::Screen {
        Error Init() override { return errors::New("could not set up the terminal: not a terminal"); }
        int Width() override { return 80; }
        void Draw(const std::string&) override {}
        bool ReadKey(char*) override { return false; }
        void Interrupt() override {}
        void Close() override {}
      };
      return std::unique_ptr<ui::Screen>(std::make_unique<NoTerminal>());
    };
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("could not set up the terminal"), std::string::npos) << o.err;
}

TEST(ObserveCommand, AnUnknownDownloadFailsBeforeTheScreen) {
  fakedaemon::Script s = clitest::Greeting();
  // The daemon answers with success and an empty list, so the failure is the missing job and not a
  // failed call.
  s.ListDownloads = [](const api::ListDownloadsRequest&, api::ListDownloadsResponse*) { return grpc::Status::OK; };
  fakedaemon::FakeDaemon d(std::move(s));
  auto o = clitest::Run(d, {"observe", "--downloadid=X1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Could not find download matching [X1]"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
}

// A screen that starts but has no keys: ReadKey returns false at once, so Loop draws one frame,
// closes the screen and returns. Frame() can still be called afterwards, because it builds the
// text without drawing it.
class NullScreen final : public ui::Screen {
 public:
  Error Init() override { return {}; }
  int Width() override { return 60; }
  void Draw(const std::string&) override {}
  bool ReadKey(char*) override { return false; }
  void Interrupt() override {}
  void Close() override {}
};

TEST(Observeui, FilesAndRateLimitsShapeTheView) {
  // The default configuration has no group name, so the status lines come from the overall totals.
  ObserveConfig c;
  Observeui v(c, std::make_unique<NullScreen>(), true);
  ASSERT_FALSE(v.Loop(2, 2));  // builds the screen; the null screen has no keys
  v.Connected();
  observation::Batch b;
  b.mutable_alluploads()->set_totalfiles(3);
  b.mutable_alluploads()->set_totalbytes(3000);
  // Called only to make the field present. Its file count of 0 then gives "no downloads".
  b.mutable_alldownloads();
  v.UpdateBatch(b);
  v.UpdateFile(FileEvent("/archive/a", observation::Upload, 10, 100));
  v.UpdateFile(FileEvent("/archive/b", observation::Upload, 20, 100));
  v.UpdateFile(FileEvent("/archive/c", observation::Upload, 30, 100));
  std::string f = v.Frame();
  EXPECT_NE(f.find("qorsa-cli observe - connected"), std::string::npos);
  EXPECT_NE(f.find("Uploading /archive/a"), std::string::npos);
  EXPECT_NE(f.find("Uploading /archive/b"), std::string::npos);
  EXPECT_EQ(f.find("/archive/c"), std::string::npos);  // more files than gauges
  EXPECT_NE(f.find("no downloads"), std::string::npos);
  // The batch reports no completed bytes, so the sum is 10 + 20 + 30 = 60 from the listed files,
  // including /archive/c, which has no gauge. The total is 3000 / 1024 = 2.93KiB.
  EXPECT_NE(f.find("Observing uploads :: 0 / 3 files complete :: 60bytes / 2.93KiB"), std::string::npos) << f;

  // This event only sets the flag. /archive/a keeps its entry of 10 of 100 bytes, although the
  // event itself says 0 of 0.
  v.UpdateFile(FileEvent("/archive/a", observation::RateLimited, 0, 0));
  EXPECT_NE(v.Frame().find("waiting for rate limit"), std::string::npos);
  v.UpdateFile(FileEvent("/x", observation::Download, 1, 2));  // download progress keeps the flag
  EXPECT_NE(v.Frame().find("waiting for rate limit"), std::string::npos);
  // An upload event clears the flag, and 100 of 100 bytes removes the entry. /archive/b and
  // /archive/c now fill the two gauges.
  v.UpdateFile(FileEvent("/archive/a", observation::Upload, 100, 100));  // complete: its gauge goes
  f = v.Frame();
  EXPECT_EQ(f.find("waiting for rate limit"), std::string::npos);
  EXPECT_EQ(f.find("/archive/a"), std::string::npos);
  EXPECT_NE(f.find("Uploading /archive/c"), std::string::npos);

  // The next frame empties the file lists, so no gauge may name an upload any longer.
  v.Disconnected();
  f = v.Frame();
  EXPECT_NE(f.find("qorsa-cli observe - disconnected"), std::string::npos);
  EXPECT_EQ(f.find("Uploading"), std::string::npos);
}

// A file's checksum that turns into its upload between two reports, without a record of the
// checksum's end: its gauge names the upload, in the same place.
TEST(Observeui, AFileThatMovesOnToItsUploadShowsTheUpload) {
  ObserveConfig c;
  Observeui v(c, std::make_unique<NullScreen>(), true);
  ASSERT_FALSE(v.Loop(2, 2));
  v.Connected();
  v.UpdateFile(FileEvent("/archive/a", observation::Checksum, 90, 100));
  v.UpdateFile(FileEvent("/archive/b", observation::Upload, 5, 100));
  // The checksum holds the first place and the upload of /archive/b the second, which is the order
  // that must survive the next event.
  ASSERT_NE(v.Frame().find("Checksuming /archive/a"), std::string::npos) << v.Frame();
  v.UpdateFile(FileEvent("/archive/a", observation::Upload, 10, 100));
  const std::string f = v.Frame();
  EXPECT_EQ(f.find("Checksuming"), std::string::npos) << f;
  // Comparing positions tells a replacement in place from a removal and a new entry at the end,
  // which would put /archive/b first.
  const size_t a = f.find("Uploading /archive/a"), b = f.find("Uploading /archive/b");
  ASSERT_NE(a, std::string::npos) << f;
  ASSERT_NE(b, std::string::npos) << f;
  EXPECT_LT(a, b) << f;
  // The byte counts are replaced together with the action: the checksum's 90 gives way to the
  // upload's 10 of 100.
  EXPECT_NE(f.find("10 % [10bytes/100bytes]"), std::string::npos) << f;
}

TEST(Observeui, OnlyTheRowsOfTheChosenDirection) {
  ObserveConfig c;
  c.ShowDownloads = false;
  Observeui v(c, std::make_unique<NullScreen>(), false);
  ASSERT_FALSE(v.Loop(1, 1));
  // No connection was reported and no file is listed, yet the label and the empty gauge of the
  // chosen direction are still laid out.
  std::string f = v.Frame();
  EXPECT_NE(f.find("Uploads"), std::string::npos);
  EXPECT_EQ(f.find("Downloads"), std::string::npos);
}

}  // namespace observe_test
}  // namespace
}  // namespace qorsa::cmd
