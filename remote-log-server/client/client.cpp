/*
 * Builds the posts to the diagnostics log collector and turns its answers into Errors. Each
 * posting method assembles its body and request and hands it to Send, which puts the time limit on
 * it; UploadTrees and Messagef first call Stamp for the identifying headers. The addresses are set
 * by the constructor and replaced by Overridehost, and the posting methods just read them.
 */
#include "remote-log-server/client/client.h"

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/network/multipart/multipart.h"

namespace qorsa::client {

Error File::Valid() {
  // Both suffixes have five characters, so a bare ".tree" or ".json" matches too. Case matters.
  auto endsWith = [this](std::string_view suffix) { return Name.size() >= 5 && Name.ends_with(suffix); };
  if (endsWith(".tree")) {
    FileType = 1;
  } else if (Name == "db" || Name == "database") {
    FileType = 2;
  } else if (endsWith(".json")) {
    FileType = 3;
  } else {
    // FileType keeps its earlier value on this path.
    return errors::Errorf("f.Name does not map to any known filetype [{}]", Name);
  }
  return {};
}

std::string File::String() const { return fmt::format("{} {} ({}) {}", Username, Name, Size, Checksum); }

Client::Client(Options o) : o_(std::move(o)) {
  treeurl_ = o_.Base + "/remotelog/upload/tree";
  messageurl_ = o_.Base + "/remotelog/message";
  missingurl_ = o_.Base + "/remotelog/reportmissingfile";
}

void Client::Overridehost(const std::string& host) {
  // The port is appended directly, so host must carry no port, path or trailing slash of its own.
  messageurl_ = host + ":13423/remotelog/message";
  treeurl_ = host + ":13423/remotelog/upload/tree";
  missingurl_ = host + ":13423/remotelog/reportmissingfile";
}

void Client::Stamp(httputil::Request& req) const {
  req.Header.Set("User-Agent", o_.UserAgent);
  req.Header.Set("APIKEY", o_.ApiKey);
  req.Header.Set("X-Report-Username", o_.Username);
}

Result<httputil::Response> Client::Send(const concurrent::Context& ctx, httputil::Request& req) const {
  // Checked at each post and not in the constructor, so a client without them can still be built
  // and asked for its addresses.
  if (!o_.Http || !o_.Clock) return errors::Fail(errors::New("diagnostics log client: no HTTP client or clock"));
  // Derived from the caller's context, so the post ends at whichever comes first: the caller's
  // cancellation or the limit.
  auto [limited, cancel] = concurrent::WithTimeout(ctx, o_.Timeout, *o_.Clock);
  req.Ctx = limited;
  auto r = o_.Http->Send(req);
  cancel();
  return r;
}

Error Client::UploadTrees(const concurrent::Context& ctx, std::vector<File> files) {
  // Every reader is given back on every way out.
  struct CloseAll {
    std::vector<File>& files;
    ~CloseAll() {
      for (File& f : files) {
        if (f.Reader) (void)f.Reader->Close();
      }
    }
  } closeAll{files};

  // Declared after closeAll, so parts and body are destroyed before the readers they point to are
  // closed.
  std::vector<multipart::Part> parts;
  for (File& f : files) {
    if (f.Data.empty() && !f.HasReader()) {
      log::Printf("report.send.skip: {} (empty)", f.Name);
      continue;
    }
    multipart::Part p;
    // The username is the client's own; the one in the File is not sent.
    p.Header = {{"md5", f.Checksum}, {"name", f.Name}, {"size", std::to_string(f.Size)}, {"username", o_.Username}};
    log::Printf("report.send.pack2: {} ({}-{})", f.Name, f.Size, f.Data.size());
    if (!f.Data.empty()) {
      p.Data = f.Data;
    } else {
      // The part borrows the reader while files keeps ownership, so files must stay as it is until
      // Send has returned.
      p.Reader = f.Reader.get();
      p.Length = f.Size;
    }
    parts.push_back(std::move(p));
  }
  multipart::Body body(multipart::RandomBoundary(), std::move(parts));

  httputil::Request req;
  req.Method = "POST";
  req.Url = treeurl_;
  req.BodyReader = &body;
  req.BodyLength = body.Length();
  req.Header.Set("Content-Type", body.ContentType());
  Stamp(req);
  auto r = Send(ctx, req);
  if (!r) return r.error();
  if (r->StatusCode != 200) return errors::Errorf("invalid code: {}", r->StatusCode);
  log::Printf("send ok? {}", body.ContentType());
  return {};
}

Error Client::Messagef(const concurrent::Context& ctx, const std::string& key, const nlohmann::json& value) {
  std::string text;
  // dump throws on text that is not valid UTF-8; turned into an Error here, before anything is
  // sent.
  try {
    nlohmann::ordered_json obj;
    obj["remote-log-object"]["Key"] = key;
    obj["remote-log-object"]["Value"] = value;
    obj["username"] = o_.Username;
    // An indent of 1 puts each member on its own line with one blank per level.
    text = obj.dump(1);
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
  httputil::Request req;
  req.Method = "POST";
  req.Url = messageurl_;
  req.Body = std::move(text);
  req.Header.Set("Content-Type", "application/json");
  Stamp(req);
  auto r = Send(ctx, req);
  if (!r) return r.error();
  if (r->StatusCode != 200) return errors::Errorf("invalid statusCode: {}", r->StatusCode);
  return {};
}

// Stamp is not called, so the API key stays out of this post, and the user name in the body comes
// from the report instead of the client's options.
Error Client::ReportMissingFile(const concurrent::Context& ctx, const MissingFile& report) {
  std::string text;
  try {
    // ordered_json keeps the order of insertion: Path, Username, Checksum. Plain json would sort
    // the keys and put Checksum first.
    nlohmann::ordered_json obj;
    obj["Path"] = report.Path;
    obj["Username"] = report.Username;
    obj["Checksum"] = report.Checksum;
    text = obj.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
  httputil::Request req;
  req.Method = "POST";
  req.Url = missingurl_;
  req.Header.Set("Content-Type", "application/json");
  req.Body = std::move(text);
  auto r = Send(ctx, req);
  if (!r) return r.error();
  if (r->StatusCode < 200 || r->StatusCode > 299) return errors::Errorf("invalid code: {}", r->StatusCode);
  return {};
}

}  // namespace qorsa::client
