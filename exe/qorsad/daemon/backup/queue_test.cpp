#include "exe/qorsad/daemon/backup/queue.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "exe/qorsad/daemon/backup/history/historyfakes_test.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::backup::enginetest {
namespace {
namespace queue_test {

using backuphistory::historytest::RecordingSession;

// Ends each folder's work at once with the given outcome; counts the completions.
struct FixedWork final : QueueWork {
  explicit FixedWork(bool u) : updated(u) {}
  void Perform(const root::Root&, QueueItem&, const std::function<void(bool)>& done,
               const std::shared_ptr<observe::TransferGroup>&) override {
    done(updated);
  }
  void Completed(bool, const backupmodel::Folder&) override { ++completions; }
  void Flush() override {}
  const bool updated;
  std::atomic<int> completions{0};
};

// The cases cover a plain extension, none at all, two dots, a leading dot, and a dot that sits in
// the directory part.
TEST(ConflictName, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.jpg", "photo (Conflict).jpg"},
      {"README", "README (Conflict)"},
      {"archive.tar.gz", "archive.tar (Conflict).gz"},
      {".profile", " (Conflict).profile"},
      {"a.b/c", "a.b/c (Conflict)"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(conflictName(in), want) << in;
  auto p = remotepath::NewFromModulePath(remotepath::Backup, "a", "b", "photo.jpg");
  EXPECT_EQ(ConflictName(p).Path(), "/a/b/photo (Conflict).jpg");
  // A path with no parent comes back unchanged, without the suffix.
  remotepath::RPath bare(remotepath::Backup, "photo.jpg");
  EXPECT_EQ(ConflictName(bare).Path(), "photo.jpg");
}

TEST(QueueItemJSON, AParkedItemReadsBackWithItsIndexes) {
  QueueItem item;
  item.Folder = backupmodel::NewFolder(localpath::NewFromAbsolute("/r/a"));
  backupmodel::File f;
  // The literal is split because "\x01b" would be read as the single hex escape 1b.
  f.Name = std::string("n\xff\x01" "b");  // not UTF-8: must come back byte for byte
  f.Size = 5;
  f.State = "Added";
  item.Folder.Add(f);
  item.Folder.AddFolder("sub");
  item.Folder.Saved = true;
  item.Diff.AddedFiles.push_back(item.Folder.GetShared(f.Name));
  item.Diff.DeletedFolders.push_back("old");
  item.Diff.Diff = {1, 5};
  item.Diff.Total = {1, 5};
  item.Saved = true;
  item.Updated = true;
  const std::string json = item.JSON();
  EXPECT_EQ(json.find("ModifiedFiles"), std::string::npos);  // empty lists are left out
  auto [back, err] = revertQueueItem(json);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(back.Saved);
  EXPECT_TRUE(back.Updated);
  EXPECT_TRUE(back.Folder.Saved);
  ASSERT_NE(back.Folder.Get(f.Name), nullptr);
  EXPECT_EQ(back.Folder.Get(f.Name)->Size, 5);
  EXPECT_TRUE(back.Folder.ContainsFolder("sub"));
  ASSERT_EQ(back.Diff.AddedFiles.size(), 1u);
  EXPECT_EQ(back.Diff.AddedFiles[0]->Name, f.Name);
  EXPECT_EQ(back.Diff.DeletedFolders, std::vector<std::string>{"old"});
  EXPECT_EQ(back.Diff.Diff, (backupmodel::Count{1, 5}));
  EXPECT_EQ(back.UploadCount(), 1);
  // Writing the item again must give the same bytes, which also covers members not checked one by
  // one above.
  EXPECT_EQ(back.JSON(), json);
  // Written directly, in the general writer's compact layout.
  auto parsed = bytejson::Parse(json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(bytejson::Marshal(*parsed), json);

  // In order: no text, a list at the top, a number for a bool, a number for a list, a folder that
  // is not an object, text after the end, a fraction as a count, a number among names, and broken
  // syntax inside a file. Each has to surface as an error from a different depth of the reader.
  for (const char* bad : {"", "[]", "{\"Saved\": 3}", "{\"Diff\": {\"AddedFiles\": 7}}", "{\"Folder\": []}",
                          "{\"Saved\": true} x", "{\"Diff\": {\"Diff\": {\"Files\": 1.5}}}",
                          "{\"Diff\": {\"Folders\": [\"a\", 1]}}", "{\"Folder\": {\"Files\": [{]}}"}) {
    EXPECT_TRUE(revertQueueItem(bad).second) << bad;
  }
}

TEST_F(Engine, AQueueWithNothingQueuedEndsEmptyAndRemovesItsFile) {
  auto work = std::make_shared<FixedWork>(false);
  auto session = std::make_shared<RecordingSession>();
  auto q = factory_->newQueue(backup_, remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs"), SendsTo(ends_),
                              work, session, backupmodel::ScanOperation::FullScan);
  q->WaitForStart();
  LPath file = q->DiskQueuePath();
  ASSERT_FALSE(file.String().empty());
  EXPECT_TRUE(fs::exists(file.String()));
  q->Close();
  auto got = ends_.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(work->completions.load(), 0);
  // The scan's history entry is made once, right after the queue has told its end.
  EXPECT_TRUE(testsupport::Eventually([&] { return session->Finished() == 1; }));
  EXPECT_FALSE(fs::exists(file.String()));
  q->Cancel(ErrCancelled());  // after the end: only logged

  // Indexes rise from queue to queue, so two running scans use different files.
  auto q2 = factory_->newQueue(backup_, remotepath::RPath(), SendsTo(ends_), std::make_shared<FixedWork>(true),
                               std::make_shared<RecordingSession>(), backupmodel::ScanOperation::FullScan);
  EXPECT_EQ(q2->Index(), q->Index() + 1);
  q2->WaitForStart();
  // An item without work runs at once; its update still makes the queue report the backup.
  q2->Add(backupmodel::NewFolder(root_), folderdiff::FolderDiff{}, false);
  q2->Close();
  auto got2 = ends_.Recv();
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->get(), backup_.get());
}

TEST_F(Engine, AQueueEndingWhileTheExecutorStopsDoesNotWaitForAReceiver) {
  std::atomic<int> told{0};
  QueueDone done = [&](std::shared_ptr<ScanBackup>) { ++told; };
  auto q = factory_->newQueue(backup_, remotepath::RPath(), done, std::make_shared<FixedWork>(false),
                              std::make_shared<RecordingSession>(), backupmodel::ScanOperation::FullScan);
  q->WaitForStart();
  q->Cancel(ErrCancelled());
  q->Close();
  std::promise<void> stopped;
  auto joined = stopped.get_future();
  std::thread stopper([&] {
    executor_->Stop();
    stopped.set_value();
  });
  const bool ok = joined.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stopper.join();
  EXPECT_TRUE(ok) << "the executor's stop waited for the queue's end";
  EXPECT_EQ(told.load(), 1);
}

}  // namespace queue_test
}  // namespace
}  // namespace qorsa::backup::enginetest
