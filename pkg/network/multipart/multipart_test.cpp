/*
 * Drains multipart bodies in small pieces and compares them with the exact bytes of a form, or
 * with the error a wrong reader length must give. ReadAll drives Body::Read until it returns zero
 * or fails, so segment order, total length and the end of each reader are checked through the
 * public interface. A Body borrows its readers, so each test declares them before the Body and
 * they outlive it.
 */
#include "pkg/network/multipart/multipart.h"

#include <gtest/gtest.h>

namespace qorsa::multipart {
namespace {

// Reads the whole body in pieces of at most `piece` bytes.
Result<std::string> ReadAll(Body& b, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = b.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return errors::Fail(n.error());
    // A count of zero is the end of the body, not a pause to be retried.
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(Body, WritesPartsWithTheirHeadersBetweenBoundaries) {
  io::StringReader second("from a reader");
  std::vector<Part> parts;
  parts.push_back({.Header = FormFile("message", "message.pb", "application/protobuf"), .Data = "pb"});
  parts.push_back({.Header = {{"md5", "abc"}, {"name", "x.tree"}}, .Reader = &second, .Length = 13});
  Body b("BOUND", std::move(parts));
  const std::string want =
      "--BOUND\r\n"
      "Content-Disposition: form-data; name=\"message\"; filename=\"message.pb\"\r\n"
      "Content-Type: application/protobuf\r\n\r\n"
      "pb\r\n--BOUND\r\n"
      "md5: abc\r\nname: x.tree\r\n\r\n"
      "from a reader\r\n--BOUND--\r\n";
  EXPECT_EQ(b.ContentType(), "multipart/form-data; boundary=BOUND");
  EXPECT_EQ(b.Length(), int64_t(want.size()));
  auto got = ReadAll(b, 3);  // pieces that cut through every segment
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
}

TEST(Body, AnEmptyFormIsOnlyTheClosingBoundary) {
  Body b("B", {});
  auto got = ReadAll(b, 64);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "--B--\r\n");
  // Two dashes, the one-letter boundary, two dashes and a line end: 2 + 1 + 2 + 2 = 7.
  EXPECT_EQ(b.Length(), 7);
}

TEST(Body, AReaderThatDisagreesWithItsLengthFailsTheBody) {
  struct Case {
    std::string content;
    int64_t length;
    std::string want;
  } cases[] = {
      {"short", 9, "unexpected EOF"},
      {"too long", 3, "holds more than its 3 bytes"},
  };
  // "short" has 5 of its 9 bytes; "too long" has 5 left over after its 3.
  for (const auto& c : cases) {
    io::StringReader r(c.content);
    std::vector<Part> parts;
    parts.push_back({.Header = {{"name", "f"}}, .Reader = &r, .Length = c.length});
    Body b("B", std::move(parts));
    auto got = ReadAll(b, 4);
    ASSERT_FALSE(got) << c.content;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

TEST(FormFile, QuotesNamesAndDropsLineEnds) {
  auto h = FormFile("a\"b", "c\\d\r\ne", "text/plain");
  // Quotes and backslashes gain a backslash, while the CR and LF vanish, so a name cannot begin a
  // header line of its own.
  EXPECT_EQ(h[0].second, "form-data; name=\"a\\\"b\"; filename=\"c\\\\de\"");
}

}  // namespace
}  // namespace qorsa::multipart
