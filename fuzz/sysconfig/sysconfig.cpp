// The machine-wide configuration file /etc/qorsad/config.ini, written by an administrator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "fuzz/check.h"
#include "fuzz/pathcheck.h"
#include "pkg/log/log.h"

namespace cfg = qorsa::config;
namespace lp = qorsa::localpath;

namespace {

// The check is skipped when the getter fails or gives an empty path, so refusing a setting is an
// accepted outcome. What does come back must satisfy both checks below.
void Directory(std::string_view ini, const qorsa::Result<lp::LPath>& dir, const char* key) {
  if (!dir || dir->IsEmpty()) return;
  const std::string& p = dir->String();
  FUZZ_CHECK(qorsa::fuzz::IsNormalLocalPath(p), "{:?}: {} {:?} is not in normal form", ini, key, p);
  // Typing the result again gives the same directory.
  auto again = lp::NewFromPublicString(p);
  // The path must be a fixed point of NewFromPublicString: has_value() is tested first, since a
  // refusal has no String() to compare.
  FUZZ_CHECK(again.has_value() && again->String() == p, "{:?}: {} {:?} moves when typed again", ini, key, p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/home/fuzz", 1);
  qorsa::log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view ini = qorsa::fuzz::Text(data, size);
  Directory(ini, cfg::getConfigDir(ini), "Datadir");
  Directory(ini, cfg::getLogfileDir(ini), "LogfileDir");

  const std::string addr = cfg::getListeningAddr(ini);
  // The address has to occur in the input as one unbroken run, so a getter that joined or rewrote
  // parts of the text would fail here.
  FUZZ_CHECK(addr.empty() || ini.find(addr) != std::string_view::npos, "{:?}: address {:?} is not in the file", ini,
             addr);

  // The share identifier becomes a remote path element: only hexadecimal digits get through.
  if (auto share = cfg::getDiagnosticsShareID(ini); share) {
    // An empty identifier passes, as does "a1F"; "a1/b" fails at index 2.
    FUZZ_CHECK(share->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos, "{:?}: share id {:?}", ini,
               *share);
  }

  auto syslog = cfg::getSyslogInfo(ini);
  if (syslog) {
    FUZZ_CHECK(syslog->Enabled || (syslog->Network.empty() && syslog->Addr.empty()),
               "{:?}: a disabled syslog has network {:?} addr {:?}", ini, syslog->Network, syslog->Addr);
  }
  // libFuzzer may add the input to its corpus after 0; -1 would keep it out.
  return 0;
}
