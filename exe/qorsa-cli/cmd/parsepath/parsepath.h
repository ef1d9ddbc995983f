// Month names in photo timeline paths: typed as words, stored as the numbers 1 to 12.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::parsepath {

// A timeline path with a month word in its month place ("Photos/Timeline/2023/March/a.jpg")
// in the canonical form with the month's number ("/photos/Timeline/2023/3/a.jpg"); any other
// text unchanged.
std::string ConvertPathMonths(std::string_view path);

// True for a timeline year folder ("Photos/Timeline/2023").
bool IsPathTimelineYear(std::string_view path);

// "3" gives "March"; "month 13 outside range" for numbers outside 1 to 12.
Result<std::string> ConvertMonthNumberToWord(std::string_view text);

}  // namespace qorsa::parsepath
