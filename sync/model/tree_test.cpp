/*
 * Checks the tree against fixed texts, against checksum input built by hand, and against itself
 * after saving and reloading, copying, cutting into pieces and reading by two decoders. Many trees
 * come from MakeTree, whose specs such as /a.txt:5:60 name a path, a size and a modification time
 * in seconds, with a trailing slash for a folder. The random trees use fixed seeds, so a failure
 * can be repeated. An Error is true when something failed, so ASSERT_FALSE on a call returning one
 * demands success.
 */
#include "sync/model/tree.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/gziputil/gziputil.h"
#include "sync/model/modeltest/modeltest.h"

namespace qorsa::model {
namespace tree_test {

using modeltest::MakeTree;
using relativepath::FromText;

// A fresh folder for each instance, deleted with its contents at the end of scope, also when an
// ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "modeltreeXXXXXX").string();
    // mkdtemp overwrites the six X in place, so it gets a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  localpath::LPath Path(const std::string& rel) const { return localpath::NewFromAbsolute(path_, rel); }

 private:
  std::string path_;
};

TEST(Tree, TextForm) {
  Tree t = MakeTree({"/docs/", "/a.txt:5:60"});
  EXPECT_EQ(t.String(),
            "{\n"
            "   \"Folders\": {\n"
            "      \"/\": {\n"
            "         \"generation\": 0,\n"
            "         \"path\": \"/\",\n"
            "         \"files\": [\n"
            "            {\n"
            "               \"modified\": 60000,\n"
            "               \"created\": -6795364578871,\n"
            "               \"filename\": \"a.txt\",\n"
            "               \"size\": 5,\n"
            "               \"checksum\": \"\"\n"
            "            }\n"
            "         ],\n"
            "         \"folders\": [\n"
            "            \"docs\"\n"
            "         ]\n"
            "      },\n"
            "      \"/docs\": {\n"
            "         \"generation\": 0,\n"
            "         \"path\": \"/docs\",\n"
            "         \"files\": [],\n"
            "         \"folders\": []\n"
            "      }\n"
            "   },\n"
            "   \"Path:\": \"/\"\n"
            "}");
  EXPECT_EQ(Tree().String(), "{\n   \"Folders\": {},\n   \"Path:\": \"/\"\n}");
  EXPECT_EQ(t.Stats().String(), "{\n \"Folders\": 2,\n \"Files\": 1,\n \"Bytes\": 5\n}");
}

TEST(Tree, Checksum) {
  // No record gives no input, whereas MakeTree({}) holds a root record that contributes its path.
  EXPECT_EQ(Tree().Checksum(), md5::Checksum(""));
  EXPECT_EQ(MakeTree({}).Checksum(), md5::Checksum("/"));
  Tree t = MakeTree({"/docs/", "/a.txt:5:60"});
  // The input in order: / for the root, docs as its subfolder, the file as name, size and seconds,
  // then /docs for the second record.
  EXPECT_EQ(t.Checksum(), md5::Checksum("/docsa.txt 5 60/docs"));

  // Independent of list order, file checksums, creation times and sub-second times.
  std::mt19937_64 rng(7);
  Tree r = modeltest::RandomTree(rng, {.folders = 30});
  Tree s = r.Copy();
  for (auto& [p, f] : s.Folders()) {
    std::shuffle(f->MutableFiles().begin(), f->MutableFiles().end(), rng);
    std::reverse(f->MutableFolders().begin(), f->MutableFolders().end());
    for (const FileRef& x : f->Files()) {
      x->SetChecksum("00112233445566778899aabbccddeeff");
      x->SetCre(Time::FromUnix(5));
      // Same second, last millisecond: 60 s becomes 60999 ms, which still reads as 60.
      x->Mod = Time::FromUnixMilli(x->Mod.Unix() * 1000 + 999);
    }
  }
  EXPECT_EQ(r.Checksum(), s.Checksum());
  s.TryGet(relativepath::Root())->AddFile(NewFile("new", Time::FromUnix(1), 1));
  EXPECT_NE(r.Checksum(), s.Checksum());
}

// The digest stands for the text: each change of a record changes it exactly when it changes
// the text form.
TEST(Tree, TextDigestChangesExactlyWithTheText) {
  // Built anew for each case, as a change edits its tree in place.
  auto base = [] {
    Tree t = MakeTree({"/docs/a.txt:5:60", "/docs/sub/", "/b.bin:7:80"});
    for (auto& [p, f] : t.Folders()) {
      for (const FileRef& x : f->Files()) x->SetChecksum("00112233445566778899aabbccddeeff");
    }
    return t;
  };
  auto docs = [](Tree& t) { return t.TryGet(FromText("/docs")); };
  auto file = [&](Tree& t) { return docs(t)->Files().front(); };
  // Some entries, such as the one that touches the totals alone, leave the text as it was. The
  // table does not mark them; the loop below finds out from the text.
  const std::vector<std::pair<const char*, std::function<void(Tree&)>>> changes = {
      {"modified", [&](Tree& t) { file(t)->Mod = Time::FromUnixMilli(file(t)->Mod.UnixMilli() + 1); }},
      {"modified below a millisecond", [&](Tree& t) { file(t)->Mod = Time::FromUnixParts(60, 500); }},
      {"created", [&](Tree& t) { file(t)->SetCre(Time::FromUnixMilli(1)); }},
      {"filename", [&](Tree& t) { file(t)->Name = "c.txt"; }},
      {"size", [&](Tree& t) { file(t)->Size = 6; }},
      {"checksum", [&](Tree& t) { file(t)->SetChecksum("ffeeddccbbaa99887766554433221100"); }},
      {"no checksum", [&](Tree& t) { file(t)->SetChecksum(""); }},
      {"remote name", [&](Tree& t) { file(t)->SetRemoteName("a\xcc\x81.txt"); }},
      {"generation", [&](Tree& t) { docs(t)->Generation = 9; }},
      {"path field", [&](Tree& t) { docs(t)->Path = FromText("/else"); }},
      {"subfolder name", [&](Tree& t) { docs(t)->MutableFolders().front() = "other"; }},
      {"subfolder order", [&](Tree& t) { t.TryGet(relativepath::Root())->MutableFolders().push_back("zz"); }},
      {"file order", [&](Tree& t) {
         auto& files = docs(t)->MutableFiles();
         files.push_back(NewFile("0.txt", Time::FromUnix(1), 1));
       }},
      {"attribute", [&](Tree& t) { docs(t)->MutableAttributes()["k"] = "v"; }},
      {"files list null", [&](Tree& t) {
         Folder* f = t.TryGet(FromText("/docs/sub"));
         Tree back;
         // The dump leaves out files, which decodes to a null list rather than an empty one. A
         // failed ASSERT leaves just this lambda, not the test.
         ASSERT_FALSE(back.LoadFromBytes(R"({"Folders":{"/docs/sub":{"path":"/docs/sub","folders":[]}}})"));
         t.Folders()[f->Path] = back.Folders().begin()->second;
       }},
      {"folder key", [&](Tree& t) {
         // A map key is const in place; taking the node out allows a new key while the record
         // keeps its Path, so the two differ.
         auto f = t.Folders().extract(FromText("/docs/sub"));
         f.key() = FromText("/docs/sub2");
         t.Folders().insert(std::move(f));
       }},
      {"root", [&](Tree& t) { t.Root = FromText("/r"); }},
      {"stats only", [&](Tree& t) { t.Stats().Files += 1; }},
  };
  Tree original = base();
  const std::string text = original.String(), digest = original.TextDigest();
  EXPECT_EQ(base().TextDigest(), digest);
  for (const auto& [what, change] : changes) {
    Tree t = base();
    change(t);
    const bool textChanged = t.String() != text;
    EXPECT_EQ(t.TextDigest() != digest, textChanged) << what << " (text changed: " << textChanged << ")";
  }
}

// A tree whose checksum input runs to megabytes has the digest of that input whole.
TEST(Tree, ChecksumOfALargeTree) {
  // Two folders of 3000 files with names of 404 characters make more than 2.4 million bytes of
  // input.
  Tree t = MakeTree({"/a/", "/b/"});
  std::string input = "/ab";  // the root holds the folders a and b
  for (const char* folder : {"a", "b"}) {
    input += std::string("/") + folder;
    for (int i = 0; i < 3000; ++i) {
      // Four padded digits let name order match the order of i, which the hand-built input
      // follows, as the checksum sorts the files.
      const std::string name = fmt::format("{:04}{}", i, std::string(400, 'x'));
      t.TryGet(FromText(std::string("/") + folder))->AddFile(NewFile(name, Time::FromUnix(i), i * 7));
      input += fmt::format("{} {} {}", name, i * 7, i);
    }
  }
  EXPECT_EQ(t.Checksum(), md5::Checksum(input));
}

TEST(Tree, ChecksumSortsTheLists) {
  Tree t = MakeTree({"/b", "/a"});
  t.Checksum();
  EXPECT_EQ(t.TryGet(relativepath::Root())->Files()[0]->Name, "a");
}

TEST(Tree, LoadOfSaveGivesTheSameTree) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    Tree t = modeltest::RandomTree(rng, {.folders = 25});
    // Rounds differ: every third adds an attribute, odd ones set checksums, and every fourth uses
    // a creation time before 1970 with a fraction of a second.
    for (auto& [p, f] : t.Folders()) {
      f->Generation = rng();
      // A quote, a backslash, a newline and a control character must all survive escaping.
      if (round % 3 == 0) f->MutableAttributes()["x<&>"] = "\x01\"\\\n";
      for (const FileRef& x : f->Files()) {
        x->SetChecksum(round % 2 ? "00112233445566778899aabbccddeeff" : "");
        x->SetCre(round % 4 ? Time::Zero() : Time::FromUnixMilli(-123456789));
      }
    }
    Tree back;
    ASSERT_FALSE(back.LoadFromBytes(t.String()));
    EXPECT_TRUE(back.SameAs(t)) << t.String();
  }
}

TEST(Tree, SaveWritesAStateFileAndLoadReadsPlainOrGzip) {
  TempDir dir;
  Tree t = MakeTree({"/docs/a:1:2", "/x/"});
  // The folder dumps does not exist yet, so Save has to create it with the tested mode.
  localpath::LPath file = dir.Path("dumps/local.tree");
  ASSERT_FALSE(t.Save(fsenv::Default(), file));
  struct stat st {};
  ASSERT_EQ(stat(file.String().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Path("dumps").String().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another root on purpose; it must be set to that of t before SameAs, which compares roots.
  Tree back(FromText("/other"));
  ASSERT_FALSE(back.Load(fsenv::Default(), file));
  EXPECT_EQ(back.Root.String(), "/other") << "the dump's root is not taken over";
  back.Root = t.Root;
  EXPECT_TRUE(back.SameAs(t));

  localpath::LPath gz = dir.Path("dumps/remote.tree");
  // Same reader, no hint in the name: Load recognises gzip by its header.
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), gz, *gziputil::GZIP(t.String())));
  Tree fromGz;
  ASSERT_FALSE(fromGz.Load(fsenv::Default(), gz));
  EXPECT_TRUE(fromGz.SameAs(t));

  // A failing disk is reported, and the earlier dump stays whole.
  faultenv::FaultEnv env(fsenv::Default());
  env.Inject({.op = faultenv::Op::Sync, .err = EIO});
  // The tree that fails to save differs from the first one, so a file replaced in spite of the
  // error would show.
  Tree bigger = MakeTree({"/docs/a:1:2", "/x/", "/y/"});
  EXPECT_TRUE(bigger.Save(env, file));
  Tree still;
  ASSERT_FALSE(still.Load(fsenv::Default(), file));
  EXPECT_TRUE(still.SameAs(t));
}

// The pieces make the text form together and never hold much more than a piece; a sink that
// fails stops the writing, and a dump saved in pieces is that same text.
TEST(Tree, TheTextFormInPiecesIsTheWholeText) {
  std::mt19937_64 rng(5);
  // From no records through trees that fit in one piece up to one of several megabytes; the last
  // case also tries the failing sink.
  for (int folders : {0, 1, 40, 5000}) {
    SCOPED_TRACE(folders);
    Tree t = folders == 0 ? Tree() : modeltest::RandomTree(rng, {.folders = folders, .filesPerFolder = 12, .maxDepth = 6});
    const std::string whole = t.String();
    std::vector<std::string> pieces;
    ASSERT_FALSE(t.WriteText([&](std::string_view p) -> Error {
      // Copied at once, because the tree empties the buffer behind p when the sink returns.
      pieces.emplace_back(p);
      return {};
    }));
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, whole);
    // One folder's text at most past a megabyte.
    for (const auto& p : pieces) EXPECT_LT(p.size(), (1u << 20) + 64 * 1024);
    if (folders == 5000) {
      ASSERT_GT(whole.size(), 3u * (1u << 20)) << "too small a tree to show the pieces";
      EXPECT_GE(pieces.size(), 3u);
      int calls = 0;
      // Fails on the second of at least three pieces; a count still at 2 shows that nothing was
      // sent after the error.
      Error err = t.WriteText([&](std::string_view) -> Error { return ++calls == 2 ? errors::New("full") : Error(); });
      EXPECT_EQ(err.Message(), "full");
      EXPECT_EQ(calls, 2);
    }

    TempDir dir;
    const localpath::LPath file = dir.Path("dumps/remote.tree");
    ASSERT_FALSE(t.Save(fsenv::Default(), file));
    EXPECT_EQ(fsenv::ReadFile(fsenv::Default(), file).value_or("<missing>"), whole);
  }
}

TEST(Tree, LoadFromBytes) {
  Tree t;
  // Lower-case folders and a key without its slash are accepted, and the Path in the dump is
  // ignored.
  ASSERT_FALSE(t.LoadFromBytes(R"({"folders":{"docs":{"path":"/docs","files":[{"filename":"a","size":3}]},
                                            "/":{"path":"/","folders":["docs"]}},"Path":"/ignored"})"));
  EXPECT_TRUE(t.Contains(FromText("/docs")));
  EXPECT_EQ(t.Root.String(), "/");
  EXPECT_EQ(t.Stats(), (TreeStats{2, 1, 3}));
  EXPECT_TRUE(t.TryGet(FromText("/docs"))->FoldersNull());

  // Records already there stay; totals add up; a bad dump adds nothing.
  ASSERT_FALSE(t.LoadFromBytes(R"({"Folders":{"/x":{"path":"/x"}}})"));
  EXPECT_EQ(t.Stats().Folders, 3);
  // Cut off, wrong type at the top, wrong type for the folders, a text as size, and a null record.
  // The last two name /y, which must not be left behind.
  for (const char* bad : {"{", "[]", R"({"Folders":[]})", R"({"Folders":{"/y":{"files":[{"size":"x"}]}}})",
                          R"({"Folders":{"/y":null}})"}) {
    EXPECT_TRUE(t.LoadFromBytes(bad)) << bad;
    EXPECT_EQ(t.Stats().Folders, 3) << bad;
    EXPECT_FALSE(t.Contains(FromText("/y")));
  }
  // Keys become NFC paths.
  ASSERT_FALSE(t.LoadFromBytes("{\"Folders\":{\"/cafe\xCC\x81/\":{}}}"));
  EXPECT_TRUE(t.Contains(FromText("/caf\xC3\xA9")));
}

TEST(Tree, RemoveFolderAndTotals) {
  Tree t = MakeTree({"/a/f:10:1", "/a/b/g:20:1", "/h:1:1"});
  t.RemoveFolder(FromText("/a"));
  EXPECT_FALSE(t.Contains(FromText("/a")));
  EXPECT_TRUE(t.Contains(FromText("/a/b")));
  EXPECT_FALSE(t.TryGet(relativepath::Root())->ContainsFolder("a"));
  // Before: 3 folders, 3 files, 31 bytes. Record /a takes 1, 1 and 10 with it; /a/b and its 20
  // bytes stay.
  EXPECT_EQ(t.Stats(), (TreeStats{2, 2, 21}));

  Tree u = MakeTree({"/a/"});
  u.RemoveFolder(FromText("/a/ghost"));
  u.TryGet(FromText("/a"))->AddFolder("ghost");
  u.RemoveFolder(FromText("/a/ghost"));
  EXPECT_TRUE(u.TryGet(FromText("/a"))->Folders().empty()) << "the name goes even without a record";

  Tree v = MakeTree({"/a/f:10:1"});
  v.Add(Copy(*v.TryGet(FromText("/a"))));
  // The file of /a counts again with the second record, 1 + 1 = 2; ReloadStats goes by the records
  // held and finds one.
  EXPECT_EQ(v.Stats().Files, 2) << "a replaced record is not subtracted";
  EXPECT_EQ(v.ReloadStats(), (TreeStats{2, 1, 10}));
}

TEST(Tree, SubTreeAndLookups) {
  Tree t = MakeTree({"/a/f:1:1", "/a/b/g:2:1", "/x:3:1"});
  Tree s = t.SubTree(FromText("/a"));
  EXPECT_EQ(s.Root.String(), "/a");
  EXPECT_EQ(s.FolderNames(), (PathSlice{FromText("/"), FromText("/b")}));
  EXPECT_EQ(s.Stats(), (TreeStats{2, 2, 3}));
  s.TryGet(FromText("/b"))->Get("g")->Size = 99;
  EXPECT_EQ(t.GetFile(FromText("/a/b/g"))->Size, 2) << "copies";

  EXPECT_TRUE(t.ContainsFile(FromText("/x")));
  EXPECT_FALSE(t.ContainsFile(FromText("/nope/x")));
  EXPECT_EQ(t.FilePaths(), (PathSlice{FromText("/a/b/g"), FromText("/a/f"), FromText("/x")}));
  EXPECT_FALSE(t.Get(FromText("/q")));
  EXPECT_EQ(t.Get(FromText("/q")).error().Message(), "No such path:/q");

  // A nameless subfolder entry would loop; the walk stops.
  Tree loop = MakeTree({"/a/"});
  // Joining an empty name to /a gives /a again. The tree has two records, so the third visit stops
  // the walk, and the repeated copies share one key.
  loop.TryGet(FromText("/a"))->MutableFolders().push_back("");
  EXPECT_LE(loop.SubTree(FromText("/a")).Folders().size(), 1u);
}

}  // namespace tree_test
}  // namespace qorsa::model

namespace qorsa::model {
namespace tree_test {

// The dump reader decodes records the way the record reader does.
TEST(Tree, DumpReaderAgreesWithTheRecordReader) {
  const char* records[] = {
      R"({"generation":3,"path":"/x","files":[{"modified":1,"created":2,"filename":"a","size":3,"checksum":"c"}],"folders":["s"],"attrs":{"k":"v"}})",
      R"({"GENERATION":1,"Path":"/x","FILES":null,"folders":null})",
      R"({"files":[{"filename":"a","size":null,"checksum":null,"modified":null,"extra":{"deep":[1,{"x":2}]}}]})",
      R"({"folders":[null,"b"],"attrs":{"k":null},"unknown":[[]]})",
      R"({"files":[{"filename":"cafe\u0301"},{"filename":"caf\u00e9"}]})",
      R"({"files":[],"files":[{"filename":"second"}]})",
      R"({"generation":-1})",
      R"({"generation":1.5})",
      R"({"files":[null]})",
      R"({"files":{}})",
      R"({"files":[{"size":"1"}]})",
      R"({"files":[{"size":18446744073709551615}]})",
      R"({"folders":[1]})",
      R"({"attrs":{"k":1}})",
      R"({"attrs":[]})",
      R"({"path":3})",
      R"([])",
      R"(7)",
  };
  for (const char* r : records) {
    FolderRef viaRecord = json::NewDecodedFolder();
    Error recordErr = viaRecord->Load(r);
    Tree t;
    Error dumpErr = t.LoadFromBytes(std::string(R"({"Folders":{"/x":)") + r + "}}");
    // Either both readers accept the record or both refuse it; the messages may differ.
    ASSERT_EQ(recordErr.IsNil(), dumpErr.IsNil()) << r << ": " << recordErr.Message() << " / " << dumpErr.Message();
    if (recordErr) continue;
    Folder* viaDump = t.TryGet(FromText("/x"));
    ASSERT_TRUE(viaDump) << r;
    EXPECT_TRUE(viaDump->SameAs(*viaRecord)) << r << "\n" << viaDump->Value() << "\n" << viaRecord->Value();
    EXPECT_EQ(viaDump->NameErrors(), viaRecord->NameErrors()) << r;
  }
}

}  // namespace tree_test
}  // namespace qorsa::model
