/*
 * Checks how remote paths are parsed, printed, stored as JSON and navigated. Parsing results go
 * through ExpectPath, which compares the module number and the raw path, while the other tests
 * build RPath values directly and so can cover texts that no parser would return. Translators are
 * small lambdas standing in for the device lookup. Several rows fix the difference between the
 * empty path and "/", which some methods treat alike and others do not.
 */
#include "pkg/path/remotepath/remotepath.h"

#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorsa::remotepath {
namespace {
namespace remotepath_test {

struct Want {
  std::int64_t module;
  std::string path;
};

// Compares Path() and not String(), because String() leaves out the share identifier and password.
// The ASSERT leaves only this helper, before the dereferences below; the calling test goes on with
// its next row.
void ExpectPath(const Result<RPath>& got, const Want& want, const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
  EXPECT_EQ(got->Module().value(), want.module) << what;
  EXPECT_EQ(got->Path(), want.path) << what;
}

// Letter case and a missing leading slash do not matter for the module word, while the rest keeps
// its spelling. The word needs no slash after it: "/syncfoo" gives module 1 with path "foo".
TEST(RPathParse, RemoteStrings) {
  struct Case {
    std::string in;
    Want want;
  } ok[] = {
      {"/sync", {1, ""}},           {"/Backup/dev1/x", {2, "/dev1/x"}}, {"sync/a", {1, "/a"}},
      {"/SYNC/Docs/A", {1, "/Docs/A"}}, {"/photos/2020", {7, "/2020"}},  {"/public-share/abc", {8, "/abc"}},
      {"/syncfoo", {1, "foo"}},     {"/trash/", {5, "/"}},
  };
  for (const auto& c : ok) ExpectPath(NewFromRemoteString(c.in), c.want, c.in);
  // "/resources" is a text that Module prints but the parser does not recognise.
  EXPECT_EQ(NewFromRemoteString("/resources/x").error().Message(), "no valid module for path /resources/x");
  EXPECT_EQ(NewFromRemoteString("").error().Message(), "no valid module for path ");
  for (std::string empty : {"/public-share", "/public-share/"}) {
    EXPECT_EQ(NewFromRemoteString(empty).error().Message(), "public shared cannot have empty path");
  }
}

TEST(RPathParse, PublicStringsTranslateDeviceNames) {
  // Counts the lookups, to show which inputs reach the translator at all.
  int calls = 0;
  Translate translate = [&](std::string_view name) -> Result<std::string> {
    ++calls;
    if (name == "Laptop") return std::string("dev1");
    return errors::Fail(errors::Errorf("Cannot find device {}", name));
  };
  ExpectPath(NewFromPublicString("/backup/Laptop/Docs", translate), {2, "/dev1/Docs"}, "laptop");
  EXPECT_EQ(calls, 1);
  ExpectPath(NewFromPublicString("/backup", translate), {2, ""}, "backup root");
  ExpectPath(NewFromPublicString("backup/", translate), {2, "/"}, "backup root slash");
  ExpectPath(NewFromPublicString("/photos/2020", translate), {7, "/2020"}, "photos");
  // Still 1: neither spelling of the backup root nor the photos path asked for a translation.
  EXPECT_EQ(calls, 1);
  // The empty first component is refused before any lookup, hence the different message from the
  // unknown device below.
  EXPECT_EQ(NewFromPublicString("/backup//x", translate).error().Message(), "empty device name in /backup//x");
  EXPECT_EQ(NewFromPublicString("/backup/Desk/x", translate).error().Message(), "Cannot find device Desk");
  EXPECT_EQ(NewFromPublicString("/nowhere", translate).error().Message(), "no valid module for path /nowhere");
}

TEST(RPathText, StringAndModules) {
  EXPECT_EQ(NewFromModulePath(Sync).Path(), "/");
  EXPECT_EQ(NewFromModulePath(Backup, "dev1", "Docs").Path(), "/dev1/Docs");
  EXPECT_EQ(NewFromModulePath(Sync, "/a").Path(), "/a");
  // Construction keeps the empty element as a doubled slash; Join on an existing path skips it.
  EXPECT_EQ(NewFromModulePath(Sync, "a", "", "b").Path(), "/a//b");
  struct Case {
    RPath p;
    std::string want;
  } cases[] = {
      {{Sync, "/a"}, "/sync/a"},
      {{Sync, ""}, "/sync"},
      {{None, ""}, ""},
      {{Resources, "/x"}, "/resources/x"},
      {{PublicShare, "/abc:pw/Diag"}, "/Diag"},
      {{PublicShare, "/abc:pw/Diag/a.txt"}, "/Diag/a.txt"},
      {{PublicShare, "/abc"}, "/"},
      {{PublicShare, ""}, "/"},
      {{PublicShare, "/:pw/x"}, "/public-share/:pw/x"},
      {{Module(42), "/x"}, "unknown module/x"},
  };
  // Public-share rows print only what lies inside the share, with "/" when nothing follows.
  // "/:pw/x" has no identifier before its colon, so it falls back to the module text plus the full
  // path.
  for (const auto& c : cases) EXPECT_EQ(c.p.String(), c.want) << c.p.Path();
  EXPECT_EQ(Module(8).Name(), "Public-Share");
  EXPECT_EQ(Module(1).Name(), "Sync");
  EXPECT_EQ(Module(0).Name(), "");
  // A number outside the table takes the fallback text, whose two words are capitalised
  // separately.
  EXPECT_EQ(Module(99).Name(), "Unknown Module");
  EXPECT_EQ(Module(4).String(), "/resources");
}

TEST(RPathJSON, WritesTextAndReadsOldForms) {
  RPath p(Backup, "/dev1/x");
  EXPECT_EQ(p.ToJSON(), nlohmann::json("/backup/dev1/x"));
  auto back = RPath::FromJSON(p.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Equal(p));
  struct Case {
    nlohmann::json in;
    Want want;
  } cases[] = {
      {"", {0, ""}},
      {nullptr, {0, ""}},
      {"/someone/Qorsa/Archive/a", {3, "/a"}},
      {"/someone/Backup/dev1", {2, "/dev1"}},
      {"/someone/Qorsa/Sync/Docs", {1, "/Docs"}},
      {"photos", {7, ""}},
  };
  // Old stored texts lose their first component and an optional "Qorsa" folder, while "photos"
  // matches at once. Null and "" both give module 0 with an empty path.
  for (const auto& c : cases) ExpectPath(RPath::FromJSON(c.in), c.want, c.in.dump());
  // The folder name is matched with exact case, so "qorsa" is not skipped and no module word is
  // found.
  EXPECT_EQ(RPath::FromJSON("/someone/qorsa/Archive/a").error().Message(),
            "no valid module for path /someone/qorsa/Archive/a");
  // A public share writes its in-share text, which reads back only when it starts with a word.
  RPath share(PublicShare, "/abc:pw/Diag");
  EXPECT_EQ(share.ToJSON(), nlohmann::json("/Diag"));
  EXPECT_EQ(RPath::FromJSON(share.ToJSON()).error().Message(), "no valid module for path /Diag");
  // The written text is "/sync/x", so reading it back gives the sync module with path "/x" and not
  // the share.
  ExpectPath(RPath::FromJSON(RPath(PublicShare, "/abc:pw/sync/x").ToJSON()), {1, "/x"}, "share text");

  RPath keep(Sync, "/keep");
  // A true result is an error. Both failures, an unknown module and a number, must leave keep as
  // it was; only the later valid text replaces it.
  EXPECT_TRUE(keep.UnmarshalJSON("\"/nowhere/x\""));
  EXPECT_TRUE(keep.UnmarshalJSON("12"));
  EXPECT_EQ(keep, RPath(Sync, "/keep"));
  EXPECT_FALSE(keep.UnmarshalJSON("\"/trash/t\""));
  EXPECT_EQ(keep, RPath(Trash, "/t"));
}

TEST(RPathQueries, SharesDevicesAndDisplay) {
  struct Share {
    RPath p;
    ShareCredentials want;
  } shares[] = {
      {{PublicShare, "/abc:pw/x"}, {"abc", "pw", true}},
      {{PublicShare, "/abc/x"}, {"abc", "", true}},
      {{PublicShare, "/:pw/x"}, {"", "pw", false}},
      {{PublicShare, "/"}, {"", "", true}},
      {{PublicShare, "/a:b:c/x"}, {"a", "b", true}},
      {{Sync, "/abc:pw"}, {"", "", false}},
  };
  // A second colon ends the password, so "a:b:c" gives "b". The bare "/" counts as ok with an
  // empty identifier, whereas ":pw" does not.
  for (const auto& s : shares) {
    ShareCredentials c = s.p.PasswordFromPublicShare();
    EXPECT_EQ(c.id, s.want.id) << s.p.Path();
    EXPECT_EQ(c.password, s.want.password) << s.p.Path();
    EXPECT_EQ(c.ok, s.want.ok) << s.p.Path();
  }
  EXPECT_EQ(RPath(Backup, "/dev1/Docs").ExtractDeviceID().value(), "dev1");
  // "/" splits into two empty parts and the second is returned; "" has only one part and is an
  // error.
  EXPECT_EQ(RPath(Backup, "/").ExtractDeviceID().value(), "");
  EXPECT_EQ(RPath(Backup, "").ExtractDeviceID().error().Message(), "no ID for backup root");
  EXPECT_EQ(RPath(Sync, "/x").ExtractDeviceID().error().Message(), "only backup has device IDs");
  EXPECT_EQ(RPath(Backup, "/dev1/Docs/a").ExtractDeviceSubPath(), "Docs/a");
  EXPECT_EQ(RPath(Backup, "/dev1").ExtractDeviceSubPath(), "");
  EXPECT_EQ(RPath(Sync, "/dev1/Docs/a").ExtractDeviceSubPath(), "");

  Translate toName = [](std::string_view id) -> Result<std::string> {
    if (id == "dev1") return std::string("Laptop");
    return errors::Fail(errors::Errorf("Cannot translate internal device ID {}", id));
  };
  EXPECT_EQ(RPath(Backup, "/dev1/Docs").ToUserDisplay(toName).value(), "/backup/Laptop/Docs");
  // An empty path has no device part, so the translator is not asked; this one would have failed
  // on an empty name.
  EXPECT_EQ(RPath(Backup, "").ToUserDisplay(toName).value(), "/backup");
  EXPECT_EQ(RPath(Sync, "/a").ToUserDisplay(toName).value(), "/sync/a");
  EXPECT_EQ(RPath(Backup, "/dev9/x").ToUserDisplay(toName).error().Message(),
            "Cannot translate internal device ID dev9");

  EXPECT_EQ(RPath(Sync, "/a/b.tar.gz").Base(), "b.tar.gz");
  EXPECT_EQ(RPath(Sync, "/a/b.tar.gz").Ext(), ".gz");
  EXPECT_EQ(RPath(Sync, "/a.d/b/").Base(), "b");
  // The dot belongs to the folder "a.d", and only the last component is searched.
  EXPECT_EQ(RPath(Sync, "/a.d/b").Ext(), "");
  // Base needs a slash to find where the name begins.
  EXPECT_EQ(RPath(Sync, "x").Base(), "");
}

TEST(RPathNavigate, DirJoinRelative) {
  EXPECT_EQ(RPath(Sync, "/a/b").Dir(), RPath(Sync, "/a"));
  // The parent of a top-level entry is "/", not the empty path; operator== tells the two apart.
  EXPECT_EQ(RPath(Sync, "/a").Dir(), RPath(Sync, "/"));
  EXPECT_EQ(RPath(Sync, "/a/b/").Dir(), RPath(Sync, "/a"));
  EXPECT_FALSE(RPath(Sync, "/").Dir().has_value());
  EXPECT_FALSE(RPath(Sync, "").Dir().has_value());
  EXPECT_FALSE(RPath(Sync, "foo").Dir().has_value());
  EXPECT_EQ(RPath(Sync, "/").DirOrRoot(), RPath(Sync, "/"));
  EXPECT_EQ(RPath(Sync, "/a").DirOrRoot(), RPath(Sync, "/"));

  EXPECT_EQ(RPath(Sync, "/a/").Join("\\b\\", "c"), RPath(Sync, "/a/b/c"));
  // Join first drops the trailing slash and then has nothing to add, so the root "/" turns into
  // "".
  EXPECT_EQ(RPath(Sync, "/").Join(), RPath(Sync, ""));
  EXPECT_EQ(RPath(Sync, "/a").Join("", "/b/"), RPath(Sync, "/a/b"));
  using relativepath::FromText;
  EXPECT_EQ(RPath(Sync, "/a").JoinRel(FromText("/b")), RPath(Sync, "/a/b"));
  // Both "/" and "" as the relative part leave a trailing slash here; relativepath's JoinRel
  // returns "/a" for "/".
  EXPECT_EQ(RPath(Sync, "/a").JoinRel(FromText("/")), RPath(Sync, "/a/"));
  EXPECT_EQ(RPath(Sync, "/a").JoinRel(FromText("")), RPath(Sync, "/a/"));

  EXPECT_EQ(RPath(Sync, "/a/b").RelativeTo(RPath(Sync, "/a"))->String(), "/b");
  EXPECT_EQ(RPath(Sync, "/a/").RelativeTo(RPath(Sync, "/a"))->String(), "/");
  // The empty base has prefix "/" and length 0, so the whole path is passed on and New trims its
  // final slash.
  EXPECT_EQ(RPath(Sync, "/a/b/c/").RelativeTo(RPath(Sync, ""))->String(), "/a/b/c");
  EXPECT_EQ(RPath(Sync, "/a/b").RelativeTo(RPath(Backup, "/a")).error().Message(),
            "/sync/a/b is not a child of /backup/a");
  EXPECT_EQ(RPath(Sync, "/ab").RelativeTo(RPath(Sync, "/a")).error().Message(), "/sync/ab is not a child of /sync/a");

  EXPECT_EQ(RPath(Sync, "/").RelativeToModule(Sync)->String(), "/");
  // New keeps the two root spellings apart, so "" does not turn into "/".
  EXPECT_EQ(RPath(Sync, "").RelativeToModule(Sync)->String(), "");
  EXPECT_EQ(RPath(Sync, "/a/b/").RelativeToModule(Sync)->String(), "/a/b");
  EXPECT_EQ(RPath(Sync, "").RelativeToModule(Backup).error().Message(), "/sync is not in module /backup");
}

TEST(RPathCompare, EqualityAndParents) {
  EXPECT_TRUE(RPath(Sync, "/a/").Equal(RPath(Sync, "/a")));
  EXPECT_TRUE(RPath(Sync, "").Equal(RPath(Sync, "/")));
  EXPECT_FALSE(RPath(Sync, "/a").Equal(RPath(Backup, "/a")));
  EXPECT_TRUE(RPath(Sync, "/Docs/A").CaseInsensitiveEqual(RPath(Sync, "/docs/a/")));
  EXPECT_FALSE(RPath(Sync, "/a").CaseInsensitiveEqual(RPath(Trash, "/a")));
  struct Case {
    RPath p, q;
    bool want;
  } cases[] = {
      {{Sync, "/a"}, {Sync, "/a/b"}, true}, {{Sync, "/a"}, {Sync, "/a/"}, true},
      {{Sync, "/a"}, {Sync, "/ab"}, false}, {{Sync, ""}, {Sync, "/x"}, true},
      {{Sync, "/a"}, {Backup, "/a/b"}, false}, {{Sync, "/a"}, {Sync, "/a"}, false},
  };
  // The check is a plain text prefix with a closing slash, so "/a" counts as parent of "/a/"
  // although Equal treats them as the same path.
  for (const auto& c : cases) EXPECT_EQ(c.p.IsParentOf(c.q), c.want) << c.p.Path() << " of " << c.q.Path();
  // Module and path both take part in equality: "/a" in sync and in backup are two entries, and
  // the repeated sync path is dropped.
  std::unordered_set<RPath> set = {RPath(Sync, "/a"), RPath(Backup, "/a"), RPath(Sync, "/a")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(RPath().IsEmpty());
  EXPECT_EQ(fmt::format("{}", RPath(Trash, "/x")), "/trash/x");
}

}  // namespace remotepath_test
}  // namespace
}  // namespace qorsa::remotepath
