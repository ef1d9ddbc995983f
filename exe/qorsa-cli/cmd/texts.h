// The size and time texts of everything the client prints, and the local path checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::cmd {

// Two decimals and no blank before the unit; units of 1000 (KB..TB) when si, else of 1024
// (KiB..TiB). Below the first unit, "%dbytes".
std::string SizeCalcCustom(int64_t bytes, bool si);

// The named time layouts the TimeFormat setting chooses from, in the layout notation the
// setting stores (the reference time "Mon Jan 2 15:04:05 MST 2006").
const std::vector<std::pair<std::string, std::string>>& TimeFormats();

// The instant ms milliseconds after the epoch in the machine's local zone, written in layout.
// An empty layout gives the empty text.
std::string ToCustomTimeFormatMS(int64_t ms, std::string_view layout);

// The local time of sec seconds and nsec nanoseconds after the epoch, written in layout.
std::string FormatLayout(int64_t sec, int32_t nsec, std::string_view layout);

// HOME as a local path; an error when it is empty or not set.
Result<localpath::LPath> HomePath();

// True when path (links followed) exists and is not a folder.
bool PathIsFile(fsenv::Env& env, const std::string& path);

// err of an operation on a path the user gave, told with the path as given: "<op> <given>:
// <system text>". An error without a system error number is returned as it is.
Error GivenPathError(std::string op, const std::string& given, const Error& err);
// The C library's text for err's system error number ("No such file or directory"); err's own
// message when it holds none.
std::string SystemText(const Error& err);

}  // namespace qorsa::cmd
