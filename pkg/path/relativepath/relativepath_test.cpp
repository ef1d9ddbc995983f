/*
 * Checks path values and their comparison, navigation, joining and JSON behaviour against expected
 * texts. Table rows feed raw text through P, while the New cases show what building a path does to
 * its components. Comparisons are mostly made on String(), so a stray or lost trailing slash shows
 * up in the result. One test also compares Less with LessReference on random bytes.
 */
#include "pkg/path/relativepath/relativepath.h"

#include <algorithm>
#include <random>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorsa::relativepath {
namespace {
namespace relativepath_test {

// Goes through FromText, which keeps a trailing slash; New would trim it and the slash rows would
// lose their point.
Path P(std::string s) { return FromText(std::move(s)); }

// One letter in its composed and decomposed spelling. New composes the second into the first,
// while the comparison methods treat them as different.
const std::string kE = "\xC3\xA9";      // U+00E9
const std::string kEd = "e\xCC\x81";    // e + U+0301

// By byte value '-' (0x2D) and '.' (0x2E) come before '/' (0x2F), so a plain string comparison
// would put "/a-b" before "/a/b". Less ranks the slash lowest instead. The literal "/\xFF" "a" is
// split because the hex escape would otherwise take in the letter a.
TEST(RelPathLess, SlashSortsBeforeEveryOtherCharacter) {
  struct Case {
    std::string p, q;
    bool want;
  } cases[] = {
      {"/a/b", "/a-b", true},   {"/a/b", "/a.txt", true}, {"/a-b", "/a.txt", true},
      {"/a-b", "/a/b", false},  {"/a", "/a/b", true},     {"/a/b", "/a", false},
      {"/ab", "/a/c", false},   {"/a/c", "/ab", true},    {"/a", "/a", false},
      {"", "/a", true},         {"/a", "", false},        {"", "", false},
      {"/a", "/b", true},       {"/b", "/a", false},      {"/Z", "/a", true},
      {"/" + kE, "/f", false},  {"/f", "/" + kE, true},   {"/" + kE + "/x", "/" + kE + "x", true},
      // invalid bytes read as U+FFFD, one byte each, so two different ones compare equal
      {"/\xFF", "/\xFE", false}, {"/\xFE", "/\xFF", false}, {"/\xFF", "/\xFF" "a", true},
      {"/\xFF", "/\xEF\xBF\xBC", false},  // U+FFFD > U+FFFC
  };
  for (const auto& c : cases) EXPECT_EQ(P(c.p).Less(P(c.q)), c.want) << c.p << " < " << c.q;
}

TEST(RelPathLess, SharedPrefixShortcutAgreesWithTheCharacterReading) {
  // Random texts over bytes that make valid, truncated and stray UTF-8 sequences.
  const std::string alphabet[] = {"/", "a", "-", ".", "\xC3", "\xA9", "\xE2", "\x82", "\xAC", "\xFF", "\xF0", "\x9F"};
  // The fixed seed repeats the same texts on each run with a given standard library, so a mismatch
  // can be reproduced.
  std::mt19937 rng(7);
  // The upper bound of pick is the last index of alphabet, which has 12 entries; change both
  // together.
  std::uniform_int_distribution<int> len(0, 7), pick(0, 11);
  auto make = [&](const std::string& prefix) {
    std::string s = prefix;
    for (int i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    // Both paths start with the same random bytes and then get independent tails, so they can part
    // in the middle of a multi-byte sequence, for example after "\xE2\x82".
    std::string shared = make("");
    Path p = P(make(shared)), q = P(make(shared));
    // PrintToString escapes the unprintable bytes, which keeps a failure message readable.
    ASSERT_EQ(p.Less(q), LessReference(p, q)) << testing::PrintToString(p.String()) << " < "
                                              << testing::PrintToString(q.String());
  }
}

// The slash ranking keeps a folder's contents together: everything below "/a/b" comes before
// "/a/b-c", and everything below "/a" before "/a-b".
TEST(RelPathLess, SortedFolderContentsFollowTheFolder) {
  std::vector<Path> v = {P("/a.txt"), P("/a/b/c"), P("/a-b"), P("/a"), P("/a/b"), P("/b"), P("/a/b-c")};
  std::mt19937 rng(1);
  std::shuffle(v.begin(), v.end(), rng);
  std::sort(v.begin(), v.end());
  std::vector<std::string> got;
  for (auto& p : v) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/b-c", "/a-b", "/a.txt", "/b"}));
}

// Empty elements vanish and outer slashes are trimmed, but a lone "/" gives the root while empty
// strings alone give the empty path.
TEST(RelPathNew, TrimsAndComposesComponents) {
  EXPECT_EQ(New("a", "", "/b/").String(), "/a/b");
  EXPECT_EQ(New().String(), "");
  EXPECT_TRUE(New().IsEmpty());
  EXPECT_EQ(New("", "").String(), "");
  EXPECT_EQ(New("/").String(), "/");
  EXPECT_EQ(New("a/b").String(), "/a/b");
  EXPECT_EQ(New(kEd).String(), "/" + kE);
  EXPECT_EQ(New(kEd).String(), New(kE).String());
  EXPECT_EQ(NewList(std::vector<std::string>{"x", "y"}).String(), "/x/y");
}

// Equal is not symmetric at the root: "" equals "/", yet "/" does not equal "".
// CaseInsensitiveEqual accepts both directions.
TEST(RelPathEqual, TrailingSlashAndRootRules) {
  struct Case {
    std::string p, q;
    bool eq, ci;
  } cases[] = {
      {"", "/", true, true},   {"/", "", false, true},   {"/a/", "/a", true, true},
      {"/", "//", false, false}, {"/a", "/b", false, false}, {"/Docs/A", "/docs/a/", false, true},
      {"/" + kE, "/" + kEd, false, false},  // no normalisation in comparisons
      {"/\xC3\x89", "/" + kE, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.p).Equal(P(c.q)), c.eq) << c.p << " == " << c.q;
    EXPECT_EQ(P(c.p).CaseInsensitiveEqual(P(c.q)), c.ci) << c.p << " ~ " << c.q;
  }
}

// A text without a slash, such as "a", has no parent and an empty base, although Split still
// returns it as a component. A doubled slash stays visible as an empty component.
TEST(RelPathQueries, DirBaseSplitAsStack) {
  struct Case {
    std::string p;
    std::optional<std::string> dir;
    std::string dirOrRoot, base;
    std::vector<std::string> split;
  } cases[] = {
      {"/a", "/", "/", "a", {"a"}},
      {"/", std::nullopt, "/", "", {}},
      {"", std::nullopt, "/", "", {}},
      {"a", std::nullopt, "/", "", {"a"}},
      {"/a/b/", "/a", "/a", "b", {"a", "b"}},
      {"/a//b", "/a/", "/a/", "b", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    auto d = P(c.p).Dir();
    EXPECT_EQ(d.has_value(), c.dir.has_value()) << c.p;
    // Dereferences only when both sides hold a value; a mismatch was already reported by the check
    // above.
    if (d && c.dir) {
      EXPECT_EQ(d->String(), *c.dir) << c.p;
    }
    EXPECT_EQ(P(c.p).DirOrRoot().String(), c.dirOrRoot) << c.p;
    EXPECT_EQ(P(c.p).Base(), c.base) << c.p;
    EXPECT_EQ(P(c.p).Split(), c.split) << c.p;
  }
  auto strs = [](const std::vector<Path>& v) {
    std::vector<std::string> out;
    for (auto& p : v) out.push_back(p.String());
    return out;
  };
  // The stack runs from the topmost ancestor down to the path itself, and the root is listed only
  // when it is the path.
  EXPECT_EQ(strs(P("/a/b").AsStack()), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(strs(P("/").AsStack()), (std::vector<std::string>{"/"}));
  EXPECT_TRUE(P("").AsStack().empty());
}

// A trailing slash alone does not make a child, so "/a" is not a parent of "/a/", nor "" of "/".
TEST(RelPathIsParentOf, StrictlyBelow) {
  struct Case {
    std::string p, q;
    bool want;
  } cases[] = {
      {"/a", "/a/b", true}, {"/a", "/a/b/c/", true}, {"/a", "/ab", false}, {"/a", "/a/", false},
      {"/a", "/a", false},  {"", "/x", true},        {"/", "/x", true},    {"", "/", false},
      {"/a/", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(P(c.p).IsParentOf(P(c.q)), c.want) << c.p << " of " << c.q;
}

TEST(RelPathJoin, ElementsAndRelativePaths) {
  EXPECT_EQ(P("/").Join().String(), "/");
  EXPECT_EQ(P("").Join("a").String(), "/a");
  EXPECT_EQ(P("/a/").Join("b", "", "c").String(), "/a/b/c");
  EXPECT_EQ(P("/a").Join("/b").String(), "/a//b");  // elements are not trimmed
  EXPECT_EQ(P("").Join("").String(), "/");

  // Joining "/" leaves the left side as it is, whereas joining "" adds a slash: "/a" becomes
  // "/a/".
  struct Case {
    std::string p, r, want;
  } rel[] = {
      {"/a", "/", "/a"}, {"/a", "", "/a/"}, {"/", "/x", "/x"}, {"", "/x", "/x"}, {"/a/", "/", "/a/"},
      {"/a/", "/b/c", "/a/b/c"},
  };
  for (const auto& c : rel) EXPECT_EQ(P(c.p).JoinRel(P(c.r)).String(), c.want) << c.p << " + " << c.r;
}

// The explicit length 3 keeps the NUL inside the string; the plain constructor would stop at it
// and test the valid name "a".
TEST(RelPathSafeJoin, RefusesEveryNameThatIsNotOneComponent) {
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a/"), std::string("/a"), std::string("a\0b", 3)}) {
    auto r = P("/root").SafeJoin(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(r.error().Message().rfind("invalid name \"", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(P("/root").SafeJoin(std::string("a\0b", 3)).error().Message(), "invalid name \"a\\x00b\"");
  // Dots are refused only when the whole name is "." or "..", so "..." and "a..b" pass.
  for (std::string good : {std::string("a"), std::string("..."), std::string(".hidden"), std::string("a..b"), kE, std::string("a b")}) {
    auto r = P("/root").SafeJoin(good);
    ASSERT_TRUE(r.has_value()) << good;
    EXPECT_EQ(r->String(), "/root/" + good);
  }
  EXPECT_EQ(P("").SafeJoin("x")->String(), "/x");
}

// The remainder keeps its trailing slash: "/a/b/" below "/a" is "/b/".
TEST(RelPathRelativeTo, BelowAndNotAChild) {
  struct Case {
    std::string p, base, want;
  } ok[] = {
      {"/a/b", "/a", "/b"}, {"/a", "/a/", "/"}, {"/x", "", "/x"}, {"/a/b/", "/a", "/b/"},
      {"/a/b/c", "/a/", "/b/c"}, {"/", "/", "/"},
  };
  for (const auto& c : ok) {
    auto r = P(c.p).RelativeTo(P(c.base));
    ASSERT_TRUE(r.has_value()) << c.p;
    EXPECT_EQ(r->String(), c.want) << c.p << " below " << c.base;
  }
  auto bad = P("/a").RelativeTo(P("/b"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "/a is not a child of /b");
  EXPECT_EQ(P("/ab").RelativeTo(P("/a")).error().Message(), "/ab is not a child of /a");
}

// The receiver is the ancestor and the argument the deeper path; the error texts name the argument
// first.
TEST(RelPathTopChildDirectory, NameOnTheWayDown) {
  EXPECT_EQ(P("/a").TopChildDirectory(P("/a/b/c")).value(), "b");
  EXPECT_EQ(P("").TopChildDirectory(P("/x/y")).value(), "x");
  EXPECT_EQ(P("/a").TopChildDirectory(P("/a/b")).value(), "b");
  EXPECT_EQ(P("/a").TopChildDirectory(P("/a")).error().Message(), "/a is equal to /a");
  EXPECT_EQ(P("/a/b").TopChildDirectory(P("/a")).error().Message(), "/a is not a child of /a/b");
}

// All trailing slashes go at once. If reading dropped just one, "/a//" would become "/a/" and,
// after being written and read again, "/a". Inner doubled slashes stay.
TEST(RelPathJSON, ReadsStringsAndNull) {
  struct Case {
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {"/a/", "/a"}, {"/", "/"}, {"", ""}, {nullptr, ""}, {"//", "/"}, {"/a", "/a"},
      // Read back, written and read again, a path stays what it was the first time.
      {"/a//", "/a"}, {"a//", "a"}, {"///", "/"}, {"/a//b/", "/a//b"},
  };
  for (const auto& c : cases) {
    auto r = Path::FromJSON(c.in);
    ASSERT_TRUE(r.has_value()) << c.in.dump();
    EXPECT_EQ(r->String(), c.want) << c.in.dump();
  }
  EXPECT_FALSE(Path::FromJSON(nlohmann::json(5)).has_value());
  EXPECT_FALSE(Path::FromJSON(nlohmann::json::array()).has_value());

  Path p = P("/keep");
  // The returned error converts to true on failure, so EXPECT_TRUE means the text was refused and
  // p must keep its old value.
  EXPECT_TRUE(p.UnmarshalJSON("42"));
  EXPECT_TRUE(p.UnmarshalJSON("not json"));
  EXPECT_EQ(p.String(), "/keep");
  EXPECT_FALSE(p.UnmarshalJSON("\"/x/\""));
  EXPECT_EQ(p.String(), "/x");
  EXPECT_FALSE(p.UnmarshalJSON("null"));
  EXPECT_TRUE(p.IsEmpty());

  EXPECT_EQ(P("/a/<b>").ToJSON(), nlohmann::json("/a/<b>"));
  nlohmann::json j = {{"p", P("/x")}};
  EXPECT_EQ(j.dump(), R"({"p":"/x"})");
}

TEST(RelPathPathStack, LastPathOnTop) {
  auto s = NewPathStack({P("/x"), P("/y")});
  EXPECT_EQ(s.Pop()->String(), "/y");
  EXPECT_EQ(s.Pop()->String(), "/x");
  EXPECT_FALSE(s.Pop().has_value());
}

// P("/a") and New("a") hold the same text, so they must hash alike and compare equal for the
// lookup to succeed.
TEST(RelPathHash, UsableInContainers) {
  std::unordered_set<Path> set = {P("/a"), P("/a"), P("/b")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(New("a")));
  EXPECT_EQ(Root().String(), "/");
}

}  // namespace relativepath_test
}  // namespace
}  // namespace qorsa::relativepath
