// The login callback's request as the browser sends it ("/callback?state=...&code=..."): the query
// split by our reader and the callback server's verdict on it, and an authorization address's
// query read back after we wrote it. Only the login's own state on the callback path is taken.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/auth/openid/requests.h"
#include "pkg/auth/openid/setup.h"

using namespace qorsa;
using namespace qorsa::openid;

namespace {

constexpr std::string_view kState = "pR0b3-state-of-this-login";

std::map<std::string, std::string> FirstOfEach(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ParseQuery(query)) out.emplace(k, v);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target = fuzz::Text(data, size);
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  const auto fields = FirstOfEach(query);
  const std::string encoded = EncodeForm(fields);
  FUZZ_CHECK(FirstOfEach(encoded) == fields, "{:?} -> {:?} reads back otherwise", query, encoded);

  std::multimap<std::string, std::string> params;
  for (auto& [k, v] : ParseQuery(query)) params.emplace(k, v);
  QueryValues q;
  const CallbackVerdict verdict = ReadCallback(path, params, kState, &q);
  if (verdict == CallbackVerdict::kAccept) {
    FUZZ_CHECK(path == "/callback", "accepted on {:?}", path);
    FUZZ_CHECK(q.contains("state") && q.at("state") == kState, "{:?} accepted without the login's state", target);
  }
  FUZZ_CHECK(path == "/callback" || verdict == CallbackVerdict::kIgnore, "{:?} not ignored", target);
  return 0;
}
