/*
 * Checks the stack's order, its behaviour when empty, its initial contents and its support for
 * values that cannot be copied.
 */
#include "pkg/container/stack.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qorsa::container {
namespace {
namespace stack_test {

TEST(ContainerStack, LastInFirstOut) {
  Stack<std::string> s;
  EXPECT_FALSE(s.Pop().has_value());
  s.Push("x");
  s.Push("y");
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.Pop(), "y");
  s.Push("z");
  EXPECT_EQ(s.Pop(), "z");
  EXPECT_EQ(s.Pop(), "x");
  EXPECT_FALSE(s.Pop().has_value());
  EXPECT_TRUE(s.IsEmpty());
}

TEST(ContainerStack, InitialItemsHaveTheLastOnTop) {
  // The braces form the vector, whose last element, 3, is the top.
  Stack<int> s({1, 2, 3});
  EXPECT_EQ(s.Pop(), 3);
  EXPECT_EQ(s.Pop(), 2);
  EXPECT_EQ(s.Pop(), 1);
}

// Compiles only while Push and Pop move their values.
TEST(ContainerStack, HoldsMoveOnlyValues) {
  Stack<std::unique_ptr<int>> s;
  s.Push(std::make_unique<int>(7));
  auto v = s.Pop();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
}

}  // namespace stack_test
}  // namespace
}  // namespace qorsa::container
