// The state that a fake started with Persist keeps in its folder across a restart: its
// certificates and ports, the accounts, the identity provider's sessions and the file trees with
// their shares (the bodies stay in the data folder). What a running test scripts (faults, call
// log, push history, uploads under way) starts afresh.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files_state.h"
#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {

namespace {

using nlohmann::json;

// Serialized messages are arbitrary bytes, while JSON strings must be UTF-8 and dump throws on
// others; hence the Base64.
std::string Packed(const google::protobuf::Message& m) { return base64::Encode(m.SerializeAsString()); }

// A missing or non-string value counts as success and leaves m as it was. False means that the
// text is there but is not Base64 or doesn't parse as this message.
bool Unpack(const json& j, const char* key, google::protobuf::Message* m) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return true;
  auto bytes = base64::Decode(it->get<std::string>());
  return bytes && m->ParseFromString(*bytes);
}

// A missing key and a null both give the fallback, so a state file without a newer key still
// loads. A value of an incompatible type makes the JSON library throw instead.
template <class T>
T Get(const json& j, const char* key, T fallback = T{}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Writes the keys that AccountOf reads; a field added to one must be added to the other or it is
// lost on restart. Messages go in packed, the rest as plain JSON.
json AccountJson(const Account& a) {
  json sessions = json::array();
  for (const auto& s : a.Sessions) {
    sessions.push_back({{"device_name", s.DeviceName}, {"user_agent", s.UserAgent}, {"app_version", s.AppVersion},
                        {"device_id", s.DeviceID}, {"app_type", s.AppType}, {"session_id", s.SessionID}});
  }
  json devices = json::array();
  for (const auto& d : a.Devices) devices.push_back(Packed(d));
  json files = json::object();
  // JSON object keys are strings, so module 3 is written as "3" and AccountOf turns it back with
  // stoi.
  for (const auto& [module, paths] : a.Files) files[std::to_string(module)] = paths;
  return {{"username", a.Username}, {"tokens", a.Tokens},           {"customer", Packed(a.Customer)},
          {"devices", devices},     {"files", files},               {"sessions", sessions},
          {"payment_info", Packed(a.PaymentInfo)}, {"payment_languages", a.PaymentLanguages},
          {"feature_toggles", a.FeatureToggles}};
}

Result<Account> AccountOf(const json& j) {
  Account a;
  a.Username = Get<std::string>(j, "username");
  a.Tokens = Get<std::vector<std::string>>(j, "tokens");
  if (!Unpack(j, "customer", &a.Customer) || !Unpack(j, "payment_info", &a.PaymentInfo)) {
    return errors::Fail(errors::Errorf("account {}: a record does not parse", a.Username));
  }
  const json devices = Get<json>(j, "devices", json::array());
  for (const auto& d : devices) {
    // Unpack looks values up by key, so each array element is wrapped in a small object first. The
    // device is parsed in place, in the element just appended.
    json one = {{"d", d}};
    if (!Unpack(one, "d", &a.Devices.emplace_back())) return errors::Fail(errors::Errorf("account {}: a device does not parse", a.Username));
  }
  // items() only refers to the object it walks, so the copy needs a name that lives through the
  // loop; called on a temporary it could dangle. The other loops over items() keep to this too.
  const json files = Get<json>(j, "files", json::object());
  for (const auto& [module, paths] : files.items()) {
    a.Files[std::stoi(module)] = paths.get<std::map<std::string, std::string>>();
  }
  const json sessions = Get<json>(j, "sessions", json::array());
  for (const auto& s : sessions) {
    // The values are matched to the fields by position, not by name, so their order must follow
    // the struct.
    a.Sessions.push_back({Get<std::string>(s, "device_name"), Get<std::string>(s, "user_agent"),
                          Get<std::string>(s, "app_version"), Get<std::string>(s, "device_id"),
                          Get<std::string>(s, "app_type"), Get<std::string>(s, "session_id")});
  }
  a.PaymentLanguages = Get<std::vector<int>>(j, "payment_languages");
  a.FeatureToggles = Get<std::vector<std::string>>(j, "feature_toggles");
  return a;
}

// Counterpart of EntryOf. The path is stored inside the entry, which lets FilesJson write a tree
// as a plain array.
json EntryJson(const Entry& e) {
  json revisions = json::array();
  for (const auto& r : e.Revisions) {
    revisions.push_back({{"id", r.Id}, {"md5", r.Md5}, {"size", r.Size}, {"created", r.CreatedMs}, {"modified", r.ModifiedMs}});
  }
  return {{"path", e.Path},   {"name", e.Name},         {"folder", e.Folder},     {"kind", e.Kind},
          {"size", e.Size},   {"md5", e.Md5},           {"mime", e.Mime},         {"owner", e.Owner},
          {"created", e.CreatedMs}, {"modified", e.ModifiedMs}, {"deleted", e.DeletedMs},
          {"revisions", revisions}, {"public_share", e.PublicShareId}};
}

Entry EntryOf(const json& j) {
  Entry e;
  e.Path = Get<std::string>(j, "path");
  e.Name = Get<std::string>(j, "name");
  e.Folder = Get<bool>(j, "folder");
  e.Kind = Get<int>(j, "kind");
  e.Size = Get<int64_t>(j, "size");
  e.Md5 = Get<std::string>(j, "md5");
  e.Mime = Get<std::string>(j, "mime");
  e.Owner = Get<std::string>(j, "owner");
  e.CreatedMs = Get<int64_t>(j, "created");
  e.ModifiedMs = Get<int64_t>(j, "modified");
  e.DeletedMs = Get<int64_t>(j, "deleted");
  e.PublicShareId = Get<std::string>(j, "public_share");
  const json revisions = Get<json>(j, "revisions", json::array());
  for (const auto& r : revisions) {
    // The third member is not among the values EntryJson writes, so it gets a blank to keep the
    // later ones in position.
    e.Revisions.push_back({Get<std::string>(r, "id"), Get<std::string>(r, "md5"), "", Get<int64_t>(r, "size"),
                           Get<int64_t>(r, "created"), Get<int64_t>(r, "modified")});
  }
  return e;
}

json ShareMemberJson(const ShareMember& m) { return {{"username", m.Username}, {"email", m.Email}, {"name", m.Name}}; }
ShareMember ShareMemberOf(const json& j) {
  return {Get<std::string>(j, "username"), Get<std::string>(j, "email"), Get<std::string>(j, "name")};
}

// Holds the lock from start to end, so trees, shares and the id counter all come from the same
// moment.
json FilesJson(Files::State& s) {
  std::lock_guard lock(s.mu);
  json users = json::object();
  for (const auto& [user, u] : s.users) {
    json entries = json::array();
    // The map key is dropped, as LoadFiles takes it again from the entry's own path; the two must
    // therefore agree.
    for (const auto& [path, e] : u.tree) entries.push_back(EntryJson(e));
    users[user] = entries;
  }
  json shares = json::array();
  for (const auto& [id, p] : s.publicShares) {
    shares.push_back({{"id", p.Id}, {"password", p.Password}, {"owner", p.Owner}, {"path", p.Path},
                      {"token", p.Token}, {"mode", p.Mode}, {"expires", p.ExpiresMs}});
  }
  json folderShares = json::object();
  for (const auto& [user, list] : s.folderShares) {
    json l = json::array();
    for (const auto& f : list) {
      json members = json::array();
      for (const auto& m : f.Members) members.push_back(ShareMemberJson(m));
      l.push_back({{"path", f.Path}, {"owner", ShareMemberJson(f.Owner)}, {"members", members}, {"invite", f.InviteKey}});
    }
    folderShares[user] = l;
  }
  return {{"users", users},           {"next_id", s.nextId},         {"public_shares", shares},
          {"folder_shares", folderShares}, {"ws_tokens", s.wsTokens}, {"sessions", s.sessions},
          {"generation", s.generation}};
}

// Merges into the state instead of resetting it. Trees and folder shares are replaced for each
// user named in the JSON, public shares by id, and tokens are added; what the JSON doesn't name
// stays.
void LoadFiles(Files::State& s, const json& j) {
  std::lock_guard lock(s.mu);
  const json users = Get<json>(j, "users", json::object());
  for (const auto& [user, entries] : users.items()) {
    UserFiles& u = s.Of(user);
    // Drops whatever the user's tree held before, so that it ends up with the saved entries only.
    // Of two entries with one path the later wins.
    u.tree.clear();
    for (const auto& e : entries) {
      Entry one = EntryOf(e);
      std::string path = one.Path;
      u.tree[path] = std::move(one);
    }
    // Runs after the loop because it needs the complete tree.
    s.Reindex(user);
  }
  // The counter never moves back, so ids handed out before aren't given again: with 5 here and 57
  // saved it becomes 57, with 60 here it stays 60.
  s.nextId = std::max<uint64_t>(s.nextId, Get<uint64_t>(j, "next_id", 1));
  const json shares = Get<json>(j, "public_shares", json::array());
  for (const auto& p : shares) {
    // Filled by position as well. A share saved without a mode gets 1, not the zero that Get would
    // otherwise give.
    PublicShare sh{Get<std::string>(p, "id"),    Get<std::string>(p, "password"), Get<std::string>(p, "owner"),
                   Get<std::string>(p, "path"),  Get<std::string>(p, "token"),    Get<int>(p, "mode", 1),
                   Get<int64_t>(p, "expires")};
    s.publicShares[sh.Id] = sh;
  }
  const json folderShares = Get<json>(j, "folder_shares", json::object());
  for (const auto& [user, list] : folderShares.items()) {
    auto& out = s.folderShares[user];
    out.clear();
    for (const auto& f : list) {
      FolderShare fs{Get<std::string>(f, "path"), ShareMemberOf(Get<json>(f, "owner", json::object())), {},
                     Get<std::string>(f, "invite")};
      const json members = Get<json>(f, "members", json::array());
      for (const auto& m : members) fs.Members.push_back(ShareMemberOf(m));
      out.push_back(std::move(fs));
    }
  }
  for (const auto& t : Get<std::vector<std::string>>(j, "ws_tokens")) s.wsTokens.insert(t);
  const json sessions = Get<json>(j, "sessions", json::object());
  for (const auto& [user, m] : sessions.items()) {
    s.sessions[user] = m.get<std::map<std::string, std::string>>();
  }
  const json generation = Get<json>(j, "generation", json::object());
  for (const auto& [user, g] : generation.items()) s.generation[user] = g.get<uint64_t>();
}

}  // namespace

std::string FakeCloud::StateFile(const std::string& dir) { return dir + "/fakecloud-state.json"; }

// Takes only what is needed before the servers exist, certificates, ports and the diagnostics
// share, and keeps the text in saved_ for LoadSavedState. False means that no state file could be
// opened; a file that is not a JSON object or lacks a needed certificate or key is an error.
Result<bool> FakeCloud::ReadSavedSetup(const std::string& dir, Options* options) {
  std::ifstream in(StateFile(dir), std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::Errorf("fakecloud: {} is not JSON", StateFile(dir)));
  saved_ = ss.str();
  const json pki = Get<json>(j, "pki", json::object());
  pki_ = Pki{Get<std::string>(pki, "ca_cert"), Get<std::string>(pki, "ca_key"), Get<std::string>(pki, "cert"),
             Get<std::string>(pki, "key")};
  if (pki_.CaCertPem.empty() || pki_.CertPem.empty() || pki_.KeyPem.empty()) {
    return errors::Fail(errors::Errorf("fakecloud: {} holds no certificates", StateFile(dir)));
  }
  const json ports = Get<json>(j, "ports", json::object());
  // A port given by the caller wins over the saved one: with 9000 asked for and 8000 saved it
  // stays 9000. Zero means not chosen.
  if (options->RestPort == 0) options->RestPort = Get<int>(ports, "rest");
  if (options->GrpcPort == 0) options->GrpcPort = Get<int>(ports, "grpc");
  pushPort_ = Get<int>(ports, "push");
  collectorsPort_ = Get<int>(ports, "collectors");
  diagnosticsShare_ = Get<std::string>(j, "diagnostics_share");
  return true;
}

// Second half of the restart, after ReadSavedSetup; files_ and idp_ must exist by now. Without
// saved text it does nothing. An error returns at once, with what was loaded before it left in
// place.
Error FakeCloud::LoadSavedState() {
  if (saved_.empty()) return {};
  // The result needs no check, as ReadSavedSetup keeps only text that it has parsed.
  const json saved = json::parse(saved_, nullptr, false);
  const json accounts = Get<json>(saved, "accounts", json::array());
  for (const auto& a : accounts) {
    auto account = AccountOf(a);
    if (!account) return account.error();
    state_.AddAccount(std::move(*account));
  }
  LoadFiles(files_->state(), Get<json>(saved, "files", json::object()));
  // ImportState takes text, so the nested object is dumped again; SaveState does the reverse and
  // parses the exported text into the object.
  if (Error e = idp_->ImportState(Get<json>(saved, "idp", json::object()).dump())) return e;
  saved_.clear();
  return {};
}

Error FakeCloud::SaveState() {
  // Without a folder to keep state in there is nothing to do. Without both servers there are no
  // ports to record, so an earlier state file is left untouched.
  if (persistDir_.empty() || !rest_ || !grpc_) return {};
  json accounts = json::array();
  for (const auto& name : state_.Usernames()) {
    // Skips a name whose account can no longer be found.
    if (auto a = state_.Get(name)) accounts.push_back(AccountJson(*a));
  }
  json j = {{"pki", {{"ca_cert", pki_.CaCertPem}, {"ca_key", pki_.CaKeyPem}, {"cert", pki_.CertPem}, {"key", pki_.KeyPem}}},
            {"ports", {{"rest", rest_->Port()}, {"grpc", grpc_->Port()}, {"push", pushPort_}, {"collectors", collectorsPort_}}},
            {"diagnostics_share", netdiag_ ? netdiag_->ShareId() : diagnosticsShare_},
            {"accounts", accounts},
            {"files", FilesJson(files_->state())},
            {"idp", json::parse(idp_->ExportState())}};
  // The new state goes to a file beside the old one, which a rename then replaces in one step. A
  // write that fails part-way leaves the previous state readable.
  const std::string path = StateFile(persistDir_), tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(1);
    // Output is buffered, so an error such as a full disk may show only at the flush. The block
    // then closes the file before the rename.
    if (!out.flush()) return errors::Errorf("fakecloud: cannot write {}", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return errors::Errorf("fakecloud: cannot write {}: {}", path, ec.message());
  return {};
}

}  // namespace qorsa::fakecloud
