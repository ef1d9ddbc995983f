/*
 * Converts remote file records between JSON text and structs, and builds and reads the messages of
 * the path lookup. Encoding fills an ordered document field by field. Decoding finds each value
 * through JsonField and hands it to a typed reader, which leaves its target alone when the value
 * is absent or null. The first reader that fails ends the decode, and the half-filled struct is
 * dropped with it. Items nest, so both directions recurse through the children. The functions
 * share no state.
 */
#include "pkg/network/qftp/pathitem.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "pkg/encode/jsondump/jsondump.h"

namespace qorsa::qftp {

using json = nlohmann::json;

namespace {

// The length test comes first because the loop indexes b with a's length. The casts are needed
// since std::tolower is undefined for negative char values, which bytes above 127 can be.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An int64 written as a JSON string, as the service sends sizes and times.
Error JsonQuotedInt(const json& obj, std::string_view key, int64_t* out) {
  const json* v = JsonField(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errors::Errorf("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64 ({})", key);
  const std::string& s = v->get_ref<const std::string&>();
  int64_t n = 0;
  // The whole string has to be the number: "12a" stops before the end and fails, as do "", " 12"
  // and "+12", and a value beyond int64 sets ec. Parsing goes into n so that a failure leaves *out
  // as it was.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return errors::Errorf("json: invalid use of ,string struct tag, trying to unmarshal {:?} into int64 ({})", s, key);
  }
  *out = n;
  return {};
}

Error JsonTexts(const json& obj, std::string_view key, std::vector<std::string>* out) {
  const json* v = JsonField(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return errors::Errorf("json: cannot unmarshal {} into {} of type []string", v->type_name(), key);
  // Collected aside, so a bad element halfway through leaves *out unchanged.
  std::vector<std::string> got;
  for (const auto& e : *v) {
    if (!e.is_string()) return errors::Errorf("json: cannot unmarshal {} into {} of type string", e.type_name(), key);
    got.push_back(e.get<std::string>());
  }
  *out = std::move(got);
  return {};
}

}  // namespace

// The result points into obj and is valid only while obj lives unchanged.
const json* JsonField(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Reached only without an exact match. Objects iterate in byte order of their keys, not in
  // document order, so of "Size" and "SIZE" the latter is taken for "size".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error JsonText(const json& obj, std::string_view key, std::string* out) {
  const json* v = JsonField(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errors::Errorf("json: cannot unmarshal {} into {} of type string", v->type_name(), key);
  *out = v->get<std::string>();
  return {};
}

Error JsonBool(const json& obj, std::string_view key, bool* out) {
  const json* v = JsonField(obj, key);
  if (!v || v->is_null()) return {};
  // No conversions: 0, 1 and "true" are errors.
  if (!v->is_boolean()) return errors::Errorf("json: cannot unmarshal {} into {} of type bool", v->type_name(), key);
  *out = v->get<bool>();
  return {};
}

// The order of the assignments is the order of the keys in the output, because ordered_json keeps
// insertion order.
nlohmann::ordered_json PathItem::ToJSON() const {
  nlohmann::ordered_json kids = nlohmann::ordered_json::array();
  for (const auto& c : Children) kids.push_back(c.ToJSON());
  nlohmann::ordered_json j;
  j["path"] = Path.ToJSON();
  j["name"] = Name;
  j["kind"] = Kind;
  j["type"] = Type;
  j["download_link"] = DownloadLink;
  // Has to be a string: JsonQuotedInt refuses a bare number, so a cached item would not read back.
  j["size"] = std::to_string(Size);
  j["checksum"] = Checksum;
  j["created_at_millis"] = std::to_string(CreatedAt);
  j["modified_at_millis"] = std::to_string(ModifiedAt);
  j["deleted_at_millis"] = std::to_string(DeletedAt);
  j["mime"] = Mime;
  j["children"] = kids;
  j["public_link_id"] = PublicLinkID;
  j["action"] = Action;
  j["thumb_link"] = ThumbLink;
  j["comment_item_id"] = CommentItemID;
  j["comment_auth_token"] = CommentAuthToken;
  j["owner"] = Owner;
  j["Cursor"] = Cursor;
  return j;
}

Result<PathItem> PathItem::FromJSON(const json& j) {
  if (!j.is_object()) return errors::Fail(errors::Errorf("json: cannot unmarshal {} into PathItem", j.type_name()));
  PathItem p;
  if (const json* v = JsonField(j, "path"); v && !v->is_null()) {
    auto path = remotepath::RPath::FromJSON(*v);
    if (!path) return errors::Fail(path.error());
    p.Path = std::move(*path);
  }
  // Pairs each key with the member it fills. A new text field needs an entry here and a line in
  // ToJSON, or it is lost in a round trip.
  for (auto [key, field] : {std::pair{"name", &p.Name}, {"kind", &p.Kind}, {"type", &p.Type},
                            {"download_link", &p.DownloadLink}, {"checksum", &p.Checksum}, {"mime", &p.Mime},
                            {"public_link_id", &p.PublicLinkID}, {"thumb_link", &p.ThumbLink},
                            {"comment_item_id", &p.CommentItemID}, {"comment_auth_token", &p.CommentAuthToken},
                            {"owner", &p.Owner}, {"Cursor", &p.Cursor}}) {
    if (Error e = JsonText(j, key, field)) return errors::Fail(e);
  }
  for (auto [key, field] : {std::pair{"size", &p.Size}, {"created_at_millis", &p.CreatedAt},
                            {"modified_at_millis", &p.ModifiedAt}, {"deleted_at_millis", &p.DeletedAt}}) {
    if (Error e = JsonQuotedInt(j, key, field)) return errors::Fail(e);
  }
  if (Error e = JsonTexts(j, "action", &p.Action)) return errors::Fail(e);
  if (const json* v = JsonField(j, "children"); v && !v->is_null()) {
    if (!v->is_array()) return errors::Fail(errors::Errorf("json: cannot unmarshal {} into children", v->type_name()));
    for (const auto& c : *v) {
      // Recurses one level per nested folder; one bad descendant fails the whole item.
      auto child = FromJSON(c);
      if (!child) return errors::Fail(child.error());
      p.Children.push_back(std::move(*child));
    }
  }
  return p;
}

std::string GetPathRequest::ToJSON() const {
  nlohmann::ordered_json j;
  j["path"] = Path.ToJSON();
  j["sort"] = Sort;
  j["limit"] = std::to_string(Limit);
  j["include_children"] = IncludeChildren;
  j["include_deleted"] = IncludeDeleted;
  if (!Cursor.empty()) j["cursor"] = Cursor;
  j["include_thumb"] = IncludeThumb;
  return jsondump::Text(j);
}

Result<GetPathResponse> DecodeGetPathResponse(std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before any other use of j.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::New("invalid character in get_path answer: not JSON"));
  if (!j.is_object()) return errors::Fail(errors::Errorf("json: cannot unmarshal {} into getPathResponse", j.type_name()));
  GetPathResponse r;
  // Without "path_item" the response keeps a default item and still succeeds.
  if (const json* v = JsonField(j, "path_item"); v && !v->is_null()) {
    auto item = PathItem::FromJSON(*v);
    if (!item) return errors::Fail(item.error());
    r.Item = std::move(*item);
  }
  if (Error e = JsonText(j, "cursor", &r.Cursor)) return errors::Fail(e);
  return r;
}

}  // namespace qorsa::qftp
