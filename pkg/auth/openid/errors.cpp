/*
 * Turns answers of the identity provider into error values and sorts errors for the code that acts
 * on them. A failed answer becomes a fixed value for two statuses, and otherwise an error node
 * holding the provider's own type and description, or the decoding failure. The two classifiers
 * then read such errors: one looks for phrases that mean the session has ended, the other walks
 * the chain of causes for connection trouble.
 */
#include "pkg/auth/openid/errors.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::openid {

// The static is built on the first call and shared by later ones, so an accessor hands out one and
// the same value, which comparison by identity depends on.
#define QORSA_SENTINEL(name, text)                   \
  const Error& name() {                              \
    static const Error e = errors::NewSentinel(text); \
    return e;                                        \
  }
QORSA_SENTINEL(ErrNilContext, "nil context")
QORSA_SENTINEL(ErrNotLoggedIn, "not logged in")
QORSA_SENTINEL(ErrAccessTokenEmpty, "acess token was empty")
QORSA_SENTINEL(ErrUserLoggedOut, "user has been logged out")
QORSA_SENTINEL(ErrMaintenance, "503: Maintanence is active")
QORSA_SENTINEL(ErrCredentialsNotRecognized, "server did not recognize the provided credentials")
QORSA_SENTINEL(ErrSetupAlreadyStarted, "setup has already started")
#undef QORSA_SENTINEL

std::string OpenIDError::Message() const {
  if (decode_) return decode_.Message();
  return description_ + " xid:" + xid_;
}

// The status decides first: for 503 and 401 the body is not looked at, so even an unreadable one
// gives the fixed error.
Error CreateError(int status, std::string_view body, const std::string& xid) {
  if (status == 503) return ErrMaintenance();
  if (status == 401) return errors::Wrap(ErrCredentialsNotRecognized(), "xid: " + xid);
  std::string type, description;
  Error decode;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  // Returns false only for a value of the wrong type. A missing or null key counts as fine and
  // leaves out empty.
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  // The checks stop at the first failure: for {"error":7,"error_description":"x"} the description
  // is never read and stays empty.
  if (j.is_discarded() || !j.is_object() || !text("error", &type) || !text("error_description", &description)) {
    Error cause = errors::New(j.is_discarded() ? "unexpected end of JSON input" : "json: cannot unmarshal error response");
    log::Printf("could not unmarshall error response: {}", cause.Message());
    decode = errors::Wrapf(cause, "Could not marshal responsedata len: {} for responsecode: {} xid:{}", body.size(),
                           status, xid);
  }
  return Error(std::make_shared<OpenIDError>(type, description, decode, xid));
}

std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as part of a word, so the letter after a multi-byte UTF-8 character
    // is not taken for the start of a new one.
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (start && std::isalpha(u)) c = char(std::toupper(u));
    start = !word;
  }
  return out;
}

LoggedoutReason ErrorIsLoggedout(const Error& err) {
  if (!err) return {};
  if (err.SameAs(ErrUserLoggedOut())) return {"Token invalidated", true};
  // Entries must be lower case, because the text is lowered before the search. The first match
  // wins, and its phrase, not the provider's wording, becomes the reason: "Stale token (x)" gives
  // "Stale Token".
  static const char* const kPhrases[] = {
      "offline user session not found",
      "maximum allowed refresh token reuse exceeded",
      "token client and authorized client don't match",
      "stale token",
      "session doesn't have required client",
      "the provided authorization grant (e.g., authorization code, resource owner credentials) or refresh token is "
      "invalid, expired, revoked, does not match the redirection uri used in the authorization request, or was issued "
      "to another client",
      "an error occurred while executing the token hook",
      "token is inactive because it is malformed, expired or otherwise invalid. token validation failed",
  };
  std::string text;
  // Only the outermost node is tested. A provider error is judged by its description alone,
  // without the xid; other errors are judged by their whole message.
  if (auto* oe = dynamic_cast<const OpenIDError*>(err.node())) {
    text = oe->Description();
  } else {
    text = err.Message();
  }
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* p : kPhrases) {
    if (text.find(p) != std::string::npos) return {TitleCase(p), true};
  }
  return {};
}

bool IsNetworkError(const Error& err) {
  // A network failure may sit below several wrappers, so each cause is tested until the chain
  // ends.
  for (Error e = err; e; e = e.node()->Unwrap()) {
    if (dynamic_cast<const httputil::DnsErrorNode*>(e.node())) return true;
    if (auto* n = dynamic_cast<const httputil::NetErrorNode*>(e.node())) {
      if (n->Timeout()) return true;
      int code = errors::ErrnoOf(e);
      if (code == ECONNRESET || code == ECONNREFUSED || code == ENETUNREACH) return true;
    }
  }
  return false;
}

}  // namespace qorsa::openid
