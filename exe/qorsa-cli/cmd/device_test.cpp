/*
 * Checks how device names are split, suggested, validated and asked for, using string streams in
 * place of a terminal. The first three tests call the name functions directly with tables or lists
 * of names. The last one drives the prompt loop through a refused answer, an empty answer and the
 * end of input. DeviceSetup, which needs a daemon client, is not called here.
 */
#include "exe/qorsa-cli/cmd/device.h"

#include <sstream>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/input/input.h"

namespace qorsa::cmd {
namespace {
namespace device_test {

TEST(DeviceNameTest, Suggestions) {
  // These two names take the numbers 0 and 1 of the base "pc", so the next free one is 2, even
  // when "pc (1)" is the name asked for.
  const std::vector<std::string> existing = {"pc", "pc (1)"};
  EXPECT_EQ(suggestDeviceName("pc", existing), "pc (2)");
  EXPECT_EQ(suggestDeviceName("laptop", existing), "laptop");
  EXPECT_EQ(suggestDeviceName("pc (5)", existing), "pc (5)");
  EXPECT_EQ(suggestDeviceName("pc (1)", existing), "pc (2)");
  // The bare name is still free although a numbered one exists.
  EXPECT_EQ(suggestDeviceName("pc", {"pc (1)"}), "pc");
  EXPECT_EQ(suggestDeviceName("PC", existing), "PC");  // case matters
  EXPECT_EQ(suggestDeviceName("pc", {"pc", "pc (2)"}), "pc (1)");
  EXPECT_EQ(suggestDeviceName("pc", {}), "pc");
}

TEST(DeviceNameTest, ParseName) {
  struct {
    const char* text;
    const char* base;
    std::optional<int64_t> number;
  } cases[] = {{"pc (x)", "pc (x)", std::nullopt}, {"pc (3)", "pc", 3},
               {" (3)", "(3)", std::nullopt},        {"  pc ( 4 ) ", "pc", 4},
               {"pc (-2)", "pc", -2},                {"pc(3)", "pc(3)", std::nullopt},
               {"a (1) (2)", "a (1)", 2}};
  for (const auto& c : cases) {
    ParsedName p = parseName(c.text);
    EXPECT_EQ(p.base, c.base) << c.text;
    EXPECT_EQ(p.number, c.number) << c.text;
  }
}

TEST(DeviceNameTest, Rules) {
  struct {
    const char* name;
    const char* err;
  } cases[] = {
      {"ab", "the device name must be 3 or more characters"},
      {"Qorsa", "the device name cannot be [Qorsa]. Please choose a different name"},
      {"my/pc", "the device name cannot contain any of the following chars: <>/\\\\*&\\\"=?%:#"},
      {"a:b", "the device name cannot contain any of the following chars: <>/\\\\*&\\\"=?%:#"},
      {"tab\there", "the device name cannot contain any of the following chars: <>/\\\\*&\\\"=?%:#"},
      {"my pc", ""},
  };
  // A valid name gives an empty message, which is what the "my pc" row expects.
  for (const auto& c : cases) EXPECT_EQ(validateDeviceNameError(c.name).Message(), c.err) << c.name;
}

TEST(DeviceNameTest, PromptRepeatsUntilValidAndEndsAtEndOfInput) {
  // The first line is refused for its length and the second is accepted without its outer blanks,
  // so the prompt appears twice in the output.
  std::istringstream in("ab\n  my laptop  \n");
  std::ostringstream out;
  EXPECT_EQ(*inputMultiWordString("Device name [pc]", "pc", in, out), "my laptop");
  EXPECT_EQ(out.str(), "Device name [pc]: the device name must be 3 or more characters\nDevice name [pc]: ");

  // The default is taken as it is, even when it breaks a rule.
  std::istringstream empty("\n");
  EXPECT_EQ(*inputMultiWordString("p", "ab", empty, out), "ab");

  // The one line is refused by the name rules, and the next read finds no more input. That ends in
  // an error and does not fall back to the default "pc".
  std::istringstream ended("Qorsa\n");
  auto r = inputMultiWordString("p", "pc", ended, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), input::ErrEndOfInput()));
}

}  // namespace device_test
}  // namespace
}  // namespace qorsa::cmd
