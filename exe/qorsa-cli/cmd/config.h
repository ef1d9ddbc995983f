// The readers and texts of the settings commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::cmd {

// "5mb", "1.5m", "10 MB", "5MiB" to bytes per second; every unit is a power of 1000.
Result<int64_t> ParseRate(std::string_view text);
// Four significant digits in units of 1000: "5MB", "262.1kB", "1000kB".
std::string DecimalSize(int64_t bytes);
// "unlimited" for 0, else DecimalSize and "/s".
std::string RateText(int64_t rate);

// A decimal count without sign or blanks that fits in 32 bits, within [1, max]; name words the
// range message.
Result<int64_t> ParseBoundedCount(std::string_view text, std::string_view name, int64_t max);
// The largest checksum thread count for a machine with cpus logical CPUs.
int64_t MaxChecksumThreads(int64_t cpus);

// A time span typed for what ("scaninterval"): hours, minutes and seconds, 0 or more. The
// refusal names the accepted forms, examples ("30m, 2h or 5h30m") and, when set, what 0 means.
Result<std::chrono::nanoseconds> ParseSpan(std::string_view what, std::string_view text, std::string_view examples,
                                           std::string_view zeroMeans = "");

// The TimeFormat setting as shown: "RFC3339 | 2006-01-02T15:04:05Z07:00" for a named layout,
// else the stored text.
std::string TimeFormatDisplay(const std::string& stored);

// The proxy argument as a confirmation shows it: the password of "user:pass@host:port" left out.
std::string ProxyArgumentShown(std::string_view arg);

// The settings listing: "%-25s: %v" lines in key order, or one JSON object.
std::string ConfigListing(const settings::Settings& s, bool json);

}  // namespace qorsa::cmd
