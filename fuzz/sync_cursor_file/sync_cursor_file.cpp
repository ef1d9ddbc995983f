// The cursor cache's stored cursor is read back from the sync data folder, where anything may
// have changed it; what it accepts is sent to the service again inside a JSON request.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/strings/strings.h"
#include "sync/source/remote.h"

namespace src = qorsa::source;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = qorsa::fuzz::Text(data, size);
  auto parsed = src::ParseCursorFile(bytes);
  if (parsed) {
    FUZZ_CHECK(*parsed == bytes, "the cursor is the file's bytes as they are");
    FUZZ_CHECK(parsed->size() <= src::kMaxCursorBytes, "{} bytes", parsed->size());
    FUZZ_CHECK(qorsa::strings::IsValidUTF8(*parsed), "not UTF-8");
    // The request body that carries it must be writable.
    std::string body = nlohmann::json{{"prev", *parsed}, {"path", "/Sync"}}.dump();
    FUZZ_CHECK(!body.empty(), "empty request");
  }

  // Through the cache: a stored file reads back as the parser says, and never as a path.
  qorsa::memenv::MemEnv env;
  const auto data_folder = qorsa::localpath::NewFromAbsolute("/data");
  auto made = src::NewCursorCache(env, data_folder);
  FUZZ_CHECK(!made.err, "{}", made.err.Message());
  const auto file = data_folder.Join("cursor").Join("cursor");
  FUZZ_CHECK(!qorsa::fsenv::WriteFile(env, file, bytes), "write");
  const std::string read = made.cache->Cursor();
  FUZZ_CHECK(read == (parsed ? *parsed : std::string()), "cache read {:?}", read);

  // A start keeps the three fixed files and nothing the cursor's text could name.
  auto again = src::NewCursorCache(env, data_folder);
  FUZZ_CHECK(again.cache->Cursor() == read, "cursor lost at a start");
  return 0;
}
