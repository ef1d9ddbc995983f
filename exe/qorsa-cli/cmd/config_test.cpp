// The settings commands: the readers of rates and counts, and each setter against a fake daemon
// that keeps the record it is sent.
#include "exe/qorsa-cli/cmd/config.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"

namespace qorsa::cmd {
namespace {
namespace config_test {

// Tests the config commands at two levels. The parsing and formatting functions are called
// directly with tables of literal input, and whole command lines are run through clitest::Run
// against a ConfigDaemon. That daemon greets with the settings from Kept, adds each record it
// receives to sent, and answers with refusal. Setter tests compare the complete record sent with
// Kept plus one change, so a setter that disturbs another field fails. Tests of refused words and
// of reads check that sent stays empty.
TEST(ConfigTest, ParseRate) {
  struct {
    const char* text;
    int64_t want;
    const char* err;
  } cases[] = {
      {"5mb", 5000000, ""},          {"50m", 50000000, ""},
      {"256k", 256000, ""},          {"1.5m", 1500000, ""},
      {"10 MB", 10000000, ""},       {"5MiB", 5000000, ""},
      {"0", 0, ""},                  {"12", 12, ""},
      {"7b", 7, ""},                 {"2.9", 2, ""},
      {"1PB", 1000000000000000, ""}, {"x", 0, "invalid size: 'x'"},
      {"5q", 0, "invalid suffix: 'q'"}, {"5kbb", 0, "invalid suffix: 'kbb'"},
      {"5KBytes", 0, "invalid suffix: 'KBytes'"}, {"5KIB", 5000, ""},
      {"5KBB", 0, "invalid suffix: 'kbb'"},  // lower-cased when three letters or fewer
      {"-5", 0, "invalid size: '-5'"},      {"", 0, "invalid size: ''"},
      {"1.2.3m", 0, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"5 ", 5, ""},  // the blank ends the number and no unit follows
      {" k", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"99999999999999999999m", 0, "invalid size: '99999999999999999999m'"},
  };
  for (const auto& c : cases) {
    auto got = ParseRate(c.text);
    // An empty err marks a row that must parse. In the other rows want is not looked at.
    if (*c.err == '\0') {
      // A fatal check, because the next line reads the value, which must not be done on an error.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(ConfigTest, SizesAndCounts) {
  EXPECT_EQ(RateText(5000000), "5MB/s");
  // 262144 / 1000 is 262.144, cut to four significant digits.
  EXPECT_EQ(RateText(262144), "262.1kB/s");
  // 999.999 rounds up after the unit has been chosen, so it reads 1000kB and not 1MB.
  EXPECT_EQ(RateText(999999), "1000kB/s");
  EXPECT_EQ(RateText(256000), "256kB/s");
  EXPECT_EQ(RateText(0), "unlimited");
  EXPECT_EQ(RateText(12), "12B/s");
  EXPECT_EQ(DecimalSize(1500000000000), "1.5TB");

  EXPECT_EQ(MaxChecksumThreads(8), 7);
  EXPECT_EQ(MaxChecksumThreads(2), 1);
  EXPECT_EQ(MaxChecksumThreads(1), 1);
  // Zero is what the standard library reports when it cannot tell the number of CPUs.
  EXPECT_EQ(MaxChecksumThreads(0), 1);
  struct {
    const char* text;
    int64_t max;
    const char* err;
  } cases[] = {
      {"12", 12, ""},
      {"1", 12, ""},
      {"0", 12, "maxdownloads must be between 1 and 12 (inclusive)"},
      {"13", 12, "maxdownloads must be between 1 and 12 (inclusive)"},
      {"+5", 12, "strconv.ParseUint: parsing \"+5\": invalid syntax"},
      {"5.0", 12, "strconv.ParseUint: parsing \"5.0\": invalid syntax"},
      {"-1", 12, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 5", 12, "strconv.ParseUint: parsing \" 5\": invalid syntax"},
      {"4294967296", 12, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseBoundedCount(c.text, "maxdownloads", c.max);
    // Success is turned into an empty string so that one comparison covers both kinds of row. The
    // parsed number is not checked here.
    EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.text;
  }
  // The same fault as 13 out of 12 above, but this name gets the longer message about the CPUs.
  EXPECT_EQ(ParseBoundedCount("8", "maxchecksumthreads", 7).error().Message(),
            "maxchecksumthreads must be between 1 and 7 (inclusive) (max is based on the number of logical CPUs on the system)");
  // The upper limit is inclusive, and here the value itself is checked as well.
  EXPECT_EQ(*ParseBoundedCount("7", "maxchecksumthreads", 7), 7);
}

TEST(ConfigTest, ProxyArgumentHidesThePassword) {
  EXPECT_EQ(ProxyArgumentShown("user:secret@proxy.example:3128"), "user@proxy.example:3128");
  // With no colon before the '@' nothing is cut, and the port's colon is left alone.
  EXPECT_EQ(ProxyArgumentShown("user@proxy.example:3128"), "user@proxy.example:3128");
  EXPECT_EQ(ProxyArgumentShown("proxy.example:3128"), "proxy.example:3128");
  // The cut starts at the first colon, so a password that itself holds a colon goes as a whole.
  EXPECT_EQ(ProxyArgumentShown("u:p:q@h:1"), "u@h:1");
}

// The settings every ConfigDaemon greets with. The checksum rate is not a round number, so that
// rounding shows in the output, the upload rate of 0 covers "unlimited", and the language and the
// Sync part belong to no setter, so they show whether the rest of the record survives a change.
settings::Settings Kept() {
  settings::Settings s;
  google::protobuf::TextFormat::ParseFromString(R"pb(
    User {
      ScanInterval: "1h" WebhookPostInterval: "10m" DownloadRate: 5000000 UploadRate: 0 ChecksumRate: 262144
      MaxDownloads: 5 MaxUploads: 3 MaxChecksumThreads: 2 BackupScheduleMode: Interval LogTransfers: true
      TimeFormat: "2006-01-02T15:04:05Z07:00" Language: "en"
    }
    Sync { Enabled: true }
  )pb", &s);
  return s;
}

// A daemon that greets with Kept() and records each SetConfig, answering it with refusal when set.
struct ConfigDaemon {
  // The records received, in order. Refused ones are in here too, because the handler stores a
  // record before it answers.
  std::vector<settings::Settings> sent;
  // Read by the handler at the time of each call, so a test may set it after the daemon has been
  // built.
  grpc::Status refusal = grpc::Status::OK;
  // Declared last on purpose: its handler uses the two members above, so they must be built before
  // it and destroyed after it.
  fakedaemon::FakeDaemon d{Script()};

  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting(Kept());
    // The handler holds this object's address, so a ConfigDaemon must stay where it was built and
    // not be copied or moved.
    s.SetConfig = [this](const api::SetConfigRequest& req, api::SetConfigResponse*) {
      sent.push_back(req.config());
      return refusal;
    };
    return s;
  }
};

TEST(ConfigTest, SettersSendTheWholeRecordWithTheirChange) {
  struct {
    std::vector<std::string> args;
    const char* change;  // the user settings after the change, in text format, over Kept()
    const char* confirmation;
  } cases[] = {
      {{"downloadrate", "5mb"}, "DownloadRate: 5000000", "download rate set to 5MB/s\n"},
      {{"uploadrate", "0"}, "UploadRate: 0", "upload rate set to unlimited\n"},
      {{"checksumreadrate", "256k"}, "ChecksumRate: 256000", "checksum read rate set to 256kB/s\n"},
      {{"backuppaused", "Yes"}, "BackupPaused: true", "backuppaused set to true\n"},
      {{"syncpaused", "n"}, "SyncPaused: false", "syncpaused set to false\n"},
      {{"logscanignores", "true", "extra"}, "LogIgnores: true", "logscanignores set to true\n"},
      {{"logtransfers", "no"}, "LogTransfers: false", "logtransfers set to false\n"},
      {{"photosmonthastext", "y"}, "PhotosMonthAsText: true", "photosmonthastext set to true\n"},
      {{"ignorehiddenfiles", "yes"}, "IgnoreHiddenFiles: true", "ignorehiddenfiles set to true\n"},
      {{"usesiunits", "TRUE"}, "UseSiUnits: true", "usesiunits set to true\n"},
      {{"maxdownloads", "12"}, "MaxDownloads: 12", "max downloads set to 12\n"},
      {{"maxuploads", "1"}, "MaxUploads: 1", "max uploads set to 1\n"},
      {{"maxchecksumthreads", "1"}, "MaxChecksumThreads: 1", "max checksum threads set to 1\n"},
      {{"scaninterval", "0"}, "ScanInterval: \"0\" BackupScheduleMode: Events", "scaninterval set to 0\n"},
      {{"scaninterval", "2h"}, "ScanInterval: \"2h\" BackupScheduleMode: Interval", "scaninterval set to 2h\n"},
      {{"webhookstatusinterval", "6h"}, "WebhookPostInterval: \"6h\"", "webhookstatusinterval set to 6h\n"},
      {{"slowmomode", "80"}, "SlowMoMode: 50", "max slowmomode is 50. setting to 50\nslowmomode set to 50\n"},
      {{"slowmomode", "-3"}, "SlowMoMode: -3", "slowmomode set to -3\n"},
      {{"proxy", "system"}, "UseManualProxy: false OverrideAutoProxy: false", "proxy set to system\n"},
      {{"proxy", "NO"}, "UseManualProxy: false OverrideAutoProxy: true", "proxy set to NO\n"},
      {{"proxy", "none"}, "UseManualProxy: false OverrideAutoProxy: true", "proxy set to none\n"},
      {{"proxy", "bob:s3cret@proxy.qorsa.example:3128"},
       "UseManualProxy: true ManualProxySettings { Host: \"proxy.qorsa.example\" Port: 3128 UsesAuth: true "
       "Username: \"bob\" Password: \"s3cret\" }",
       "proxy set to bob@proxy.qorsa.example:3128\n"},
      {{"timeformat", "Kitchen"}, "TimeFormat: \"3:04PM\"", ""},
  };
  // Each row gets a fresh daemon, so sent holds this row's record alone.
  for (const auto& c : cases) {
    ConfigDaemon cd;
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    clitest::Outcome o = clitest::Run(cd.d, args);
    EXPECT_EQ(o.code, 0) << c.args[0] << ": " << o.err;
    // A fatal check, as the comparison below reads the first element. It also catches a setter
    // that sends twice.
    ASSERT_EQ(cd.sent.size(), 1u) << c.args[0] << " " << c.args[1];
    settings::Settings want = Kept();
    // Merging writes the row's fields over Kept and leaves the others: "MaxDownloads: 12" replaces
    // the 5, and MaxUploads stays 3.
    ASSERT_TRUE(google::protobuf::TextFormat::MergeFromString(c.change, want.mutable_user())) << c.change;
    // Compares all fields, so the row for "2h" would fail if the schedule mode were changed
    // wrongly along with the interval.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(cd.sent[0], want))
        << c.args[0] << " " << c.args[1] << " sent " << cd.sent[0].ShortDebugString();
    // Confirmations go to the error stream, which leaves standard output empty after a change. The
    // Kitchen row expects no text at all, as that setter gives no confirmation.
    EXPECT_EQ(o.err, c.confirmation) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(o.out, "");
  }
}

TEST(ConfigTest, RefusedArgumentsSendNothing) {
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"downloadrate", "x"}, "invalid size: 'x'"},
      {{"uploadrate", "5q"}, "invalid suffix: 'q'"},
      {{"maxdownloads", "0"}, "maxdownloads must be between 1 and 12 (inclusive)"},
      {{"maxuploads", "13"}, "maxuploads must be between 1 and 12 (inclusive)"},
      {{"backuppaused", "maybe"}, "argument not truthy: {maybe}. please use true/false/yes/no/y/n"},
      {{"slowmomode", "fast"},
       "Could not convert argument to integer: strconv.ParseInt: parsing \"fast\": invalid syntax"},
      {{"proxy", "yes"}, "invalid format, use [credentials]@addr:port"},
      {{"scaninterval", "garbage"},
       "invalid scaninterval \"garbage\": give a time span in hours, minutes and seconds such as 30m, 2h or 5h30m (2m at "
       "least), or 0 to back up on file changes"},
      {{"scaninterval", "-1h"},
       "invalid scaninterval \"-1h\": give a time span in hours, minutes and seconds such as 30m, 2h or 5h30m (2m at "
       "least), or 0 to back up on file changes"},
      {{"webhookstatusinterval", "bogus"},
       "invalid webhookstatusinterval \"bogus\": give a time span in hours, minutes and seconds such as 30m, 6h or 24h "
       "(10m at least)"},
      {{"webhookstatusinterval", "0"}, "invalid webhookstatusinterval \"0\": the interval must be 10m or more"},
      {{"timeformat", "bogus"}, "Unrecognized time format: bogus; choose one of "},
  };
  for (const auto& c : cases) {
    ConfigDaemon cd;
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    clitest::Outcome o = clitest::Run(cd.d, args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    // Only the beginning is compared, because the time format message goes on to list the known
    // names.
    EXPECT_TRUE(o.err.starts_with(std::string("ERROR  ") + c.err)) << c.args[0] << ": " << o.err;
    EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
    // Shows that the word was refused on this side, before any call to change the settings.
    EXPECT_TRUE(cd.sent.empty()) << c.args[0];
  }
}

// Covers a value that passes the checks here and is turned down by the daemon: "1m" is a valid
// span, so it is sent.
TEST(ConfigTest, TheDaemonsRefusalEndsWithoutConfirmation) {
  ConfigDaemon cd;
  cd.refusal = grpc::Status(grpc::StatusCode::UNKNOWN,
                            "Scan interval cannot be negative or below 2m. Set to 0 to use file system events "
                            "instead of regular scan intervals");
  clitest::Outcome o = clitest::Run(cd.d, {"config", "scaninterval", "1m"});
  EXPECT_EQ(o.code, 1);
  // The call was made once and not tried again after the refusal.
  ASSERT_EQ(cd.sent.size(), 1u);
  // One minute is not zero, so the mode sent is Interval even though the daemon refuses the
  // record.
  EXPECT_EQ(cd.sent[0].user().backupschedulemode(), settings::Interval);
  // An exact match: the daemon's own words behind the prefix, with no "set to" line before or
  // after.
  EXPECT_EQ(o.err, "ERROR  " + cd.refusal.error_message() + "\n");
}

TEST(ConfigTest, UnknownTimeFormatIsAnErrorNamingTheFormats) {
  ConfigDaemon cd;
  // The lower-case spelling is deliberate, since names are matched with their case.
  clitest::Outcome o = clitest::Run(cd.d, {"config", "timeformat", "rfc3339"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Unrecognized time format: rfc3339; choose one of "), std::string::npos) << o.err;
  // The capital spelling can only come from the list of names, as the echoed word is in lower
  // case.
  EXPECT_NE(o.err.find("RFC3339"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Kitchen"), std::string::npos) << o.err;
  EXPECT_TRUE(cd.sent.empty());
}

TEST(ConfigTest, ReadLines) {
  // One daemon serves all rows because reading changes nothing, which the last check confirms.
  ConfigDaemon cd;
  struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"maxdownloads", "maxdownloads:  5\n"},
      {"webhookstatusinterval", "webhookstatusinterval 10m\n"},
      {"downloadrate", "downloadrate:  5MB/s\n"},
      {"uploadrate", "uploadrate:  unlimited\n"},
      {"logtransfers", "logtransfers:  true\n"},
      {"slowmomode", "slowmode:  0\n"},
      {"proxy", "proxy:  system\n"},
      {"timeformat", "timeformat:  RFC3339 | 2006-01-02T15:04:05Z07:00\n"},
  };
  for (const auto& c : cases) {
    clitest::Outcome o = clitest::Run(cd.d, {"config", c.name});
    EXPECT_EQ(o.code, 0) << o.err;
    // The labels are not uniform: the web-hook line has no colon, and slowmomode is labelled
    // "slowmode". Its 0 is the field's default, since Kept does not set it.
    EXPECT_EQ(o.out, c.line);
  }
  EXPECT_TRUE(cd.sent.empty());
}

TEST(ConfigTest, ListingAsTextAndJson) {
  ConfigDaemon cd;
  clitest::Outcome o = clitest::Run(cd.d, {"config"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The rows follow key order, and the colons stand in one column because names are padded to 25
  // characters. Hidden settings such as slowmomode are not listed.
  EXPECT_EQ(o.out,
            "backuppaused             : false\n"
            "checksumreadrate         : 262.1kB/s\n"
            "downloadrate             : 5MB/s\n"
            "ignorehiddenfiles        : false\n"
            "logscanignores           : false\n"
            "logtransfers             : true\n"
            "maxchecksumthreads       : 2\n"
            "maxdownloads             : 5\n"
            "maxuploads               : 3\n"
            "proxy                    : system\n"
            "scaninterval             : 1h\n"
            "syncpaused               : false\n"
            "timeformat               : RFC3339 | 2006-01-02T15:04:05Z07:00\n"
            "uploadrate               : unlimited\n"
            "usesiunits               : false\n"
            "webhookstatusinterval    : 10m\n");

  clitest::Outcome j = clitest::Run(cd.d, {"config", "--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.err, "");
  // The same values as in the text listing: rates stay display strings, while counts and switches
  // appear without quotes. The command adds the final newline.
  EXPECT_EQ(j.out,
            "{\n \"backuppaused\": false,\n \"checksumreadrate\": \"262.1kB/s\",\n \"downloadrate\": \"5MB/s\",\n"
            " \"ignorehiddenfiles\": false,\n \"logscanignores\": false,\n \"logtransfers\": true,\n"
            " \"maxchecksumthreads\": 2,\n \"maxdownloads\": 5,\n \"maxuploads\": 3,\n \"proxy\": \"system\",\n"
            " \"scaninterval\": \"1h\",\n \"syncpaused\": false,\n"
            " \"timeformat\": \"RFC3339 | 2006-01-02T15:04:05Z07:00\",\n \"uploadrate\": \"unlimited\",\n"
            " \"usesiunits\": false,\n \"webhookstatusinterval\": \"10m\"\n}\n");
  // A word that names no setting is an error that says where the settings are listed.
  clitest::Outcome other = clitest::Run(cd.d, {"config", "nosuchsetting"});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("unknown setting \"nosuchsetting\""), std::string::npos) << other.err;
  EXPECT_EQ(other.out, "");
}

TEST(ConfigTest, OneFixedUsageForConfigAndItsSettingsLedByTheirLongHelp) {
  ConfigDaemon cd;
  // Only the opening lines of the shared usage text, enough to find where it starts in the output.
  const std::string usage = "Usage: \nRead current value:\n  qorsa-cli config setting\n";
  struct Case {
    std::vector<std::string> args;
    std::string lead;  // what comes before the usage
  };
  const Case cases[] = {
      {{"config", "-h"}, "Change config options\n\n"},
      {{"config", "downloadrate", "--help"}, ""},
      {{"config", "proxy", "--help"}, "\nConfigure the proxy qorsad uses to reach Qorsacloud.\n"},
      {{"config", "usesiunits", "-h"}, "\n\t\tTrue: qorsa-cli uses the SI standard for file sizes e.g., 10KB = 10 * 10^3. \n"},
      {{"config", "slowmomode", "--help"}, "\nSlowmomode limits qorsad's resource usage (CPU load and disk I/IO) \n"},
      {{"config", "timeformat", "--help"}, "\nSet time format used for displaying time and date in qorsa-cli.\n"},
  };
  for (const Case& c : cases) {
    clitest::Outcome o = clitest::Run(cd.d, c.args);
    EXPECT_EQ(o.code, 0) << c.args[1];
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. An
    // empty lead matches anything.
    EXPECT_EQ(o.out.rfind(c.lead, 0), 0u) << o.out;
    const size_t at = o.out.find(usage);
    ASSERT_NE(at, std::string::npos) << o.out;
    // A setting without long help may have its usage at the very start, where there are no two
    // characters before it to look at.
    if (!c.lead.empty()) {
      EXPECT_EQ(o.out.substr(at - 2, 2), "\n\n") << "a blank line before the usage: " << o.out;
    }
    // The end of the usage text is checked as well, so with the opening lines found above, both
    // ends are known to be printed.
    EXPECT_TRUE(o.out.ends_with("   5h30m     ( every 5 hours and 30 minutes )\n\n \n")) << o.out;
  }
}

}  // namespace config_test
}  // namespace
}  // namespace qorsa::cmd
