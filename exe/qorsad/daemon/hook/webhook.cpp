/*
 * Builds chat webhook messages as JSON and sends them over HTTP with libcurl. A plain text becomes
 * a Message, Message::JSON turns that into the request body, and internal::PostBody sends it to
 * one hook and compares the status of the answer with the one the hook expects. ParseHookUrl vets
 * the address both at validation and again at every post. A wrong status comes back as a
 * StatusCodeError, which FailureLine recognises by its type so that the response body stays out of
 * the log line.
 */
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/hook/internal.h"
#include "pkg/encode/gojson/gojson.h"
#include "pkg/strings/strings.h"

namespace qorsa::hook {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kUserAgent = "QorsaCli webhook";

// There is no default case, so a compiler that checks enum switches can point out a new BlockType.
// A value outside the enumerators ends at the last return and is sent as a section.
std::string_view BlockTypeText(BlockType t) {
  switch (t) {
    case BlockType::Section: return "section";
    case BlockType::Divider: return "divider";
    case BlockType::Header: return "header";
  }
  return "section";
}

std::string_view TextTypeText(TextType t) { return t == TextType::Markdown ? "mrkdwn" : "plain_text"; }

ojson TextJSON(const TextObject& t) {
  ojson j = ojson::object();
  j["type"] = TextTypeText(t.Type);
  j["text"] = t.Text;
  return j;
}

// Concurrent first callers wait in call_once until the set-up is done. Without this curl_easy_init
// would do it implicitly, which is not thread-safe in every libcurl build.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An address a hook may be posted to, in the parts the log may show.
struct HookUrl {
  std::string Full;      // as requested
  std::string Redacted;  // scheme://host[:port]: no user, password, path, query or fragment
};

std::optional<HookUrl> ParseHookUrl(std::string_view raw) {
  GlobalInit();
  std::string text(strings::TrimSpace(raw));
  if (text.empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Flags of 0 let libcurl guess no scheme, so chat.example/x is refused rather than taken as
  // http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates each part, so it is copied and then released with curl_free. A part the
  // address lacks comes back as nullopt.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  auto full = part(CURLUPART_URL);
  if (!full) return std::nullopt;
  HookUrl out;
  out.Full = std::move(*full);
  out.Redacted = *scheme + "://" + *host;
  if (auto port = part(CURLUPART_PORT)) out.Redacted += ":" + *port;
  return out;
}

// A method word as HTTP allows it, so nothing from the file can smuggle a header or a line.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    // The ranges are spelt out because isalnum depends on the locale. Space, colon, CR and LF are
    // in none of the sets, so "GET /x" is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The answer of a hook that expected another status; the body stays in the error for the caller
// but never reaches the log.
class StatusCodeError final : public errors::Node {
 public:
  StatusCodeError(long status, std::string body) : status_(status), body_(std::move(body)) {}
  long status() const { return status_; }
  std::string Message() const override {
    return fmt::format("Invalid status code for webhook[{}] {}", status_, body_);
  }

 private:
  long status_;
  std::string body_;
};

// Filled by Collect during one transfer. body must not outgrow limit, or the unsigned subtraction
// in Collect would wrap; truncated tells PostBody that the transfer was cut short on purpose.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool truncated = false;
};

// With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 bytes, sets truncated and returns 0.
// That is less than the chunk's length, so libcurl ends with CURLE_WRITE_ERROR. A chunk of exactly
// 2 is taken whole and truncated stays false.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = sink->limit - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // ends the transfer: the rest is not worth waiting for
  }
  sink->body.append(data, len);
  return len;
}

// A non-zero result makes libcurl abort the transfer. It also calls this about once a second while
// no data moves, so a stop request may take that long to be noticed.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

// --- Message ----------------------------------------------------------------------------------

void Message::AppendDivider() { Blocks.push_back(Block{BlockType::Divider, std::nullopt, {}}); }

void Message::AppendHeader(std::string text) {
  Blocks.push_back(Block{BlockType::Header, TextObject{TextType::PlainText, std::move(text)}, {}});
}

void Message::AppendSection(const TextObject& text, std::vector<TextObject> fields) {
  Blocks.push_back(Block{BlockType::Section, text, std::move(fields)});
}

void Message::AppendAttachment(std::string color, std::vector<AttachmentField> fields) {
  Attachments.push_back(Attachment{std::move(color), std::move(fields)});
}

// username and text are written even when empty, but blocks, attachments and a block's fields are
// left out when they hold nothing. An attachment's fields key is there even as an empty array.
std::string Message::JSON() const {
  ojson j = ojson::object();
  j["username"] = Username;
  j["text"] = Text;
  if (!Blocks.empty()) {
    ojson blocks = ojson::array();
    for (const Block& b : Blocks) {
      ojson jb = ojson::object();
      jb["type"] = BlockTypeText(b.Type);
      if (b.Text) jb["text"] = TextJSON(*b.Text);
      if (!b.Fields.empty()) {
        ojson fields = ojson::array();
        for (const TextObject& f : b.Fields) fields.push_back(TextJSON(f));
        jb["fields"] = std::move(fields);
      }
      blocks.push_back(std::move(jb));
    }
    j["blocks"] = std::move(blocks);
  }
  if (!Attachments.empty()) {
    ojson attachments = ojson::array();
    for (const Attachment& a : Attachments) {
      ojson ja = ojson::object();
      ja["color"] = a.Color;
      ojson fields = ojson::array();
      for (const AttachmentField& f : a.Fields) {
        ojson jf = ojson::object();
        jf["title"] = f.Title;
        jf["value"] = f.Value;
        jf["short"] = f.Short;
        fields.push_back(std::move(jf));
      }
      ja["fields"] = std::move(fields);
      attachments.push_back(std::move(ja));
    }
    j["attachments"] = std::move(attachments);
  }
  return gojson::Marshal(j);
}

// The text goes in twice, as the message's own text and as a section block, so a receiver that
// ignores blocks still gets it.
Message PlainMessage(std::string_view text) {
  Message m;
  m.Username = std::string(SenderName);
  m.Text = std::string(text);
  m.AppendSection(TextObject{TextType::PlainText, std::string(text)}, {});
  return m;
}

// --- Validation and posting -------------------------------------------------------------------

Error ValidateHook(std::string_view url, std::string_view method) {
  // Stricter than ValidMethod: the comparison is case-sensitive, so "post" is refused, and so is
  // PUT, which PostBody would send. An empty method passes and is posted as GET.
  if (!ParseHookUrl(url) || (method != "POST" && method != "GET" && !method.empty())) {
    return errors::New("Invalid hook");
  }
  return {};
}

Error Webhook::Post(std::string_view text, const ClientOptions& options) const {
  return PostMessage(PlainMessage(text), options);
}

Error Webhook::PostMessage(const Message& message, const ClientOptions& options) const {
  // A default stop_token can never be stopped, so only the timeout cuts this post short.
  return internal::PostBody(*this, message.JSON(), options, std::stop_token());
}

namespace internal {

Error PostBody(const Webhook& hook, std::string_view body, const ClientOptions& options, std::stop_token stop) {
  // Parsing also runs GlobalInit, which has to happen before the handle below is created.
  auto url = ParseHookUrl(hook.Url);
  if (!url) return errors::New("webhook: not an http or https address");
  const std::string method = hook.Method.empty() ? "GET" : hook.Method;
  if (!ValidMethod(method)) return errors::New("webhook: invalid method");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errors::New("webhook: cannot create request");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    // release comes first because append returns the head of the same list; a plain reset would
    // free the list it was just given. "Expect:" without a value removes a header that can make
    // libcurl wait for a 100 Continue before it sends a larger body.
    headers.reset(curl_slist_append(headers.release(), h));
  }
  Sink sink{{}, options.MaxResponseBytes, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  const long limit = static_cast<long>(options.Timeout.count());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url->Full.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so a 302 is itself the status compared with the expected one.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not go well with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit);
  // The total time includes connecting, so both together stay within one Timeout. libcurl reads 0
  // here as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
  // An empty text turns proxies off, also those named in the environment.
  std::string proxy = options.Proxy;
  std::optional<httputil::ProxyAddress> chosen;
  // When Proxies is given it decides alone: if it picks nothing for this address, options.Proxy is
  // dropped too and the post goes direct.
  if (options.Proxies) {
    chosen = options.Proxies->For(url->Full);
    proxy = chosen ? chosen->Redacted() : std::string();
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (chosen && chosen->User) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, chosen->User->c_str());
    // libcurl copies string options, so the temporary may end with this statement.
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, chosen->Password.value_or("").c_str());
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // POSTFIELDS is the exception: libcurl keeps the pointer, so body must live until the transfer
  // ends. The explicit size is needed because a string_view need not end in a zero byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Replaces just the method word; a GET hook still gets the JSON body.
  if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // libcurl calls Progress only with NOPROGRESS off, so stop requests depend on this line.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  // An answer cut off by Collect still counts, since its status arrived before the body. Otherwise
  // a talkative hook would look like a failed one.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    return errors::Errorf("{} \"{}\": {}", method, url->Redacted, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != hook.ExpectedStatusCode) {
    return Error(std::make_shared<StatusCodeError>(status, std::move(sink.body)));
  }
  return {};
}

std::string FailureLine(const Webhook& hook, const Error& err) {
  if (const auto* s = errors::As<StatusCodeError>(err)) {
    auto url = ParseHookUrl(hook.Url);
    return fmt::format("webhook[{}] {}: invalid status code", s->status(), url ? url->Redacted : "");
  }
  // The other failures never carry more than the redacted address.
  return err.Message();
}

}  // namespace internal

}  // namespace qorsa::hook
