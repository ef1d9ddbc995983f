/*
 * Checks the backup records from the outside: how a stored file entry is judged against a fresh
 * scan, how a folder's lists and indexes move together, and how the records survive a trip through
 * JSON. Two small helpers build times and entries, and table tests name the failing case in their
 * message. Failure cases compare the record after the call with its state before, because a
 * refused load must leave it whole. Each test builds its own records, so the tests share no state
 * and run in any order.
 */
#include "exe/qorsad/daemon/model/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qorsa::backupmodel {
namespace {
namespace model_test {

// The offset is in seconds east of UTC and changes how the time is written, not the instant: 7200
// prints as +02:00.
Time At(int64_t sec, int64_t nsec, int offset = 0) { return Time::FromUnix(sec, nsec).In(offset); }

// Created, Checksum and Dirty keep their defaults. The state defaults to "Completed" because an
// entry still "Added" counts as changed even when size and time agree.
File Entry(std::string name, int64_t size, Time mod, std::string_view state = kStateCompleted) {
  File f;
  f.Name = std::move(name);
  f.Size = size;
  f.Modified = mod;
  f.State = std::string(state);
  return f;
}

TEST(File, ChangedDecidesByOrder) {
  // The base lies 0.1 ms past a full second, so adding 400 microseconds gives 0.5 ms and stays
  // inside the same millisecond, while adding 1 ms crosses into the next. In the first case size,
  // time and state all differ, and the reason must name the size alone.
  const Time t = At(1'700'000'000, 100'000);
  struct Case {
    const char* what;
    File stored, current;
    bool changed;
    std::string reason;
  } cases[] = {
      {"size first", Entry("a", 1, t, kStateAdded), Entry("a", 2, At(1, 0)), true, "sizediff"},
      {"time at ms", Entry("a", 1, t), Entry("a", 1, t.Add(std::chrono::milliseconds(1))), true, "modifieddiff"},
      {"within one ms", Entry("a", 1, t), Entry("a", 1, t.Add(std::chrono::microseconds(400))), false, ""},
      {"zone does not count", Entry("a", 1, t), Entry("a", 1, t.In(7200)), false, ""},
      {"never confirmed", Entry("a", 1, t, kStateAdded), Entry("a", 1, t, kStateAdded), true,
       "state: Added ? Added :: Added"},
      {"checksum and dirty ignored", Entry("a", 1, t), [&] {
         File f = Entry("a", 1, t);
         // These two fields differ from the stored entry while size, time and state agree, so the
         // expected answer is unchanged.
         f.Checksum = "x";
         f.Dirty = true;
         return f;
       }(), false, ""},
  };
  for (const auto& c : cases) {
    auto [changed, reason] = c.stored.Changed(c.current);
    EXPECT_EQ(changed, c.changed) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  // Before the epoch the division truncates toward zero.
  EXPECT_EQ(Millis(At(-1, 500'000'000)), -500);
}

TEST(File, ChangeDescribesTheDifference) {
  const Time t = At(1'700'000'000, 0);
  EXPECT_EQ(Entry("a", 1, t).Change(Entry("a", 1, t)), "No diff???");
  EXPECT_EQ(Entry("a", 3, t).Change(Entry("a", 5, t)), "Size diff: 3 != 5");
  // Just the first 14 characters, the length of "Modified diff:", are compared, which leaves the
  // wording of the two times open. The instants lie 5 ms apart; the differing zones alone would
  // not count.
  EXPECT_EQ(Entry("a", 1, t.In(3600)).Change(Entry("a", 1, t.In(7200).Add(std::chrono::milliseconds(5)))).substr(0, 14),
            "Modified diff:");
}

TEST(Folder, ListsAndIndexesStayInStep) {
  Folder f = NewFolder(localpath::NewFromAbsolute("/r/docs"));
  for (const char* n : {"a", "b", "c"}) f.Add(Entry(n, 1, At(1, 0)));
  File b2 = Entry("b", 9, At(2, 0));
  f.Add(b2);  // known name: updated in place
  ASSERT_EQ(f.Files.size(), 3u);
  // The updated entry keeps its position between a and c, and its size went from 1 to 9.
  EXPECT_EQ(f.Files[1]->Size, 9);
  f.Get("c")->Dirty = true;  // through the map is through the list
  EXPECT_TRUE(f.Files[2]->Dirty);

  // Capturing has to start before the call that prints and lasts until GetCapturedStdout, which
  // also ends it.
  testing::internal::CaptureStdout();
  f.Update(Entry("zz", 5, At(3, 0)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INVALID UPDATe zz\n");
  EXPECT_EQ(f.Files.size(), 3u);

  // Removing a name that is not there is a quiet no-op, so after both calls two of the three
  // entries remain, in their old order.
  f.Remove(std::string_view("nope"));
  f.Remove(std::string_view("a"));
  ASSERT_EQ(f.Files.size(), 2u);
  EXPECT_EQ(f.Files[0]->Name, "b");
  EXPECT_FALSE(f.ContainsFilename("a"));

  // The second "y" is dropped, so a subfolder name appears once and keeps its first position.
  for (const char* n : {"x", "y", "z", "y"}) f.AddFolder(n);
  EXPECT_EQ(f.Folders, (std::vector<std::string>{"x", "y", "z"}));
  f.RemoveFolder("q");
  f.RemoveFolder("x");
  EXPECT_EQ(f.Folders, (std::vector<std::string>{"y", "z"}));
  EXPECT_FALSE(f.ContainsFolder("x"));
  EXPECT_EQ(f.Count().Files, 2);
  // b holds 9 bytes since its update and c holds 1; the two subfolders add nothing.
  EXPECT_EQ(f.Count().Bytes, 10);

  Folder copy = f;  // a copy has entries of its own
  // The list stores shared pointers, so a plain memberwise copy would let this write show through
  // in f as well.
  copy.Get("b")->Size = 100;
  EXPECT_EQ(f.Get("b")->Size, 9);
}

TEST(Folder, JSONLayoutAndLoad) {
  Folder empty = NewFolder(localpath::NewFromAbsolute("/r"));
  // Empty lists are written as [] and not as null.
  EXPECT_EQ(empty.JSON(), "{\n \"Path\": \"/r\",\n \"Saved\": false,\n \"Folders\": [],\n \"Files\": []\n}");

  Folder f = NewFolder(localpath::NewFromAbsolute("/r"));
  f.AddFolder("sub");
  // The instant is 12:00:00.5 UTC on 2024-05-01, and the offset of 7200 seconds makes it
  // 14:00:00.5+02:00. The zero time set below is written as year 1 in UTC.
  File e = Entry("n.txt", 12, At(1'714'564'800, 500'000'000, 7200));
  e.Created = Time();
  f.Add(e);
  EXPECT_EQ(f.JSON(),
            "{\n \"Path\": \"/r\",\n \"Saved\": false,\n \"Folders\": [\n  \"sub\"\n ],\n \"Files\": [\n  {\n"
            "   \"Name\": \"n.txt\",\n   \"Size\": 12,\n   \"Modified\": \"2024-05-01T14:00:00.5+02:00\",\n"
            "   \"Created\": \"0001-01-01T00:00:00Z\",\n   \"Checksum\": \"\",\n   \"State\": \"Completed\",\n"
            "   \"Dirty\": false\n  }\n ]\n}");
  EXPECT_EQ(e.JSON(),
            R"({"Name":"n.txt","Size":12,"Modified":"2024-05-01T14:00:00.5+02:00","Created":"0001-01-01T00:00:00Z","Checksum":"","State":"Completed","Dirty":false})");

  Folder back = NewFolder(localpath::NewFromAbsolute("/r"));
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the load succeeded.
  ASSERT_FALSE(back.Load(f.JSON()));
  ASSERT_NE(back.Get("n.txt"), nullptr);
  EXPECT_EQ(*back.Get("n.txt"), e);
  EXPECT_TRUE(back.ContainsFolder("sub"));

  Folder nulls = NewFolder(localpath::NewFromAbsolute("/r"));
  // In the JSON text the doubled backslash stands for one, and the path type turns it into a
  // forward slash. The unknown key with a nested list is skipped.
  ASSERT_FALSE(nulls.Load(R"({"Path":"C:\\x","Folders":null,"Files":null,"Extra":[1]})"));
  EXPECT_EQ(nulls.Path.String(), "C:/x");
  EXPECT_TRUE(nulls.Folders.empty());
  EXPECT_TRUE(nulls.Files.empty());

  Folder bad = f;
  // The path is readable and comes first; the string in Size fails later. The load must therefore
  // hold the new path back until the whole text has been read.
  EXPECT_TRUE(bad.Load(R"({"Path":"/other","Files":[{"Size":"big"}]})"));
  EXPECT_EQ(bad.Path.String(), "/r");  // nothing changed
  EXPECT_NE(bad.Get("n.txt"), nullptr);
  EXPECT_TRUE(bad.Load("not json"));
}

// The record's writer and reader work on the text directly; the general JSON writer and the
// stored form are what they must agree with.
TEST(Folder, DirectWriterMatchesTheGeneralWriter) {
  Folder many = NewFolder(localpath::NewFromAbsolute("/r/a \"b\" <&>"));
  many.Saved = true;
  many.AddFolder("x");
  // A newline needs escaping and 0xFF is not valid UTF-8, so one name exercises both special
  // treatments. The path above adds quotes and the characters <, & and >.
  many.AddFolder("y\n\xFF");
  File a = Entry("q\"uote\t.txt", -1, At(1'714'564'800, 123'456'789, -3600));
  a.Checksum = "d41d8cd98f00b204e9800998ecf8427e";
  a.State = std::string(kStateAdded);
  a.Dirty = true;
  many.Add(a);
  // The name ends in U+2028, a line separator that some JSON writers escape; the size of 2^40 does
  // not fit 32 bits, and the time is one nanosecond past the epoch.
  many.Add(Entry("caf\xC3\xA9\xE2\x80\xA8", 1LL << 40, At(0, 1)));
  // With this record and the next, one list is empty while the other is not, which checks the
  // brackets and commas of each list separately.
  Folder onlyFiles = NewFolder(localpath::NewFromAbsolute("/"));
  onlyFiles.Add(Entry("f", 0, At(1, 0)));
  Folder onlyFolders = NewFolder(localpath::NewFromAbsolute("/r"));
  onlyFolders.AddFolder("d");
  for (const Folder* f : {&many, &onlyFiles, &onlyFolders}) {
    EXPECT_EQ(f->JSON(), bytejson::MarshalIndent(f->ToJSON(), "", " "));
    Folder back;
    ASSERT_FALSE(back.Load(f->JSON()));
    EXPECT_EQ(back.JSON(), f->JSON());
  }
}

TEST(Folder, LoadReadsAnyLayoutAndRefusesBrokenText) {
  Folder f;
  ASSERT_FALSE(f.Load(" {\"Extra\": {\"a\": [1, {\"b\": null}, \"]\"], \"c\": -1.5e3}, \"Saved\" : true ,"
                      "\"Files\":[null,{\"Name\":\"n\",\"Size\":3,\"Other\":[[]]}]}\n"));
  EXPECT_TRUE(f.Saved);
  // The null in the list still yields an entry, with default fields, next to the one named "n".
  ASSERT_EQ(f.Files.size(), 2u);
  ASSERT_NE(f.Get("n"), nullptr);
  EXPECT_EQ(f.Get("n")->Size, 3);
  ASSERT_FALSE(f.Load("null"));
  EXPECT_TRUE(f.Saved);  // null changes nothing

  Folder kept = NewFolder(localpath::NewFromAbsolute("/r"));
  kept.AddFolder("sub");
  kept.Add(Entry("n.txt", 12, At(1, 0)));
  // The same record faces each broken text in turn, so the saved rendering must still match after
  // every attempt. The texts cover trailing content, truncation, misplaced or missing commas,
  // wrong types and faults inside an unknown key.
  const std::string before = kept.JSON();
  for (const char* text : {
           R"({"Path":"/x"} trailing)",
           R"({"Path":"/x",})",
           R"({"Path":"/x")",
           R"({"Files":[{"Name":"a"})",
           R"({"Files":[1]})",
           R"({"Files":{}})",
           R"({"Folders":[1]})",
           R"({"Folders":["a" "b"]})",
           R"({"Saved":"yes"})",
           R"({"Files":[{"Size":1.5}]})",
           R"({"Files":[{"Modified":"yesterday"}]})",
           R"({"Extra":{"a":[1,]}})",
           R"({"Extra":tru})",
           R"({"Path":"/x"}})",
           "[]",
           "",
       }) {
    EXPECT_TRUE(kept.Load(text)) << text;
    EXPECT_EQ(kept.JSON(), before) << text;
  }
}

TEST(Folder, NamesThatAreNotUTF8RoundTrip) {
  // 0xE9 with no continuation byte after it is not valid UTF-8; the names below use a stray 0xFF,
  // 0xEF and 0x80 likewise. They must come back byte for byte, since names are lookup keys.
  Folder f = NewFolder(localpath::NewFromAbsolute("/r/caf\xE9"));
  f.AddFolder("sub\xFF");
  f.Add(Entry("na\xEFve\x80.txt", 1, At(1, 0)));
  Folder back;
  ASSERT_FALSE(back.Load(f.JSON()));
  EXPECT_EQ(back.Path.String(), "/r/caf\xE9");
  EXPECT_EQ(back.Folders, std::vector<std::string>{"sub\xFF"});
  EXPECT_NE(back.Get("na\xEFve\x80.txt"), nullptr);
}

TEST(Root, RecordAndJobStates) {
  Root r;
  r.Path = localpath::NewFromAbsolute("/home/u/Docs");
  r.Name = "Docs";
  r.LastScan = At(1'700'000'000, 0);
  Root back;
  auto j = bytejson::Parse(r.JSON());
  ASSERT_TRUE(j);
  ASSERT_FALSE(back.FromJSON(*j));
  EXPECT_EQ(back, r);
  // The first key shows that the parsed object keeps the order of declaration instead of sorting:
  // sorted, "AutoRepairVersion" would lead.
  EXPECT_EQ(bytejson::Parse(r.CompactJSON())->begin().key(), "Username");

  // A job id holding the placeholder counts as deleting or renaming, but not as started; a real id
  // such as "job-1" counts as both. A delete error alone keeps the root in the deleting state with
  // no job at all.
  struct Case {
    std::string del, rename, delErr;
    bool deleting, renaming, started;
  } cases[] = {
      {"", "", "", false, false, false},
      {"PendingBackgroundJob", "", "", true, false, false},
      {"", "PendingBackgroundJob", "", false, true, false},
      {"job-1", "", "", true, false, true},
      {"", "job-2", "", false, true, true},
      {"", "", "failed", true, false, false},
  };
  for (const auto& c : cases) {
    Root x;
    x.BackgroundDeleteJobID = c.del;
    x.BackgroundRenameJobID = c.rename;
    x.BackupDeleteError = c.delErr;
    EXPECT_EQ(x.IsDeleting(), c.deleting) << c.del << c.rename << c.delErr;
    EXPECT_EQ(x.IsRenaming(), c.renaming) << c.del << c.rename;
    EXPECT_EQ(x.HasStartedBackgroundJob(), c.started) << c.del << c.rename;
  }
}

TEST(Kinds, TextsAndOperations) {
  EXPECT_EQ(String(ScanOperation::RepairDeviceCheck), "repair device check");
  // 8 lies past the enumerators, and such a value gets a text of its own instead of failing.
  EXPECT_EQ(String(static_cast<ScanOperation>(8)), "unknown");
  EXPECT_TRUE(IsDeviceCheck(ScanOperation::RemoteRepair));
  EXPECT_FALSE(IsDeviceCheck(ScanOperation::Repair));
  EXPECT_EQ(Operation(DeviceCheckType::DryRun), ScanOperation::RepairDryRun);
  EXPECT_EQ(Operation(DeviceCheckType::UploadMissing), ScanOperation::RepairDeviceCheck);
  EXPECT_EQ(Operation(DeviceCheckType::Full), ScanOperation::RemoteRepair);
  // None and the out-of-range value 4 below both fall back to a full scan.
  EXPECT_EQ(Operation(DeviceCheckType::None), ScanOperation::FullScan);
  EXPECT_EQ(Operation(static_cast<DeviceCheckType>(4)), ScanOperation::FullScan);
}

TEST(NewFile, FromFileInformation) {
  fsenv::FileInfo info;
  info.size = 42;
  info.mtime = {1'700'000'000, 123};
  // Created is taken from ctime, the last status change, and carries the local zone's offset for
  // that instant.
  info.ctime = {1'600'000'000, 7};
  File f = NewFile("x.bin", info);
  EXPECT_EQ(f.Name, "x.bin");
  EXPECT_EQ(f.Size, 42);
  EXPECT_TRUE(f.Modified.Equal(Time::FromUnix(1'700'000'000, 123)));
  EXPECT_TRUE(f.Created.Equal(Time::FromUnix(1'600'000'000, 7)));
  EXPECT_EQ(f.Created.Offset(), f.Created.Local().Offset());
  EXPECT_EQ(f.State, "Added");
  EXPECT_FALSE(f.Dirty);
}

}  // namespace model_test
}  // namespace
}  // namespace qorsa::backupmodel
