/*
 * Tests the settings record against fixed inputs: a constant key and an Environment with a set
 * time and four processors, so neither the clock nor the machine changes a result. Most tests
 * start from Default(), change the fields in question, run Validate and compare the rewritten
 * fields, often from a table of cases. The rest pass records through MarshalStored and
 * UnmarshalStored, or read hand-written JSON, to pin down the file format, the sealed password and
 * what happens to older or damaged files.
 */
#include "pkg/proto/usersettings/usersettings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/proto/plainjson/plainjson.h"

namespace qorsa::usersettings {
namespace {
namespace usersettings_test {

using google::protobuf::util::MessageDifferencer;
using testing::HasSubstr;

// 32 bytes, so AES-256 is used. Tests that need a wrong key flip one bit of a copy.
constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Four processors put the upper limit for checksum threads at 3, so the default of 2 passes
// unchanged.
constexpr Environment kFourProcessors{.now_unix = 1'700'000'000, .processors = 4};

// Compared character by character, so key order and the one-space indent count too. The rate is 50
// * 1024 * 1024 = 52428800. Fields that Default() does not set, such as the pause, are absent,
// while the empty Sync is written.
const char kDefaultFile[] = R"({
 "User": {
  "ScanInterval": "1h0m0s",
  "WebhookPostInterval": "6h0m0s",
  "ChecksumRate": 52428800,
  "MaxDownloads": 6,
  "MaxUploads": 6,
  "MaxChecksumThreads": 2,
  "BackupScheduleMode": 3,
  "OverrideAutoProxy": true,
  "TimeFormat": "2006-01-02 15:04:05"
 },
 "Sync": {},
 "DiagnosticUpload": 1
})";

// Default() has no proxy password, so nothing is sealed and the text is the same on each run.
TEST(UserSettings, DefaultRecordAsStored) {
  auto text = MarshalStored(Default(), kKey);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, kDefaultFile);

  settings::Settings back;
  ASSERT_FALSE(UnmarshalStored(*text, kKey, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, Default()));
}

// Guards the constants in the header: a default that is out of range or not in canonical form
// would be rewritten here and differ.
TEST(UserSettings, DefaultsPassValidationUnchanged) {
  settings::Settings s = Default();
  ASSERT_FALSE(Validate(&s, kFourProcessors));
  EXPECT_TRUE(MessageDifferencer::Equals(s, Default())) << s.ShortDebugString();
}

// want_mode is checked for refused records too; want_text is not.
struct IntervalCase {
  const char* text;
  settings::ScheduleMode mode;
  const char* want_error;  // "" when accepted
  const char* want_text;   // the stored text when accepted
  settings::ScheduleMode want_mode;
};

// The rows cover both sides of the 2m limit, the canonical rewrite (90m becomes 1h30m0s) and
// unreadable texts in four modes. With mode Unknown, "soon" ends in Events although its text
// becomes 1h0m0s, while a written 1h0m0s ends in Interval.
TEST(UserSettings, ScanInterval) {
  const char* refused = "Scan interval cannot be negative or below 2m. Set to 0 to use file system events instead "
                        "of regular scan intervals";
  const IntervalCase cases[] = {
      {"1m30s", settings::Interval, refused, "", settings::Interval},
      {"1m59.999s", settings::Events, refused, "", settings::Events},
      {"-2h", settings::Interval, refused, "", settings::Interval},
      {"0s", settings::Interval, "", "0s", settings::Interval},
      {"2m", settings::Interval, "", "2m0s", settings::Interval},
      {"90m", settings::Manual, "", "1h30m0s", settings::Manual},
      {"soon", settings::Interval, "invalid duration", "", settings::Interval},
      {"", settings::Interval, "invalid duration", "", settings::Interval},
      {"soon", settings::Manual, "", "1h0m0s", settings::Manual},
      {"soon", settings::Scheduled, "", "1h0m0s", settings::Scheduled},
      {"soon", settings::Unknown, "", "1h0m0s", settings::Events},
      {"0s", settings::Unknown, "", "0s", settings::Events},
      {"1h0m0s", settings::Unknown, "", "1h0m0s", settings::Interval},
  };
  for (const IntervalCase& c : cases) {
    settings::Settings s = Default();
    s.mutable_user()->set_scaninterval(c.text);
    s.mutable_user()->set_backupschedulemode(c.mode);
    Error err = Validate(&s, kFourProcessors);
    // Tests the first character: an empty string means that the record must be accepted.
    if (*c.want_error) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_THAT(err.Message(), HasSubstr(c.want_error)) << c.text;
    } else {
      ASSERT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(s.user().scaninterval(), c.want_text) << c.text;
    }
    EXPECT_EQ(s.user().backupschedulemode(), c.want_mode) << c.text;
  }
}

// Unlike the scan interval, a refused value is replaced as well, so want_text is checked in either
// case. An unreadable text gets the default without an error, while 9m59s, one second short, gets
// the default and an error.
TEST(UserSettings, WebhookPostInterval) {
  const char* refused = "Webhook status post interval cannot be negative or below 10m";
  const struct {
    const char* text;
    const char* want_error;
    const char* want_text;
  } cases[] = {
      {"9m59s", refused, "6h0m0s"},
      {"0s", refused, "6h0m0s"},
      {"-1h", refused, "6h0m0s"},
      {"10m", "", "10m0s"},
      {"600s", "", "10m0s"},
      {"every day", "", "6h0m0s"},
      {"", "", "6h0m0s"},
  };
  for (const auto& c : cases) {
    settings::Settings s = Default();
    s.mutable_user()->set_webhookpostinterval(c.text);
    Error err = Validate(&s, kFourProcessors);
    if (*c.want_error) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.want_error);
    } else {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    }
    EXPECT_EQ(s.user().webhookpostinterval(), c.want_text) << c.text;
  }
}

// Values out of range are moved to the nearest limit without an error: 20 uploads become 12, -3
// downloads become 1. The last three rows have 1, 2 and 0 processors, where the processor count
// less one is at most 1 and the limit stays at 1.
TEST(UserSettings, ConcurrencyLimitsAreKeptInRange) {
  const struct {
    int64_t downloads, uploads, checksums;
    int processors;
    int64_t want_downloads, want_uploads, want_checksums;
  } cases[] = {
      {0, 20, 8, 4, 1, 12, 3},
      {-3, 12, 3, 4, 1, 12, 3},
      {12, 1, 0, 4, 12, 1, 1},
      {13, 7, 8, 1, 12, 7, 1},
      {5, 5, 8, 2, 5, 5, 1},
      {5, 5, 8, 0, 5, 5, 1},
  };
  for (const auto& c : cases) {
    settings::Settings s = Default();
    s.mutable_user()->set_maxdownloads(c.downloads);
    s.mutable_user()->set_maxuploads(c.uploads);
    s.mutable_user()->set_maxchecksumthreads(c.checksums);
    ASSERT_FALSE(Validate(&s, {.now_unix = 0, .processors = c.processors}));
    EXPECT_EQ(s.user().maxdownloads(), c.want_downloads);
    EXPECT_EQ(s.user().maxuploads(), c.want_uploads);
    EXPECT_EQ(s.user().maxchecksumthreads(), c.want_checksums) << c.processors << " processors";
  }
}

// The slots are added out of order in each field. 8:05 must come before 8:15 and 23:30, and 10:00
// on day 3 comes last despite its earlier hour, since the weekday counts first.
TEST(UserSettings, WeeklySlotsAreSorted) {
  settings::Settings s = Default();
  auto add = [&s](int day, int hour, int minute) {
    auto* slot = s.mutable_user()->add_backupscheduledscans();
    slot->set_weekday(day);
    slot->set_hour(hour);
    slot->set_minute(minute);
  };
  add(3, 10, 0);
  add(1, 23, 30);
  add(1, 8, 15);
  add(1, 8, 5);
  ASSERT_FALSE(Validate(&s, kFourProcessors));
  std::vector<std::tuple<int, int, int>> got;
  for (const auto& slot : s.user().backupscheduledscans()) got.emplace_back(slot.weekday(), slot.hour(), slot.minute());
  EXPECT_THAT(got, testing::ElementsAre(std::tuple(1, 8, 5), std::tuple(1, 8, 15), std::tuple(1, 23, 30),
                                        std::tuple(3, 10, 0)));
}

// The limit is inclusive: a pause that ends exactly now is lifted and its time cleared. The last
// two rows are left untouched, one a pause without an end, the other a past time on a record that
// is not paused.
TEST(UserSettings, TimedPauseEndsWhenItsTimeHasPassed) {
  const int64_t now = kFourProcessors.now_unix;
  const struct {
    bool paused;
    int64_t resume_at;
    bool want_paused;
    int64_t want_resume_at;
  } cases[] = {
      {true, now - 1, false, 0},
      {true, now, false, 0},
      {true, now + 60, true, now + 60},
      {true, 0, true, 0},
      {false, now - 1, false, now - 1},
  };
  for (const auto& c : cases) {
    settings::Settings s = Default();
    s.mutable_user()->set_paused(c.paused);
    s.mutable_user()->set_resumeatunix(c.resume_at);
    ASSERT_FALSE(Validate(&s, kFourProcessors));
    // On failure this prints the distance from now in seconds, which is easier to read than the
    // full time.
    EXPECT_EQ(s.user().paused(), c.want_paused) << c.resume_at - now;
    EXPECT_EQ(s.user().resumeatunix(), c.want_resume_at) << c.resume_at - now;
  }
}

// A missing User is an error, while a missing Sync and an empty time format are filled in
// silently.
TEST(UserSettings, MissingPartsOfTheRecord) {
  settings::Settings no_user;
  Error err = Validate(&no_user, kFourProcessors);
  EXPECT_TRUE(err);
  // The Sync is added before the refusal, so it is there although Validate failed.
  EXPECT_TRUE(no_user.has_sync());

  settings::Settings s = Default();
  s.clear_sync();
  s.mutable_user()->clear_timeformat();
  ASSERT_FALSE(Validate(&s, kFourProcessors));
  EXPECT_TRUE(s.has_sync());
  EXPECT_EQ(s.user().timeformat(), kDefaultTimeFormat);
}

// The Sync is added to the copy, and a change to the copy's upload limit must not reach the
// original, which stays at 6.
TEST(UserSettings, CopyIsIndependentAndHoldsSync) {
  settings::Settings s = Default();
  s.clear_sync();
  settings::Settings c = Copy(s);
  EXPECT_TRUE(c.has_sync());
  c.mutable_user()->set_maxuploads(1);
  EXPECT_EQ(s.user().maxuploads(), kDefaultMaxTransfers);
}

// Seals one password and follows it through the right key, a wrong key and a key of unusable
// length. The comparison with s after the round trip also shows that MarshalStored left its
// argument in the clear.
TEST(UserSettings, ProxyPasswordIsNotStoredInClear) {
  settings::Settings s = Default();
  auto* proxy = s.mutable_user()->mutable_manualproxysettings();
  proxy->set_host("proxy.local");
  proxy->set_port(3128);
  proxy->set_usesauth(true);
  proxy->set_username("me");
  proxy->set_password("s3cret-pass");
  s.mutable_user()->set_usemanualproxy(true);

  auto text = MarshalStored(s, kKey);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("s3cret-pass"), std::string::npos);
  // A fresh nonce each time.
  EXPECT_NE(*text, *MarshalStored(s, kKey));

  settings::Settings back;
  ASSERT_FALSE(UnmarshalStored(*text, kKey, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, s)) << back.ShortDebugString();

  // Under another key the stored text does not decipher and is used as it stands.
  std::array<uint8_t, 32> other = kKey;
  // One changed bit is enough: the tag no longer matches, so Open gives nothing and the stored
  // text remains.
  other[0] ^= 1;
  settings::Settings wrong;
  ASSERT_FALSE(UnmarshalStored(*text, other, &wrong));
  EXPECT_NE(wrong.user().manualproxysettings().password(), "s3cret-pass");
  EXPECT_FALSE(wrong.user().manualproxysettings().password().empty());

  // A key of no AES size cannot protect the password, so nothing is written.
  EXPECT_FALSE(MarshalStored(s, std::span<const uint8_t>(kKey.data(), 7)).has_value());
}

// A sealed password that does not open is logged, once, and kept; a password in the clear, or
// one read without a key, is kept without a word.
TEST(UserSettings, AProxyPasswordThatDoesNotOpenIsLogged) {
  std::string logged;
  // The sink is shared by the whole process, so it is reset with a null function at the end of the
  // test.
  log::SetOutput([&](std::string_view line) { logged += line; });
  settings::Settings s = Default();
  auto* proxy = s.mutable_user()->mutable_manualproxysettings();
  proxy->set_host("proxy.local");
  proxy->set_port(3128);
  proxy->set_password("s3cret-pass");
  auto sealed = MarshalStored(s, kKey);
  ASSERT_TRUE(sealed.has_value());
  std::array<uint8_t, 32> other = kKey;
  other[0] ^= 1;
  struct Case {
    std::string file;
    std::span<const uint8_t> key;
    std::string says;  // empty: nothing logged
  };
  const std::string clear = R"({"User": {"ManualProxySettings": {"Password": "plain pass!"}}})";
  // In order: opens, wrong key, valid Base64 that is too short, no Base64, no key. The third holds
  // 5 bytes where nonce and tag alone need 28. The last two never reach Open and so log nothing.
  const Case cases[] = {
      {*sealed, kKey, ""},
      {*sealed, other, "decrypt failed: message authentication failed\n"},
      {R"({"User": {"ManualProxySettings": {"Password": "c2hvcnQ="}}})", kKey, "decrypt failed: ciphertext too short\n"},
      {clear, kKey, ""},
      {*sealed, {}, ""},
  };
  for (const Case& c : cases) {
    logged.clear();
    settings::Settings back;
    ASSERT_FALSE(UnmarshalStored(c.file, c.key, &back)) << c.file;
    // The leading space separates the message from whatever the logger puts before it, so the test
    // does not depend on that prefix.
    EXPECT_TRUE(c.says.empty() ? logged.empty() : logged.ends_with(" " + c.says)) << c.file << "\n" << logged;
    EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_FALSE(back.user().manualproxysettings().password().empty()) << c.file;
  }
  log::SetOutput(nullptr);
}

// Each case reads one small file and checks the record before any validation, so it shows what
// reading alone does.
TEST(UserSettings, ReadsStoredFilesAsTheyCome) {
  const struct {
    const char* name;
    const char* file;
    std::function<void(const settings::Settings&)> check;
  } cases[] = {
      {"password that is no Base64", R"({"User": {"ManualProxySettings": {"Password": "plain pass!"}}})",
       [](const settings::Settings& s) { EXPECT_EQ(s.user().manualproxysettings().password(), "plain pass!"); }},
      {"password that is Base64 but no cipher text", R"({"User": {"ManualProxySettings": {"Password": "YWJj"}}})",
       [](const settings::Settings& s) { EXPECT_EQ(s.user().manualproxysettings().password(), "YWJj"); }},
      {"older screenshot key", R"({"User": {"CaptureAndShareScreenshots": true}})",
       [](const settings::Settings& s) { EXPECT_TRUE(s.user().capturescreenshots()); }},
      {"newer screenshot key wins", R"({"User": {"CaptureAndShareScreenshots": true, "CaptureScreenshots": false}})",
       [](const settings::Settings& s) { EXPECT_FALSE(s.user().capturescreenshots()); }},
      {"no proxy override key", R"({"User": {"ScanInterval": "1h0m0s"}})",
       [](const settings::Settings& s) {
         // Default() sets this to true, but reading does not start from the defaults, so an absent
         // key leaves it false. The Sync, in contrast, is added although the file has none.
         EXPECT_FALSE(s.user().overrideautoproxy());
         EXPECT_TRUE(s.has_sync());
       }},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    ASSERT_FALSE(UnmarshalStored(c.file, kKey, &s)) << c.name;
    SCOPED_TRACE(c.name);
    c.check(s);
  }

  settings::Settings s;
  // Reading keeps the empty time format as it is; the default layout comes from the Validate call
  // that follows.
  ASSERT_FALSE(UnmarshalStored(R"({"User": {"TimeFormat": "", "ScanInterval": "1h0m0s"}})", kKey, &s));
  ASSERT_FALSE(Validate(&s, kFourProcessors));
  EXPECT_EQ(s.user().timeformat(), kDefaultTimeFormat);

  // A text that breaks off does not parse, and that is reported as an error, unlike a password
  // that does not open.
  EXPECT_TRUE(UnmarshalStored("{\"User\": ", kKey, &s));
}

}  // namespace usersettings_test
}  // namespace
}  // namespace qorsa::usersettings
