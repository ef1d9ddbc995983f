// The built qorsa-cli and qorsad against the fake cloud: the dump of a real backup database,
// where the log file is, and decodetree on real files, also with the daemon stopped.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/gziputil/gziputil.h"
#include "tools/e2e/e2e.h"

namespace qorsa {
namespace {
namespace records_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

TEST(RecordsE2eTest, DumpLogfileAndDecodetreeOnTheDaemonsFiles) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path base = local.Path(), docs = base / "Docs";
  e2e::Spit((docs / "sub" / "a.txt").string(), "alpha");
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();
  e2e::Outcome add = world.Cli({"add", docs.string()});
  ASSERT_EQ(add.Code, 0) << Show(add) << world.DaemonLog();

  // Once uploaded, the file is in the dump: one JSON line per folder record.
  e2e::Outcome dump;
  const std::string md5 = md5::Checksum("alpha");
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        dump = world.Cli({"dump"});
        return dump.Code == 0 && dump.Out.find(md5) != std::string::npos;
      },
      60s))
      << Show(dump) << world.DaemonLog();
  bool sawFile = false;
  std::istringstream lines(dump.Out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not one JSON record per line: " << line;
    EXPECT_EQ(j["backuproot"], docs.string()) << line;
    for (const auto& f : j["files"]) {
      if (f["name"] == "a.txt") {
        sawFile = true;
        EXPECT_EQ(f["md5"], md5);
        EXPECT_EQ(f["size"], 5);
      }
    }
  }
  EXPECT_TRUE(sawFile) << dump.Out;

  e2e::Outcome logfile = world.Cli({"logfile"});
  ASSERT_EQ(logfile.Code, 0) << Show(logfile);
  ASSERT_TRUE(logfile.Out.ends_with("\n")) << logfile.Out;
  const fs::path log = logfile.Out.substr(0, logfile.Out.size() - 1);
  ASSERT_TRUE(fs::is_regular_file(log)) << log;
  EXPECT_FALSE(e2e::Slurp(log.string()).empty());

  // The log file is no tree dump; a compressed copy of the dump decodes to the same bytes.
  const fs::path packed = base / "dump.gz";
  e2e::Spit(packed.string(), *gziputil::GZIP(dump.Out));
  auto stopped = world.StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  e2e::Outcome plain = world.Cli({"decodetree", log.string()});
  EXPECT_EQ(plain.Code, 1) << Show(plain);
  EXPECT_EQ(plain.Out, "");
  EXPECT_NE(plain.Err.find(log.string() + " is not a complete tree dump: gzip: invalid header"), std::string::npos)
      << Show(plain);
  e2e::Outcome decoded = world.Cli({"decodetree", packed.string()});
  EXPECT_EQ(decoded.Code, 0) << Show(decoded);
  EXPECT_EQ(decoded.Out, dump.Out);
  e2e::Outcome missing = world.Cli({"decodetree", (base / "nothing.gz").string()});
  EXPECT_EQ(missing.Code, 1) << Show(missing);
  EXPECT_NE(missing.Err.find("No such file or directory"), std::string::npos) << Show(missing);

  // The other commands need the daemon and say so.
  e2e::Outcome noDaemon = world.Cli({"dump"});
  EXPECT_EQ(noDaemon.Code, 1) << Show(noDaemon);
  EXPECT_NE(noDaemon.Err.find("Could not connect to qorsad"), std::string::npos) << Show(noDaemon);
}

}  // namespace records_e2e_test
}  // namespace
}  // namespace qorsa
