/*
 * Turns failed answers of the cloud service into error values and sorts errors by kind.
 * CheckForJSONError reads JSON answers and ParseError reads XML ones; both fall back to a plainer
 * text when the body does not have the expected form. The tests at the end look beneath the labels
 * that callers wrap around an error, by taking its cause and checking the type of that node, so
 * they depend on types and codes, not on message text.
 */
#include "pkg/network/qftp/errors.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "pkg/network/apierror/apierror.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/grpcerror.h"
#include "pkg/log/log.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::qftp {

// The static is made on the first call and shared by later ones, so callers that compare against
// it refer to the same error. A new error with the same text is not a match.
const Error& ErrNotFound() {
  static const Error e = errors::NewSentinel("not found");
  return e;
}
const Error& ErrGrpcNotFound() {
  static const Error e = errors::NewSentinel("grpc: Not found");
  return e;
}
const Error& ErrGrpcAccessDenied() {
  static const Error e = errors::NewSentinel("grpc: Access denied");
  return e;
}
const Error& ErrGrpcNotSupported() {
  static const Error e = errors::NewSentinel("grpc: Not supported");
  return e;
}
const Error& ErrGrpcUnknown() {
  static const Error e = errors::NewSentinel("grpc: Unknown error");
  return e;
}

std::string V2Error::Message() const {
  if (err) return err.Message();
  std::string s = fmt::format("{}\nXID: {} ({})", Message_, XID, StatusCode);
  for (const auto& e : Errors) s += fmt::format("\n\tError {}: {}", e.Code, e.Type);
  return s;
}

Error CheckForJSONError(const httputil::Response& res) {
  // Other 2xx statuses count as errors too: 201 with "{}" yields a V2Error.
  if (res.StatusCode == 200 || res.StatusCode == 202) return {};
  auto v = std::make_shared<V2Error>();
  v->StatusCode = res.StatusCode;
  // The header's ID is only the default; an "xid" string in the body replaces it below.
  v->XID = res.Header.Get("X-ID");
  if (endpoints::Current().UpdateRepository == "https://download-testing.qorsa.example/archives" && res.StatusCode == 500) {
    log::Print("Error 500 for request:");
    for (const auto& [name, value] : res.Header.All()) log::Printf("\t{} {}", name, value);
    log::Print("error data: " + res.Body);
  }
  // Parsing is told not to throw; a body that is not JSON gives a discarded value, which is not an
  // object, so ok becomes false.
  auto j = nlohmann::json::parse(res.Body, nullptr, false);
  bool ok = j.is_object();
  // An absent or null key is accepted and leaves the field as it was; only a value of another type
  // makes the body unreadable.
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (ok) ok = text("message", &v->Message_) && text("xid", &v->XID);
  if (ok) {
    if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) ok = false;
      for (const auto& p : ok ? *it : nlohmann::json::array()) {
        if (!p.is_object()) {
          ok = false;
          break;
        }
        V2SingleError e;
        if (auto c = p.find("code"); c != p.end() && !c->is_null()) {
          if (!c->is_number_integer()) {
            ok = false;
            break;
          }
          e.Code = c->get<int64_t>();
        }
        if (auto t = p.find("type"); t != p.end() && !t->is_null()) {
          if (!t->is_string()) {
            ok = false;
            break;
          }
          e.Type = t->get<std::string>();
        }
        v->Errors.push_back(std::move(e));
      }
    }
    // dump() writes the value back as JSON, so a string keeps its quotes.
    if (auto it = j.find("encodedError"); ok && it != j.end()) v->EncodedError = it->dump();
  }
  // One field of the wrong type discards the entries read so far, and err then supplies the whole
  // text: {"errors":"x"} with status 400 reads "Error 400: {"errors":"x"}". A readable body
  // without a message shows itself in full as the message instead.
  if (!ok) {
    v->Errors.clear();
    v->err = errors::Errorf("Error {}: {}", res.StatusCode, res.Body);
  } else if (v->Message_.empty()) {
    v->Message_ = res.Body;
  }
  return Error(v);
}

Error ParseError(int status, std::string_view body) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (r) {
    pugi::xml_node root = doc.document_element();
    auto p = std::make_shared<ParsedError>();
    // Missing elements read as empty text, and a missing or non-numeric code as 0, so no child
    // needs its own check. The name of the root element is not tested.
    p->XId = root.child("x-id").text().as_string();
    p->Code_ = root.child("code").text().as_llong(0);
    p->Message_ = root.child("message").text().as_string();
    p->Reason_ = root.child("reason").text().as_string();
    p->Cause_ = root.child("cause").text().as_string();
    p->Hostname_ = root.child("hostname").text().as_string();
    // The reason is the error's whole message and 0 means no code was read, so a record lacking
    // either gives way to the plain status text.
    if (!p->Reason_.empty() && p->Code_ != 0) return Error(p);
  }
  return errors::Errorf("Invalid statuscode {}", status);
}

std::string SizeChangedError::Message() const {
  return fmt::format("Size changed before upload: {} => {} for {}", PrevSize, NewSize, Path.String());
}

bool ErrorIsNotFound(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrNotFound())) return true;
  // Cause strips the labels so that the casts see the original node. Once its type is one of these
  // three, its own code decides and the fixed gRPC error is not tried.
  Error c = errors::Cause(err);
  if (auto* v = dynamic_cast<const V2Error*>(c.node())) return v->StatusCode == 404;
  if (auto* d = dynamic_cast<const apierror::DownloadError*>(c.node())) return d->Code == 404;
  if (auto* st = errors::As<rpcerror::StatusError>(c)) return st->code() == grpc::StatusCode::NOT_FOUND;
  return errors::Is(err, ErrGrpcNotFound());
}

std::optional<std::string> ErrorIsHostNotFound(const Error& err) {
  if (!err) return std::nullopt;
  Error c = errors::Cause(err);
  // n is a bare pointer and c owns the node it starts from, so c must stay in scope. A URL or
  // network error is opened to reach the lookup error it carries.
  const errors::Node* n = c.node();
  if (auto* u = dynamic_cast<const httputil::UrlErrorNode*>(n)) n = u->Unwrap().node();
  else if (auto* ne = dynamic_cast<const httputil::NetErrorNode*>(n)) n = ne->Unwrap().node();
  if (auto* d = dynamic_cast<const httputil::DnsErrorNode*>(n); d && d->IsNotFound()) return d->Name();
  return std::nullopt;
}

// The pointer returned owns nothing: it points into the error's node and is good only while that
// error is kept.
const SizeChangedError* ErrIsSizeChange(const Error& err) {
  Error c = errors::Cause(err);
  return c ? dynamic_cast<const SizeChangedError*>(c.node()) : nullptr;
}

}  // namespace qorsa::qftp
