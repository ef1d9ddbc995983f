/*
 * Drives LPath from text to value and back: construction, queries, comparison, joining, refusal of
 * outside names, relative paths, stored bytes and JSON. Table tests send each row through the call
 * under test and print the input when it fails. Fixtures come from P, or from Raw where a trailing
 * "/" or the root has to survive. HOME and the working directory belong to the whole process, so a
 * test that changes one must restore it for the tests that follow.
 */
#include "pkg/path/localpath/localpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorsa::localpath {
namespace {
namespace localpath_test {

// Accepts relative and empty texts, on which NewFromAbsolute would abort. P("/") is the empty
// path, so tests of the root use Raw.
LPath P(std::string_view s) { return FromBytes(s); }
// FromBytes drops a trailing "/": fixtures that need one go through NewFromAbsolute.
LPath Raw(std::string_view s) { return NewFromAbsolute(s); }

// U+00E9 as one code point, the NFC form.
const std::string kE = "\xC3\xA9";
// The same letter as "e" plus the combining accent U+0301, the NFD form: equal to kE after
// normalisation, different in bytes.
const std::string kEd = "e\xCC\x81";

std::string Cwd() {
  char buf[4096];
  return std::string(getcwd(buf, sizeof buf));
}

// Sets HOME for one test and puts the old value back.
class HomeEnv {
 public:
  // A null value removes HOME, which is not the same as setting it to an empty text.
  explicit HomeEnv(const char* value) {
    // Copied before the change, because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  // A failed ASSERT returns from the test body, so the destructor restores HOME on that way out
  // too.
  ~HomeEnv() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Without a value when HOME was not set before; the destructor then removes it instead of
  // leaving an empty one.
  std::optional<std::string> old_;
};

// The home prefix is replaced as plain text, with no check for a name boundary: "~other/x" becomes
// "/home/u" + "other/x". A "~" further inside the text stays.
TEST(LPathPublicString, ExpandsHomeMakesAbsoluteAndCleans) {
  HomeEnv home("/home/u");
  // Read at run time, since the relative rows depend on where the test is started. From "/",
  // "docs/../a" must give "/a" and not "//a".
  const std::string wd = Cwd();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", "/home/u"},
      {"~/Docs/", "/home/u/Docs"},
      {"$HOME/x", "/home/u/x"},
      {"$HOMEdir", "/home/udir"},
      {"~other/x", "/home/uother/x"},
      {"/a/~/b", "/a/~/b"},
      {"docs/../a", wd == "/" ? "/a" : wd + "/a"},
      {"", wd},
      {"/", "/"},
      {"//a//b/./c/..", "/a/b"},
      {"/../..", "/"},
      {"/x/" + kEd, "/x/" + kE},
      // A name with invalid UTF-8 keeps its bytes and leaves the others to be normalised,
      // also when cleaning removes it.
      {"/x/" + kEd + "/\xFF/..", "/x/" + kE},
      {"/\xFF/" + kEd, "/\xFF/" + kE},
      {"/" + kEd + "\xFF", "/" + kEd + "\xFF"},
      // A mark after "~" combines with the home folder's last letter (u + U+0301 = U+00FA).
      {"~\xCC\x81/x", "/home/\xC3\xBA/x"},
  };
  for (const auto& c : cases) {
    auto p = NewFromPublicString(c.in);
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->String(), c.want) << c.in;
  }
}

// An unset HOME replaces the prefix by nothing. The rest, "/x", is already absolute, so the
// working directory plays no part.
TEST(LPathPublicString, UnsetHomeCountsAsEmpty) {
  HomeEnv home(nullptr);
  EXPECT_EQ(NewFromPublicString("~/x")->String(), "/x");
  EXPECT_EQ(NewFromPublicString("$HOME/y/")->String(), "/y");
}

// Enters a fresh folder and removes it, so the process stands in a directory that no longer has a
// path.
TEST(LPathPublicString, WorkingDirectoryFailureIsReturned) {
  char tmpl[] = "/tmp/lpath-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The open descriptor is the way back: fchdir needs no path name.
  int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(tmpl), 0);
  ASSERT_EQ(rmdir(tmpl), 0);
  // The results are only collected here and checked after fchdir, so a failed check cannot leave
  // later tests in the removed folder.
  auto rel = NewFromPublicString("docs");
  auto abs = NewFromPublicString("/still/fine");
  auto a = P("x").Abs();
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
  ASSERT_FALSE(rel.has_value());
  // The message gains the prefix "getwd: ", yet errors::Is must still find the cause underneath.
  EXPECT_TRUE(errors::Is(rel.error(), errors::ErrNotExist())) << rel.error().Message();
  EXPECT_EQ(rel.error().Message().rfind("getwd: ", 0), 0u) << rel.error().Message();
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->String(), "/still/fine");
  EXPECT_FALSE(a.has_value());
}

// The text itself is not cleaned: "/x/" without elements keeps its "/" and "/a/../b" its "..".
// Empty elements vanish after "/x" but not after "/", where "" and "b" give "//b".
TEST(LPathAbsolute, AppendsElements) {
  struct Case {
    std::string text;
    std::vector<std::string> elems;
    std::string want;
  } cases[] = {
      {"/", {"a"}, "/a"},
      {"/x", {"/a/", "b"}, "/x/a/b"},
      {"/x/", {"a"}, "/x/a"},
      {"/x/", {}, "/x/"},
      {"/", {"", "b"}, "//b"},
      {"/x", {"", "", "c"}, "/x/c"},
      {"/a/../b", {}, "/a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewFromAbsoluteList(c.text, c.elems).String(), c.want) << c.text;
  EXPECT_EQ(NewFromAbsolute("/r", "a", "b").String(), "/r/a/b");
}

// EXPECT_DEATH runs the statement in a child process and matches its stderr, so the abort does not
// end the test run. The double space in "path  has" surrounds the empty text.
TEST(LPathDeathTest, ProgrammingErrorsStopTheProgram) {
  EXPECT_DEATH(NewFromAbsolute("docs"), "path docs has invalid root");
  EXPECT_DEATH(NewFromAbsolute(""), "path  has invalid root");
  EXPECT_DEATH(P("a").MustDir(), "Could not mustDir fora");
  EXPECT_DEATH(P("/ra").MustRelativeTo(P("/r")), "/ra is not a child of /r");
}

TEST(LPathQueries, BaseExtDirComponents) {
  struct Case {
    std::string p, base, ext;
    std::optional<std::string> dir;
  } cases[] = {
      {"/a/b/", "b", "", "/a"},
      {"/a/b:", "b", "", "/a"},
      {"a", "a", "", std::nullopt},
      {"/a/b.tar.gz", "b.tar.gz", ".gz", "/a"},
      {"/a.b/c", "c", "", "/a.b"},
      {"/a/.bashrc", ".bashrc", ".bashrc", "/a"},
      {"/a", "a", "", "/"},
      {"/", "", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // P takes the texts without a leading "/", on which Raw would abort. Raw takes the others, so
    // "/a/b/" and "/" reach the methods with their last "/".
    LPath p = (c.p.empty() || c.p.front() != '/') ? P(c.p) : Raw(c.p);
    EXPECT_EQ(p.Base(), c.base) << c.p;
    EXPECT_EQ(p.Ext(), c.ext) << c.p;
    auto d = p.Dir();
    // Once presence agrees, a value in d means that c.dir can be read too.
    ASSERT_EQ(d.has_value(), c.dir.has_value()) << c.p;
    if (d) {
      EXPECT_EQ(d->String(), *c.dir) << c.p;
    }
  }
  EXPECT_EQ(P("/a/b").Components(), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(Raw("/").Components(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(P("/a/b/c").RecursiveDir(2)->String(), "/a");
  // The first step gives "/", which has no parent, so the walk already ends at the second.
  EXPECT_FALSE(P("/a").RecursiveDir(3).has_value());
  EXPECT_EQ(P("/a/b").RecursiveDir(0)->String(), "/a/b");
  EXPECT_EQ(P("/a/b").MustDir().String(), "/a");
  EXPECT_FALSE(LPath().IsRoot());
  EXPECT_TRUE(LPath().IsEmpty());
  EXPECT_TRUE(Raw("/").IsRoot());
  EXPECT_EQ(P("/" + kEd).AsNFC(), "/" + kE);
  EXPECT_EQ(P("/" + kE).AsNFD(), "/" + kEd);
}

TEST(LPathCompare, EqualAndParent) {
  EXPECT_TRUE(Raw("/a/").Equal(P("/a")));
  // Ignoring one trailing "/" reduces the root to the empty text, so these two compare equal
  // although IsRoot tells them apart.
  EXPECT_TRUE(Raw("/").Equal(LPath()));
  EXPECT_FALSE(P("/a").Equal(P("/A")));
  // U+00C9 against U+00E9: the case mapping has to reach beyond ASCII.
  EXPECT_TRUE(P("/Docs/" + std::string("\xC3\x89")).CaseInsensitiveEqual(Raw("/docs/" + kE + "/")));
  struct Case {
    std::string p, q;
    bool want;
  } cases[] = {
      {"/a", "/a/b", true}, {"/a", "/ab", false}, {"/a", "/a/", false}, {"/a", "/a", false},
      {"/", "/x", true},    {"/", "/", false},    {"/a/", "/a/b/c", true}, {"/a/b", "/a", false},
  };
  for (const auto& c : cases) {
    // Both directions are checked on each row. "/ab" shares the text "/a" but is no child, and
    // "/a/" is "/a" itself.
    EXPECT_EQ(Raw(c.p).IsParentOf(Raw(c.q)), c.want) << c.p << " of " << c.q;
    EXPECT_EQ(Raw(c.q).IsChildOf(Raw(c.p)), c.want) << c.q << " below " << c.p;
  }
}

TEST(LPathCombine, JoinJoinRelRename) {
  // The element "/" is not empty, so it adds its separator and is then trimmed to nothing.
  EXPECT_EQ(P("/x").Join("/").String(), "/x/");
  // With no element to follow, the root loses its only "/" and becomes the empty path.
  EXPECT_EQ(Raw("/").Join().String(), "");
  EXPECT_EQ(Raw("/").Join("a").String(), "/a");
  EXPECT_EQ(Raw("/x/").Join("/a/", "", "b/").String(), "/x/a/b");
  EXPECT_EQ(P("/x").Join("..", "y").String(), "/x/../y");  // no cleaning
  using relativepath::FromText;
  EXPECT_EQ(Raw("/").JoinRel(FromText("/a")).String(), "/a");
  EXPECT_EQ(P("/r").JoinRel(FromText("/")).String(), "/r");
  // The two forms without components differ here: "/" returns the path unchanged, "" still adds
  // the separator.
  EXPECT_EQ(P("/r").JoinRel(FromText("")).String(), "/r/");
  EXPECT_EQ(P("/r").JoinRel(FromText("/a/b")).String(), "/r/a/b");
  EXPECT_EQ(P("/a/b").RenameBase("c").String(), "/a/c");
  EXPECT_EQ(Raw("/").RenameBase("c").String(), "/c");
  EXPECT_EQ(P("/a/b").AppendExtension("tmp").String(), "/a/b.tmp");
}

TEST(LPathSafeJoin, RefusesNamesThatLeaveTheFolder) {
  const LPath root = P("/srv/root");
  // The explicit length keeps the NUL in the last name; without it the string would be "a", which
  // is a valid name.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("/etc"), std::string("x/"), std::string("a\0", 2)}) {
    auto r = root.SafeJoin(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid name ", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(root.SafeJoin("a.txt")->String(), "/srv/root/a.txt");
  // Only the exact names "." and ".." are refused, so a name that merely starts with dots passes.
  EXPECT_EQ(root.SafeJoin("..a")->String(), "/srv/root/..a");
  EXPECT_EQ(Raw("/").SafeJoin("etc")->String(), "/etc");

  using relativepath::FromText;
  // Components are judged one by one, not by where the path ends up: "/a/." stays inside the root
  // and is refused all the same.
  for (std::string bad : {std::string("/a/../../etc"), std::string("/.."), std::string("/a//b"),
                          std::string("/./a"), std::string("/a/."), std::string("/a\0/b", 5)}) {
    auto r = root.SafeJoinRel(FromText(bad));
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(root.SafeJoinRel(relativepath::New("a", "b.txt"))->String(), "/srv/root/a/b.txt");
  EXPECT_EQ(root.SafeJoinRel(FromText("/a/b/"))->String(), "/srv/root/a/b");
  EXPECT_EQ(root.SafeJoinRel(FromText("/"))->String(), "/srv/root");
  EXPECT_EQ(root.SafeJoinRel(FromText(""))->String(), "/srv/root");
}

TEST(LPathRelativeTo, BelowEqualAndNotAChild) {
  EXPECT_EQ(P("/r/a/b").RelativeTo(P("/r"))->String(), "/a/b");
  EXPECT_EQ(P("/r").RelativeTo(Raw("/r/"))->String(), "/");
  EXPECT_EQ(P("/x").RelativeTo(Raw("/"))->String(), "/x");
  // FromBytes kept the decomposed name; RelativeTo composes the rest.
  EXPECT_EQ(P("/r/caf" + kEd).RelativeTo(P("/r"))->String(), "/caf" + kE);
  EXPECT_EQ(Raw("/r/a//").RelativeTo(P("/r"))->String(), "/a");
  auto bad = P("/ra").RelativeTo(P("/r"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "/ra is not a child of /r");
  EXPECT_EQ(P("/r/a").MustRelativeTo(P("/r")).String(), "/a");
}

TEST(LPathBytesAndJSON, StoredForms) {
  EXPECT_EQ(FromBytes("/a/").String(), "/a");
  EXPECT_TRUE(FromBytes("/").IsEmpty());
  struct Case {
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {"C:\\Users", "C:/Users"}, {"/a/b/", "/a/b/"}, {"", ""}, {nullptr, ""}, {"\\\\srv\\x", "//srv/x"},
  };
  for (const auto& c : cases) {
    auto r = LPath::FromJSON(c.in);
    ASSERT_TRUE(r.has_value()) << c.in.dump();
    EXPECT_EQ(r->String(), c.want);
  }
  // An Error tests true when it holds a failure. "{}" and "7" are valid JSON of the wrong type,
  // and p must keep its old value after both.
  LPath p = P("/keep");
  EXPECT_TRUE(p.UnmarshalJSON("{}"));
  EXPECT_TRUE(p.UnmarshalJSON("7"));
  EXPECT_EQ(p.String(), "/keep");
  // The raw string holds two backslashes, which JSON reads as one and FromJSON turns into "/".
  EXPECT_FALSE(p.UnmarshalJSON(R"("D:\\x")"));
  EXPECT_EQ(p.String(), "D:/x");
  EXPECT_EQ(nlohmann::json(P("/a&b")).dump(), R"("/a&b")");
  // A file name that is not valid UTF-8 still writes (as U+FFFD), and dump does not throw.
  EXPECT_EQ(P("/bad\xFF").ToJSON().dump(), "\"/bad\xEF\xBF\xBD\"");
  EXPECT_EQ(fmt::format("<{}>", P("/x")), "</x>");
}

TEST(LPathContainers, HashAndStack) {
  // Hash and == both use the exact text, so the two "/a" count once; "/a/" would be a separate
  // member although Equal accepts it.
  std::unordered_set<LPath> set = {P("/a"), P("/a"), P("/b")};
  EXPECT_EQ(set.size(), 2u);
  PathStack s;
  s.Push(P("/x"));
  s.Push(P("/y"));
  EXPECT_EQ(s.Pop()->String(), "/y");
  EXPECT_EQ(s.Pop()->String(), "/x");
  EXPECT_FALSE(s.Pop().has_value());
}

// A ".." cancels the name before it. With none left it stays in a relative path ("a/../.." gives
// "..") and is dropped at the root ("/.." gives "/").
TEST(LPathClean, LexicalRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"a/../..", ".."}, {"/a/./b/../../c/", "/c"}, {"//x//", "/x"},
      {"a/b/..", "a"}, {"../a", "../a"}, {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

}  // namespace localpath_test
}  // namespace
}  // namespace qorsa::localpath
