// The daemon's own operations on the settings record: its defaults, validation (which also
// normalises the record), copying, and the stored form of the settings file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::usersettings {

inline constexpr std::string_view kDefaultScanInterval = "1h0m0s";
inline constexpr std::string_view kDefaultWebhookPostInterval = "6h0m0s";
// Year-month-day hours:minutes:seconds, 24-hour clock, zero-padded, in the reference-moment
// layout notation.
inline constexpr std::string_view kDefaultTimeFormat = "2006-01-02 15:04:05";
inline constexpr int64_t kDefaultChecksumRate = 50 * 1024 * 1024;
inline constexpr int64_t kDefaultMaxTransfers = 6;
inline constexpr int64_t kDefaultMaxChecksumThreads = 2;
inline constexpr int64_t kMaxTransfers = 12;

// The record the daemon starts from without a settings file.
settings::Settings Default();
settings::UserSettings DefaultUser();

// What validation depends on beyond the record.
struct Environment {
  int64_t now_unix = 0;  // the time, Unix seconds
  int processors = 1;    // processors of the machine
};
// The system clock and the processor count of this machine.
Environment CurrentEnvironment();

// Validates s and normalises it in place:
//  - a missing User is refused; a missing Sync becomes an empty one;
//  - ScanInterval: a text that is no duration fails in the Interval mode and is replaced by
//    the default in the others; a negative value or one below 2m other than 0 is refused;
//  - WebhookPostInterval: a text that is no duration is replaced by the default; below 10m it
//    is replaced by the default and refused;
//  - valid durations are rewritten in canonical form ("2m" -> "2m0s");
//  - MaxDownloads and MaxUploads are kept within 1..12, MaxChecksumThreads within 1 and the
//    processors less one;
//  - a pause whose end has passed is lifted;
//  - the weekly slots are sorted by weekday, hour, minute;
//  - an empty TimeFormat gets the default layout;
//  - ScheduleMode Unknown becomes Events for a zero scan interval, else Interval.
// Every rule is applied; the first refusal is returned. A refused record must not be used.
Error Validate(settings::Settings* s, const Environment& env);
inline Error Validate(settings::Settings* s) { return Validate(s, CurrentEnvironment()); }

// A copy of s to change and validate; it always holds a Sync.
settings::Settings Copy(const settings::Settings& s);

// The settings file: plain JSON, one-space indent. A non-empty proxy password is stored as the
// standard Base64 of a 12-byte random nonce, its AES-GCM cipher text and the 16-byte tag, under
// key (16, 24 or 32 bytes).
Result<std::string> MarshalStored(const settings::Settings& s, std::span<const uint8_t> key);

// Reads the settings file. The older key "CaptureAndShareScreenshots" reads as
// "CaptureScreenshots"; a password that decodes as Base64 and deciphers under key is
// deciphered, any other is used as it stands. The result holds a Sync. Validate it next.
Error UnmarshalStored(std::string_view data, std::span<const uint8_t> key, settings::Settings* s);

}  // namespace qorsa::usersettings
