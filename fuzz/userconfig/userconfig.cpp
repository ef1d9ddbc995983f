// The settings file "settings.dat" and the older "userconfig.json" it replaces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "exe/qorsad/daemon/config/userconfig.h"
#include "fuzz/check.h"
#include "pkg/log/log.h"
#include "pkg/proto/usersettings/usersettings.h"

namespace cfg = qorsa::config;
using google::protobuf::util::MessageDifferencer;

namespace {

const std::vector<uint8_t> kKey(32, 0x5a);
const qorsa::usersettings::Environment kEnv{.now_unix = 1'700'000'000, .processors = 4};

qorsa::Result<std::vector<uint8_t>> Key() { return kKey; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qorsa::log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  auto parsed = cfg::ParseUserConfig(text, Key, kEnv);
  if (!parsed) return 0;

  // A converted older record is validated by its first use; a current one already was, and
  // validating again changes nothing.
  cfg::UserConfig valid = *parsed;
  if (cfg::Validate(&valid, kEnv)) return 0;
  cfg::UserConfig twice = valid;
  qorsa::Error err = cfg::Validate(&twice, kEnv);
  FUZZ_CHECK(!err, "{:?}: a valid record is refused the second time: {}", text, err.Message());
  FUZZ_CHECK(MessageDifferencer::Equals(valid, twice), "{:?}: validation is not stable:\n{}\n{}", text,
             valid.DebugString(), twice.DebugString());

  // What Save writes, Load reads back as the same record.
  auto stored = qorsa::usersettings::MarshalStored(valid, kKey);
  FUZZ_CHECK(stored.has_value(), "{:?}: cannot be stored: {}", text, stored.error().Message());
  auto again = cfg::ParseUserConfig(*stored, Key, kEnv);
  FUZZ_CHECK(again.has_value(), "{:?} stored as {:?} does not load: {}", text, *stored, again.error().Message());
  FUZZ_CHECK(MessageDifferencer::Equals(valid, *again), "{:?} stored as {:?} loads as\n{}", text, *stored,
             again->DebugString());
  return 0;
}
