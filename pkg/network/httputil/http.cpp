/*
 * Holds what HTTP clients share whatever their transport: a header list, error texts, request
 * identifiers and the removal of secrets from text. Do and DoStreamed are the way in: they make
 * sure the request carries an "x-id" header, hand it to the client, and label a failure with the
 * same id, so that an error can be matched to the request sent. SendStreamed here builds a stream
 * on top of Send. Header names are compared without regard to ASCII case throughout.
 */
#include <algorithm>
#include <random>
#include <string_view>

#include "pkg/encode/base64/base64.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/strings/randomstring/randomstring.h"

namespace qorsa::httputil {
namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A query may hold a signature or a token: error texts keep only that there was one.
std::string UrlForText(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return url;
  // "/p?a=1" becomes "/p?***".
  return url.substr(0, q) + "?***";
}

}  // namespace

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes every field of that name first, so one remains, and it moves to the end of the list. Del
// must run before name is moved from.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Returns the first match. A missing field and an empty one both give an empty string; Has tells
// them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string UrlErrorNode::Message() const {
  return op_ + " \"" + UrlForText(url_) + "\": " + inner_.Message();
}

std::string NetErrorNode::Message() const {
  if (!inner_) return message_;
  return message_ + ": " + inner_.Message();
}

std::string DnsErrorNode::Message() const {
  return "lookup " + name_ + (notFound_ ? ": no such host" : ": temporary failure in name resolution");
}

std::string GenerateXID() {
  // An identifier must not repeat, but need not be secret: a generator per thread, seeded once
  // from the secure source, spares every request a draw from that source and its locks.
  thread_local std::mt19937_64 gen = [] {
    const std::string secure = randomstring::OfLength(32);
    std::seed_seq seed(secure.begin(), secure.end());
    return std::mt19937_64(seed);
  }();
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The array has 53 bytes with its terminator, so the last letter is at 51, and the distribution
  // includes both ends.
  std::uniform_int_distribution<int> pick(0, int(sizeof kLetters) - 2);
  char letters[25];
  for (char& c : letters) c = kLetters[pick(gen)];
  // The length is passed because letters has no terminator. Base64 turns three bytes into four
  // characters, so the sixteen kept here come from the first twelve letters.
  return base64::Encode(std::string_view(letters, sizeof letters)).substr(0, 16);
}

namespace {

// Keeps a non-empty id set by the caller and otherwise makes one. Set also folds repeated "x-id"
// fields into one, so the id returned is the only one sent.
std::string EnsureXid(Request& req) {
  std::string xid = req.Header.Get("x-id");
  if (!req.Header.Has("x-id") || xid.empty()) xid = GenerateXID();
  req.Header.Set("x-id", xid);
  return xid;
}

// A cancelled or timed-out request gets a new error built straight on the cause, naming the
// operation and the URL without its query. Other failures keep their own form, and both get the
// id.
Error LabelFailure(Error err, const std::string& xid) {
  if (auto* ue = errors::As<UrlErrorNode>(err)) {
    Error inner = ue->Unwrap();
    if (errors::Is(inner, concurrent::Canceled()) || errors::Is(inner, concurrent::DeadlineExceeded())) {
      err = errors::Wrapf(inner, "{} {}", ue->op(), UrlForText(ue->url()));
    }
  }
  return errors::Wrapf(err, "xid: {}", xid);
}

class BufferedBody final : public io::ReadCloser {
 public:
  explicit BufferedBody(std::string body) : body_(std::move(body)), r_(body_) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override { return {}; }

 private:
  // Declared before r_, which is built from this member and so needs it constructed first.
  std::string body_;
  io::StringReader r_;
};

}  // namespace

// Send has read the whole body by the time this returns, so the stream only hands out what is
// already in memory.
Result<StreamedResponse> Client::SendStreamed(Request& req) {
  auto res = Send(req);
  if (!res) return errors::Fail(res.error());
  return StreamedResponse{res->StatusCode, std::move(res->Status), std::move(res->Header),
                          std::make_unique<BufferedBody>(std::move(res->Body))};
}

Result<Response> Do(Client& client, Request& req) {
  std::string xid = EnsureXid(req);
  auto res = client.Send(req);
  // A response counts as success here whatever its status code; callers check that themselves.
  if (res) return res;
  return errors::Fail(LabelFailure(res.error(), xid));
}

Result<StreamedResponse> DoStreamed(Client& client, Request& req) {
  std::string xid = EnsureXid(req);
  auto res = client.SendStreamed(req);
  // Only a failure to get the response is labelled with the id; an error while reading the body
  // later comes without it.
  if (res) return res;
  return errors::Fail(LabelFailure(res.error(), xid));
}

std::string Redact(std::string text, std::string_view secret) {
  // An empty secret is found at every position, so the loop would keep inserting stars without
  // end.
  if (secret.empty()) return text;
  // Goes on after the three stars just written, so a secret such as "*" does not match its own
  // replacement. With "ab", "xabyab" becomes "x***yab", and the search from 4 finds the next one
  // at 5.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace qorsa::httputil
