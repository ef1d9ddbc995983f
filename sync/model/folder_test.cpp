/*
 * Drives the Folder record through its public calls, checking list order, the stored JSON form,
 * name handling and the effect of sync actions. Most tests build a record with NewFolder or decode
 * one from JSON, change it, then compare names, Value or SameAs. Value sorts the lists of the
 * record it is called on, so a test that cares about insertion order has to read the lists before
 * calling it. An Error converts to true when something failed, so ASSERT_FALSE around a call means
 * that it succeeded. The last tests use whole trees, where a folder's subfolder names must be
 * matched by records in the tree.
 */
#include "sync/model/folder.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sync/model/action.h"
#include "sync/model/dumpreader.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/model/tree.h"

namespace qorsa::model {
namespace folder_test {

using relativepath::FromText;

// Calls with the same arguments give separate records with equal content, so a test can name a
// file without holding the record that is in the folder. The time is given in whole seconds.
FileRef F(std::string name, std::int64_t size = 1, std::int64_t sec = 1000) {
  return NewFile(name, Time::FromUnix(sec), size);
}

// Reads the list as it stands, without sorting, so the effect of a replacement on the order stays
// visible.
StringSlice Names(const Folder& f) {
  StringSlice out;
  for (const FileRef& x : f.Files()) out.push_back(x->Name);
  return out;
}

TEST(Folder, ValueIsTheSortedStoredForm) {
  FolderRef f = NewFolder(FromText("/docs"));
  f->Generation = 7;
  f->AddFile(F("b.txt", 2, 1));
  f->AddFile(F("a.txt", 1, 2));
  f->AddFolder("z");
  f->AddFolder("y");
  f->MutableAttributes()["k"] = "v";
  // Both lists were filled in reverse, so a.txt before b.txt and y before z shows that Value
  // sorts. Times are written in milliseconds: second 2 of a.txt becomes 2000.
  EXPECT_EQ(f->Value(),
            "{\n"
            " \"generation\": 7,\n"
            " \"path\": \"/docs\",\n"
            " \"files\": [\n"
            "  {\n"
            "   \"modified\": 2000,\n"
            "   \"created\": -6795364578871,\n"
            "   \"filename\": \"a.txt\",\n"
            "   \"size\": 1,\n"
            "   \"checksum\": \"\"\n"
            "  },\n"
            "  {\n"
            "   \"modified\": 1000,\n"
            "   \"created\": -6795364578871,\n"
            "   \"filename\": \"b.txt\",\n"
            "   \"size\": 2,\n"
            "   \"checksum\": \"\"\n"
            "  }\n"
            " ],\n"
            " \"folders\": [\n"
            "  \"y\",\n"
            "  \"z\"\n"
            " ],\n"
            " \"attrs\": {\n"
            "  \"k\": \"v\"\n"
            " }\n"
            "}");
  // A record from NewFolder writes its empty lists as [], not null, and without attributes the
  // "attrs" key is left out.
  EXPECT_EQ(NewFolder(FromText("/"))->Value(),
            "{\n \"generation\": 0,\n \"path\": \"/\",\n \"files\": [],\n \"folders\": []\n}");
}

// An absent list and a null one count as the same state, distinct from an empty list.
TEST(Folder, LoadKeepsNullAgainstEmptyAndRoundTrips) {
  struct Case {
    const char* in;
    bool filesNull, foldersNull;
  } cases[] = {
      {R"({"generation":1,"path":"/a"})", true, true},
      {R"({"generation":1,"path":"/a","files":null,"folders":[]})", true, false},
      {R"({"generation":1,"path":"/a","files":[],"folders":null})", false, true},
  };
  for (const Case& c : cases) {
    FolderRef f = json::NewDecodedFolder();
    ASSERT_FALSE(f->Load(c.in)) << c.in;
    EXPECT_EQ(f->FilesNull(), c.filesNull) << c.in;
    EXPECT_EQ(f->FoldersNull(), c.foldersNull) << c.in;
    // The second record is read from what the first one writes, so a null list has to survive
    // being written as well as being read.
    FolderRef g = json::NewDecodedFolder();
    ASSERT_FALSE(g->Load(f->Value()));
    EXPECT_TRUE(g->SameAs(*f)) << f->Value();
  }
  // A list missing from the JSON leaves the starting state of the record in place: NewFolder
  // starts with present lists, while NewDecodedFolder starts with absent ones, as the first case
  // above shows.
  FolderRef fresh = NewFolder(Path());
  ASSERT_FALSE(fresh->Load(R"({"path":"/a"})"));
  EXPECT_FALSE(fresh->FilesNull()) << "a record made by NewFolder has both lists";
  FolderRef f = json::NewDecodedFolder();
  ASSERT_FALSE(f->Load(R"({"files":null})"));
  // FilesNull also requires the list to be empty, so one entry is enough to turn it false.
  f->AddFile(F("x"));
  EXPECT_FALSE(f->FilesNull()) << "a list that gets an entry is no longer absent";
}

// Covers a negative generation, wrong element and container types, truncated or empty text, a
// second value after the first, and top-level values that are not objects. Both ways of reading
// must refuse them.
TEST(Folder, LoadFailures) {
  for (const char* in : {R"({"generation":-1})", R"({"files":[null]})", R"({"files":{}})", R"({"folders":[1]})",
                         R"({"attrs":{"a":1}})", R"({"path":3})", "{", "[]", "", "null", R"({} {})", "3"}) {
    FolderRef f = NewFolder(Path());
    // A bare null must be refused by ReadFolderRecord; what Load answers to it is not pinned down
    // here.
    if (std::string_view(in) != "null") {
      EXPECT_TRUE(f->Load(in)) << in;
    }
    EXPECT_FALSE(json::ReadFolderRecord(in).has_value()) << in;
  }
}

// Two readers decode the same format and must agree, including on keys in another letter case, a
// path with a trailing slash, null lists and an unknown key whose nested value has to be skipped.
TEST(Folder, StreamedRecordReadsAsLoadReadsIt) {
  for (const char* in : {R"({"generation":1,"path":"/a"})",
                         R"({"GENERATION":2,"path":"/a/","files":[{"filename":"x","size":3,"modified":5,)"
                         R"("checksum":"0123456789abcdef0123456789abcdef"}],"folders":["s","t"],"attrs":{"k":"v"}})",
                         R"({"path":"/b","files":null,"folders":null,"extra":[1,{"z":null}]})"}) {
    FolderRef loaded = json::NewDecodedFolder();
    ASSERT_FALSE(loaded->Load(in)) << in;
    auto streamed = json::ReadFolderRecord(in);
    ASSERT_TRUE(streamed.has_value()) << in << ": " << streamed.error().Message();
    EXPECT_TRUE((*streamed)->SameAs(*loaded)) << in << "\n" << (*streamed)->Value() << "\n" << loaded->Value();
  }
}

TEST(Folder, AddAndRemove) {
  FolderRef f = NewFolder(FromText("/"));
  f->AddFile(F("a"));
  f->AddFile(F("b"));
  FileRef a2 = F("a", 9);
  f->AddFile(a2);
  EXPECT_EQ(Names(*f), (StringSlice{"b", "a"})) << "a replaced file moves to the end";
  EXPECT_EQ(f->Get("a"), a2);
  // Removing a name that is not in the list does nothing, so callers need not check first.
  f->RemoveFile("nope");
  f->RemoveFile("b");
  EXPECT_EQ(Names(*f), (StringSlice{"a"}));

  // The slashes are cut before the name is compared, so "/docs/" and "docs" are one entry and the
  // second call adds nothing.
  f->AddFolder("/docs/");
  f->AddFolder("docs");
  EXPECT_EQ(f->Folders(), (StringSlice{"docs"}));
  f->RemoveFolder("docs/");
  EXPECT_TRUE(f->Folders().empty());

  // Past the size at which lookups go through the index.
  for (int i = 0; i < 100; ++i) f->AddFile(F("f" + std::to_string(i), i));
  f->AddFile(F("f50", 500));
  EXPECT_EQ(f->Get("f50")->Size, 500);
  EXPECT_EQ(f->Files().back()->Name, "f50");
  // Removal shifts the entries behind it by one. The index stores positions, so finding f8
  // afterwards shows that lookups do not use outdated ones.
  f->RemoveFile("f7");
  EXPECT_FALSE(f->ContainsFile("f7"));
  EXPECT_TRUE(f->ContainsFile("f8"));
  // "a" and f0 to f99 make 101 entries; replacing f50 keeps that number and removing f7 leaves
  // 100.
  EXPECT_EQ(f->Files().size(), 100u);
}

// Load keeps two entries with the identical name, unlike two spellings that become equal only in
// NFC. Get answers with the last of them, here size 2, while RemoveFile takes out the first.
TEST(Folder, DuplicateNamesInStoredListsIndexTheLaterEntry) {
  FolderRef f = NewFolder(Path());
  ASSERT_FALSE(f->Load(R"({"files":[{"filename":"a","size":1},{"filename":"a","size":2}]})"));
  EXPECT_EQ(f->Get("a")->Size, 2);
  f->RemoveFile("a");  // the first entry leaves
  ASSERT_EQ(f->Files().size(), 1u);
  EXPECT_EQ(f->Files()[0]->Size, 2);
}

TEST(Folder, Sanity) {
  FolderRef f = NewFolder(FromText("/a"));
  f->AddFile(F("Readme"));
  f->AddFile(F("README"));
  Error e = Sanity(f);
  ASSERT_TRUE(e);
  // In both messages the entry added later is named first.
  EXPECT_EQ(e.Message(), "duplicate file name case error: README <> Readme in /a");
  // The detailed clash error does not match the sentinel, so code testing with errors::Is will not
  // recognise what Sanity returns.
  EXPECT_FALSE(errors::Is(e, ErrDuplicateCase()));

  FolderRef g = NewFolder(FromText("/a"));
  g->AddFolder("Docs");
  g->AddFolder("docs");
  EXPECT_EQ(Sanity(g).Message(), "duplicate folder name case error: /a/docs <> /a/Docs");

  // Files and subfolders are checked separately: a file and a folder whose names differ in case
  // alone are no clash.
  FolderRef h = NewFolder(FromText("/a"));
  h->AddFile(F("Notes"));
  h->AddFolder("notes");
  EXPECT_FALSE(Sanity(h));
}

TEST(Folder, CopySharesNothing) {
  FolderRef f = NewFolder(FromText("/a"));
  f->AddFile(F("x"));
  f->AddFolder("s");
  f->MutableAttributes()["k"] = "v";
  FolderRef c = Copy(*f);
  EXPECT_TRUE(c->SameAs(*f));
  c->MutableAttributes()["k"] = "w";
  // Get hands out the record held by the list, so this writes into the copy's file; the original
  // keeps size 1 because Copy duplicates file records too.
  c->Get("x")->Size = 99;
  EXPECT_EQ(f->MutableAttributes()["k"], "v");
  EXPECT_EQ(f->Get("x")->Size, 1);
}

// A record held in memory after its write must be the record a read of what was written gives,
// down to the spelling of names, the lists' order and what the stored form leaves out.
TEST(Folder, AsStoredIsWhatReadingTheStoredFormGives) {
  // Both strings show the same word: nfd ends in a plain e followed by the combining accent
  // U+0301, nfc in the single character U+00E9. They differ as bytes, so exact-name lookups treat
  // them as two names until they are normalised.
  const std::string nfd = "cafe\xCC\x81", nfc = "caf\xC3\xA9";
  auto withNFDNames = [&] {
    FolderRef f = NewFolder(FromText("/d"));
    f->AddFile(F(nfd));
    f->AddFile(F("z"));
    f->AddFolder("sub" + nfd);
    return f;
  };
  // AddFile compares exact bytes, so both spellings enter the lists and collapse only when the
  // form is read back. The sizes 1 and 2 reveal which of the two files survived.
  auto collidingInNFC = [&] {
    FolderRef f = NewFolder(FromText("/d"));
    f->AddFile(F(nfc, 1));
    f->AddFile(F(nfd, 2));
    f->AddFolder(nfc);
    f->AddFolder(nfd);
    return f;
  };
  std::vector<std::pair<const char*, std::function<FolderRef()>>> cases = {
      {"unsorted plain", [] {
         FolderRef f = NewFolder(FromText("/a/b"));
         f->Generation = 3;
         f->AddFile(F("b", 2, 5));
         f->AddFile(F("a", 1, 6));
         f->AddFolder("y");
         f->AddFolder("x");
         return f;
       }},
      {"names not in NFC", withNFDNames},
      {"two names one in NFC", collidingInNFC},
      {"remote names, flags, attributes", [&] {
         FolderRef g = NewFolder(FromText("/d"));
         (void)g->AddRemoteFile(F("x"), nfd);
         FileRef same = F("same");
         same->SetRemoteName("same");
         g->AddFile(same);
         FileRef pinned = F("pinned");
         pinned->SetCannotRename(true);
         pinned->SetChecksum("not-an-md5");
         g->AddFile(pinned);
         (void)g->AddRemoteFolder(nfd);
         g->MutableAttributes()["k"] = "v";
         return g;
       }},
      {"null lists", [] {
         FolderRef f = json::NewDecodedFolder();
         EXPECT_FALSE(f->Load(R"({"generation":1,"path":"/n","files":null,"folders":null})"));
         return f;
       }},
      {"one name twice in the list", [] {
         FolderRef f = NewFolder(FromText("/dup"));
         f->AddFile(F("f", 1));
         // AddFile would replace the first "f", so the duplicate has to be pushed through
         // MutableFiles.
         f->MutableFiles().push_back(F("f", 5));
         return f;
       }},
  };
  for (auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    FolderRef f = make();
    // Must come before Value, which sorts f in place; taken afterwards, the unsorted cases would
    // no longer show whether AsStored sorts by itself.
    FolderRef held = AsStored(*f);
    auto read = json::ReadFolderRecord(f->Value());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    FolderRef r = *read;
    EXPECT_TRUE(held->SameAs(*r)) << held->Value() << "\n" << r->Value();
    EXPECT_EQ(held->Value(), r->Value());
    // Name errors and null flags are not part of SameAs, so they are compared separately.
    EXPECT_EQ(held->NameErrors(), r->NameErrors());
    EXPECT_EQ(held->FilesNull(), r->FilesNull());
    EXPECT_EQ(held->FoldersNull(), r->FoldersNull());
    ASSERT_EQ(held->Files().size(), r->Files().size());
    for (size_t i = 0; i < r->Files().size(); ++i) {
      EXPECT_EQ(held->Files()[i]->Name, r->Files()[i]->Name);
      EXPECT_EQ(held->Files()[i]->RemoteName(), r->Files()[i]->RemoteName());
      EXPECT_EQ(held->Files()[i]->CannotRename(), r->Files()[i]->CannotRename());
    }
    FolderRef copy = ExactCopy(*r);
    EXPECT_TRUE(copy->SameAs(*r));
    EXPECT_EQ(copy->Value(), r->Value());
    EXPECT_EQ(copy->NameErrors(), r->NameErrors());
  }
}

TEST(Folder, RenamePath) {
  FolderRef f = NewFolder(FromText("/a/b/c"));
  // The part below the ancestor is kept: /a/b/c with /a renamed to /x gives /x/b/c. The ancestor
  // may also be the folder itself, as in the next rename.
  f->RenamePath(FromText("/a"), FromText("/x"));
  EXPECT_EQ(f->Path.String(), "/x/b/c");
  f->RenamePath(FromText("/x/b/c"), FromText("/y"));
  EXPECT_EQ(f->Path.String(), "/y");
  f->RenamePath(FromText("/q"), FromText("/r"));
  EXPECT_EQ(f->Path.String(), "/y");
}

TEST(Folder, RemoteNamesAreNFCAndAClashIsAnErrorNotALoss) {
  FolderRef f = NewFolder(FromText("/"));
  const std::string nfd = "cafe\xCC\x81", nfc = "caf\xC3\xA9";
  // The file arrives without a name; AddRemoteFile sets it to the NFC form of the service's
  // spelling.
  ASSERT_FALSE(f->AddRemoteFile(NewFile(), nfd));
  EXPECT_EQ(f->Files()[0]->Name, nfc);
  EXPECT_EQ(f->Files()[0]->RemoteName(), nfd);
  EXPECT_EQ(f->Files()[0]->ServiceName(), nfd);
  Error clash = f->AddRemoteFile(NewFile(), nfc);
  EXPECT_TRUE(clash);
  EXPECT_EQ(f->Files().size(), 1u) << "the first spelling stays";
  EXPECT_EQ(f->NameErrors().size(), 1u);

  ASSERT_FALSE(f->AddRemoteFolder(nfd));
  EXPECT_EQ(f->Folders(), (StringSlice{nfc}));
  // The subfolder list holds plain names, so the service's spelling is looked up by the NFC name.
  EXPECT_EQ(f->FolderRemoteName(nfc), nfd);
  EXPECT_TRUE(f->AddRemoteFolder(nfc));
  // File and folder clashes go into the same list, one of each here.
  EXPECT_EQ(f->NameErrors().size(), 2u);

  // The same from a stored record: names become NFC, a collapsed pair is a folder error.
  FolderRef g = NewFolder(Path());
  // The collapsed pair does not make Load fail; it shows up in NameErrors, which a caller has to
  // look at separately.
  ASSERT_FALSE(g->Load("{\"files\":[{\"filename\":\"" + nfc + "\"},{\"filename\":\"" + nfd + "\"}]}"));
  EXPECT_EQ(g->Files().size(), 1u);
  EXPECT_EQ(g->NameErrors().size(), 1u);
}

TEST(Folder, ApplyAction) {
  FolderRef f = NewFolder(FromText("/d"));
  FileRef a = F("a"), a2 = F("a", 2), b = F("b"), copy = F("a(conflicted copy)");
  // Builds an action on parent /d; a test fills in just the parts that its action type uses.
  auto act = [&](ActionType t, FileRef file = {}, FileRef conflict = {}, std::string folder = {}) {
    Action x;
    x.ActionType = t;
    x.Parent = FromText("/d");
    x.File = std::move(file);
    x.Conflict = std::move(conflict);
    x.FolderName = std::move(folder);
    return x;
  };
  ASSERT_FALSE(f->ApplyAction(act(ActionType::Upload, a)));
  ASSERT_FALSE(f->ApplyAction(act(ActionType::Download, b)));
  ASSERT_FALSE(f->ApplyAction(act(ActionType::Download, a2)));
  EXPECT_EQ(Names(*f), (StringSlice{"b", "a"}));
  EXPECT_EQ(f->Get("a"), a2) << "the record takes the action's file itself";
  ASSERT_FALSE(f->ApplyAction(act(ActionType::DeleteLocalFile, F("nope"))));
  // Deletion goes by name: the file passed here is a different record from the b that was added.
  ASSERT_FALSE(f->ApplyAction(act(ActionType::DeleteRemoteFile, F("b"))));
  // A conflict records both files: a takes the place of a2 and the conflicted copy is appended.
  ASSERT_FALSE(f->ApplyAction(act(ActionType::Conflict, a, copy)));
  EXPECT_EQ(Names(*f), (StringSlice{"a", "a(conflicted copy)"}));
  // Applying the same addition twice must leave one entry.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(f->ApplyAction(act(ActionType::AddToParent, {}, {}, "/photos/")));
  EXPECT_EQ(f->Folders(), (StringSlice{"photos"}));

  std::string before = f->Value();
  // These actions succeed but leave the parent's record alone; a subfolder's name enters or leaves
  // it through AddToParent and RemoveFromParent.
  for (ActionType t : {ActionType::CreateLocalFolder, ActionType::CreateRemoteFolder, ActionType::RenameLocalFile,
                       ActionType::RenameRemoteFolder, ActionType::PersistBothKnownFolder,
                       ActionType::PersistBothDeletedKnownFolder, ActionType::BothRenamedFolder}) {
    ASSERT_FALSE(f->ApplyAction(act(t, a, {}, "photos")));
  }
  EXPECT_EQ(f->Value(), before);
  ASSERT_FALSE(f->ApplyAction(act(ActionType::RemoveFromParent, {}, {}, "photos")));
  EXPECT_TRUE(f->Folders().empty());

  for (auto t : {ActionType::RestoreTree, ActionType::AnErrorOccurred, ActionType::SyncComplete, ActionType{0},
                 ActionType{24}}) {
    Error e = f->ApplyAction(act(t));
    ASSERT_TRUE(e);
    // The expected message ends with a space after the path, and the comparison is exact.
    EXPECT_EQ(e.Message(), "unknown action for folder.applyaction (" + String(t) + ") in folder /d ");
  }

  FolderRef loaded = NewFolder(Path());
  ASSERT_FALSE(loaded->Load(R"({"path":"/d","files":[{"filename":"x"}]})"));
  ASSERT_FALSE(loaded->ApplyAction(act(ActionType::DeleteLocalFile, F("x"))));
  EXPECT_TRUE(loaded->Files().empty());
}

TEST(Folder, FolderTreeIsEqual) {
  Tree a = modeltest::MakeTree({"/l/x/", "/l/f:1:5", "/r/x/", "/r/f:1:5", "/e1/", "/e2/", "/c/f:1:5"});
  Tree b = a.Copy();
  b.TryGet(FromText("/c"))->Get("f")->SetChecksum("00112233445566778899aabbccddeeff");
  const Folder& l = *a.TryGet(FromText("/l"));
  // The trees are passed right before left, the reverse of the folders. Here both folders are in
  // a, so the order shows only in the calls with two trees.
  EXPECT_TRUE(FolderTreeIsEqual(l, *a.TryGet(FromText("/r")), a, a));
  // The empty /l/x and /r/x passed as equal one level down in the call above; emptiness fails only
  // at the top.
  EXPECT_FALSE(FolderTreeIsEqual(*a.TryGet(FromText("/e1")), *a.TryGet(FromText("/e2")), a, a))
      << "empty at the top";
  EXPECT_TRUE(FolderTreeIsEqual(*a.TryGet(FromText("/c")), *b.TryGet(FromText("/c")), b, a)) << "checksums ignored";

  Tree c = modeltest::MakeTree({"/r/x/y/", "/r/f:1:5"});
  // The top levels agree, but x holds y on the right and nothing on the left, so the difference is
  // found one level down.
  EXPECT_FALSE(FolderTreeIsEqual(l, *c.TryGet(FromText("/r")), c, a));
  Tree d = modeltest::MakeTree({"/r/x/", "/r/f:2:5"});
  EXPECT_FALSE(FolderTreeIsEqual(l, *d.TryGet(FromText("/r")), d, a));
  d.Folders().erase(FromText("/r/x"));
  EXPECT_FALSE(FolderTreeIsEqual(l, *d.TryGet(FromText("/r")), d, a)) << "a missing record";
}

TEST(Folder, GetAllEmptySubfolders) {
  Tree t = modeltest::MakeTree({"/a/f", "/a/b/", "/a/c/d/g", "/a/c/e/"});
  auto got = GetAllEmptySubfolders(FolderRef(t.TryGet(FromText("/a"))), t);
  ASSERT_TRUE(got);
  std::vector<std::string> paths;
  for (const FolderRef& f : *got) paths.push_back(f->Path.String());
  // /a is left out because it holds f, and /a/c/d because it holds g. /a/c counts as empty
  // although a file lies deeper, since only files directly inside matter.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b", "/a/c", "/a/c/e"}));
  // /a still names b, so the walk meets a subfolder without a record and returns an error, not a
  // shorter list.
  t.Folders().erase(FromText("/a/b"));
  auto broken = GetAllEmptySubfolders(FolderRef(t.TryGet(FromText("/a"))), t);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "No such path:/a/b");
}

}  // namespace folder_test
}  // namespace qorsa::model
