/*
 * Pins down how an error chain reads and how it is searched. The tests nest Wrap, WithInner and
 * the system constructors, then look into the result by text, by identity, by cause and by system
 * error number. Cause halts at the first layer that is not a label, while Is goes on through such
 * layers to the end.
 */
#include "pkg/errors/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qorsa::errors {
namespace {
namespace errors_test {

TEST(Error, NilAndMessages) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "");
  EXPECT_FALSE(Wrap(nil, "x")) << "wrapping nil stays nil";

  Error e = Wrap(Wrapf(New("boom"), "store.{}", "init"), "auth");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "auth: store.init: boom");
  EXPECT_EQ(fmt::format("{}", e), "auth: store.init: boom");
}

TEST(Error, CauseStopsAtFirstNonLabelLayer) {
  Error root = New("root");
  // WithInner adds nothing to the text it is given, so the message spells out "root" itself.
  Error withInner = WithInner("outer: root", root);
  Error labelled = Wrap(Wrap(withInner, "b"), "a");
  EXPECT_TRUE(Cause(labelled).SameAs(withInner));
  EXPECT_TRUE(Cause(root).SameAs(root));

  Error pathErr = Wrap(PathError("open", "/x", ENOENT), "load");
  EXPECT_NE(As<PathErrorNode>(Cause(pathErr)), nullptr) << "a path error is the cause, never looked through";
  EXPECT_EQ(Cause(pathErr).Message(), "open /x: no such file or directory");
}

TEST(Error, IsWalksTheWholeChain) {
  static const Error sentinel = NewSentinel("sentinel");
  // The sentinel lies beneath a label that lies beneath a WithInner layer, where Cause would
  // already have stopped.
  Error e = WithInner("ctx: sentinel", Wrap(sentinel, "inner"));
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(New("sentinel"), sentinel)) << "same text is not the same error";
  EXPECT_FALSE(Is(Error(), sentinel));

  Error notExist = Wrap(PathError("stat", "/a", ENOENT), "scan");
  EXPECT_TRUE(Is(notExist, ErrNotExist()));
  EXPECT_FALSE(Is(notExist, ErrPermission()));
  EXPECT_TRUE(Is(Wrap(Errno(EPERM), "x"), ErrPermission()));
  EXPECT_TRUE(Is(Wrap(Errno(EACCES), "x"), Errno(EACCES)));
  EXPECT_EQ(ErrnoOf(notExist), ENOENT);
  EXPECT_EQ(ErrnoOf(New("plain")), 0);
}

TEST(Error, SystemLayerTexts) {
  EXPECT_EQ(Errno(EIO).Message(), "input/output error");
  EXPECT_EQ(LinkError("rename", "/a", "/b", EXDEV).Message(), "rename /a /b: invalid cross-device link");
  EXPECT_EQ(SyscallError("fsync", EIO).Message(), "fsync: input/output error");
}

// The remainder test holds for negative input too: -3 % 2 is -1, which is not zero, so -3 fails
// like 3.
Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

TEST(Result, ValueOrError) {
  EXPECT_EQ(Half(4).value(), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "odd value 3");
}

}  // namespace errors_test
}  // namespace
}  // namespace qorsa::errors
