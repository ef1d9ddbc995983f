// The arguments of the settings and backup commands: rates, counts, proxy texts and the text
// that names a backup.
#include <cstddef>
#include <cstdint>

#include "exe/qorsa-cli/cmd/backup.h"
#include "exe/qorsa-cli/cmd/config.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = qorsa::fuzz::Text(data, size);
  if (auto rate = qorsa::cmd::ParseRate(s)) {
    FUZZ_CHECK(*rate >= 0, "{} gave {}", s, *rate);
    (void)qorsa::cmd::RateText(*rate);
  }
  if (auto n = qorsa::cmd::ParseBoundedCount(s, "maxdownloads", 12)) FUZZ_CHECK(*n >= 1 && *n <= 12, "{}", *n);
  std::string shown = qorsa::cmd::ProxyArgumentShown(s);
  FUZZ_CHECK(shown.size() <= s.size(), "{} shown as {}", s, shown);

  std::vector<status::Backup> backups(2);
  backups[0].set_path("/home/u/Photos");
  backups[0].set_name("Photos");
  backups[1].set_path("/srv/a b");
  backups[1].set_name("a b");
  if (auto m = qorsa::cmd::matchBackup(backups, std::string(s))) {
    // Only the backup's own path or its bare name names it.
    std::string t(s);
    if (!t.empty() && t.back() == '/') t.pop_back();
    FUZZ_CHECK(t == m->Path || (t == m->Name && t.find('/') == std::string::npos), "{} matched {}", s, m->Path);
  }
  return 0;
}
