/*
 * Pins the exact bytes that normalising, lower-casing, decoding and repairing text must give,
 * several of them from tables of input and expected output. Non-ASCII input is written as hex
 * escapes, so the composed and decomposed forms of a character stay distinct in the source. The
 * shared constants hold an accented letter and a Hangul syllable in both forms.
 */
#include "pkg/strings/strings.h"

#include <gtest/gtest.h>

namespace qorsa::strings {
namespace {
namespace strings_test {

const std::string kComposed = "\xC3\xA9";          // U+00E9
const std::string kDecomposed = "e\xCC\x81";       // e + U+0301
const std::string kHangulNFC = "\xEA\xB0\x80";     // U+AC00
const std::string kHangulNFD = "\xE1\x84\x80\xE1\x85\xA1";

TEST(StringsNormalise, ComposesAndDecomposes) {
  struct Case {
    std::string in, nfc, nfd;
  } cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt", "plain/ascii.txt"},
      {kDecomposed, kComposed, kDecomposed},
      {kComposed, kComposed, kDecomposed},
      {"/caf" + kDecomposed + "/x", "/caf" + kComposed + "/x", "/caf" + kDecomposed + "/x"},
      {kHangulNFD, kHangulNFC, kHangulNFD},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToNFC(c.in), c.nfc) << c.in;
    EXPECT_EQ(ToNFD(c.in), c.nfd) << c.in;
    EXPECT_EQ(IsNFC(c.in), c.in == c.nfc) << c.in;
  }
}

TEST(StringsNormalise, InvalidUTF8IsLeftUnchanged) {
  // The second input starts with a sequence that NFC would compose; the lone C3 at its end must
  // keep the whole text unchanged. The last is plain ASCII with a zero byte, kept by giving its
  // length.
  for (std::string bad : {std::string("\xFF", 1), kDecomposed + "\xC3", std::string("\xED\xA0\x80"),
                          std::string("\xC0\xAF"), std::string("a\0b", 3)}) {
    EXPECT_EQ(ToNFC(bad), bad);
    EXPECT_EQ(ToNFD(bad), bad);
  }
}

TEST(StringsToLower, SimpleMappingOfEveryCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/Docs/A.TXT", "/docs/a.txt"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},        // ÉTÉ
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ: simple mapping, no final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},                      // ẞ -> ß
      {"A\xFF" "B", "a\xFF" "b"},                        // invalid byte kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(StringsDecodeRune, MatchesTheValidityRules) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {kComposed, 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xC0\x80", kRuneError, 1},       // overlong
      {"\xED\xB0\x80", kRuneError, 1},   // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},       // truncated
      {"\x80", kRuneError, 1},
      {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    // The size tells a real U+FFFD, which takes 3 bytes, from an error, which takes 1, though the
    // code point is the same.
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

TEST(StringsToValidUTF8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUTF8("/a/" + kComposed), "/a/" + kComposed);
  // The literal is split before b, a hex digit that would otherwise join the escape.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToValidUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8(""), "");
}

TEST(StringsEscapeInvalidUTF8, WritesEachInvalidByteAsHex) {
  EXPECT_EQ(EscapeInvalidUTF8("/a/" + kComposed), "/a/" + kComposed);
  EXPECT_EQ(EscapeInvalidUTF8("bad\xFF\xFEname"), "bad\\xff\\xfename");
  // C3 is no continuation byte, so E2 fails alone, 82 follows as a stray, and the valid C3 A9
  // after them survives.
  EXPECT_EQ(EscapeInvalidUTF8("\xE2\x82" "\xC3\xA9"), "\\xe2\\x82\xC3\xA9");
  // Five invalid bytes become twenty ASCII characters.
  EXPECT_TRUE(IsValidUTF8(EscapeInvalidUTF8("\xED\xA0\x80\xC0\xAF")));
}

TEST(StringsAppendRune, RoundTripsAndReplacesNonScalars) {
  // One code point for each encoded length, from 1 to 4 bytes.
  for (char32_t cp : {U'a', char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600)}) {
    std::string s;
    AppendRune(s, cp);
    EXPECT_EQ(DecodeRune(s, 0).cp, cp);
    EXPECT_EQ(DecodeRune(s, 0).size, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}

}  // namespace strings_test
}  // namespace
}  // namespace qorsa::strings
