/*
 * Drives the download loop end to end against a fake cloud and real files. A typical case puts
 * content on the server, may leave a partial file or arm a fault, calls Start, and then compares
 * the error, the destination, the partial file and the Range header of the logged GET. Table cases
 * share one fixture, so they use separate destinations and reset the log, faults or remote entry
 * they depend on. Disk failures get a loop of their own, built over a file system that fails on
 * demand.
 */
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/download/fixture_test.h"

namespace qorsa::download {
namespace {
namespace download_test {

constexpr int64_t MiB = 1 << 20;

class DownloadTest : public CloudFixture {
 protected:
  LPath Dest(const std::string& name) { return dir_.Join(name); }

  // A partial file of the destination with the given bytes, recorded for this request.
  void Partial(const DownloadRequest& r, const std::string& bytes, const std::string& checksum = "") {
    // A resume needs both files, the bytes and a record that names the content. Passing another
    // checksum keeps r.Size, so the checksum alone makes the record differ.
    WriteAll(PartialPath(r.DestPath), bytes);
    WriteAll(PartialRecordPath(r.DestPath), EncodePartialRecord({checksum.empty() ? r.Checksum : checksum, r.Size}));
  }
  bool PartialLeft(const DownloadRequest& r) { return std::filesystem::exists(PartialPath(r.DestPath).String()); }
};

TEST_F(DownloadTest, WholeDownloadIsVerifiedRenamedIntoPlaceAndTimed) {
  Lines lines;
  SetLogTransfers(true);
  const std::string body = Content(3 * MiB + 17);
  auto req = Put("a.bin", body, Dest("a.bin"));
  auto group = observe::NewGroup({.Name = "t"}, concurrent::RealClock());
  req.TransferGroup = group;
  Error err = loop_->Start(req, true);
  // The switch is process-wide and a failed ASSERT leaves the test at once, so it is turned off
  // before the first one.
  SetLogTransfers(false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ReadAll(req.DestPath) == body);
  EXPECT_EQ(MtimeMs(req.DestPath), 1700000000123);
  EXPECT_FALSE(PartialLeft(req));
  EXPECT_FALSE(std::filesystem::exists(PartialRecordPath(req.DestPath).String()));
  ASSERT_EQ(Downloads().size(), 1u);
  // Without a partial file to go on from, the whole body is asked for and no Range header is sent.
  EXPECT_EQ(Downloads()[0].Header("range"), "");
  EXPECT_EQ(Downloads()[0].Header("x-id").size(), 16u);
  EXPECT_EQ(group->Completed().Files, 1);
  EXPECT_TRUE(lines.Has("download ok: " + req.Checksum)) << lines.Text();
}

TEST_F(DownloadTest, ResumesA5MiBPartialFileOfA10MiBFile) {
  const std::string body = Content(10 * MiB);
  auto req = Put("big.bin", body, Dest("big.bin"));
  req.SupportsResume = true;
  // 5 MiB is 5242880 bytes, so the next byte wanted has that offset. The last one is 10485760 - 1
  // = 10485759, because HTTP ranges include both ends.
  Partial(req, body.substr(0, 5 * MiB));
  Error err = loop_->Start(req, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ReadAll(req.DestPath) == body);
  ASSERT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(Downloads()[0].Header("range"), "bytes=5242880-10485759");
  EXPECT_FALSE(PartialLeft(req));
}

TEST_F(DownloadTest, ResumesOnlyARecordedPartialFileOfAtLeastOneMiB) {
  struct Case {
    const char* name;
    int64_t partial;
    bool supportsResume;
    bool otherRecord;  // the record names other content
    bool noRecord;
    std::string wantRange;
  } cases[] = {
      {"one byte short of the threshold", MiB - 1, true, false, false, ""},
      {"at the threshold", MiB, true, false, false, "bytes=1048576-3145727"},
      {"resume not allowed", 2 * MiB, false, false, false, ""},
      {"recorded for other content", 2 * MiB, true, true, false, ""},
      {"without a record", 2 * MiB, true, false, true, ""},
  };
  const std::string body = Content(3 * MiB, 7);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the count below covers just this case's GET.
    cloud_->log().Clear();
    const std::string name = "t" + std::to_string(i++) + ".bin";
    auto req = Put(name, body, Dest(name));
    req.SupportsResume = c.supportsResume;
    Partial(req, body.substr(0, size_t(c.partial)), c.otherRecord ? md5::Checksum("other") : "");
    if (c.noRecord) std::filesystem::remove(PartialRecordPath(req.DestPath).String());
    Error err = loop_->Start(req, true);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(ReadAll(req.DestPath) == body);
    ASSERT_EQ(Downloads().size(), 1u);
    EXPECT_EQ(Downloads()[0].Header("range"), c.wantRange);
  }
}

// Each case starts with a file at the destination and must find it unchanged afterwards, whatever
// became of the partial file.
TEST_F(DownloadTest, FailedDownloadsLeaveTheUsersFileAsItWas) {
  const std::string body = Content(4 * MiB, 3);
  const std::string mine = "the user's own file";
  struct Case {
    const char* name;
    // Runs after Put, so it can damage what the server holds while the request keeps the right
    // checksum.
    std::function<void(const DownloadRequest&)> arrange;
    std::string wantError;
    bool partialKept;
  } cases[] = {
      {"truncated body",
       [&](const DownloadRequest& r) {
         // The first 2 MiB are correct and merely incomplete, so they are kept for a resume.
         cloud_->faults().Set("GET /dl/" + r.Checksum, fakecloud::Fault{.CloseAfterBytes = 2 * MiB});
       },
       "wrote: 2097152b", true},
      {"corrupted body",
       [&](const DownloadRequest&) {
         files().WithTree("alice", [](std::map<std::string, fakecloud::Entry>& tree) {
           for (auto& [path, e] : tree) {
             // One flipped bit leaves the size as it was, so only the MD5 can tell. The partial
             // file must go, because a resume would build on the bad byte.
             if (path.ends_with("/victim.bin")) e.Content[MiB] ^= 1;
           }
         });
       },
       "Wrote an incorrect checksum. Expected=", false},
      {"service error", [&](const DownloadRequest& r) {
         cloud_->faults().Set("GET /dl/" + r.Checksum, fakecloud::Fault{.FailNext = 1, .Status = 500, .Body = "{}"});
       },
       "startRequest", false},  // nothing was written: no partial file is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LPath dest = Dest(std::string("victim-") + c.name);
    WriteAll(dest, mine);
    auto req = Put("victim.bin", body, dest);
    req.SupportsResume = true;
    c.arrange(req);
    Error err = loop_->Start(req, true);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.wantError), std::string::npos) << err.Message();
    EXPECT_FALSE(aborterror::IsAborted(err));
    EXPECT_EQ(ReadAll(dest), mine);
    EXPECT_EQ(PartialLeft(req), c.partialKept);
    // The cases reuse one remote name, so the fault and the stored content are taken away before
    // the next one.
    cloud_->faults().Clear();
    files().WithTree("alice", [](std::map<std::string, fakecloud::Entry>& tree) { tree.erase("/sync/victim.bin"); });
  }
}

// Big downloads are written and hashed on tasks of their own: a disk failure there still ends the
// download with that failure, and the user's file stays as it was. A failed write-behind counts
// even though the final sync succeeds: the kernel reports a writeback error only once.
TEST_F(DownloadTest, DiskFailuresOfABigDownloadFailItAndLeaveTheUsersFile) {
  const std::string mine = "the user's own file";
  struct Case {
    const char* name;
    faultenv::Op op;
    // 0 stands for every matching call, as in the first case; another value picks out one of them.
    int nth;
    int64_t size;
  } cases[] = {{"every write", faultenv::Op::Append, 0, 10 * MiB},
               {"a write in the middle", faultenv::Op::Append, 3, 10 * MiB},
               {"the final sync", faultenv::Op::Sync, 1, 10 * MiB},
               {"the start of a writeback", faultenv::Op::StartWriteback, 1, 10 * MiB},
               {"a wait for a writeback", faultenv::Op::WaitWriteback, 1, 48 * MiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Content(size_t(c.size), 9);
    // Declared before the loop that is given its address, so it is destroyed after the loop.
    faultenv::FaultEnv fs(fsenv::Default());
    const LPath dest = Dest(std::string("disk-") + c.name);
    const LPath partial = PartialPath(dest);
    // Only calls on the partial file fail; those on other paths, such as its record, go through.
    fs.Inject({.op = c.op, .where = [partial](const LPath& p) { return p == partial; }, .nth = c.nth});
    auto loop = NewLoop(nullptr, throttler::NewSimpleThrottler(1), throttler::NewThrottler(30), api_.downloads.get(), db_.get(),
                        nullptr, Options{.Fs = &fs, .Clock = &clock_, .Timeouts = timeouts_.get()});
    WriteAll(dest, mine);
    auto req = Put(std::string("disk-") + c.name, body, dest);
    Error err = loop->Start(req, true);
    ASSERT_TRUE(err);
    // The errno has to survive any wrapping on its way up from the writing task, so that a caller
    // can still tell a disk error.
    EXPECT_EQ(errors::ErrnoOf(err), EIO) << err.Message();
    EXPECT_FALSE(aborterror::IsAborted(err));
    EXPECT_EQ(ReadAll(dest), mine);
  }
}

TEST_F(DownloadTest, ATruncatedDownloadIsResumedByTheNextAttempt) {
  const std::string body = Content(4 * MiB, 5);
  auto req = Put("r.bin", body, Dest("r.bin"));
  req.SupportsResume = true;
  // The odd 5 bytes show that the resume starts exactly where the data ended, at 2097152 + 5 =
  // 2097157, and is not rounded to a block.
  cloud_->faults().Set("GET /dl/" + req.Checksum, fakecloud::Fault{.CloseAfterBytes = 2 * MiB + 5});
  Error err = loop_->Start(req, true);
  ASSERT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(req.DestPath.String()));
  cloud_->faults().Clear();
  // The progress comes from the partial file and its record, which the first attempt left on disk.
  err = loop_->Start(req, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ReadAll(req.DestPath) == body);
  EXPECT_EQ(Downloads().back().Header("range"), "bytes=2097157-4194303");
}

TEST_F(DownloadTest, AWholeAnswerToARangedRequestStartsThePartialFileOver) {
  const std::string body = Content(3 * MiB, 9);
  auto req = Put("w.bin", body, Dest("w.bin"));
  req.SupportsResume = true;
  // Bytes that are not the content's prefix: kept, they would spoil the file.
  Partial(req, Content(2 * MiB, 99));
  // The server ignores one range. The record names the right content, so the range is still asked
  // for, and the 2 MiB on disk have to be dropped before the answer is written from byte 0.
  files().AnswerWholeBodyNext(1);
  Error err = loop_->Start(req, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Downloads().back().Header("range"), "bytes=2097152-3145727");
  EXPECT_TRUE(ReadAll(req.DestPath) == body);
}

TEST_F(DownloadTest, APartialAnswerForOtherBytesIsRefused) {
  const std::string body = Content(3 * MiB, 11);
  auto req = Put("p.bin", body, Dest("p.bin"));
  req.SupportsResume = true;
  Partial(req, body.substr(0, 2 * MiB));
  cloud_->Route("GET", "/dl/" + req.Checksum, [&](const fakecloud::RestRequest&, fakecloud::RestResponse& w) {
    w.Status = 206;
    // The request asks for bytes from 2097152 on, but this answer starts at 1048576. Header and
    // body agree with each other at 2 MiB, so only a comparison with the requested offset finds
    // the mismatch; appending the body would repeat 1 MiB.
    w.Headers["Content-Range"] = "bytes 1048576-3145727/3145728";
    w.Body = body.substr(MiB);
  });
  Error err = loop_->Start(req, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unexpected Content-Range"), std::string::npos) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(req.DestPath.String()));
  // Its bytes are not trusted for a later resume.
  EXPECT_FALSE(PartialLeft(req));
}

TEST_F(DownloadTest, StartAndIdleTimeOutsAreRetryableNotAborts) {
  struct Case {
    const char* name;
    fakecloud::Fault fault;
    std::string wantText;
  } cases[] = {
      {"no answer", fakecloud::Fault{.StallBeforeHeaders = std::chrono::milliseconds(3000)}, "no answer within 1m0s"},
      {"body stalls", fakecloud::Fault{.StallInBody = std::chrono::milliseconds(3000)}, "no data for 1m0s"},
  };
  const std::string body = Content(2 * MiB, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Put("slow.bin", body, Dest(std::string("slow-") + c.name));
    Error err;
    // An attempt that never reached the server's stall (its connection failed on a loaded
    // machine) says nothing about the time-outs, and is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Shared, since a server thread may still reach its stall after the case is over.
      auto stalling = std::make_shared<std::atomic<bool>>(false);
      fakecloud::Fault fault = c.fault;
      // Set once the server begins to stall; the flag decides below whether this attempt counts.
      fault.OnStall = [stalling] { *stalling = true; };
      cloud_->faults().Set("GET /dl/" + req.Checksum, fault);
      err = WithTimePassing([&] { return loop_->Start(req, true); }, stalling.get());
      if (stalling->load()) break;
      cloud_->faults().Clear();
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsTimedOut(err)) << err.Message();
    EXPECT_FALSE(aborterror::IsAborted(err)) << err.Message();
    EXPECT_NE(err.Message().find(c.wantText), std::string::npos) << err.Message();
    EXPECT_FALSE(std::filesystem::exists(req.DestPath.String()));
    cloud_->faults().Clear();
  }
}

TEST_F(DownloadTest, EmptyContentIsMadeWithoutTheNetwork) {
  DownloadRequest req;
  req.SourcePath = remotepath::RPath(remotepath::Sync, "/empty");
  // Neither parent folder exists and CreateParent is off: empty content gets its folders anyway,
  // unlike the fetched file in MissingContentRefAndCreateParent.
  req.DestPath = dir_.Join("new", "folder", "empty");
  req.Checksum = std::string(kEmptyChecksum);
  // Zero is a real time here, the epoch, and does not mean that no time was given.
  req.Modified = 0;
  Error err = loop_->Start(req, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(req.DestPath.String()));
  EXPECT_EQ(std::filesystem::file_size(req.DestPath.String()), 0u);
  EXPECT_EQ(MtimeMs(req.DestPath), 0);
  EXPECT_TRUE(cloud_->log().All().empty());
}

TEST_F(DownloadTest, IdenticalLocalFileIsCopiedInsteadOfFetched) {
  Lines lines;
  SetLogTransfers(true);
  const LPath root = dir_.Join("root");
  std::filesystem::create_directories(root.String());
  ASSERT_FALSE(db_->AddRoot(root));
  const std::string body = Content(100'000, 21);
  WriteAll(root.Join("have.bin"), body);
  // The file must be in the index under its MD5, since that is how a local copy is found.
  ASSERT_FALSE(db_->Add(md5::Checksum(body), root.Join("have.bin")));
  auto req = Put("want.bin", body, root.Join("want.bin"));
  Error err = loop_->Start(req, true);
  SetLogTransfers(false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ReadAll(req.DestPath) == body);
  EXPECT_EQ(MtimeMs(req.DestPath), 1700000000123);
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(lines.Has("download (local copy) ok: " + req.Checksum)) << lines.Text();
  // Flushed before the lookup, which expects the new copy to be indexed beside the file it was
  // made from.
  ASSERT_FALSE(db_->ForceFlush());
  auto found = db_->Find(req.Checksum);
  ASSERT_TRUE(found);
  EXPECT_NE(std::find(found->begin(), found->end(), req.DestPath), found->end());
}

TEST_F(DownloadTest, StreamDownloadPassesEveryByteThenChecks) {
  const std::string body = Content(MiB + 3, 17);
  auto req = Put("s.bin", body, LPath());
  io::StringWriter out;
  req.Writer = &out;
  ASSERT_FALSE(loop_->Start(req, true));
  EXPECT_TRUE(out.str() == body);

  io::StringWriter bad;
  // The MD5 is known only after the last byte, when the writer already has the content. A stream
  // caller therefore gets the whole body together with the error and has to discard it.
  req.Writer = &bad;
  req.Checksum = md5::Checksum("something else");
  files().AddFile("alice", "/sync/s2.bin", body);
  // Located by the content's own checksum, checked against the request's.
  req.ContentRef->mutable_file_revision()->set_checksum(md5::Checksum(body));
  Error err = loop_->Start(req, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Wrote an incorrect checksum. Expected=" + req.Checksum + ", Actual=" + md5::Checksum(body)),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(bad.str().size(), body.size());
}

TEST_F(DownloadTest, ACancelledRequestIsAborted) {
  auto req = Put("c.bin", Content(1000), Dest("c.bin"));
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // Cancelled before Start, so the request has to end without a GET reaching the server.
  cancel();
  req.Context = ctx;
  Error err = loop_->Start(req, true);
  EXPECT_TRUE(err.SameAs(aborterror::ErrAborted())) << err.Message();
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(DownloadTest, MissingContentRefAndCreateParent) {
  DownloadRequest req;
  req.SourcePath = remotepath::RPath(remotepath::Sync, "/x");
  req.DestPath = dir_.Join("x");
  req.Checksum = md5::Checksum("x");
  req.Size = 1;
  // Neither EncodedContentRef nor ContentRef is set, so there is nothing to locate the content by.
  Error err = loop_->Start(req, true);
  EXPECT_EQ(err.Message(), "no content ref");

  auto deep = Put("deep.bin", "deep", dir_.Join("a", "b", "deep.bin"));
  EXPECT_TRUE(loop_->Start(deep, true));  // no parent folder
  // The same request is started again, so the failed attempt must leave it usable.
  deep.CreateParent = true;
  ASSERT_FALSE(loop_->Start(deep, true));
  EXPECT_EQ(ReadAll(deep.DestPath), "deep");
}

TEST(PartialRecord, ParsesOnlyItsOwnShape) {
  const std::string sum = md5::Checksum("a");
  auto ok = ParsePartialRecord(EncodePartialRecord({sum, 42}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Checksum, sum);
  EXPECT_EQ(ok->Size, 42);
  // Besides wrong JSON shapes, these are a negative and a fractional size, a path, capital digits
  // and 18446744073709551615, which is 2^64 - 1. That is above the int64_t limit of
  // 9223372036854775807 and would turn into -1 if it were simply cast.
  for (std::string bad : {std::string("{}"), std::string("[]"), std::string("nonsense"),
                          R"({"checksum":")" + sum + R"(","size":-1})",
                          R"({"checksum":")" + sum + R"(","size":1.5})",
                          std::string(R"({"checksum":"../../etc/passwd","size":1})"),
                          R"({"checksum":")" + std::string(32, 'A') + R"(","size":1})",
                          R"({"checksum":")" + sum + R"(","size":18446744073709551615})"}) {
    EXPECT_FALSE(ParsePartialRecord(bad)) << bad;
  }
}

}  // namespace download_test
}  // namespace
}  // namespace qorsa::download
