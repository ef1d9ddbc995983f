/*
 * Tells whether a newer release is offered by fetching one small text file with libcurl and
 * comparing the version in it with the running one. The running version is parsed first, so a
 * malformed one costs no request. Proxy, time limit and trusted certificates are set on the handle
 * before the transfer; the collected body is then trimmed and parsed, and failures come back as an
 * error Result.
 */
#include "exe/qorsad/daemon/update.h"

#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon {

namespace {

// libcurl may deliver the body in several pieces, so each is appended; returning a count other
// than the one offered would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  // For "  1.2 \n" b is 2 and the last kept index is 4, which leaves the three characters "1.2".
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string UpdateUrl(const endpoints::Endpoints& e) {
  std::string base = e.UpdateRepository;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/VERSION";
}

Result<UpdateCheck> CheckForUpdate(std::string_view running, const UpdateOptions& options,
                                   const httputil::ProxyChoice& proxies) {
  auto current = ParseVersion(running);
  if (!current) return errors::Fail(current.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errors::Fail(errors::New("update check: cannot create request"));
  std::string body;
  const std::string url = options.Url.empty() ? UpdateUrl(endpoints::Current()) : options.Url;
  const std::string& agent = options.UserAgent;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
  // The process's proxy choice has already looked at the environment; libcurl must not again.
  std::optional<httputil::ProxyAddress> proxy = proxies.For(url);
  const std::string proxyUrl = proxy ? proxy->Redacted() : std::string();
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxyUrl.c_str());
  if (proxy && proxy->User) {
    curl_easy_setopt(curl.get(), CURLOPT_PROXYUSERNAME, proxy->User->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXYPASSWORD, proxy->Password.value_or("").c_str());
  }
  // The limit covers the whole transfer, connecting included; libcurl reads 0 as no limit.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.Timeout).count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  std::string roots;
  if (!options.CaFile.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.CaFile.c_str());
  } else if (!httputil::ExtraRootsPem().empty()) {
    // CURL_BLOB_NOCOPY makes libcurl read this very buffer, so roots is declared outside the
    // branch and must stay unchanged until curl_easy_perform returns.
    roots = httputil::TrustedRootsPem();
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &blob);
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return errors::Fail(errors::Errorf("Get \"{}\": {}", url, curl_easy_strerror(rc)));
  }
  // A 404 also ends as CURLE_OK: the status is only logged, and the body decides.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  log::Printf("GET {} {}", url, status);
  // An error page is no version and fails here.
  auto remote = ParseVersion(Trim(body));
  if (!remote) return errors::Fail(remote.error());
  return UpdateCheck{*current < *remote, *remote};
}

}  // namespace qorsa::daemon
