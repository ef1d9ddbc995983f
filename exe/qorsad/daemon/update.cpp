#include "exe/qorsad/daemon/update.h"

#include <charconv>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

#include "pkg/log/log.h"

namespace qorsa::daemon {

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Build); }

Result<Version> ParseVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return errors::Fail(errors::Errorf("Invalid version format [{}]", text));
  std::vector<int64_t> nums;
  for (std::string_view p : parts) {
    std::string_view digits = p;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return errors::Fail(errors::Errorf("Version needs to be on format [x.y.z] not [{}]", text));
    }
    nums.push_back(v);
  }
  return Version{nums[0], nums[1], nums.size() > 2 ? nums[2] : 0};
}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<UpdateCheck> CheckForUpdate(std::string_view running, const UpdateOptions& options) {
  auto current = ParseVersion(running);
  if (!current) return errors::Fail(current.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errors::Fail(errors::New("update check: cannot create request"));
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, options.Url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, options.UserAgent.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.Timeout).count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options.CaFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.CaFile.c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return errors::Fail(errors::Errorf("Get \"{}\": {}", options.Url, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  log::Printf("GET {} {}", options.Url, status);
  // An error page is no version and fails here.
  auto remote = ParseVersion(Trim(body));
  if (!remote) return errors::Fail(remote.error());
  return UpdateCheck{*current < *remote, *remote};
}

}  // namespace qorsa::daemon
