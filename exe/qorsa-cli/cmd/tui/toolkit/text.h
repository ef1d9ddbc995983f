// Measuring and cutting styled terminal text: display widths in cells from utf8proc, with escape
// sequences taking no room.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorsa::toolkit {

// Cells of one line; escape sequences count for nothing, wide characters for two.
int StringWidth(std::string_view line);
// Cells of the widest line.
int Width(std::string_view text);
// Lines: line feeds + 1.
int Height(std::string_view text);
// The text without its escape sequences.
std::string Strip(std::string_view text);
// The text split at every line feed.
std::vector<std::string> Lines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);
// The line cut to at most width cells, escape sequences kept; when cut, the tail takes the last
// cells of the room.
std::string Truncate(std::string_view line, int width, std::string_view tail = "");
// The characters (code points) of a UTF-8 text; invalid bytes stand for themselves.
std::vector<std::u32string::value_type> Runes(std::string_view text);
std::string EncodeRune(char32_t r);

}  // namespace qorsa::toolkit
