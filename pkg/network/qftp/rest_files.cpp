// The cloud client's REST calls on remote files: the path lookup and the listings built on it,
// the download walk and ranged download, the legacy and file-system API calls, the REST side of
// sharing and the auto-setup record.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/concurrent/go.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/log/log.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/apihost.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/accountclient.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/downloads.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/photos_client.h"
#include "pkg/network/qftp/push.h"
#include "pkg/network/qftp/sharing.h"

namespace qorsa::qftp {

using json = nlohmann::json;
using remotepath::RPath;

namespace {

// One path segment, "/" included, percent-encoded: names from outside never add segments.
std::string Segment(std::string_view s) { return httputil::PercentEncode(s); }

// This is the request body shared by the calls that name one path and nothing else.
std::string PathBody(const RPath& p) { return jsondump::Text(json{{"path", p.String()}}); }

}  // namespace

// The checks run in order: a transport failure first, then an error answer found by
// CheckForJSONError, and only then the decoder. DecodeGetPathResponse therefore sees only bodies
// that passed both.
Result<GetPathResponse> GetPath(Transport& t, const std::string& newerRest, const GetPathRequest& body) {
  httputil::Request req = ApiHost(newerRest).PostRequest("/files/v2/get_path", {}, body.ToJSON());
  req.Header.Set("Content-Type", "application/json");
  auto res = t.Do(req);
  if (!res) return errors::Fail(res.error());
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  return DecodeGetPathResponse(res->Body);
}

// For calls whose answer carries nothing the caller needs: the body is checked for an error and
// then dropped. op is joined to the address as it stands, without encoding, so pass a fixed word
// such as "restore".
Error SimplePathRequest(Transport& t, const std::string& newerRest, const RPath& p, const std::string& op) {
  httputil::Request req = ApiHost(newerRest).PostRequest("/files/v2/" + op, {}, PathBody(p));
  req.Header.Set("Content-Type", "application/json");
  auto res = t.Do(req);
  if (!res) return res.error();
  return CheckForJSONError(*res);
}

Result<GetPathResponse> FilesClient::GetPath(const RPath& p, const std::string& sort, int64_t limit,
                                             bool includeChildren, bool includeDeleted, const std::string& cursor,
                                             bool includeThumb) {
  GetPathRequest r{p, sort, limit, includeChildren, includeDeleted, cursor, includeThumb};
  // The qftp:: qualifier is needed: inside the class the plain name finds the member functions and
  // hides the free one.
  return qftp::GetPath(*c_->transport(), c_->Endpoints().NewerRest, r);
}

// Gathers the pages of a listing into one item. The first page supplies the folder itself and its
// first children; later pages add only their children. Photos paths are answered by the photos
// client, and the three flags are not passed to it.
Result<PathItem> FilesClient::FolderListingCustomizable(const RPath& p, bool children, bool deleted, bool thumb) {
  if (p.Module() == remotepath::Photos) return photos_->photosListing(p);
  auto first = GetPath(p, "NAME_ASC", 0, children, deleted, "", thumb);
  if (!first) return errors::Fail(first.error());
  // Tested on the first page, before more pages are asked for, so a file yields an error rather
  // than a folder with no children.
  if (first->Item.Type != "FOLDER") return errors::Fail(errors::Errorf("{} is not a folder", p.String()));
  PathItem item = std::move(first->Item);
  // An empty cursor marks the last page. If the answers carry the cursors "a", "b" and "", the
  // first call is followed by two turns of this loop, three requests in all. A page that fails
  // drops what was gathered, so a caller never takes a partial listing for a full one.
  for (std::string cursor = first->Cursor; !cursor.empty();) {
    auto page = GetPath(p, "NAME_ASC", 0, children, deleted, cursor, thumb);
    if (!page) return errors::Fail(page.error());
    for (auto& c : page->Item.Children) item.Children.push_back(std::move(c));
    cursor = page->Cursor;
  }
  return item;
}

Result<PathItem> FilesClient::FolderListing(const RPath& p) { return FolderListingCustomizable(p, true, false, false); }

// Fetches one page and leaves the paging to the caller, who passes the returned cursor back in for
// the next one. Unlike FolderListing it neither redirects Photos paths nor checks that the item is
// a folder.
Result<GetPathResponse> FilesClient::PagedFolderListing(const RPath& p, const std::string& cursor, int64_t limit) {
  return GetPath(p, "NAME_ASC", limit, true, false, cursor, false);
}

Result<bool> FilesClient::PathIsFile(const RPath& p) {
  if (p.Module() == remotepath::Photos) return photos_->photoPathIsFile(p);
  // Children are left out because only the type is wanted. Deleted items are asked for too, so the
  // question can also be put about a path that has been deleted.
  auto r = GetPath(p, "NAME_ASC", 0, false, true, "", false);
  if (!r) return errors::Fail(r.error());
  return r->Item.Type == "FILE";
}

Error FilesClient::Restore(const RPath& p) {
  return SimplePathRequest(*c_->transport(), c_->Endpoints().NewerRest, p, "restore");
}

Error FilesClient::DeletePermanently(const RPath& p) {
  return SimplePathRequest(*c_->transport(), c_->Endpoints().NewerRest, p, "permanently_delete");
}

// --- downloads ---------------------------------------------------------------------------

namespace {

// Builds the download entry for one listed file. The checksum is stored twice, inside the content
// reference and on the entry itself.
Downloadable ToDownloadable(const PathItem& item, const std::string& user, bool withPath) {
  Downloadable d;
  auto* ref = d.ContentRef.mutable_file_revision();
  ref->set_username(user);
  ref->set_checksum(item.Checksum);
  // Only the reference depends on withPath; d.Path is filled in either way. The single-file case
  // passes true, and the folder walk passes false.
  if (withPath) ref->set_path(item.Path.String());
  d.Checksum = item.Checksum;
  d.Path = item.Path;
  d.Size = item.Size;
  d.Modified = item.ModifiedAt;
  d.Created = item.CreatedAt;
  return d;
}

// Listings finished by the tasks, taken by the walk. Shared so that a task that finishes late
// still has somewhere to put its result.
struct Results {
  // Guards q. Put and Take are the only code here that touches the queue, and both hold this lock
  // while they do.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<PathItem>> q;
  void Put(Result<PathItem> r) {
    std::lock_guard lock(mu);
    q.push_back(std::move(r));
    cv.notify_one();
  }
  // Blocks until a result is there, with no time limit. Call it once for each listing started: one
  // call too many would wait forever.
  Result<PathItem> Take() {
    std::unique_lock lock(mu);
    // The predicate covers a Put that came before the wait began, as well as wakeups without a
    // cause.
    cv.wait(lock, [&] { return !q.empty(); });
    Result<PathItem> r = std::move(q.front());
    q.pop_front();
    return r;
  }
};

}  // namespace

// Walks a folder tree with several listings in flight. The tasks only fetch and Put; filter,
// batch, progress and the counters are used on the calling thread alone, which is why they need no
// lock. Folders are started in the order found but handled in the order their listings finish, so
// batches come in no fixed order.
Error DownloadsClient::ListDownloadableForPathFunc(const RPath& p, const ProgressFunc& progress, const BatchFunc& batch,
                                                   SelectionFilter& filter) {
  if (p.Module() == remotepath::Photos) return photos_->ListDownloadablePhotosForPath(p, progress, batch);
  // Looks up the path itself, without children, to tell a file from a folder before any listing
  // starts.
  auto top = files_->GetPath(p, "NAME_ASC", 0, false, false, "", false);
  if (!top) return top.error();
  std::string user = c_->Username();
  // A path that names a file becomes one batch of one entry. No task is started and the filter is
  // not consulted.
  if (top->Item.Type == "FILE") {
    progress(measure::Count{1, top->Item.Size, 0});
    batch({ToDownloadable(top->Item, user, true)});
    return {};
  }
  constexpr int kSlots = 6;
  auto start = std::chrono::steady_clock::now();
  auto results = std::make_shared<Results>();
  std::deque<RPath> paths{p};
  // running counts listings started and not yet taken; outstanding counts those plus the folders
  // still in paths. At the top of each turn outstanding equals running + paths.size(), and the
  // walk ends when it reaches 0. It starts at 1 for the top folder.
  int running = 0, outstanding = 1;
  bool stopped = false;
  Error failure;
  measure::Count totals;
  concurrent::TaskGroup listings;
  while (outstanding > 0) {
    // Fills the free slots. If the top folder holds 8 subfolders, taking its result leaves running
    // at 0 and outstanding at 8; this loop then starts 6 and leaves 2 queued until results come
    // back.
    while (running < kSlots && !paths.empty() && !failure) {
      RPath next = std::move(paths.front());
      paths.pop_front();
      ++running;
      // The walk waits for every started listing before it returns, so this outlives them.
      (void)listings.Go([files = files_, next, results] {
        results->Put(files->FolderListingCustomizable(next, true, false, false));
      });
    }
    // There is a listing to wait for: outstanding above 0 means one is running or queued, and with
    // nothing running the loop above has just started a queued one.
    Result<PathItem> r = results->Take();
    --running;
    --outstanding;
    // After a failure or a stop the walk only drains: results still on their way are taken and
    // dropped. Queued folders will never produce a result, so their number must leave outstanding
    // or the loop would wait for them. With 5 running and 3 queued, outstanding goes from 8 to 5.
    if (failure || stopped) {
      outstanding -= int(paths.size());
      paths.clear();
      continue;
    }
    if (!r) {
      log::Print("ListDownloadable. FolderListing: " + r.error().Message());
      // The first failure is the one returned. Later results, good or bad, end in the draining
      // branch above and cannot replace it.
      failure = r.error();
      outstanding -= int(paths.size());
      paths.clear();
      continue;
    }
    std::vector<Downloadable> found;
    // The filter runs before folders are queued, so a folder it leaves out is not listed, and
    // nothing beneath it is found either.
    for (PathItem& child : filter.Filter(std::move(r->Children))) {
      if (child.IsFolder()) {
        paths.push_back(child.Path);
        // Must go with the push: a folder queued but not counted could let the walk end before it
        // was listed.
        ++outstanding;
        continue;
      }
      totals.AddFile(child.Size);
      found.push_back(ToDownloadable(child, user, false));
    }
    // Called once for each folder handled, even when it holds no files, so batch must accept an
    // empty list.
    batch(found);
    // A folder counts once its listing has been handled, the top folder included. progress is
    // given running totals, not the figures of this folder.
    ++totals.Folders;
    // A false answer from progress stops the walk, but the files of this folder have already gone
    // to batch.
    if (!progress(totals)) stopped = true;
  }
  // At most one of failure and stopped is set, since either one sends every later result to the
  // draining branch.
  if (failure) return failure;
  if (stopped) return ErrAborted();
  log::Printf("Found {} folders {} files ({}) in {}", totals.Folders, totals.Files, measure::SizeCalc(totals.Bytes),
              datetime::DurationString(std::chrono::steady_clock::now() - start));
  return {};
}

// Collects the batches of the walk into one list, with its own count of files and bytes. On an
// error or a stop the entries gathered so far are dropped and only the error is returned.
Result<DownloadList> DownloadsClient::ListDownloadableForPath(const RPath& p, const ProgressFunc& progress) {
  DownloadList list;
  NullSelectionFilter all;
  Error e = ListDownloadableForPathFunc(p, progress,
                                        [&](const std::vector<Downloadable>& b) {
                                          for (const auto& d : b) {
                                            list.Files++;
                                            list.Bytes += d.Size;
                                            list.Todo.push_back(d);
                                          }
                                        },
                                        all);
  if (e) return errors::Fail(e);
  return list;
}

// On success the body is returned as an open stream, which the caller reads. On an error answer
// the stream is read and closed here, and only the parsed error comes back.
Result<DownloadBody> DownloadUrl(Transport& t, const DownloadRequest& d) {
  if (!endpoints::ParseUrl(d.ContentURI)) return errors::Fail(errors::Errorf("parse {:?}: invalid address", d.ContentURI));
  httputil::Request req{.Method = "GET", .Url = d.ContentURI};
  if (d.Context) req.Ctx = *d.Context;
  // Both ends of a byte range are inclusive, hence the - 1: a start of 100 in a file of 1000 bytes
  // asks for bytes=100-999, which is 900 bytes. A start of 0 sends no header and gets the whole
  // file. FileSize must be set, and above the start, when resuming.
  if (d.StartPosition != 0) req.Header.Set("Range", fmt::format("bytes={}-{}", d.StartPosition, d.FileSize - 1));
  if (!d.Xid.empty()) req.Header.Set("x-id", d.Xid);
  auto res = t.DoStreamed(req);
  if (!res) return errors::Fail(res.error());
  // A server may ignore the range and answer 200 with the whole file. The status and Content-Range
  // are handed on so that the caller can tell where the body begins.
  if (res->StatusCode == 200 || res->StatusCode == 206) {
    return DownloadBody{res->StatusCode, res->Header.Get("Content-Range"), std::move(res->Body)};
  }
  // An error answer is small: read it whole for the error model, at most 1 MiB of it.
  httputil::Response whole{res->StatusCode, res->Status, res->Header, {}};
  std::array<char, 16 * 1024> buf;
  // The size is tested before each read, so the last read may carry the body past the mark by less
  // than one buffer of 16 KiB.
  while (whole.Body.size() < (1 << 20)) {
    auto n = res->Body->Read(buf);
    // A failed read is treated like the end of the body: the error model gets whatever arrived
    // before it.
    if (!n || *n == 0) break;
    whole.Body.append(buf.data(), *n);
  }
  (void)res->Body->Close();
  return errors::Fail(apierror::ParseDownloadError(whole));
}

Result<DownloadBody> DownloadsClient::DownloadFile(const DownloadRequest& d) {
  return DownloadUrl(*c_->transport(), d);
}

// --- legacy REST and the file-system API ---------------------------------------------------

Error DevicesClient::RenameSession(const std::string& deviceName) {
  // The body holds only the new name; no session id is sent.
  httputil::Request req =
      ApiHost(c_->Endpoints().LegacyRest)
          .PostRequest("/usersessions/v1/sessions", {}, jsondump::Text(json{{"device_name", deviceName}}));
  req.Header.Set("Content-Type", "application/json");
  auto res = c_->transport()->Do(req);
  if (!res) return res.error();
  if (res->StatusCode == 200) return {};
  // The answer's body goes to the log only, while the returned error carries just the status code.
  log::Printf("Error renaming session: {} => {}", res->StatusCode, res->Body);
  return errors::Errorf("Invalid response code: {}", res->StatusCode);
}

// Fetches the whole session list; the id is not sent but looked for in the answer by
// DecodeSessionName.
Result<std::string> DevicesClient::GetSessionName(const std::string& sessionID) {
  httputil::Request req = ApiHost(c_->Endpoints().LegacyRest).GetRequest("/usersessions/v1/sessions");
  req.Header.Set("Content-Type", "application/json");
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  if (res->StatusCode != 200) return errors::Fail(errors::Errorf("Invalid response code: {}", res->StatusCode));
  return DecodeSessionName(res->Body, sessionID);
}

Result<std::string> DecodeSessionName(std::string_view body, const std::string& sessionID) {
  json j = json::parse(body, nullptr, false);
  const json* list = JsonField(j, "offlineSessions");
  // A list that is absent or null is accepted here and ends below as "could not find session". A
  // list of another type is a decoding error.
  if (j.is_discarded() || !j.is_object() || (list && !list->is_null() && !list->is_array())) {
    return errors::Fail(errors::New("decoding the session list: not a session list"));
  }
  if (list && list->is_array()) {
    // The first entry with the id wins and ends the search. An entry that cannot be read fails the
    // lookup if it comes before the match; those after it are not looked at.
    for (const auto& s : *list) {
      std::string id, name;
      if (Error e = JsonText(s, "sessionId", &id)) return errors::Fail(e);
      if (Error e = JsonText(s, "deviceName", &name)) return errors::Fail(e);
      if (id == sessionID) return name;
    }
  }
  return errors::Fail(errors::New("could not find session"));
}

Result<PushClient::CursorAnswer> PushClient::Cursor(const std::string& prev) {
  // The request is given ten seconds, measured on the client's own clock.
  auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), std::chrono::seconds(10), c_->clock());
  httputil::Request req =
      ApiHost(c_->Endpoints().LegacyRest)
          .PostRequestWithContext(ctx, "/files/v1/path/cursor", {}, json{{"prev", prev}, {"path", "/Sync"}}.dump());
  req.Header.Set("Content-Type", "application/json");
  auto res = c_->transport()->Do(req);
  // Called before the result is examined, so that none of the returns below can skip it. The body
  // is already held in res and no longer needs the context.
  cancel();
  if (!res) return errors::Fail(errors::Wrap(res.error(), "client.do"));
  if (res->StatusCode != 200) return errors::Fail(errors::Errorf("invalid response: {}", res->StatusCode));
  return DecodeCursorAnswer(res->Body);
}

Result<PushClient::CursorAnswer> DecodeCursorAnswer(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  // A body that failed to parse is a discarded value, which is not an object either, so this one
  // test covers both cases.
  if (!j.is_object()) return errors::Fail(errors::Wrap(errors::New("not a JSON object"), "decode"));
  PushClient::CursorAnswer a;
  // Read without regard to case: the service's spelling has varied.
  if (Error e = JsonText(j, "cursor", &a.Cursor)) return errors::Fail(errors::Wrap(e, "decode"));
  if (Error e = JsonBool(j, "changed", &a.Changed)) return errors::Fail(errors::Wrap(e, "decode"));
  return a;
}

// The new mount point is named by the address alone, user, device and name each encoded as one
// segment, and no body is set.
Error DevicesClient::CreateMountpoint(const std::string& device, const std::string& name) {
  httputil::Request req{
      .Method = "POST",
      .Url = c_->Endpoints().FileSystem + "/" + Segment(c_->Username()) + "/" + Segment(device) + "/" + Segment(name)};
  auto res = c_->transport()->Do(req);
  if (!res) return res.error();
  // 200 and 201 count as success; 202 and above, 204 included, are returned as errors.
  if (res->StatusCode < 202) return {};
  return errors::Errorf("Invalid status code {}", res->StatusCode);
}

// The caller supplies the path below the file-system address; unlike CreateMountpoint, nothing is
// put together or encoded here.
Result<MountPoint> DevicesClient::GetMountpoint(const std::string& path) {
  httputil::Request req = ApiHost(c_->Endpoints().FileSystem).GetRequest(path);
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  if (res->StatusCode != 200) return errors::Fail(ParseError(res->StatusCode, res->Body));
  return DecodeMountPoint(res->Body);
}

// Asks for the stream listing of the user's Sync folder. A 401 gets its own message, so a failed
// login can be told from other bad answers.
Result<ListStreamResult> FilesClient::ModeListStream() {
  httputil::Request req{
      .Method = "GET",
      .Url = c_->Endpoints().FileSystem + "/" + Segment(c_->Username()) + "/Qorsa/Sync?mode=liststream"};
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(errors::Wrap(res.error(), "http.transport.do"));
  if (res->StatusCode == 401) return errors::Fail(errors::New("Authentication failed"));
  if (res->StatusCode == 200) return DecodeListStream(res->Body);
  if (!res->Body.empty()) log::Print("GOT " + res->Body);
  return errors::Fail(errors::Errorf("Invalid statusCode : {} != 200", res->StatusCode));
}

// --- auto-setup ----------------------------------------------------------------------------

Result<AutoSetupData> DevicesClient::GetAutoSetupData(const std::string& code) {
  // This call uses a client of its own instead of the account's transport, and sets the User-Agent
  // itself below.
  auto client = httputil::NewHttpClient();
  auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), std::chrono::seconds(60), c_->clock());
  httputil::Request req{.Method = "GET",
                        .Url = c_->Endpoints().LegacyRest + "/opin/public/auto_installation/" + Segment(code),
                        .Ctx = ctx};
  req.Header.Set("User-Agent", c_->identity().UserAgent());
  auto res = httputil::Do(*client, req);
  cancel();
  if (!res) return errors::Fail(res.error());
  // A 400 is reported as a wrong installation code, which the user can correct; other codes are
  // reported by number.
  if (res->StatusCode == 400) return errors::Fail(errors::New("Response from server: Invalid installation code"));
  if (res->StatusCode != 200) {
    return errors::Fail(errors::Errorf("Response from server: Invalid StatusCode: {}", res->StatusCode));
  }
  auto data = DecodeAutoSetupData(res->Body);
  if (!data) return errors::Fail(errors::Errorf("Could not unmarshal response from server: {}", data.error().Message()));
  return data;
}

// --- websocket tokens ----------------------------------------------------------------------

namespace {

// Shared by Verify, RegisterToken and CheckToken, which differ in server, path and the word in
// what. That word appears in both the log line and the errors.
Error PostWebsocketToken(Transport& t, const std::string& base, std::string_view path, std::string_view what,
                         const WebsocketToken& tok) {
  // The record is a secret of its own: never in the clear, whatever the configured address.
  auto u = endpoints::ParseUrl(base);
  if (!u || u->Scheme != "https") {
    return errors::Errorf("Could not {}: the address {} is not https", what, u ? u->Scheme + "://" + u->Host : base);
  }
  httputil::Request req = ApiHost(base).PostRequest(path, {}, tok.ToJSON());
  req.Header.Set("Content-Type", "application/json");
  auto res = t.Do(req);
  if (!res) return res.error();
  // Logs the status only; neither the record nor the answer's body is written.
  t.Printf(fmt::format("{} ok? {}", what, res->StatusCode));
  if (res->StatusCode != 200) return errors::Errorf("Could not {}: {}", what, res->StatusCode);
  return {};
}

}  // namespace

std::string WebsocketToken::ToJSON() const {
  return json{{"token", Token}, {"username", Username}, {"nonce", Nonce}}.dump();
}

// Returns the record in every case, also when the check failed, so the caller must look at the
// error before using it.
std::pair<WebsocketToken, Error> PushClient::Verify(const std::string& token, const std::string& username,
                                                    const std::string& nonce) {
  WebsocketToken tok{token, username, nonce};
  Error err = PostWebsocketToken(*c_->transport(), c_->Endpoints().Websocket, "/service/v1/verify", "verify_ws", tok);
  return {std::move(tok), std::move(err)};
}

// Registration and checking go to the token server, while Verify goes to the websocket address.
Error PushClient::RegisterToken(const std::string& token, const std::string& username, const std::string& nonce) {
  return PostWebsocketToken(*c_->transport(), c_->Endpoints().TokenServer, "/internal/v1/register", "register_ws",
                            WebsocketToken{token, username, nonce});
}

Error PushClient::CheckToken(const std::string& token, const std::string& username, const std::string& nonce) {
  return PostWebsocketToken(*c_->transport(), c_->Endpoints().TokenServer, "/internal/v1/check", "check_ws",
                            WebsocketToken{token, username, nonce});
}

Result<AutoSetupData> DecodeAutoSetupData(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("not a JSON object"));
  AutoSetupData a;
  // Pairs each key with the field it fills. The first entry is spelled out as a std::pair so that
  // the list's type can be deduced; the others follow it, so each field must be of the same type.
  for (auto [key, field] : {std::pair{"group-code", &a.GroupCode}, {"brand-name", &a.BrandName},
                            {"channel", &a.Channel}, {"username", &a.Username}, {"name", &a.Name},
                            {"email", &a.Email}, {"one-time-token", &a.Token},
                            {"well-known-config-url-override", &a.WellKnownConfigUrlOverride}}) {
    if (Error e = JsonText(j, key, field)) return errors::Fail(e);
  }
  // Options or folders that are absent or null leave the folder list empty. A value of the wrong
  // type is an error, at either level.
  if (const json* o = JsonField(j, "configurable-options"); o && !o->is_null()) {
    if (!o->is_object()) return errors::Fail(errors::New("configurable-options is not an object"));
    if (const json* f = JsonField(*o, "default-backup-folders"); f && !f->is_null()) {
      if (!f->is_array()) return errors::Fail(errors::New("default-backup-folders is not a list"));
      for (const auto& v : *f) {
        // One entry that is not text rejects the whole record, so the folder list is never
        // silently shortened.
        if (!v.is_string()) return errors::Fail(errors::New("default-backup-folders holds a non-text"));
        a.ConfigurableOptions.DefaultBackupFolders.push_back(v.get<std::string>());
      }
    }
  }
  return a;
}

// --- sharing over REST ---------------------------------------------------------------------

Error SharingClient::ShareDisable(const RPath& p) {
  // Photos are shared by album: a path to a single photo, or one that resolves to no album, is
  // refused before the photos client is asked to end the share. Other paths go to the REST call
  // below.
  if (p.Module() == remotepath::Photos) {
    auto pp = photos_->NewPhotoPath(p);
    if (!pp) return pp.error();
    if (!pp->PhotoName.empty()) return errors::New("can't disable sharing individual photo");
    if (pp->Album.ID.empty()) return errors::New("must specify album to disable sharing");
    return photos_->photoAlbumShareDisable(pp->Album);
  }
  httputil::Request req = ApiHost(c_->Endpoints().NewerRest).PostRequest("/shares/v2/public_disable", {}, PathBody(p));
  req.Header.Set("Content-Type", "application/json");
  auto res = c_->transport()->Do(req);
  if (!res) return res.error();
  return CheckForJSONError(*res);
}

// Turns an answer into share details for p. The path comes from the caller, not from the body.
Result<ShareInfo> DecodeShareInfo(std::string_view body, const RPath& p) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("share info: not a JSON object"));
  ShareInfo info;
  info.Path = p.String();
  const json* si = JsonField(j, "share_info");
  // No share_info is not an error: the result then holds the path alone, with no owner, members or
  // address.
  if (!si || si->is_null()) return info;
  if (!si->is_object()) return errors::Fail(errors::New("share info: share_info is not an object"));
  // Reads the owner and the members alike. A null leaves the person empty and counts as success,
  // so the callers need no null test of their own.
  auto person = [](const json& o, SharePerson* out) -> Error {
    if (o.is_null()) return {};
    if (!o.is_object()) return errors::New("share info: a person is not an object");
    for (auto [key, field] : {std::pair{"username", &out->Username}, {"email", &out->Email}, {"name", &out->Name}}) {
      if (Error e = JsonText(o, key, field)) return e;
    }
    return {};
  };
  if (const json* o = JsonField(*si, "share_owner")) {
    if (Error e = person(*o, &info.Owner)) return errors::Fail(e);
  }
  if (const json* m = JsonField(*si, "members"); m && !m->is_null()) {
    if (!m->is_array()) return errors::Fail(errors::New("share info: members is not a list"));
    for (const auto& o : *m) {
      SharePerson sp;
      if (Error e = person(o, &sp)) return errors::Fail(e);
      // A null member is still added, as an empty person, so the list keeps the length of the one
      // received.
      info.Members.push_back(std::move(sp));
    }
  }
  if (Error e = JsonText(*si, "public_uri", &info.ShareURL)) return errors::Fail(e);
  return info;
}

Result<ShareInfo> SharingClient::GetShareInfo(const RPath& p) {
  httputil::Request req = ApiHost(c_->Endpoints().NewerRest).PostRequest("/shares/v2/share_info", {}, PathBody(p));
  req.Header.Set("Content-Type", "application/json");
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  // Any status but 200 is an error, and the answer's body becomes part of its message.
  if (res->StatusCode != 200) {
    return errors::Fail(errors::Errorf("non-200 StatusCode for request: => {}", res->Body));
  }
  return DecodeShareInfo(res->Body, p);
}

Result<std::vector<CollaborativeFolder>> SharingClient::ListCollaborativeFolders() {
  auto r = files_->GetPath(RPath(remotepath::Shared, ""), "NAME_ASC", 0, false, false, "", false);
  if (!r) return errors::Fail(r.error());
  std::vector<CollaborativeFolder> out;
  for (const auto& c : r->Item.Children) {
    // Entries listed under Shared may carry paths in other modules; only collaboration folders
    // whose path lies in Sync are kept.
    if (c.Path.Module() != remotepath::Sync || !c.IsCollaborationFolder()) continue;
    auto rel = c.Path.RelativeToModule(remotepath::Sync);
    // A path that cannot be made relative to Sync is skipped, so one odd entry does not fail the
    // whole list.
    if (!rel) continue;
    out.push_back(CollaborativeFolder{*rel, c.Owner});
  }
  return out;
}

Result<InviteInfo> SharingClient::ShareFolderWith(const RPath& p, const std::string& email) {
  // Refused here, before any request is sent, so the error does not depend on the server.
  if (p.Module() != remotepath::Sync) return errors::Fail(errors::New("Can only share folders within /Sync"));
  httputil::Request req = ApiHost(c_->Endpoints().NewerRest)
                              .PostRequest("/shares/v2/invite_share_member", {},
                                           jsondump::Text(json{{"path", p.String()}, {"email", email}}));
  req.Header.Set("Content-Type", "application/json");
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  if (res->StatusCode != 200) {
    return errors::Fail(errors::Errorf("non-200 StatusCode for request: => {}", res->Body));
  }
  return DecodeInviteInfo(res->Body);
}

// Reads only the invitation's key; other fields of the answer are ignored.
Result<InviteInfo> DecodeInviteInfo(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  InviteInfo info;
  if (!j.is_object()) return errors::Fail(errors::New("invitation: not a JSON object"));
  if (Error e = JsonText(j, "invite_key", &info.InviteKey)) return errors::Fail(e);
  return info;
}

// Sends nothing and returns an error for every path, which is why the parameter has no name.
Error SharingClient::LeaveShare(const RPath&) { return errors::New("leaving a shared folder is not supported"); }

}  // namespace qorsa::qftp
