#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "assets/assets.h"
#include "exe/qorsad/daemon/apiserver/adapter.h"
#include "exe/qorsad/daemon/apiserver/testing.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/concurrent/context.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "tools/testsupport/eventually.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::apiserver {
namespace {
namespace apiserver_test {

using namespace std::chrono_literals;

// The token test sets this against another string of 64 characters and against its own first 63,
// so a check that compared only the length or only a prefix would show.
const std::string kToken(64, '7');

// Records each call with its request and answers the error set for the operation in fail.
struct Recorder {
  // "Op" and the request's text form, when it has one.
  Error Record(std::string_view op, const google::protobuf::Message& request) {
    // The expected strings in the case tables rely on this exact form. Logout with KeepLocalConfig
    // set becomes "Logout KeepLocalConfig: true", and an empty request becomes plain "Logout" with
    // no trailing blank.
    std::string line(op);
    const std::string text = request.ShortDebugString();
    if (!text.empty()) line += " " + text;
    // The text is formatted before the lock is taken, so the mutex covers only the shared vector
    // and map.
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
    // The lookup uses the bare operation name, not the line with its arguments. A planted error
    // therefore fails that operation for any request, and keeps failing it until the entry is
    // removed.
    auto it = fail.find(std::string(op));
    // An empty Error means success; callers test it as a bool.
    return it == fail.end() ? Error() : it->second;
  }
  // Records before it decides, so a call that is made to fail still shows up in Calls. When an
  // error is planted, the prepared response is dropped and only the error goes back.
  template <class Response>
  Result<Response> Answer(std::string_view op, const google::protobuf::Message& request, Response out) {
    if (Error err = Record(op, request)) return errors::Fail(err);
    return out;
  }
  // Returns a copy made under the lock, because a handler thread may still be appending while the
  // test compares.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Forgets the calls and the planted errors together. The case loops call it before each run, so
  // an error planted for one operation cannot fail the next. Hooks and other members of derived
  // fakes are left as they are.
  void Reset() {
    std::lock_guard lock(mu);
    calls.clear();
    fail.clear();
  }

  // Guards calls and fail inside the methods above. Tests plant into fail directly, at moments
  // when no call is running.
  std::mutex mu;
  std::vector<std::string> calls;
  // Keyed by operation name without arguments, for example "GetPhoto".
  std::map<std::string, Error> fail;
};

// Serves every area: records each call with its request, answers fixed responses and returns
// the error set for the operation in fail.
class FakeFaces final : public Recorder,
                        public localapi::SystemApi,
                        public localapi::SettingsApi,
                        public localapi::StatusApi,
                        public localapi::AccountApi,
                        public localapi::LoginApi,
                        public localapi::BackupApi,
                        public localapi::BackupManagerApi,
                        public localapi::HookApi,
                        public localapi::SettingsImportApi,
                        public localapi::SupportApi,
                        public localapi::PhotosApi {
 public:
  // The one object is passed eleven times, and each position converts it to the interface that
  // this member of Backends wants, so the list depends on the order and number of those members.
  // The debug, sync, observe and file browser faces get no value here; tests that need one set it
  // through the Server's edit function.
  localapi::Backends All() {
    return {this, this, this, this, this, this, this, this, this, this, this};
  }

  // Stays outside the recorder: it counts instead of noting a call and takes its error from
  // stopError, so an entry in fail has no effect on it.
  Error Stop() override {
    ++stops;
    return stopError;
  }
  // A test's hook replaces the whole answer. The call is then neither recorded nor checked against
  // fail, so a test that installs a hook has to observe the call through the hook itself. The
  // other operations with a hook work the same way.
  Result<api::HelloResponse> Hello(const api::HelloRequest& r) override {
    if (hello) return hello();
    return Answer("Hello", r, api::HelloResponse());
  }
  Result<api::SystemStatusUpdateResponse> SystemStatusUpdate(const api::SystemStatusUpdateRequest& r) override {
    return Answer("SystemStatusUpdate", r, api::SystemStatusUpdateResponse());
  }
  Result<api::GetConfigResponse> GetConfig(const api::GetConfigRequest& r) override {
    if (getConfig) return getConfig();
    return Answer("GetConfig", r, api::GetConfigResponse());
  }
  Result<api::SetConfigResponse> SetConfig(const api::SetConfigRequest& r) override {
    if (setConfig) return setConfig(r);
    return Answer("SetConfig", r, api::SetConfigResponse());
  }
  Result<api::PauseAllResponse> PauseAll(const api::PauseAllRequest& r) override {
    return Answer("PauseAll", r, api::PauseAllResponse());
  }
  Result<api::ResumeAllResponse> ResumeAll(const api::ResumeAllRequest& r) override {
    return Answer("ResumeAll", r, api::ResumeAllResponse());
  }

  // The response is filled before Answer looks for a planted error. With one planted, the user
  // name must not reach the client, which the error test checks by expecting nothing in the fields
  // it reads.
  Result<api::StatusResponse> Status(const api::StatusRequest& r) override {
    api::StatusResponse out;
    out.mutable_status()->mutable_user()->set_username("ann");
    return Answer("Status", r, out);
  }
  Result<api::UserStatusResponse> UserStatus(const api::UserStatusRequest& r) override {
    api::UserStatusResponse out;
    out.mutable_status()->set_username("ann");
    return Answer("UserStatus", r, out);
  }
  Result<api::BackupStatusResponse> BackupStatus(const api::BackupStatusRequest& r) override {
    api::BackupStatusResponse out;
    // Touching the submessage is enough to mark it present, and presence is what the BackupStatus
    // case reads through has_disabled.
    out.mutable_backups()->mutable_disabled();
    return Answer("BackupStatus", r, out);
  }
  Result<api::SyncStatusResponse> SyncStatus(const api::SyncStatusRequest& r) override {
    api::SyncStatusResponse out;
    out.mutable_status()->set_rootpath("/home/ann/Sync");
    return Answer("SyncStatus", r, out);
  }
  Result<api::DaemonStatusResponse> DaemonStatus(const api::DaemonStatusRequest& r) override {
    api::DaemonStatusResponse out;
    out.mutable_state()->set_paused(true);
    return Answer("DaemonStatus", r, out);
  }
  // Without a hook the stream ends at once and sends no message. Tests about order, waiting or
  // cancelling install appState and control the timing themselves.
  Error StreamAppState(const concurrent::Context& ctx, const api::StreamAppStateRequest& r,
                       const localapi::Sender<api::StreamAppStateResponse>& send) override {
    if (appState) return appState(ctx, send);
    return Record("StreamAppState", r);
  }
  // Sends one message first and only then records and looks for a planted error. A client thus
  // reads the message before it sees the failure. If the send itself fails, the call returns early
  // and leaves no record.
  Error StreamBackupState(const concurrent::Context&, const api::StreamBackupStateRequest& r,
                          const localapi::Sender<api::StreamBackupStateResponse>& send) override {
    api::StreamBackupStateResponse m;
    m.mutable_backup()->set_path("/home/ann/Docs");
    if (Error err = send(m)) return err;
    return Record("StreamBackupState", r);
  }
  Error StreamSyncState(const concurrent::Context&, const api::StreamSyncStateRequest& r,
                        const localapi::Sender<api::StreamSyncStateResponse>& send) override {
    api::StreamSyncStateResponse m;
    m.mutable_state()->set_rootpath("/home/ann/Sync");
    if (Error err = send(m)) return err;
    return Record("StreamSyncState", r);
  }
  // The entry is written after the wait and under the name "GetUserNotifications ended", so
  // finding it in Calls proves that the handler woke up, not merely that it was reached.
  Error GetUserNotifications(const concurrent::Context& ctx, const api::GetUserNotificationsRequest&,
                             const localapi::Sender<api::GetUserNotificationsResponse>& send) override {
    api::GetUserNotificationsResponse m;
    m.mutable_notification()->set_notification(api::Notification::DownloadComplete);
    m.mutable_notification()->set_path("/home/ann/Downloads/a.txt");
    if (Error err = send(m)) return err;
    // Nothing more to send: only the call's end ends the wait.
    concurrent::Select().Recv(ctx.Done()).Wait();
    (void)Record("GetUserNotifications ended", api::GetUserNotificationsRequest());
    // By now the context is done, so this passes on the reason the call ended.
    return ctx.Err();
  }

  Result<api::GetAuthInfoResponse> GetAuthInfo(const api::GetAuthInfoRequest& r) override {
    api::GetAuthInfoResponse out;
    out.set_state(api::GetAuthInfoResponse::LoggedIn);
    return Answer("GetAuthInfo", r, out);
  }
  Result<api::GetAuthTokenResponse> GetAuthToken(const api::GetAuthTokenRequest& r) override {
    api::GetAuthTokenResponse out;
    out.set_username("ann");
    out.set_token("login-token");
    return Answer("GetAuthToken", r, out);
  }
  Result<api::GetAccessTokenResponse> GetAccessToken(const api::GetAccessTokenRequest& r) override {
    api::GetAccessTokenResponse out;
    out.set_token("access-token");
    return Answer("GetAccessToken", r, out);
  }
  Result<api::GetRemoteDeviceNamesResponse> GetRemoteDeviceNames(const api::GetRemoteDeviceNamesRequest& r) override {
    api::GetRemoteDeviceNamesResponse out;
    out.add_devicenames("laptop");
    out.add_devicenames("desk");
    return Answer("GetRemoteDeviceNames", r, out);
  }
  // Echoes the requested name, so the test's "laptop" can only come back if the request's field
  // crossed in both directions.
  Result<api::CreateDeviceResponse> CreateDevice(const concurrent::Context& ctx,
                                                 const api::CreateDeviceRequest& r) override {
    api::CreateDeviceResponse out;
    out.set_name(r.name());
    // Notes only whether the context carried a deadline at all; ListCollectionPhotos below puts a
    // stricter question into the same vector.
    deadlines.push_back(ctx.Deadline().has_value());
    return Answer("CreateDevice", r, out);
  }
  Result<api::LinkDeviceResponse> LinkDevice(const concurrent::Context&, const api::LinkDeviceRequest& r) override {
    api::LinkDeviceResponse out;
    out.set_name(r.name());
    return Answer("LinkDevice", r, out);
  }
  Result<api::ResetLocalDeviceResponse> ResetLocalDevice(const api::ResetLocalDeviceRequest& r) override {
    return Answer("ResetLocalDevice", r, api::ResetLocalDeviceResponse());
  }
  Result<api::RestoreLocalDeviceResponse> RestoreLocalDevice(const api::RestoreLocalDeviceRequest& r) override {
    return Answer("RestoreLocalDevice", r, api::RestoreLocalDeviceResponse());
  }

  Result<api::TokenLoginResponse> TokenLogin(const api::TokenLoginRequest& r) override {
    return Answer("TokenLogin", r, api::TokenLoginResponse());
  }
  Result<api::LogoutResponse> Logout(const api::LogoutRequest& r) override {
    return Answer("Logout", r, api::LogoutResponse());
  }
  Result<api::StartLoginResponse> StartLogin(const api::StartLoginRequest& r) override {
    api::StartLoginResponse out;
    out.set_url("https://id.example/start");
    return Answer("StartLogin", r, out);
  }
  Result<api::OpenIDSetupResponse> CreateOpenIDURL(const api::OpenIDSetupRequest& r) override {
    api::OpenIDSetupResponse out;
    out.set_url("https://id.example/auth");
    return Answer("CreateOpenIDURL", r, out);
  }
  Result<api::OpenIDCodeResponse> ProcessOpenIDCode(const api::OpenIDCodeRequest& r) override {
    api::OpenIDCodeResponse out;
    out.set_username("ann");
    out.set_email("ann@example.com");
    return Answer("ProcessOpenIDCode", r, out);
  }
  Result<api::WaitForLoginAttemptResponse> WaitForLoginAttempt(const concurrent::Context&,
                                                               const api::WaitForLoginAttemptRequest& r) override {
    api::WaitForLoginAttemptResponse out;
    out.mutable_userinfo()->set_username("ann");
    out.set_usedexistingconfig(true);
    return Answer("WaitForLoginAttempt", r, out);
  }

  Result<api::AddBackupResponse> AddBackup(const api::AddBackupRequest& r) override {
    api::AddBackupResponse out;
    out.set_warning(api::MountableFilesystemWarning);
    return Answer("AddBackup", r, out);
  }
  Result<api::RemoveBackupResponse> RemoveBackup(const api::RemoveBackupRequest& r) override {
    return Answer("RemoveBackup", r, api::RemoveBackupResponse());
  }
  Result<api::ScanResponse> Scan(const api::ScanRequest& r) override { return Answer("Scan", r, api::ScanResponse()); }
  Result<api::RepairResponse> Repair(const api::RepairRequest& r) override {
    return Answer("Repair", r, api::RepairResponse());
  }
  Result<api::PauseBackupResponse> PauseBackup(const api::PauseBackupRequest& r) override {
    return Answer("PauseBackup", r, api::PauseBackupResponse());
  }
  Result<api::ResumeBackupResponse> ResumeBackup(const api::ResumeBackupRequest& r) override {
    return Answer("ResumeBackup", r, api::ResumeBackupResponse());
  }

  Result<api::RelocateBackupResponse> RelocateBackup(const api::RelocateBackupRequest& r) override {
    return Answer("RelocateBackup", r, api::RelocateBackupResponse());
  }
  Result<api::BackupHistoryResponse> BackupHistory(const api::BackupHistoryRequest& r) override {
    // Indexing the map on the next line creates an empty entry under the requested path. The
    // BackupHistory case then asks only whether that key exists.
    api::BackupHistoryResponse out;
    (*out.mutable_history())[r.backup()];
    return Answer("BackupHistory", r, out);
  }
  Result<api::ListRootsResponse> ListRoots(const api::ListRootsRequest& r) override {
    api::ListRootsResponse out;
    out.add_roots("/home/ann/Sync");
    out.add_roots("/home/ann/Docs");
    return Answer("ListRoots", r, out);
  }
  Error StreamBackupErrors(const concurrent::Context&, const api::BackupErrorsRequest& r,
                           const localapi::Sender<api::BackupErrorsResponse>& send) override {
    api::BackupErrorsResponse m;
    m.add_errorfiles()->set_path("a.txt");
    if (Error err = send(m)) return err;
    return Record("StreamBackupErrors", r);
  }
  Result<api::AddIgnorePatternResponse> AddIgnorePattern(const api::AddIgnorePatternRequest& r) override {
    return Answer("AddIgnorePattern", r, api::AddIgnorePatternResponse());
  }
  Result<api::RemoveIgnorePatternResponse> RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& r) override {
    return Answer("RemoveIgnorePattern", r, api::RemoveIgnorePatternResponse());
  }
  Result<api::ListIgnorePatternResponse> ListIgnorePattern(const api::ListIgnorePatternRequest& r) override {
    api::ListIgnorePatternResponse out;
    // Exactly one root with one pattern, because the ListIgnorePattern case reads patterns(0) of
    // each root it gets. The root's path is taken from the request, which shows that the argument
    // arrived.
    auto* root = out.add_backups();
    root->set_path(r.backup());
    root->add_patterns()->set_data("*.tmp");
    return Answer("ListIgnorePattern", r, out);
  }

  Result<api::WebhookAddResponse> WebhookAdd(const api::WebhookAddRequest& r) override {
    return Answer("WebhookAdd", r, api::WebhookAddResponse());
  }
  Result<api::WebhookRemoveResponse> WebhookRemove(const api::WebhookRemoveRequest& r) override {
    return Answer("WebhookRemove", r, api::WebhookRemoveResponse());
  }
  Result<api::WebhookListResponse> WebhookList(const api::WebhookListRequest& r) override {
    api::WebhookListResponse out;
    out.set_result("Listing 1 webhooks:\nhttps://a.example/h");
    return Answer("WebhookList", r, out);
  }

  Result<api::StartAutoInstallerImportResponse> StartAutoInstallerImport(
      const api::StartAutoInstallerImportRequest& r) override {
    return Answer("StartAutoInstallerImport", r, api::StartAutoInstallerImportResponse());
  }
  // Without a hook this records the call and sends nothing itself, so a message the client still
  // receives has to come from the adapter.
  Error StartSettingsImport(const api::StartSettingsImportRequest& r,
                            const localapi::Sender<api::StartSettingsImportResponse>& progress) override {
    if (settingsImport) return settingsImport(r, progress);
    return Record("StartSettingsImport", r);
  }
  Result<api::FinishSettingsImportResponse> FinishSettingsImport(const api::FinishSettingsImportRequest& r) override {
    return Answer("FinishSettingsImport", r, api::FinishSettingsImportResponse());
  }

  Result<api::UploadLogsResponse> UploadLogs(const api::UploadLogsRequest& r) override {
    return Answer("UploadLogs", r, api::UploadLogsResponse());
  }
  Result<api::ExportLogsResponse> ExportLogs(const api::ExportLogsRequest& r) override {
    return Answer("ExportLogs", r, api::ExportLogsResponse());
  }
  Result<api::SendFeedbackResponse> SendFeedback(const concurrent::Context&, const api::SendFeedbackRequest& r) override {
    return Answer("SendFeedback", r, api::SendFeedbackResponse());
  }
  Result<api::TestProxyResponse> TestProxy(const api::TestProxyRequest& r) override {
    return Answer("TestProxy", r, api::TestProxyResponse());
  }
  Result<api::CheckFeatureResponse> CheckFeature(const api::CheckFeatureRequest& r) override {
    api::CheckFeatureResponse out;
    out.set_enabled(true);
    return Answer("CheckFeature", r, out);
  }

  Result<photos::ListYearSegmentsResponse> GetYears(const concurrent::Context&,
                                                   const photos::ListYearSegmentsRequest& r) override {
    return Answer("GetYears", r, photos::ListYearSegmentsResponse());
  }
  Result<photos::ListMonthSegmentsResponse> GetMonthsForYear(const concurrent::Context&,
                                                            const photos::ListMonthSegmentsRequest& r) override {
    return Answer("GetMonthsForYear", r, photos::ListMonthSegmentsResponse());
  }
  Result<photos::ListCollectionsResponse> ListCollections(const concurrent::Context&,
                                                         const photos::ListCollectionsRequest& r) override {
    return Answer("ListCollections", r, photos::ListCollectionsResponse());
  }
  Result<photos::ListCollectionPhotosResponse> ListCollectionPhotos(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) override {
    photos::ListCollectionPhotosResponse out;
    // An empty photo is enough, since the test only counts the entries.
    out.add_photos();
    auto deadline = ctx.Deadline();
    // True only if a deadline exists and lies less than 30 seconds ahead. Server::Authorize sets
    // 20 seconds on the client, so the value shows that the caller's own deadline was passed on
    // and not some longer one.
    deadlines.push_back(deadline && *deadline < std::chrono::system_clock::now() + 30s);
    return Answer("ListCollectionPhotos", r, out);
  }
  // Has no success path. The call is recorded, a planted error wins if there is one, and otherwise
  // the answer is a coded 404, which the photo test reads back as a record with that code.
  Result<photos::GetThumbResponse> GetThumb(const concurrent::Context&, const photos::GetThumbRequest& r) override {
    if (Error err = Record("GetThumb", r)) return errors::Fail(err);
    return errors::Fail(coded::Errorf(404, "no thumbnail"));
  }
  Result<photos::GetPhotoResponse> GetPhoto(const concurrent::Context&, const photos::GetPhotoRequest& r) override {
    return Answer("GetPhoto", r, photos::GetPhotoResponse());
  }


  // Atomic because Stop runs on a server thread while the test reads the count from its own.
  std::atomic<int> stops{0};
  Error stopError;
  // This hook and the ones after it are empty by default, which leaves the recorded standard
  // answer in place. They run on a gRPC thread, so whatever they capture by reference has to live
  // until the call has ended.
  std::function<Result<api::HelloResponse>()> hello;
  std::function<Result<api::GetConfigResponse>()> getConfig;
  std::function<Result<api::SetConfigResponse>(const api::SetConfigRequest&)> setConfig;
  std::function<Error(const concurrent::Context&, const localapi::Sender<api::StreamAppStateResponse>&)> appState;
  std::function<Error(const api::StartSettingsImportRequest&, const localapi::Sender<api::StartSettingsImportResponse>&)>
      settingsImport;
  std::vector<bool> deadlines;  // whether each call that takes a context had the call's deadline
};

// A queue with a closed flag. The log pushes chunks in from the writing thread, and the adapter's
// Tailf handler takes them out through Receive.
class FakeFollower : public LogFollower {
 public:
  // Waits at most the given time and takes one chunk per call. The chunk argument is written only
  // when the result is kChunk; on timeout or close it keeps its old value.
  Next Receive(std::string* chunk, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping and again after each wake-up, so a chunk that is
    // already queued returns at once and a spurious wake-up does not end the wait.
    if (!cv.wait_for(lock, wait, [&] { return closed || !chunks.empty(); })) return Next::kTimeout;
    // Closing does not discard what is queued. With two chunks waiting at Close, the reader gets
    // kChunk twice and only then kClosed.
    if (chunks.empty()) return Next::kClosed;
    *chunk = std::move(chunks.front());
    chunks.pop_front();
    return Next::kChunk;
  }
  void Push(std::string s) {
    std::lock_guard lock(mu);
    chunks.push_back(std::move(s));
    cv.notify_all();
  }
  // May be called more than once, as the flag simply stays set. The notification wakes a reader
  // that is inside its wait, so it need not sit out the full time.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;
};

// Stands in for the daemon's live log: it keeps the list of joined followers, copies each write to
// them and counts departures. Tests use the list to learn when a Tailf handler has joined or gone.
class FakeLog : public LiveLog {
 public:
  // The follower is shared between this list and the caller, so Leave can drop it here while the
  // handler still holds its own reference.
  std::shared_ptr<LogFollower> Join() override {
    auto f = std::make_shared<FakeFollower>();
    std::lock_guard lock(mu);
    followers.push_back(f);
    joined.notify_all();
    return f;
  }
  // Looks the follower up by pointer identity, closes it and removes it. A second Leave for the
  // same follower fails the test, because the first one has already taken it off the list.
  void Leave(const std::shared_ptr<LogFollower>& f) override {
    std::lock_guard lock(mu);
    auto it = std::find(followers.begin(), followers.end(), f);
    // A failed ASSERT returns from this void function, so the end iterator is never dereferenced
    // or erased in the lines below.
    ASSERT_NE(it, followers.end()) << "a follower left twice";
    (*it)->Close();
    followers.erase(it);
    ++leaves;
    // Signals departures as well as arrivals, since WaitFor(0) waits for the list to become empty.
    joined.notify_all();
  }
  // Takes the log's mutex and then each follower's, the same order as in Leave. Receive takes only
  // the follower's own mutex, so the two locks cannot block each other.
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    for (auto& f : followers) f->Push(std::string(bytes));
    // Kept even when nobody has joined, so a test can tell what was written to the log itself from
    // what a client received.
    written += bytes;
  }
  // Waits up to five seconds for exactly n followers and returns false if that number is not
  // reached. Tests wait for 1 before they write, as a chunk written earlier would reach no
  // follower, and for 0 to see that the handler has left.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return joined.wait_for(lock, 5s, [&] { return followers.size() == n; });
  }
  std::mutex mu;
  std::condition_variable joined;
  std::vector<std::shared_ptr<FakeFollower>> followers;
  std::string written;
  // Counts successful Leave calls only. A follower closed directly by a test does not change it.
  int leaves = 0;
};

// Handlers that the adapter does not have yet, to reach the hook's failure paths.
class TestAdapter : public Adapter {
 public:
  using Adapter::Adapter;

 protected:
  // Wraps a known error in some context. The test expects the code of the known error together
  // with the whole wrapped text, so recognition has to work through the wrapping.
  grpc::Status HandleGetYears(grpc::ServerContext*, const photos::ListYearSegmentsRequest*,
                              photos::ListYearSegmentsResponse*) override {
    return Answer(errors::Wrap(ErrMaintenance(), "auth.refresh"));
  }
  // The percent sign makes it visible if the message is ever treated as a format string on its way
  // to the client; the test compares the text exactly.
  grpc::Status HandleGetMonthsForYear(grpc::ServerContext*, const photos::ListMonthSegmentsRequest*,
                                      photos::ListMonthSegmentsResponse*) override {
    return Answer(errors::New("100% plain failure"));
  }
  // Throws instead of returning a status. Only the death test calls it, in a child process, as the
  // adapter is expected to end the process.
  grpc::Status HandleListCollections(grpc::ServerContext*, const photos::ListCollectionsRequest*,
                                     photos::ListCollectionsResponse*) override {
    throw std::runtime_error("boom in handler");
  }
};

// Collects the process-wide log output in memory for as long as it lives. It has to be created
// before the Server, so that the server's threads have stopped by the time the list of lines is
// destroyed.
class CapturedLog {
 public:
  // Remembers the flags and sets them to zero, so that lines can be matched from their first
  // character. The installed function captures this object, and log calls may come from several
  // threads, hence the lock.
  CapturedLog() : flags_(log::GetFlags()) {
    log::SetFlags(0);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The output function is replaced here because the installed one refers to this object. The
  // flags return to their former value, while output goes to standard error whatever it was
  // before.
  ~CapturedLog() {
    log::SetFlags(flags_);
    log::SetOutput([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  }
  // Returns copies of the matching lines in the order they were logged. Lines keep their final
  // line feed, so a prefix that ends in "\n" demands the complete line.
  std::vector<std::string> Matching(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Lines logged after the client already has its answer (a stream send is logged once the
  // send returns on the server) need a moment to arrive.
  size_t WaitMatching(std::string_view prefix, size_t want) {
    // The last count is returned, not a yes or no, so a caller that expects one line also notices
    // two. Polling stops as soon as want is reached or after five seconds, in which case the
    // result is smaller than want.
    size_t n = 0;
    (void)testsupport::Eventually([&] {
      n = Matching(prefix).size();
      return n >= want;
    }, std::chrono::seconds(5));
    return n;
  }

 private:
  int flags_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Server {
  explicit Server(Options o = {}, std::function<void(Options&)> edit = nullptr) {
    o.backends = faces.All();
    o.log = &log;
    o.debug = &debug;
    o.process = &process;
    o.apiToken = kToken;
    o.followerPoll = 20ms;
    o.cancelPoll = 20ms;
    o.clock = &concurrent::RealClock();
    o.logfilePath = "/var/log/qorsad/qorsabackup.log";
    o.executable = "/usr/libexec/qorsad";
    if (edit) edit(o);
    adapter = std::make_unique<TestAdapter>(std::move(o));
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({std::string(*assets::Asset(assets::kDaemonKey)),
                                      std::string(*assets::Asset(assets::kDaemonCert))});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
    for (grpc::Service* s : adapter->Services()) b.RegisterService(s);
    server = b.BuildAndStart();
    if (!server) throw std::runtime_error("server did not start");
    grpc::SslCredentialsOptions cred;
    cred.pem_root_certs = std::string(*assets::Asset(assets::kDaemonCert));
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("qorsad");
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(cred), args);
    stub = api::Qorsa::NewStub(channel);
  }
  ~Server() { server->Shutdown(std::chrono::system_clock::now() + 2s); }

  // Has to run before the call starts, because metadata and deadline are read at that moment. A
  // ClientContext serves a single call, so tests make a new one each time. The 20-second deadline
  // turns a hung handler into a failed call, and the photo test relies on it being under 30
  // seconds.
  static void Authorize(grpc::ClientContext& ctx, const std::string& token = kToken) {
    ctx.AddMetadata(std::string(apitoken::kMetadataKey), token);
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  }
  // The echo is copied out even when the call fails; it is then empty, so a caller must look at
  // the status first.
  grpc::Status Ping(const std::string& msg, std::string* echo = nullptr) {
    grpc::ClientContext ctx;
    Authorize(ctx);
    api::PingRequest req;
    req.set_message(msg);
    api::PingResponse resp;
    grpc::Status st = stub->Ping(&ctx, req, &resp);
    if (echo) *echo = resp.messageecho();
    return st;
  }
  grpc::Status SetDebug(const api::DebugSettings& s) {
    grpc::ClientContext ctx;
    Authorize(ctx);
    api::DebugSettingsRequest req;
    *req.mutable_settings() = s;
    api::DebugSettingsResponse resp;
    return stub->SetDebugSettings(&ctx, req, &resp);
  }
  // Any call, by its full name, with an empty request and the token.
  grpc::Status Generic(const std::string& method) {
    grpc::GenericStub g(channel);
    grpc::ClientContext ctx;
    Authorize(ctx);
    // A message of zero bytes is a valid encoding with all fields at their defaults, so the same
    // buffer fits a request of any type. The response is never decoded.
    grpc::Slice empty("", 0);
    grpc::ByteBuffer request(&empty, 1), response;
    // The callback arrives on a gRPC thread and the promise turns it into a blocking call. The
    // wait also keeps the context and both buffers alive until gRPC is done with them.
    std::promise<grpc::Status> done;
    g.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                [&done](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  }

  FakeFaces faces;
  FakeLog log;
  debugstate::DebugState debug;
  testing::FakeProcess process;
  std::unique_ptr<TestAdapter> adapter;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::Qorsa::Stub> stub;
};

// First proves that the right token works, so the refusals that follow cannot be explained by a
// broken connection.
TEST(APIServer, PingAnswersOnlyCallersWithTheToken) {
  Server s;
  std::string echo;
  grpc::Status ok = s.Ping("x", &echo);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(echo, "x");

  struct Case {
    const char* name;
    // No value means the metadata key is not sent at all; an empty string sends the key with
    // nothing in it. The adapter answers these two with different messages, so both are cases.
    std::optional<std::string> token;
    std::string message_part;
  } cases[] = {
      {"missing", std::nullopt, "call without API token"},
      {"wrong", std::string(64, '8'), "wrong API token"},
      {"empty", std::string(), "wrong API token"},
      {"prefix", kToken.substr(0, 63), "wrong API token"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    if (c.token) ctx.AddMetadata(std::string(apitoken::kMetadataKey), *c.token);
    api::PingRequest req;
    req.set_message("x");
    api::PingResponse resp;
    grpc::Status st = s.stub->Ping(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_NE(st.error_message().find(c.message_part), std::string::npos) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message().find(kToken), std::string::npos) << "the token leaked into the answer";
    // A refused call must not carry the echo either.
    EXPECT_TRUE(resp.messageecho().empty());
  }
  // A streaming call is refused the same way, before its handler runs.
  grpc::ClientContext ctx;
  auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
  api::TailfResponse r;
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // A running Tailf handler joins the log, so an empty list shows that the handler never started.
  EXPECT_TRUE(s.log.followers.empty());
}

// Starts the adapter without any backend and calls the schema's methods one by one. A call that
// needs a missing face must answer UNIMPLEMENTED under its own name and must not crash on the
// absent pointer.
TEST(APIServer, EveryCallACoreDoesNotServeAnswersUnimplemented) {
  // Calls that answer without the core, or before asking it, with an empty request.
  const std::set<std::string> answered = {"Ping",           "Shutdown",         "Tailf",
                                          "SetDebugSettings", "GetDebugSettings", "AwaitCommands",
                                          "ExportLogs",     "ParseLoginObject", "FinishSettingsImport",
                                          "SystemStatusUpdate",
                                          // refused in a build without a release channel
                                          "DeletePath", "MovePath", "CopyPath",
                                          // refused before the daemon is asked
                                          "MemoryDump"};
  // The edit runs after the constructor has installed the fakes, so this takes them all away
  // again.
  Server s({}, [&](Options& o) { o.backends = {}; });
  auto qorsa = servicebase::UnimplementedQorsaServer::Calls();
  // Pins the size of the schema. When a call is added or removed, this number changes, and the set
  // above may need a new entry.
  ASSERT_EQ(qorsa.size(), 142u);
  size_t checked = 0;
  for (const servicebase::CallInfo& call : qorsa) {
    if (answered.contains(std::string(call.name))) continue;
    // Streaming methods go through the same helper, as the status that ends the call is all that
    // is compared.
    grpc::Status st = s.Generic(std::string(call.method));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << call.method;
    EXPECT_EQ(st.error_message(), "method " + std::string(call.name) + " not implemented") << call.method;
    ++checked;
  }
  // With 14 names set aside, 142 - 14 = 128 calls are checked. If one of those names did not exist
  // in the schema it would skip nothing, the loop would count 129, and this comparison would fail.
  EXPECT_EQ(checked, qorsa.size() - answered.size()) << "an answered call is missing from the schema";
  // The photo calls are answered by the test adapter's own handlers, except these.
  for (const char* name : {"ListCollectionPhotos", "GetPhoto", "GetThumb"}) {
    grpc::Status st = s.Generic(std::string("/photos.Photos/") + name);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(st.error_message(), std::string("method ") + name + " not implemented");
  }
}

// Keeps the watch requests that reach the face of the path-event stream.
class PathEventsFace final : public localapi::ObserveApi {
 public:
  // Filled on the handler's thread and read by the test only after Finish has returned.
  std::vector<std::string> paths;
  // Needed to make the class concrete; the test does not call it.
  Error Observe(const concurrent::Context&, const api::ObserveRequest&,
                const localapi::Sender<api::ObserveResponse>&) override {
    return errors::ErrNotImplemented();
  }
  // Answers each message it receives with one of its own, so the client can count how many got
  // through. The loop ends when receive returns false, and the face is not told whether the client
  // finished or a message could not be parsed. It returns only the context's error and names no
  // INTERNAL itself.
  Error ObserveRemotePathEvents(const concurrent::Context& ctx,
                                const std::function<bool(api::ObserveRemotePathEventsRequest*)>& receive,
                                const localapi::Sender<api::ObserveRemotePathEventsResponse>& send) override {
    api::ObserveRemotePathEventsRequest r;
    while (receive(&r)) {
      for (const auto& w : r.watches()) paths.push_back(w.path());
      api::ObserveRemotePathEventsResponse m;
      m.set_path("seen");
      if (Error e = send(m)) return e;
    }
    return ctx.Err();
  }
};

// The bidirectional call reads its messages itself: one whose bytes do not parse ends the call
// with INTERNAL, as every call with a single request does, not as a client that finished.
TEST(APIServer, PathEventsRefuseAMessageThatDoesNotParse) {
  PathEventsFace face;
  Server s({}, [&](Options& o) { o.backends.observe = &face; });
  api::ObserveRemotePathEventsRequest good;
  good.add_watches()->set_path("/Sync/a");
  const std::string goodBytes = good.SerializeAsString();
  // The third case sends a good message before the bad one. It expects one answer and then
  // INTERNAL, so a success earlier in the call must not hide the later failure.
  struct Case {
    std::vector<std::string> messages;
    grpc::StatusCode want;
    size_t answers;
  } cases[] = {
      {{goodBytes}, grpc::StatusCode::OK, 1},
      {{"\xff\xff\xff\xff"}, grpc::StatusCode::INTERNAL, 0},
      {{goodBytes, "\x0a\x05\x0a"}, grpc::StatusCode::INTERNAL, 1},
  };
  for (const auto& c : cases) {
    // The face and the server serve all three cases, so the paths of the previous one have to go.
    face.paths.clear();
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    // A typed stub can only send messages that serialize properly. Opening the call on raw byte
    // buffers, through gRPC's own method description, lets the test put broken bytes on the wire.
    const grpc::internal::RpcMethod method("/api.Qorsa/ObserveRemotePathEvents",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> call(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(s.channel.get(), method,
                                                                                              &ctx));
    size_t answers = 0;
    for (const std::string& bytes : c.messages) {
      grpc::Slice slice(bytes);
      grpc::ByteBuffer message(&slice, 1), answer;
      // Write returns false once the call has ended, and there is no point in sending the
      // remaining messages then.
      if (!call->Write(message)) break;
      // Reading after each write keeps the two sides in step. In the third case the first read
      // succeeds and the second fails, which leaves the count at 1.
      if (call->Read(&answer)) ++answers;
    }
    // Tells the server that no more messages follow, which is what lets the face's receive loop
    // end in the good case.
    call->WritesDone();
    // The stream is read until it is empty before Finish asks for the status, and a surplus answer
    // would still be counted.
    grpc::ByteBuffer rest;
    while (call->Read(&rest)) ++answers;
    grpc::Status st = call->Finish();
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    EXPECT_EQ(answers, c.answers);
    // A good message carries one watch for "/Sync/a" and yields one answer, so both counts must
    // agree; the broken messages add no path.
    EXPECT_EQ(face.paths, std::vector<std::string>(c.answers, "/Sync/a"));
  }
}

// Records what reaches the debug face.
class DebugFace final : public localapi::DebugApi {
 public:
  std::vector<std::string> calls;
  Result<api::DeletePathResponse> DeletePath(const api::DeletePathRequest& r) override {
    calls.push_back("DeletePath " + r.remotepath());
    return api::DeletePathResponse();
  }
  Result<api::MovePathResponse> MovePath(const api::MovePathRequest& r) override {
    calls.push_back("MovePath " + r.remotepath() + " " + r.targetpath());
    return api::MovePathResponse();
  }
  // Notes the call and then fails, which lets one test check both that the operation was reached
  // and that its error text comes back.
  Result<api::CopyPathResponse> CopyPath(const api::CopyPathRequest& r) override {
    calls.push_back("CopyPath " + r.remotepath() + " " + r.targetpath());
    return errors::Fail(errors::New("target exists"));
  }
  Result<api::WorkWatcherDebugDumpResponse> WorkWatcherDebugDump(const api::WorkWatcherDebugDumpRequest&) override {
    api::WorkWatcherDebugDumpResponse out;
    out.add_active_paths("/a");
    return out;
  }
  Result<api::DebugResponse> Debug(const api::DebugRequest&) override { return api::DebugResponse(); }
  // Without a diagnostics run the call is not offered; with one it gets the call's context.
  std::function<Result<api::NetworkDebugResponse>(const concurrent::Context&)> networkDebug;
  // Hands the call's context to the hook, so a test can watch whether cancelling the call reaches
  // the run.
  Result<api::NetworkDebugResponse> StartNetworkDebug(const concurrent::Context& ctx,
                                                      const api::NetworkDebugRequest&) override {
    if (!networkDebug) return errors::Fail(errors::ErrNotImplemented());
    return networkDebug(ctx);
  }
};

// The diagnostics run for minutes: a caller that leaves ends the run at once.
TEST(APIServer, NetworkDebugEndsWithItsCall) {
  DebugFace face;
  std::promise<void> started;
  std::promise<bool> ended;
  face.networkDebug = [&](const concurrent::Context& ctx) -> Result<api::NetworkDebugResponse> {
    started.set_value();
    // Wait returns the index of the case that became ready: 0 for the end of the context, 1 for
    // the timer. The 30-second timer lets the run finish even if the cancellation never arrives,
    // so a failure shows up as false instead of a hang.
    const int woke = concurrent::Select().Recv(ctx.Done()).Recv(concurrent::RealClock().After(30s)).Wait();
    ended.set_value(woke == 0);
    return errors::Fail(ctx.Err() ? ctx.Err() : errors::New("the caller's leaving did not reach the run"));
  };
  Server s({}, [&](Options& o) { o.backends.debug = &face; });
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  // The blocking stub call would hold up the test's thread, which is needed to cancel it, so it
  // runs on another one.
  std::future<grpc::Status> call = std::async(std::launch::async, [&] {
    api::NetworkDebugResponse resp;
    return s.stub->StartNetworkDebug(&ctx, api::NetworkDebugRequest(), &resp);
  });
  // Cancelling before the handler runs could end the call without the face ever being entered, and
  // ended would never be set. Waiting for started rules that out.
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready) << "the call never reached the face";
  ctx.TryCancel();
  std::future<bool> done = ended.get_future();
  // Ten seconds is well short of the run's own 30-second timer, so being ready here already means
  // that something other than the timer ended it.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the run outlived its call";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
}

// The three path operations are offered for two channel names and refused for the empty name,
// "stable" and "beta". The channel is fixed when the adapter is built, so each round starts its
// own server and face.
TEST(APIServer, RemotePathOperationsAnswerOnlyInInternalAndDeveloperBuilds) {
  for (const char* channel : {"", "stable", "beta", "internal", "developer"}) {
    DebugFace face;
    Server s({}, [&](Options& o) {
      o.backends.debug = &face;
      o.releaseChannel = channel;
    });
    const bool offered = std::string_view(channel) == "internal" || std::string_view(channel) == "developer";
    // Three calls need three contexts, because a context cannot be used again.
    grpc::ClientContext c1, c2, c3;
    Server::Authorize(c1);
    Server::Authorize(c2);
    Server::Authorize(c3);
    api::DeletePathRequest del;
    del.set_remotepath("/backup/Laptop/x");
    api::DeletePathResponse delr;
    grpc::Status d = s.stub->DeletePath(&c1, del, &delr);
    api::MovePathRequest mv;
    mv.set_remotepath("/backup/Laptop/x");
    mv.set_targetpath("/backup/Laptop/y");
    api::MovePathResponse mvr;
    grpc::Status m = s.stub->MovePath(&c2, mv, &mvr);
    api::CopyPathRequest cp;
    cp.set_remotepath("/backup/Laptop/x");
    cp.set_targetpath("/backup/Laptop/y");
    api::CopyPathResponse cpr;
    grpc::Status c = s.stub->CopyPath(&c3, cp, &cpr);
    if (!offered) {
      // A refusal by channel reads "unknown method: ...", unlike the "method ... not implemented"
      // that a missing face produces. The face is installed here, so the channel alone decides.
      EXPECT_EQ(d.error_message(), "unknown method: DeletePath") << channel;
      EXPECT_EQ(m.error_message(), "unknown method: MovePath") << channel;
      EXPECT_EQ(c.error_message(), "unknown method: CopyPath") << channel;
      EXPECT_TRUE(face.calls.empty()) << channel;
      continue;
    }
    EXPECT_TRUE(d.ok()) << d.error_message();
    EXPECT_TRUE(m.ok()) << m.error_message();
    // The copy is let through and fails in the face, and its plain text reaches the client
    // unchanged. The list below still contains it, as the face notes the call first.
    EXPECT_EQ(c.error_message(), "target exists");
    EXPECT_EQ(face.calls, (std::vector<std::string>{"DeletePath /backup/Laptop/x", "MovePath /backup/Laptop/x /backup/Laptop/y",
                                                     "CopyPath /backup/Laptop/x /backup/Laptop/y"}));
  }
}

TEST(APIServer, MemoryDumpWritesAProfileAndMakesMissingFoldersPrivate) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/memorydump.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The dump is written to the real file system, inside the temporary folder made above.
  Server s({}, [](Options& o) { o.env = &fsenv::Default(); });
  // The message pointer may be null for calls that are expected to fail. If one is given it is
  // overwritten even on failure, with an empty string.
  auto dump = [&](const std::string& path, std::string* message) {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::MemoryDumpRequest req;
    req.set_path(path);
    api::MemoryDumpResponse resp;
    grpc::Status st = s.stub->MemoryDump(&ctx, req, &resp);
    if (message) *message = resp.message();
    return st;
  };
  EXPECT_EQ(dump("", nullptr).error_message(), "path is required");
  // A relative path is refused as well; only the failure is checked, not its wording.
  EXPECT_FALSE(dump("relative/heap.pb.gz", nullptr).ok());
  std::string message;
  // Neither "a" nor "a/b" exists yet, so the call has to create both before it can write the file.
  const std::string target = dir + "/a/b/qorsad-memory-dump.pb.gz";
  grpc::Status st = dump(target, &message);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(message, "Wrote memory heap pprof to: " + target);
  struct stat folder {};
  ASSERT_EQ(::stat((dir + "/a").c_str(), &folder), 0);
  // Only the permission bits are compared: 0700 lets the owner in and nobody else. A folder
  // created with ordinary default rights would usually come out as 0755 and fail here.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto bytes = fsenv::ReadFile(fsenv::Default(), localpath::NewFromAbsolute(target));
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("\x1f\x8b"));  // gzip
  std::filesystem::remove_all(dir);
}

// Here the standard fakes are installed, unlike in the test without a core, and these six calls
// must still be refused by name. The empty list at the end shows that none of them was passed on.
TEST(APIServer, CallsTheAdapterNeverServesStayUnimplementedWithAFullCore) {
  Server s;
  for (const char* name : {"BackupChangeList", "StreamBackupChangeList", "GetExcludes", "SetExcludes",
                           "GetRecentChanges", "ObserveWebsocket"}) {
    grpc::Status st = s.Generic(std::string("/api.Qorsa/") + name);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(st.error_message(), std::string("method ") + name + " not implemented");
  }
  EXPECT_TRUE(s.faces.Calls().empty());
}

TEST(APIServer, HelloAndConfigCallsReachTheDaemon) {
  Server s;
  // Plays the daemon's stored settings: the setConfig hook replaces it and the getConfig hook
  // returns it. It starts with 6 uploads, so reading back 9 proves that the new value was stored.
  settings::Settings stored;
  stored.mutable_user()->set_maxuploads(6);
  s.faces.getConfig = [&]() -> Result<api::GetConfigResponse> {
    api::GetConfigResponse out;
    *out.mutable_config() = stored;
    return out;
  };
  s.faces.setConfig = [&](const api::SetConfigRequest& r) -> Result<api::SetConfigResponse> {
    // The refusal comes before the assignment below, so a rejected request leaves the stored
    // settings untouched; the test checks that the interval is still empty.
    if (r.config().user().scaninterval() == "1m") {
      return errors::Fail(errors::New("Scan interval cannot be negative or below 2m"));
    }
    stored = r.config();
    return api::SetConfigResponse();
  };
  s.faces.hello = []() -> Result<api::HelloResponse> {
    api::HelloResponse out;
    out.mutable_daemoninfo()->set_datadir("/var/lib/qorsad");
    return out;
  };

  // Takes a pointer to a stub method, so one lambda covers calls with different request and
  // response types. Each use gets its own context.
  auto call = [&](auto method, const auto& req, auto* resp) {
    grpc::ClientContext ctx;
    s.Authorize(ctx);
    // unique_ptr has no ->* operator, hence the raw pointer.
    return (s.stub.get()->*method)(&ctx, req, resp);
  };
  api::SetConfigRequest set;
  set.mutable_config()->mutable_user()->set_maxuploads(9);
  api::SetConfigResponse setResp;
  ASSERT_TRUE(call(&api::Qorsa::Stub::SetConfig, set, &setResp).ok());
  api::GetConfigResponse got;
  ASSERT_TRUE(call(&api::Qorsa::Stub::GetConfig, api::GetConfigRequest(), &got).ok());
  EXPECT_EQ(got.config().user().maxuploads(), 9);

  // The request still holds the 9 uploads from before; the interval is the only new field, and it
  // alone causes the refusal.
  set.mutable_config()->mutable_user()->set_scaninterval("1m");
  grpc::Status refused = call(&api::Qorsa::Stub::SetConfig, set, &setResp);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error_message().find("below 2m"), std::string::npos) << refused.error_message();
  EXPECT_EQ(stored.user().scaninterval(), "");

  api::HelloResponse hello;
  ASSERT_TRUE(call(&api::Qorsa::Stub::Hello, api::HelloRequest(), &hello).ok());
  EXPECT_EQ(hello.daemoninfo().datadir(), "/var/lib/qorsad");
  // The hook fills in only the data folder. This path and the log file path are added by the
  // adapter from its options.
  EXPECT_EQ(hello.daemoninfo().executablepath(), "/usr/libexec/qorsad");
  EXPECT_EQ(hello.daemoninfo().logfilepath(), "/var/log/qorsad/qorsabackup.log");
}

// Makes one blocking call with a fresh, authorised context. The parameter spells out the stub
// method's full signature, which lets the compiler pick the right overload and deduce both message
// types.
template <class Request, class Response>
grpc::Status Unary(Server& s, grpc::Status (api::Qorsa::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                   const Request& request, Response* response) {
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  return (s.stub.get()->*method)(&ctx, request, response);
}

using Stub = api::Qorsa::Stub;

// One unary call: run sends the request and writes the response fields that matter into got.
struct UnaryCase {
  // Used to label failures. It need not equal the operation: one case is called
  // "SystemStatusUpdate DidWake".
  const char* name;
  // A lambda for a call without interesting fields ignores got, and wantGot is then empty.
  std::function<grpc::Status(Server&, std::string* got)> run;
  std::string wantCall;  // what the core saw: operation and arguments
  std::string wantGot;
  bool failsWithOperation = true;  // whether the operation's error is the call's error
};

// Two tests share this table: one expects wantGot from a successful call, the other plants an
// error and expects got to stay empty. So the lambdas must build got only from fields that carry a
// value and add no fixed text for an empty response. In wantCall, fields appear in the order in
// which protobuf prints them, not in the order of the setters.
std::vector<UnaryCase> UnaryCases() {
  return {
      {"TokenLogin",
       [](Server& s, std::string*) {
         api::TokenLoginRequest r;
         r.set_username("ann");
         r.set_password("pw");
         r.set_realm("qorsa");
         r.set_wellknownconfigurl("https://id.example/wk");
         r.set_tryuselocalconfig(true);
         api::TokenLoginResponse resp;
         return Unary(s, &Stub::TokenLogin, r, &resp);
       },
       "TokenLogin username: \"ann\" password: \"pw\" realm: \"qorsa\" WellKnownConfigUrl: \"https://id.example/wk\" TryUseLocalConfig: true", ""},
      {"Logout",
       [](Server& s, std::string*) {
         api::LogoutRequest r;
         r.set_keeplocalconfig(true);
         api::LogoutResponse resp;
         return Unary(s, &Stub::Logout, r, &resp);
       },
       "Logout KeepLocalConfig: true", ""},
      {"StartLogin",
       [](Server& s, std::string* got) {
         api::StartLoginRequest r;
         r.set_wellknownconfigurl("https://id.example/wk");
         // Handed on as plain text; the expected call shows the same address unchanged.
         r.set_callbackurl("http://127.0.0.1:1/not-read");
         r.set_alternatelogin(true);
         api::StartLoginResponse resp;
         auto st = Unary(s, &Stub::StartLogin, r, &resp);
         *got = resp.url();
         return st;
       },
       "StartLogin WellknownConfigURL: \"https://id.example/wk\" CallbackURL: \"http://127.0.0.1:1/not-read\" AlternateLogin: true", "https://id.example/start"},
      {"CreateOpenIDURL",
       [](Server& s, std::string* got) {
         api::OpenIDSetupRequest r;
         r.set_callbackurl("http://127.0.0.1:9/cb");
         api::OpenIDSetupResponse resp;
         auto st = Unary(s, &Stub::CreateOpenIDURL, r, &resp);
         *got = resp.url();
         return st;
       },
       "CreateOpenIDURL callbackURL: \"http://127.0.0.1:9/cb\"", "https://id.example/auth"},
      {"ProcessOpenIDCode",
       [](Server& s, std::string* got) {
         api::OpenIDCodeRequest r;
         r.set_code("c0de");
         api::OpenIDCodeResponse resp;
         // The blank before the address is added only when there is one. With a failed call both
         // fields are empty, and got has to be empty too.
         auto st = Unary(s, &Stub::ProcessOpenIDCode, r, &resp);
         *got = resp.username() + (resp.email().empty() ? "" : " " + resp.email());
         return st;
       },
       "ProcessOpenIDCode code: \"c0de\"", "ann ann@example.com"},
      {"WaitForLoginAttempt",
       [](Server& s, std::string* got) {
         api::WaitForLoginAttemptResponse resp;
         auto st = Unary(s, &Stub::WaitForLoginAttempt, api::WaitForLoginAttemptRequest(), &resp);
         *got = resp.userinfo().username() + (resp.usedexistingconfig() ? " existing" : "");
         return st;
       },
       "WaitForLoginAttempt", "ann existing"},
      {"GetAuthToken",
       [](Server& s, std::string* got) {
         api::GetAuthTokenResponse resp;
         auto st = Unary(s, &Stub::GetAuthToken, api::GetAuthTokenRequest(), &resp);
         *got = resp.username() + (resp.token().empty() ? "" : " " + resp.token());
         return st;
       },
       "GetAuthToken", "ann login-token"},
      {"GetAccessToken",
       [](Server& s, std::string* got) {
         api::GetAccessTokenResponse resp;
         auto st = Unary(s, &Stub::GetAccessToken, api::GetAccessTokenRequest(), &resp);
         *got = resp.token();
         return st;
       },
       "GetAccessToken", "access-token"},
      {"Status",
       [](Server& s, std::string* got) {
         api::StatusRequest r;
         r.set_backupverbose(true);
         api::StatusResponse resp;
         auto st = Unary(s, &Stub::Status, r, &resp);
         *got = resp.status().user().username();
         return st;
       },
       "Status BackupVerbose: true", "ann"},
      {"UserStatus",
       [](Server& s, std::string* got) {
         api::UserStatusRequest r;
         r.set_forcerefresh(true);
         api::UserStatusResponse resp;
         auto st = Unary(s, &Stub::UserStatus, r, &resp);
         *got = resp.status().username();
         return st;
       },
       "UserStatus ForceRefresh: true", "ann"},
      {"BackupStatus",
       [](Server& s, std::string* got) {
         api::BackupStatusResponse resp;
         // The word "disabled" stands for the presence of a submessage that has no content of its
         // own; on failure it is absent and the result is empty.
         auto st = Unary(s, &Stub::BackupStatus, api::BackupStatusRequest(), &resp);
         *got = resp.backups().has_disabled() ? "disabled" : "";
         return st;
       },
       "BackupStatus", "disabled"},
      {"SyncStatus",
       [](Server& s, std::string* got) {
         api::SyncStatusResponse resp;
         auto st = Unary(s, &Stub::SyncStatus, api::SyncStatusRequest(), &resp);
         *got = resp.status().rootpath();
         return st;
       },
       "SyncStatus", "/home/ann/Sync"},
      {"DaemonStatus",
       [](Server& s, std::string* got) {
         api::DaemonStatusResponse resp;
         auto st = Unary(s, &Stub::DaemonStatus, api::DaemonStatusRequest(), &resp);
         *got = resp.state().paused() ? "paused" : "";
         return st;
       },
       "DaemonStatus", "paused"},
      {"PauseAll",
       [](Server& s, std::string*) {
         api::PauseAllRequest r;
         r.set_durationseconds(90);
         api::PauseAllResponse resp;
         return Unary(s, &Stub::PauseAll, r, &resp);
       },
       "PauseAll durationSeconds: 90", ""},
      {"AddBackup",
       [](Server& s, std::string* got) {
         api::AddBackupRequest r;
         // The trailing slash arrives at the face as it was sent. Several cases below use untidy
         // paths in the same way, to show that the adapter does not clean them up.
         r.set_path("/data/Photos/");
         r.set_override("x");
         api::AddBackupResponse resp;
         auto st = Unary(s, &Stub::AddBackup, r, &resp);
         // The name is taken only on success, because an enum field of an empty response may still
         // have a printable default name, which would make got non-empty in the error test.
         if (st.ok()) *got = api::AddBackupWarning_Name(resp.warning());
         return st;
       },
       "AddBackup path: \"/data/Photos/\" override: \"x\"", "MountableFilesystemWarning"},
      {"Scan",
       [](Server& s, std::string*) {
         api::ScanRequest r;
         r.add_paths("/a/");
         api::ScanResponse resp;
         return Unary(s, &Stub::Scan, r, &resp);
       },
       "Scan paths: \"/a/\"", ""},
      {"WebhookList",
       [](Server& s, std::string* got) {
         api::WebhookListResponse resp;
         auto st = Unary(s, &Stub::WebhookList, api::WebhookListRequest(), &resp);
         *got = resp.result();
         return st;
       },
       "WebhookList", "Listing 1 webhooks:\nhttps://a.example/h"},
      {"GetAuthInfo",
       [](Server& s, std::string* got) {
         api::GetAuthInfoResponse resp;
         auto st = Unary(s, &Stub::GetAuthInfo, api::GetAuthInfoRequest(), &resp);
         // Guarded by the status for the same reason as the AddBackup warning: an unset state
         // could still print as a name.
         if (st.ok()) *got = api::GetAuthInfoResponse::AuthState_Name(resp.state());
         return st;
       },
       "GetAuthInfo", "LoggedIn"},
      {"ResumeAll",
       [](Server& s, std::string*) {
         api::ResumeAllResponse resp;
         return Unary(s, &Stub::ResumeAll, api::ResumeAllRequest(), &resp);
       },
       "ResumeAll", ""},
      {"PauseBackup",
       [](Server& s, std::string*) {
         api::PauseBackupRequest r;
         // The doubled slash must survive, as the expected call shows.
         r.set_path("/home/ann//Docs/");
         api::PauseBackupResponse resp;
         return Unary(s, &Stub::PauseBackup, r, &resp);
       },
       "PauseBackup path: \"/home/ann//Docs/\"", ""},
      {"ResumeBackup",
       [](Server& s, std::string*) {
         api::ResumeBackupRequest r;
         // Keeps the "/./" in the middle on its way through.
         r.set_path("/home/ann/./Docs");
         api::ResumeBackupResponse resp;
         return Unary(s, &Stub::ResumeBackup, r, &resp);
       },
       "ResumeBackup path: \"/home/ann/./Docs\"", ""},
      {"RemoveBackup",
       [](Server& s, std::string*) {
         api::RemoveBackupRequest r;
         r.set_path("/home/ann/Docs/");
         api::RemoveBackupResponse resp;
         return Unary(s, &Stub::RemoveBackup, r, &resp);
       },
       "RemoveBackup path: \"/home/ann/Docs/\"", ""},
      {"Repair",
       [](Server& s, std::string*) {
         api::RepairRequest r;
         r.add_paths("/a/");
         // A path with ".." is passed on as it is and not resolved against its parent.
         r.add_paths("/b/../c");
         api::RepairResponse resp;
         return Unary(s, &Stub::Repair, r, &resp);
       },
       "Repair paths: \"/a/\" paths: \"/b/../c\"", ""},
      {"RelocateBackup",
       [](Server& s, std::string*) {
         api::RelocateBackupRequest r;
         // The tilde is not expanded by the adapter either.
         r.set_from("~/Old");
         r.set_to("/mnt/New");
         api::RelocateBackupResponse resp;
         return Unary(s, &Stub::RelocateBackup, r, &resp);
       },
       "RelocateBackup From: \"~/Old\" To: \"/mnt/New\"", ""},
      {"BackupHistory",
       [](Server& s, std::string* got) {
         api::BackupHistoryRequest r;
         r.set_backup("/home/ann/Docs");
         api::BackupHistoryResponse resp;
         // The face creates an entry for the path it was asked about, so finding that key means
         // the request's argument made the round trip.
         auto st = Unary(s, &Stub::BackupHistory, r, &resp);
         *got = resp.history().contains("/home/ann/Docs") ? "has history" : "";
         return st;
       },
       "BackupHistory backup: \"/home/ann/Docs\"", "has history"},
      {"ListRoots",
       [](Server& s, std::string* got) {
         api::ListRootsResponse resp;
         auto st = Unary(s, &Stub::ListRoots, api::ListRootsRequest(), &resp);
         // The semicolon after each entry makes both the order and the number of roots visible in
         // one string, and an empty response still gives an empty one.
         for (const auto& r : resp.roots()) *got += r + ";";
         return st;
       },
       "ListRoots", "/home/ann/Sync;/home/ann/Docs;"},
      {"AddIgnorePattern",
       [](Server& s, std::string*) {
         api::AddIgnorePatternRequest r;
         r.mutable_pattern()->set_data("*.log");
         r.set_backup("/home/ann/Docs");
         api::AddIgnorePatternResponse resp;
         return Unary(s, &Stub::AddIgnorePattern, r, &resp);
       },
       "AddIgnorePattern Pattern { data: \"*.log\" } Backup: \"/home/ann/Docs\"", ""},
      {"RemoveIgnorePattern",
       [](Server& s, std::string*) {
         api::RemoveIgnorePatternRequest r;
         r.mutable_pattern()->set_data("*.log");
         r.set_allbackups(true);
         api::RemoveIgnorePatternResponse resp;
         return Unary(s, &Stub::RemoveIgnorePattern, r, &resp);
       },
       "RemoveIgnorePattern Pattern { data: \"*.log\" } AllBackups: true", ""},
      {"ListIgnorePattern",
       [](Server& s, std::string* got) {
         api::ListIgnorePatternRequest r;
         r.set_backup("/home/ann/Docs");
         api::ListIgnorePatternResponse resp;
         auto st = Unary(s, &Stub::ListIgnorePattern, r, &resp);
         // Reading the first pattern is valid because the face adds exactly one to its root. On
         // failure there are no roots and the loop does not run.
         for (const auto& b : resp.backups()) *got += b.path() + ":" + b.patterns(0).data();
         return st;
       },
       "ListIgnorePattern Backup: \"/home/ann/Docs\"", "/home/ann/Docs:*.tmp"},
      {"GetRemoteDeviceNames",
       [](Server& s, std::string* got) {
         api::GetRemoteDeviceNamesRequest r;
         r.set_matchinglocaldeviceid(true);
         api::GetRemoteDeviceNamesResponse resp;
         auto st = Unary(s, &Stub::GetRemoteDeviceNames, r, &resp);
         for (const auto& n : resp.devicenames()) *got += n + ";";
         return st;
       },
       "GetRemoteDeviceNames MatchingLocalDeviceID: true", "laptop;desk;"},
      {"CreateDevice",
       [](Server& s, std::string* got) {
         api::CreateDeviceRequest r;
         r.set_name("laptop");
         api::CreateDeviceResponse resp;
         auto st = Unary(s, &Stub::CreateDevice, r, &resp);
         *got = resp.name();
         return st;
       },
       "CreateDevice name: \"laptop\"", "laptop"},
      {"LinkDevice",
       [](Server& s, std::string* got) {
         api::LinkDeviceRequest r;
         r.set_name("desk");
         api::LinkDeviceResponse resp;
         auto st = Unary(s, &Stub::LinkDevice, r, &resp);
         *got = resp.name();
         return st;
       },
       "LinkDevice name: \"desk\"", "desk"},
      {"ResetLocalDevice",
       [](Server& s, std::string*) {
         api::ResetLocalDeviceResponse resp;
         return Unary(s, &Stub::ResetLocalDevice, api::ResetLocalDeviceRequest(), &resp);
       },
       "ResetLocalDevice", ""},
      {"RestoreLocalDevice",
       [](Server& s, std::string*) {
         api::RestoreLocalDeviceResponse resp;
         return Unary(s, &Stub::RestoreLocalDevice, api::RestoreLocalDeviceRequest(), &resp);
       },
       "RestoreLocalDevice", ""},
      {"WebhookAdd",
       [](Server& s, std::string*) {
         api::WebhookAddRequest r;
         r.set_url("https://hooks.example/x");
         r.set_method("POST");
         api::WebhookAddResponse resp;
         return Unary(s, &Stub::WebhookAdd, r, &resp);
       },
       "WebhookAdd url: \"https://hooks.example/x\" method: \"POST\"", ""},
      {"WebhookRemove",
       [](Server& s, std::string*) {
         api::WebhookRemoveRequest r;
         r.set_url("https://hooks.example/x");
         api::WebhookRemoveResponse resp;
         return Unary(s, &Stub::WebhookRemove, r, &resp);
       },
       "WebhookRemove url: \"https://hooks.example/x\"", ""},
      {"UploadLogs",
       [](Server& s, std::string*) {
         api::UploadLogsResponse resp;
         return Unary(s, &Stub::UploadLogs, api::UploadLogsRequest(), &resp);
       },
       "UploadLogs", ""},
      {"ExportLogs",
       [](Server& s, std::string*) {
         api::ExportLogsRequest r;
         // A path is required here: without one the adapter answers on its own and the face would
         // see no call.
         r.set_localzippath("/tmp/logs.zip");
         api::ExportLogsResponse resp;
         return Unary(s, &Stub::ExportLogs, r, &resp);
       },
       "ExportLogs LocalZipPath: \"/tmp/logs.zip\"", ""},
      {"SendFeedback",
       [](Server& s, std::string*) {
         api::SendFeedbackRequest r;
         r.set_text("nice");
         r.set_locale("de");
         // Set after the locale but printed before it in the expected call, because protobuf's
         // text form follows the message's fields and not the order of the setters.
         r.set_screenshot("PNG");
         r.set_emotion(-2);
         api::SendFeedbackResponse resp;
         return Unary(s, &Stub::SendFeedback, r, &resp);
       },
       "SendFeedback Text: \"nice\" Screenshot: \"PNG\" Locale: \"de\" Emotion: -2", ""},
      {"StartAutoInstallerImport",
       [](Server& s, std::string*) {
         api::StartAutoInstallerImportRequest r;
         r.set_code("abc");
         r.set_keycloakdev(true);
         api::StartAutoInstallerImportResponse resp;
         return Unary(s, &Stub::StartAutoInstallerImport, r, &resp);
       },
       "StartAutoInstallerImport Code: \"abc\" KeycloakDev: true", ""},
      {"TestProxy",
       [](Server& s, std::string*) {
         api::TestProxyRequest r;
         // A nested message prints in braces within the same line, which is how the expected call
         // spells it.
         r.mutable_proxy()->set_host("proxy.example");
         r.mutable_proxy()->set_port(3128);
         api::TestProxyResponse resp;
         return Unary(s, &Stub::TestProxy, r, &resp);
       },
       "TestProxy proxy { Host: \"proxy.example\" Port: 3128 }", ""},
      {"CheckFeature",
       [](Server& s, std::string* got) {
         api::CheckFeatureRequest r;
         r.set_feature("photos");
         api::CheckFeatureResponse resp;
         auto st = Unary(s, &Stub::CheckFeature, r, &resp);
         *got = resp.enabled() ? "enabled" : "";
         return st;
       },
       "CheckFeature Feature: \"photos\"", "enabled"},
      {"FinishSettingsImport",
       [](Server& s, std::string*) {
         api::FinishSettingsImportResponse resp;
         return Unary(s, &Stub::FinishSettingsImport, api::FinishSettingsImportRequest(), &resp);
       },
       "FinishSettingsImport", ""},
      {"SystemStatusUpdate DidWake",
       [](Server& s, std::string*) {
         api::SystemStatusUpdateRequest r;
         // This action shows up in the recorded text, whereas WillSleep prints nothing; the test
         // that logs the actions covers both.
         r.set_action(api::SystemStatusUpdateRequest::DidWake);
         api::SystemStatusUpdateResponse resp;
         return Unary(s, &Stub::SystemStatusUpdate, r, &resp);
       },
       "SystemStatusUpdate Action: DidWake", ""},
  };
}

// Success half of the table. The server is shared by the cases and the recorder is cleared before
// each one.
TEST(APIServer, UnaryCallsReachTheirOperationAndAnswerItsFields) {
  Server s;
  for (const UnaryCase& c : UnaryCases()) {
    s.faces.Reset();
    std::string got;
    grpc::Status st = c.run(s, &got);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    // Compares with a list of exactly one entry, so a call that reached the face twice fails as
    // well as one that never did.
    EXPECT_EQ(s.faces.Calls(), std::vector<std::string>{c.wantCall}) << c.name;
    EXPECT_EQ(got, c.wantGot) << c.name;
  }
}

// Failure half of the table: the same calls, with an error planted for the operation under test.
TEST(APIServer, TheOperationsCodedErrorReachesTheClientAsItsRecord) {
  Server s;
  for (const UnaryCase& c : UnaryCases()) {
    if (!c.failsWithOperation) continue;
    s.faces.Reset();
    // The first word of the expected call is the operation. "Logout KeepLocalConfig: true" gives
    // "Logout"; for "ListRoots" find returns npos and substr keeps the whole string.
    const std::string op = c.wantCall.substr(0, c.wantCall.find(' '));
    // The coded error is wrapped in "daemon" before it is planted. The client must still see code
    // 42, with the message of the inner error and without the added prefix.
    s.faces.fail[op] = errors::Wrap(coded::Errorf(42, "refused by {}", op), "daemon");
    std::string got;
    grpc::Status st = c.run(s, &got);
    ASSERT_FALSE(st.ok()) << c.name;
    // Turns the status back into an error and extracts the record from it. The result is empty if
    // the status carried only text, which the next line would report.
    auto rec = rpcerror::ToQerror(rpcerror::FromStatus(st));
    ASSERT_TRUE(rec) << c.name << ": " << st.error_message();
    EXPECT_EQ(rec->code(), 42) << c.name;
    EXPECT_EQ(rec->message(), "refused by " + op) << c.name;
    EXPECT_EQ(got, "") << c.name << ": the response travelled beside the error";
  }
}

// Answered by the adapter itself from the encoded data, with no face involved. The line above the
// data shows the object it decodes to.
TEST(APIServer, ParseLoginObjectAnswersTheFieldsOrTheDecodingError) {
  Server s;
  api::LoginObjectParseRequest r;
  // {"username":"ann","auth_token":"tok","realm":"qorsa","well_known_link":"https://id.example/wk"}
  r.set_data(
      "eyJ1c2VybmFtZSI6ImFubiIsImF1dGhfdG9rZW4iOiJ0b2siLCJyZWFsbSI6InFvcnNhIiwid2VsbF9rbm93bl9saW5rIjoiaHR0cHM6Ly9p"
      "ZC5leGFtcGxlL3drIn0");
  api::LoginObjectParseResponse resp;
  grpc::Status st = Unary(s, &Stub::ParseLoginObject, r, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.username(), "ann");
  EXPECT_EQ(resp.token(), "tok");
  EXPECT_EQ(resp.realm(), "qorsa");
  EXPECT_EQ(resp.wellknownconfigurl(), "https://id.example/wk");

  r.set_data("not base64!");
  // Input that cannot be decoded is a plain failure without a code of its own, and such failures
  // leave as UNKNOWN.
  EXPECT_EQ(Unary(s, &Stub::ParseLoginObject, r, &resp).error_code(), grpc::StatusCode::UNKNOWN);
}

TEST(APIServer, ExportLogsNeedsAPathAndSystemStatusUpdateLogsTheAction) {
  // Created before the Server, so it receives the lines of the server's threads and is still there
  // when they stop.
  CapturedLog captured;
  Server s;
  api::ExportLogsResponse exported;
  EXPECT_EQ(Unary(s, &Stub::ExportLogs, api::ExportLogsRequest(), &exported).error_message(),
            "LocalZipPath is required");
  // The missing path is refused in the adapter, so the face must have seen nothing.
  EXPECT_TRUE(s.faces.Calls().empty());

  api::SystemStatusUpdateRequest r;
  // This is the action's default value, which protobuf's text form leaves out. That is why the
  // first recorded call below has no argument while the second one names DidWake.
  r.set_action(api::SystemStatusUpdateRequest::WillSleep);
  api::SystemStatusUpdateResponse resp;
  ASSERT_TRUE(Unary(s, &Stub::SystemStatusUpdate, r, &resp).ok());
  r.set_action(api::SystemStatusUpdateRequest::DidWake);
  ASSERT_TRUE(Unary(s, &Stub::SystemStatusUpdate, r, &resp).ok());
  EXPECT_EQ(s.faces.Calls(), (std::vector<std::string>{"SystemStatusUpdate", "SystemStatusUpdate Action: DidWake"}));
  // Includes the line feed, so the logged line has to end right after the action, and there must
  // be exactly one of it.
  EXPECT_EQ(captured.Matching("SystemStatusUpdate WillSleep\n").size(), 1u);
  EXPECT_EQ(captured.Matching("SystemStatusUpdate DidWake\n").size(), 1u);
}

TEST(APIServer, StartSettingsImportSendsItsFirstMessageEvenWhenTheImportFailsAtOnce) {
  Server s;
  // Fails without ever using the progress function, so the message the client reads first can only
  // come from the adapter.
  s.faces.settingsImport = [](const api::StartSettingsImportRequest& req, const auto&) -> Error {
    return errors::Errorf("no import source ({})", req.syncfolderlocation());
  };
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  api::StartSettingsImportRequest req;
  req.set_syncfolderlocation("/home/ann/Sync");
  auto reader = s.stub->StartSettingsImport(&ctx, req);
  api::StartSettingsImportResponse m;
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.progress(), 1);
  EXPECT_FALSE(m.done());
  EXPECT_EQ(m.backupcount(), 0);
  EXPECT_FALSE(m.has_settings());
  EXPECT_FALSE(reader->Read(&m));
  // The text contains the folder from the request, which shows that the hook ran with the client's
  // arguments and that its error ends the stream.
  EXPECT_EQ(reader->Finish().error_message(), "no import source (/home/ann/Sync)");
}

TEST(APIServer, StartSettingsImportSendsEachProgressAndEndsWithTheImport) {
  Server s;
  s.faces.settingsImport = [](const api::StartSettingsImportRequest&, const auto& progress) -> Error {
    api::StartSettingsImportResponse m;
    m.set_progress(0.5);
    m.mutable_settings()->set_maxuploads(3);
    // An Error is false when it is empty, so this checks that the send succeeded.
    EXPECT_FALSE(progress(m));
    // The same message object is used again, so the settings set above are still in it when it is
    // sent a second time.
    m.set_progress(1.0);
    m.set_backupcount(2);
    m.add_backuppaths("/home/ann/Docs");
    m.add_backuppaths("/home/ann/Pics");
    EXPECT_FALSE(progress(m));
    return {};
  };
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = s.stub->StartSettingsImport(&ctx, api::StartSettingsImportRequest());
  std::vector<api::StartSettingsImportResponse> got;
  api::StartSettingsImportResponse m;
  while (reader->Read(&m)) got.push_back(m);
  ASSERT_TRUE(reader->Finish().ok());
  // Two messages come from the hook, and the adapter sends one before them, which is got[0].
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].progress(), 0.5);
  EXPECT_EQ(got[1].settings().maxuploads(), 3);
  // The count is set only for the second progress message, so 0 here shows that the two were
  // delivered separately and in order.
  EXPECT_EQ(got[1].backupcount(), 0);
  EXPECT_EQ(got[2].backupcount(), 2);
  EXPECT_EQ(std::vector<std::string>(got[2].backuppaths().begin(), got[2].backuppaths().end()),
            (std::vector<std::string>{"/home/ann/Docs", "/home/ann/Pics"}));
  // None of the three messages may claim completion or carry an error; the import's end is visible
  // only as the end of the stream.
  for (const auto& r : got) EXPECT_FALSE(r.done() || !r.error().empty());
}

TEST(APIServer, StreamAppStateSendsInOrderAndEndsWhenTheOperationReturns) {
  Server s;
  std::promise<void> release;
  // Holds the operation open after its last message until the test lets it go.
  auto released = release.get_future().share();
  s.faces.appState = [&](const concurrent::Context&, const auto& send) -> Error {
    for (auto state : {api::StreamAppStateResponse::Working, api::StreamAppStateResponse::Paused,
                       api::StreamAppStateResponse::Updated}) {
      api::StreamAppStateResponse m;
      m.set_state(state);
      if (Error err = send(m)) return err;
    }
    // The client has to read three messages while the operation is still here. An adapter that
    // held messages back until the operation returned would leave the reads below waiting.
    released.wait();
    return errors::New("state source ended");
  };
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = s.stub->StreamAppState(&ctx, api::StreamAppStateRequest());
  std::vector<int> states;
  api::StreamAppStateResponse m;
  // The loop stops at the first failed read, so a short stream appears as a shorter list in the
  // comparison.
  for (int i = 0; i < 3 && reader->Read(&m); ++i) states.push_back(m.state());
  EXPECT_EQ(states, (std::vector<int>{api::StreamAppStateResponse::Working, api::StreamAppStateResponse::Paused,
                                      api::StreamAppStateResponse::Updated}));
  // Only now may the operation return. The next read then fails, and the final status carries the
  // operation's own error text.
  release.set_value();
  EXPECT_FALSE(reader->Read(&m));
  EXPECT_EQ(reader->Finish().error_message(), "state source ended");
}

TEST(APIServer, StreamAppStateSendFailsOnceTheCallerHasGone) {
  Server s;
  std::promise<void> left;
  std::promise<Error> ended;
  s.faces.appState = [&, gone = left.get_future().share()](const concurrent::Context&, const auto& send) -> Error {
    api::StreamAppStateResponse m;
    Error err = send(m);
    if (!err) {
      (void)gone.wait_for(30s);
      // The server hears of the leave a moment after the caller went: a later send fails.
      (void)testsupport::Eventually([&] { return bool(err = send(m)); }, 5s);
    }
    ended.set_value(err);
    return err;
  };
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->StreamAppState(&ctx, api::StreamAppStateRequest());
    api::StreamAppStateResponse m;
    const bool read = reader->Read(&m);
    ctx.TryCancel();
    left.set_value();
    reader->Finish();
    ASSERT_TRUE(read);
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the operation never learnt that its caller left";
}

TEST(APIServer, WaitingStreamsEndWhenTheServerStopsThem) {
  Server s;
  std::atomic<int> ended{0};
  s.faces.appState = [&](const concurrent::Context& ctx, const auto& send) -> Error {
    if (Error err = send(api::StreamAppStateResponse())) return err;
    // A source that never changes: only the call's end ends the wait.
    concurrent::Select().Recv(ctx.Done()).Wait();
    // Counted before the handler returns, so the number is final once the client has seen both
    // streams finish.
    ++ended;
    return ctx.Err();
  };
  auto open = [&](grpc::ClientContext& ctx) {
    Server::Authorize(ctx);
    return s.stub->StreamAppState(&ctx, api::StreamAppStateRequest());
  };
  grpc::ClientContext first, second;
  auto a = open(first);
  auto b = open(second);
  api::StreamAppStateResponse m;
  // Both operations have sent their message, so both handlers are active before the streams are
  // stopped.
  ASSERT_TRUE(a->Read(&m));
  ASSERT_TRUE(b->Read(&m));
  // Ends the streams from the server's side while the clients are still connected; both of them
  // see CANCELLED.
  s.adapter->StopStreams();
  EXPECT_FALSE(a->Read(&m));
  EXPECT_FALSE(b->Read(&m));
  EXPECT_EQ(a->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(b->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(ended.load(), 2);
  // A stream opened after the stop ends at once.
  grpc::ClientContext late;
  auto c = open(late);
  // The hook sends before it waits, so even this stream delivers one message. Its context is
  // already done by then, so the wait returns at once and the next read fails.
  EXPECT_TRUE(c->Read(&m));
  EXPECT_FALSE(c->Read(&m));
  EXPECT_EQ(c->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(APIServer, AWaitingStreamEndsWhenItsClientCancels) {
  Server s;
  std::promise<Error> ended;
  // Unlike the test with the repeated sends, this operation sends once and then only waits, so it
  // can learn of the cancellation through its context alone.
  s.faces.appState = [&](const concurrent::Context& ctx, const auto& send) -> Error {
    if (Error err = send(api::StreamAppStateResponse())) return err;
    concurrent::Select().Recv(ctx.Done()).Wait();
    ended.set_value(ctx.Err());
    return ctx.Err();
  };
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->StreamAppState(&ctx, api::StreamAppStateRequest());
    api::StreamAppStateResponse m;
    ASSERT_TRUE(reader->Read(&m));
    ctx.TryCancel();
    // Finish is called while the context and reader still exist, and the block ends before the
    // handler's result is awaited.
    reader->Finish();
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the handler never learnt that its client left";
  // The reason must be a cancellation and not, for example, an expired deadline.
  EXPECT_TRUE(errors::Is(f.get(), concurrent::Canceled()));
}

// Forwards every chosen command without a remote path and fails it; a watch sends one change
// and then waits for its call to end.
class BrowserFace final : public localapi::FileBrowserApi {
 public:
  // A promise can be fulfilled once, so a face of this kind serves a single watch.
  std::promise<Error> watchEnded;
  // Sends one change below the watched path, "/home/u" giving "/home/u/a", and then stays until
  // the call ends. The reason goes into the promise, while the operation itself returns success.
  Error StartObservingPath(const concurrent::Context& ctx, const api::StartObservingPathRequest& r,
                           const localapi::Sender<api::ObservePathResponse>& send) override {
    api::ObservePathResponse m;
    m.set_path(r.path() + "/a");
    m.set_status(api::NodeWorking);
    if (Error err = send(m)) return err;
    concurrent::Select().Recv(ctx.Done()).Wait();
    watchEnded.set_value(ctx.Err());
    return {};
  }
  Result<api::StopObservingPathResponse> StopObservingPath(const api::StopObservingPathRequest& r) override {
    return errors::Fail(errors::Errorf("Couldn't find watcher for path {}", r.path()));
  }
  Result<api::QueryPathStatusResponse> QueryPathStatus(const api::QueryPathStatusRequest&) override {
    api::QueryPathStatusResponse out;
    out.set_status(api::NodeExcluded);
    return out;
  }
  Result<api::QueryContextMenuResponse> QueryContextMenu(const api::QueryContextMenuRequest&) override {
    return api::QueryContextMenuResponse();
  }
  // Forwards the command first and fails afterwards, so the test can tell that a front end
  // receives it even though the caller gets an error.
  Error ContextMenuCommand(const api::ContextMenuCommandRequest& r,
                           const std::function<void(const api::AwaitCommandResponse&)>& forward) override {
    api::AwaitCommandResponse c;
    c.set_path(r.path());
    c.set_command(r.command());
    forward(c);
    return errors::Errorf("unknown root for path {}", r.path());
  }
  Result<api::IsBlackListedBackupPathResponse> IsBlackListedBackupPath(const api::IsBlackListedBackupPathRequest&) override {
    return api::IsBlackListedBackupPathResponse();
  }
};

TEST(APIServer, FileBrowserCallsForwardChosenCommandsAndEndWatchesWithTheirClient) {
  BrowserFace face;
  Server s({}, [&](Options& o) { o.backends.fileBrowser = &face; });
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::QueryPathStatusRequest r;
    r.set_path("/x");
    api::QueryPathStatusResponse resp;
    ASSERT_TRUE(s.stub->QueryPathStatus(&ctx, r, &resp).ok());
    EXPECT_EQ(resp.status(), api::NodeExcluded);
  }

  grpc::ClientContext await;
  Server::Authorize(await);
  auto frontEnd = s.stub->AwaitCommands(&await, api::AwaitCommandRequest());
  // AwaitCommands returns to the client before its handler has registered. The command is sent
  // only once the proxy has one listener, as nobody would be there to receive it earlier.
  ASSERT_TRUE(testsupport::Eventually([&] { return s.adapter->commandProxy().size() == 1; }));
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::ContextMenuCommandRequest r;
    r.set_path("/home/u/file.txt");
    r.set_command(api::ShareFile);
    api::ContextMenuCommandResponse resp;
    grpc::Status st = s.stub->ContextMenuCommand(&ctx, r, &resp);
    // The caller sees the error for the unknown root, and the read further down shows that the
    // front end was told all the same.
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("unknown root for path /home/u/file.txt"), std::string::npos) << st.error_message();
  }
  api::AwaitCommandResponse cmd;
  ASSERT_TRUE(frontEnd->Read(&cmd));
  EXPECT_EQ(cmd.path(), "/home/u/file.txt");
  EXPECT_EQ(cmd.command(), api::ShareFile);
  // This stream keeps waiting for further commands, so the test ends it from the client's side.
  await.TryCancel();
  (void)frontEnd->Finish();

  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::StartObservingPathRequest r;
    r.set_path("/home/u");
    auto watch = s.stub->StartObservingPath(&ctx, r);
    api::ObservePathResponse m;
    // After this read the watch is known to be in its wait, and the cancellation below is what has
    // to wake it.
    ASSERT_TRUE(watch->Read(&m));
    EXPECT_EQ(m.path(), "/home/u/a");
    EXPECT_EQ(m.status(), api::NodeWorking);
    ctx.TryCancel();
    (void)watch->Finish();
  }
  auto ended = face.watchEnded.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the watch never learnt that its client left";
  EXPECT_TRUE(errors::Is(ended.get(), concurrent::Canceled()));
}

TEST(APIServer, StateAndErrorStreamsForwardTheOperationsMessages) {
  Server s;
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->StreamBackupState(&ctx, api::StreamBackupStateRequest());
    api::StreamBackupStateResponse m;
    ASSERT_TRUE(reader->Read(&m));
    EXPECT_EQ(m.backup().path(), "/home/ann/Docs");
    EXPECT_FALSE(reader->Read(&m));
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->StreamSyncState(&ctx, api::StreamSyncStateRequest());
    api::StreamSyncStateResponse m;
    ASSERT_TRUE(reader->Read(&m));
    EXPECT_EQ(m.state().rootpath(), "/home/ann/Sync");
    EXPECT_FALSE(reader->Read(&m));
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    // The face sends its message before it looks for the planted error, so the client reads one
    // file and then gets the error as the final status.
    s.faces.fail["StreamBackupErrors"] = errors::New("No such backup: /home/ann/Docs");
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::BackupErrorsRequest req;
    req.set_path("/home/ann/Docs/");
    auto reader = s.stub->StreamBackupErrors(&ctx, req);
    api::BackupErrorsResponse m;
    ASSERT_TRUE(reader->Read(&m));
    ASSERT_EQ(m.errorfiles_size(), 1);
    EXPECT_EQ(m.errorfiles(0).path(), "a.txt");
    EXPECT_FALSE(reader->Read(&m));
    EXPECT_EQ(reader->Finish().error_message(), "No such backup: /home/ann/Docs");
  }
  // The three streams ran one after another and each was read to its end, so the order is fixed.
  // The path keeps its trailing slash.
  EXPECT_EQ(s.faces.Calls(), (std::vector<std::string>{"StreamBackupState", "StreamSyncState",
                                                       "StreamBackupErrors Path: \"/home/ann/Docs/\""}));
}

TEST(APIServer, GetUserNotificationsSendsAndEndsWhenTheCallerLeaves) {
  Server s;
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->GetUserNotifications(&ctx, api::GetUserNotificationsRequest());
    api::GetUserNotificationsResponse m;
    ASSERT_TRUE(reader->Read(&m));
    EXPECT_EQ(m.notification().notification(), api::Notification::DownloadComplete);
    EXPECT_EQ(m.notification().path(), "/home/ann/Downloads/a.txt");
    ctx.TryCancel();
    // Finish returns once the client knows the call is cancelled; the handler may still be waking
    // up. The lines below therefore poll for its record before comparing.
    reader->Finish();
  }
  (void)testsupport::Eventually([&] { return !s.faces.Calls().empty(); }, 5s);
  EXPECT_EQ(s.faces.Calls(), std::vector<std::string>{"GetUserNotifications ended"});
}

TEST(APIServer, PhotoCallsAreForwardedToThePhotoLibrary) {
  Server s;
  // The photo calls form a service of their own, so they need another stub, but it shares the
  // channel and thus the server and its token check.
  auto stub = photos::Photos::NewStub(s.channel);
  auto call = [&](auto method, const auto& req, auto* resp) {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    return (stub.get()->*method)(&ctx, req, resp);
  };
  photos::ListCollectionPhotosRequest list;
  // A value other than the default, so that it shows up in the recorded call as "cursor: 77".
  list.set_cursor(77);
  photos::ListCollectionPhotosResponse listed;
  ASSERT_TRUE(call(&photos::Photos::Stub::ListCollectionPhotos, list, &listed).ok());
  EXPECT_EQ(listed.photos_size(), 1);
  EXPECT_EQ(s.faces.deadlines, std::vector<bool>{true}) << "the call's deadline did not reach the library";

  photos::GetThumbRequest thumb;
  photos::GetThumbResponse thumbResp;
  grpc::Status st = call(&photos::Photos::Stub::GetThumb, thumb, &thumbResp);
  auto rec = rpcerror::ToQerror(rpcerror::FromStatus(st));
  ASSERT_TRUE(rec) << st.error_message();
  // The code from the library's error arrives as part of the record, not just as text.
  EXPECT_EQ(rec->code(), 404);
  EXPECT_EQ(s.faces.Calls(), (std::vector<std::string>{"ListCollectionPhotos cursor: 77", "GetThumb"}));

  // A plain error, in contrast to the coded one before it; only its text is expected at the
  // client.
  s.faces.fail["GetPhoto"] = errors::New("photo service unreachable");
  photos::GetPhotoResponse photo;
  EXPECT_EQ(call(&photos::Photos::Stub::GetPhoto, photos::GetPhotoRequest(), &photo).error_message(),
            "photo service unreachable");
}

// Uses the handlers of TestAdapter: one returns a known error inside a wrapping, the other an
// unknown one.
TEST(APIServer, KnownFailureLeavesAsItsCodedErrorOthersUnchanged) {
  Server s;
  {
    grpc::Status st = s.Generic("/photos.Photos/GetYears");
    ASSERT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    auto rec = rpcerror::ToQerror(rpcerror::FromStatus(st));
    ASSERT_TRUE(rec) << st.error_message();
    EXPECT_EQ(rec->code(), 11);
    // The text is that of the whole chain, with the wrapping in front, and it is compared letter
    // by letter, including its spelling.
    EXPECT_EQ(rec->message(), "auth.refresh: 503: Maintanence is active");
    EXPECT_EQ(rec->info_size(), 0);
  }
  {
    grpc::Status st = s.Generic("/photos.Photos/GetMonthsForYear");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // The unknown failure keeps its text, percent sign included.
    EXPECT_EQ(st.error_message(), "100% plain failure");
  }
  // The map itself: identity through the chain, not the text.
  EXPECT_FALSE(rpcerror::ToQerror(TransformError(errors::New("503: Maintanence is active"))));
  // No error stays no error.
  EXPECT_FALSE(TransformError(Error{}));
}

// Sets three delays, one of them with an unreadable duration, and switches on logging and tracing.
// It then checks what was kept, what was logged and how long calls take, and finally that an empty
// setting turns everything off again.
TEST(APIServer, DebugSettingsDelayAndLogCalls) {
  CapturedLog captured;
  Server s;
  api::DebugSettings set;
  set.set_grpclogging(true);
  set.set_shellexttracing(true);
  auto* d = set.add_delays();
  d->set_methodname("/api.Qorsa/Ping");
  d->set_delayduration("300ms");
  auto* bad = set.add_delays();
  bad->set_methodname("/api.Qorsa/Status");
  // Not a valid duration: it is logged and left out, while the other two still take effect.
  bad->set_delayduration("2 seconds");
  auto* stream = set.add_delays();
  stream->set_methodname("/api.Qorsa/Tailf");
  stream->set_delayduration("5s");
  ASSERT_TRUE(s.SetDebug(set).ok());
  EXPECT_EQ(captured.Matching("debug:invalid duration for grpc-delay-method-request").size(), 1u);
  EXPECT_EQ(captured.Matching("debug: grpc-delay (300ms) /api.Qorsa/Ping").size(), 1u);
  EXPECT_EQ(captured.Matching("debug:shellext-tracing enabled").size(), 1u);

  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::DebugSettingsResponse got;
    ASSERT_TRUE(s.stub->GetDebugSettings(&ctx, api::DebugSettingsRequest(), &got).ok());
    EXPECT_TRUE(got.settings().grpclogging());
    EXPECT_FALSE(got.settings().profiling());
    EXPECT_TRUE(got.settings().shellexttracing());
    // Three were sent and the invalid one is gone, which leaves two.
    ASSERT_EQ(got.settings().delays_size(), 2);
    // Sorted into a map because the order in which the delays come back is not part of the check.
    std::map<std::string, std::string> delays;
    for (const auto& e : got.settings().delays()) delays[e.methodname()] = e.delayduration();
    EXPECT_EQ(delays["/api.Qorsa/Ping"], "300ms");
    EXPECT_EQ(delays["/api.Qorsa/Tailf"], "5s");
  }

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Ping("slow").ok());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  // A generous upper bound that allows for slow machines but would still catch a delay taken from
  // the 5-second entry.
  EXPECT_LT(took, 3s);
  auto lines = captured.Matching("grpc.req: /api.Qorsa/Ping in ");
  ASSERT_EQ(lines.size(), 1u);
  // Cuts off the fixed beginning so that only the duration remains, for example "301ms".
  std::string text = lines[0].substr(std::string("grpc.req: /api.Qorsa/Ping in ").size());
  text.pop_back();  // line feed
  auto logged = datetime::ParseDuration(text);
  ASSERT_TRUE(logged) << lines[0];
  // The logged time has to include the delay, so it cannot be shorter than 300 milliseconds.
  EXPECT_GE(*logged, 300ms);

  // A streaming call gets no delay, but its sends are logged.
  {
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
    // The chunk written below would be lost if the handler had not joined the log yet.
    ASSERT_TRUE(s.log.WaitFor(1));
    start = std::chrono::steady_clock::now();
    s.log.Write("one\n");
    api::TailfResponse r;
    ASSERT_TRUE(reader->Read(&r));
    // Tailf has a delay of 5 seconds configured. Arriving within 3 shows that it was not applied
    // to this stream.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ctx.TryCancel();
  }
  EXPECT_EQ(captured.WaitMatching("grpc.stream.send /api.Qorsa/Tailf in ", 1), 1u);

  // The whole state is sent each time: no delays and logging off.
  ASSERT_TRUE(s.SetDebug(api::DebugSettings()).ok());
  EXPECT_EQ(captured.Matching("debug:shellext-tracing disabled").size(), 1u);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Ping("fast").ok());
  // Below the 300 milliseconds set earlier, so the old delay must be gone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // A line for the Ping just made would raise this count.
  EXPECT_EQ(captured.Matching("grpc.req: ").size(), 3u) << "logging off still logged";
}

// The delay waits on the daemon's clock: an hour on a test clock passes as fast as it is moved.
TEST(APIServer, DebugDelaySleepsOnTheInjectedClock) {
  // Declared before the Server, which keeps a pointer to it and may still use it while shutting
  // down.
  concurrent::FakeClock fake;
  Server s({}, [&](Options& o) { o.clock = &fake; });
  api::DebugSettings set;
  auto* d = set.add_delays();
  d->set_methodname("/api.Qorsa/Ping");
  d->set_delayduration("1h");
  ASSERT_TRUE(s.SetDebug(set).ok());
  const concurrent::Time start = fake.Now();
  // The call blocks until the delay has passed, so it runs on another thread. Each turn of the
  // loop below waits 10 milliseconds of real time and moves the clock by 10 minutes, so six moves
  // after the sleep has begun cover the hour. Moves made before that are harmless, as the loop
  // simply continues.
  auto ping = std::async(std::launch::async, [&] { return s.Ping("slow").ok(); });
  while (ping.wait_for(10ms) != std::future_status::ready) fake.Advance(10min);
  EXPECT_TRUE(ping.get());
  // Had the delay been skipped, Ping could have returned before the clock had moved a full hour.
  EXPECT_GE(fake.Now() - start, 1h);
}

TEST(APIServer, ProfilingSwitchReachesTheServiceRun) {
  Server s;
  api::DebugSettings on;
  on.set_profiling(true);
  ASSERT_TRUE(s.SetDebug(on).ok());
  ASSERT_TRUE(s.SetDebug(api::DebugSettings()).ok());
  EXPECT_EQ(s.process.Profiling(), (std::vector<bool>{true, false}));
}

TEST(APIServer, TailfStreamsTheLogAndLeavesWhenTheCallerGoes) {
  Server s;
  s.process.SetArgs({"/usr/bin/qorsad", "StdoutLog"});
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
  api::TailfResponse r;
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_EQ(r.data_size(), 1);
  EXPECT_EQ(r.data(0), kStdoutlogNote);
  EXPECT_EQ(r.data(0).size(), 122u);
  EXPECT_EQ(s.log.written, kStdoutlogNote);

  s.log.Write("pid:1 2024/01/02 03:04:05 a line\n");
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_EQ(r.data_size(), 1);
  EXPECT_EQ(r.data(0), "pid:1 2024/01/02 03:04:05 a line\n");

  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
  reader->Finish();
  ASSERT_TRUE(s.log.WaitFor(0));
  EXPECT_EQ(s.log.leaves, 1);
}

TEST(APIServer, TailfEndsCleanlyWhenTheLogClosesItsFollower) {
  Server s;
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = s.stub->Tailf(&ctx, api::TailfRequest());
  ASSERT_TRUE(s.log.WaitFor(1));
  // Closes the follower from the log's side, as opposed to the client or the handler ending the
  // stream.
  s.log.followers[0]->Close();
  api::TailfResponse r;
  EXPECT_FALSE(reader->Read(&r));
  // The end of the log is a normal end of the stream, so the status is OK.
  EXPECT_TRUE(reader->Finish().ok());
  // A follower that the log has closed must not be given back again; the handler calls Leave only
  // when it is the one that goes.
  EXPECT_EQ(s.log.leaves, 0);
}

TEST(APIServer, ShutdownStopsTheDaemonAndEndsTheProcessWithZero) {
  for (bool stopFails : {false, true}) {
    std::promise<int> exited;
    Server s;
    s.process.OnExit([&](int code) { exited.set_value(code); });
    if (stopFails) s.faces.stopError = errors::New("backup manager did not stop");
    grpc::ClientContext ctx;
    Server::Authorize(ctx);
    api::ShutdownResponse resp;
    grpc::Status st = s.stub->Shutdown(&ctx, api::ShutdownRequest(), &resp);
    EXPECT_EQ(s.process.ends.load(), 1);
    EXPECT_EQ(s.faces.stops.load(), 1);
    if (stopFails) {
      EXPECT_EQ(st.error_message(), "backup manager did not stop");
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    auto f = exited.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
}

TEST(APIServer, ShutdownEndsTheProcessAfterAPauseOfTheInjectedClock) {
  concurrent::FakeClock clock;
  std::promise<int> exited;
  Server s({}, [&](Options& o) { o.clock = &clock; });
  s.process.OnExit([&](int code) { exited.set_value(code); });
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  api::ShutdownResponse resp;
  ASSERT_TRUE(s.stub->Shutdown(&ctx, api::ShutdownRequest(), &resp).ok());
  auto f = exited.get_future();
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "ended before the clock moved";
  // The pause may not have begun yet: move the clock until it has passed.
  for (int i = 0; i < 1000 && f.wait_for(5ms) != std::future_status::ready; ++i) clock.Advance(5ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
}

// The crash happens in a child process, and the death test can see only what that process writes
// to standard error. So this keeps the captured text and prints it when flushed, which proves both
// steps and their order.
class PrintingReporter : public crash::CrashReporter {
 public:
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override { failure_ = failure; }
  bool Flush(std::chrono::milliseconds) override {
    fprintf(stderr, "crash report [%s] flushed\n", failure_.c_str());
    return true;
  }
  std::string failure_;
};

TEST(APIServerDeathTest, CrashingHandlerIsLoggedReportedAndEndsTheProcess) {
  // The threadsafe style runs the test program again for the child instead of merely forking it. A
  // forked copy would not carry over gRPC's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process has to end with a non-zero code and the expression has to match its standard
  // error. If the handler's exception were survived, the last statement would exit with 0 and the
  // check would fail. The expression wants the panic line with the thread's stack first and the
  // flushed crash report after it.
  EXPECT_DEATH(
      {
        PrintingReporter reporter;
        Server s({}, [&](Options& o) { o.crash = &reporter; });
        s.Generic("/photos.Photos/ListCollections");
        fprintf(stderr, "process survived\n");
        std::_Exit(0);
      },
      "Panic detected in grpc handler:  boom in handler thread [0-9]+ \\[running\\]:(.|\n)*crash report \\[boom in "
      "handler\\] flushed");
}

// Records what reaches the sync face; each operation answers one field (or one message) and then
// the error set for it.
class SyncFace final : public Recorder, public localapi::SyncApi {
 public:
  // Sends the message and only then records the call and returns the planted error, if any. A
  // failing case thus still delivers one message, which the sync test expects for streams. A
  // failed send ends it before anything is recorded.
  template <class Message>
  Error Stream(std::string_view op, const google::protobuf::Message& request, const localapi::Sender<Message>& send,
               Message m) {
    if (Error err = send(m)) return err;
    return Record(op, request);
  }

  Result<api::SetupSyncResponse> SyncSetup(const api::SetupSyncRequest& r) override {
    return Answer("SyncSetup", r, api::SetupSyncResponse());
  }
  Result<api::StartSyncResponse> SyncStart(const api::StartSyncRequest& r) override {
    return Answer("SyncStart", r, api::StartSyncResponse());
  }
  Result<api::StopSyncResponse> SyncStop(const api::StopSyncRequest& r) override {
    return Answer("SyncStop", r, api::StopSyncResponse());
  }
  Result<api::ResetSyncResponse> SyncReset(const api::ResetSyncRequest& r) override {
    return Answer("SyncReset", r, api::ResetSyncResponse());
  }
  Result<api::MoveSyncResponse> SyncMove(const api::MoveSyncRequest& r) override {
    return Answer("SyncMove", r, api::MoveSyncResponse());
  }
  // Returns one line whatever number was asked for; the request's N is checked through the
  // recorded call.
  Result<api::LogSyncResponse> SyncLog(const api::LogSyncRequest& r) override {
    api::LogSyncResponse out;
    out.add_lines("line");
    return Answer("SyncLog", r, out);
  }
  Error SyncWatch(const concurrent::Context&, const api::WatchSyncRequest& r,
                  const localapi::Sender<api::WatchSyncResponse>& send) override {
    api::WatchSyncResponse m;
    m.set_line("line");
    return Stream("SyncWatch", r, send, m);
  }
  Result<api::UploadDumpTreesResponse> SyncDumpTrees(const api::UploadDumpTreesRequest& r) override {
    return Answer("SyncDumpTrees", r, api::UploadDumpTreesResponse());
  }
  Error SyncTrigger(const concurrent::Context&, const api::TriggerSyncRequest& r,
                    const localapi::Sender<api::TriggerSyncResponse>& send) override {
    api::TriggerSyncResponse m;
    m.set_value("line");
    return Stream("SyncTrigger", r, send, m);
  }
  Result<api::SetSyncDebugUploadFlagsResponse> SetSyncDebugUploadFlags(
      const api::SetSyncDebugUploadFlagsRequest& r) override {
    return Answer("SetSyncDebugUploadFlags", r, api::SetSyncDebugUploadFlagsResponse());
  }
  Result<api::SetSyncSelectiveResponse> SetSyncSelective(const api::SetSyncSelectiveRequest& r) override {
    return Answer("SetSyncSelective", r, api::SetSyncSelectiveResponse());
  }
  Result<api::GetSyncSelectiveResponse> GetSyncSelective(const api::GetSyncSelectiveRequest& r) override {
    api::GetSyncSelectiveResponse out;
    out.add_selective("/Photos");
    return Answer("GetSyncSelective", r, out);
  }
  Result<api::SyncChangeListResponse> SyncChangeList(const api::SyncChangeListRequest& r) override {
    api::SyncChangeListResponse out;
    out.add_items()->set_path("/a");
    return Answer("SyncChangeList", r, out);
  }
  // Takes the same request type as SyncChangeList. Only the operation name in the record tells the
  // two apart, so the adapter cannot confuse them unnoticed.
  Error StreamSyncChangeList(const concurrent::Context&, const api::SyncChangeListRequest& r,
                             const localapi::Sender<api::SyncChangeListResponse>& send) override {
    api::SyncChangeListResponse m;
    m.add_items()->set_path("/a");
    return Stream("StreamSyncChangeList", r, send, m);
  }
  Error SyncSelectiveMetadata(const concurrent::Context&, const api::SyncSelectiveMetadataRequest& r,
                              const localapi::Sender<api::SyncSelectiveMetadataResponse>& send) override {
    api::SyncSelectiveMetadataResponse m;
    m.mutable_remote()->set_name("Photos");
    return Stream("SyncSelectiveMetadata", r, send, m);
  }
  Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context&,
                                                         const api::ResolveSyncErrorRequest& r) override {
    return Answer("ResolveSyncError", r, api::ResolveSyncErrorResponse());
  }
};

// Reads a server stream to its end: the first field of each message, then the status.
template <class Request, class Message>
grpc::Status ReadStream(Server& s,
                        std::unique_ptr<grpc::ClientReader<Message>> (Stub::*method)(grpc::ClientContext*, const Request&),
                        const Request& request, const std::function<std::string(const Message&)>& field,
                        std::string* got) {
  // Each message adds its field and a semicolon, so one message "line" gives "line;". The sync
  // test uses that final semicolon to recognise streams, and the stream is read to its end before
  // the status is requested.
  grpc::ClientContext ctx;
  Server::Authorize(ctx);
  auto reader = (s.stub.get()->*method)(&ctx, request);
  Message m;
  while (reader->Read(&m)) *got += field(m) + ";";
  return reader->Finish();
}

// One call of the sync face. The name must be the method's own name, because the test without a
// face builds the expected error text from it.
struct SyncCase {
  const char* name;
  std::function<grpc::Status(Server&, std::string* got)> run;
  // A result that ends in a semicolon marks a streaming call, whose messages still arrive when the
  // operation fails afterwards.
  std::string wantCall, wantGot;
  // What the operation answers when it fails, as the client must see it.
  Error failure;
};

// Shared by the test with a sync face and the one without. Most failures here are plain texts;
// only SyncMove carries a code, so that both ways of reporting an error are covered.
std::vector<SyncCase> SyncCases() {
  return {
      {"SyncSetup",
       [](Server& s, std::string*) {
         api::SetupSyncRequest r;
         r.set_root("~/Sync");
         r.add_selectivelyignoredpaths("Photos");
         api::SetupSyncResponse resp;
         return Unary(s, &Stub::SyncSetup, r, &resp);
       },
       "SyncSetup Root: \"~/Sync\" SelectivelyIgnoredPaths: \"Photos\"", "", errors::New("syncapp: already setup")},
      {"SyncStart",
       [](Server& s, std::string*) {
         api::StartSyncRequest r;
         r.set_force(true);
         api::StartSyncResponse resp;
         return Unary(s, &Stub::SyncStart, r, &resp);
       },
       "SyncStart Force: true", "", errors::New("cannot start sync while paused")},
      {"SyncStop",
       [](Server& s, std::string*) {
         api::StopSyncResponse resp;
         return Unary(s, &Stub::SyncStop, api::StopSyncRequest(), &resp);
       },
       "SyncStop", "", errors::New("open /var/lib/qorsad/settings.dat: read-only file system")},
      {"SyncReset",
       [](Server& s, std::string*) {
         api::ResetSyncResponse resp;
         return Unary(s, &Stub::SyncReset, api::ResetSyncRequest(), &resp);
       },
       "SyncReset", "", errors::New("remove /var/lib/qorsad/sync: permission denied")},
      {"SyncMove",
       [](Server& s, std::string*) {
         api::MoveSyncRequest r;
         r.set_newroot("/mnt/big/Sync");
         api::MoveSyncResponse resp;
         return Unary(s, &Stub::SyncMove, r, &resp);
       },
       "SyncMove NewRoot: \"/mnt/big/Sync\"", "",
       coded::Errorf(qerror::Error::SyncMoveNotEnoughSpace, "not enough space in sync dest: needs 300, have 20")},
      {"SyncLog",
       [](Server& s, std::string* got) {
         api::LogSyncRequest r;
         r.set_n(5);
         api::LogSyncResponse resp;
         auto st = Unary(s, &Stub::SyncLog, r, &resp);
         // Unary cases join their items without a semicolon, since that ending is reserved for
         // streams.
         for (const auto& l : resp.lines()) *got += l;
         return st;
       },
       "SyncLog N: 5", "line", errors::New("syncapp: not setup")},
      {"SyncWatch",
       [](Server& s, std::string* got) {
         // The template arguments are written out because a lambda does not help the compiler
         // deduce the types inside the std::function parameter.
         return ReadStream<api::WatchSyncRequest, api::WatchSyncResponse>(
             s, &Stub::SyncWatch, api::WatchSyncRequest(), [](const auto& m) { return m.line(); }, got);
       },
       "SyncWatch", "line;", errors::New("syncapp: not setup")},
      {"SyncDumpTrees",
       [](Server& s, std::string*) {
         api::UploadDumpTreesRequest r;
         r.set_path("/tmp/trees");
         api::UploadDumpTreesResponse resp;
         return Unary(s, &Stub::SyncDumpTrees, r, &resp);
       },
       "SyncDumpTrees path: \"/tmp/trees\"", "", errors::New("provided path [/tmp/trees] is not a folder")},
      {"SyncTrigger",
       [](Server& s, std::string* got) {
         return ReadStream<api::TriggerSyncRequest, api::TriggerSyncResponse>(
             s, &Stub::SyncTrigger, api::TriggerSyncRequest(), [](const auto& m) { return m.value(); }, got);
       },
       "SyncTrigger", "line;",
       errors::New("sync is not setup as triggered. run 'qorsa-cli sync stop' and then retry")},
      {"SetSyncDebugUploadFlags",
       [](Server& s, std::string*) {
         api::SetSyncDebugUploadFlagsRequest r;
         r.set_flags(settings::Full);
         api::SetSyncDebugUploadFlagsResponse resp;
         return Unary(s, &Stub::SetSyncDebugUploadFlags, r, &resp);
       },
       "SetSyncDebugUploadFlags Flags: Full", "", errors::New("syncapp: not setup")},
      {"SetSyncSelective",
       [](Server& s, std::string*) {
         api::SetSyncSelectiveRequest r;
         r.add_selective("Photos");
         api::SetSyncSelectiveResponse resp;
         return Unary(s, &Stub::SetSyncSelective, r, &resp);
       },
       "SetSyncSelective Selective: \"Photos\"", "", errors::New("syncapp: not setup")},
      {"GetSyncSelective",
       [](Server& s, std::string* got) {
         api::GetSyncSelectiveResponse resp;
         auto st = Unary(s, &Stub::GetSyncSelective, api::GetSyncSelectiveRequest(), &resp);
         for (const auto& p : resp.selective()) *got += p;
         return st;
       },
       "GetSyncSelective", "/Photos", errors::New("syncapp: not setup")},
      {"SyncChangeList",
       [](Server& s, std::string* got) {
         api::SyncChangeListRequest r;
         // The count and start are checked only in the recorded call; the face always answers a
         // single item.
         r.set_count(3);
         r.set_startat(17);
         api::SyncChangeListResponse resp;
         auto st = Unary(s, &Stub::SyncChangeList, r, &resp);
         for (const auto& i : resp.items()) *got += i.path();
         return st;
       },
       "SyncChangeList Count: 3 StartAt: 17", "/a", errors::New("syncapp: not setup")},
      {"StreamSyncChangeList",
       [](Server& s, std::string* got) {
         // The first item can be read without a check because the face puts exactly one into its
         // message.
         return ReadStream<api::SyncChangeListRequest, api::SyncChangeListResponse>(
             s, &Stub::StreamSyncChangeList, api::SyncChangeListRequest(),
             [](const auto& m) { return m.items(0).path(); }, got);
       },
       "StreamSyncChangeList", "/a;", errors::New("syncapp: not setup")},
      {"SyncSelectiveMetadata",
       [](Server& s, std::string* got) {
         api::SyncSelectiveMetadataRequest r;
         // Sent so that the recorded call has an argument to compare; the face's answer does not
         // depend on it.
         r.set_includebytecounts(true);
         return ReadStream<api::SyncSelectiveMetadataRequest, api::SyncSelectiveMetadataResponse>(
             s, &Stub::SyncSelectiveMetadata, r, [](const auto& m) { return m.remote().name(); }, got);
       },
       "SyncSelectiveMetadata IncludeByteCounts: true", "Photos;", errors::New("service unavailable")},
      {"ResolveSyncError",
       [](Server& s, std::string*) {
         api::ResolveSyncErrorRequest r;
         // An enum inside a nested message prints by its name, which the expected call relies on.
         r.mutable_nonblockingerror()->set_code(qerror::IllegalPathComponent);
         api::ResolveSyncErrorResponse resp;
         return Unary(s, &Stub::ResolveSyncError, r, &resp);
       },
       "ResolveSyncError nonBlockingError { code: IllegalPathComponent }", "", errors::New("TODO")},
  };
}

// Runs each case twice, once answering normally and once failing, and expects the error to come
// through as the operation gave it.
TEST(APIServer, SyncCallsReachTheSyncFaceAndAnswerItsFieldsOrItsErrorUnchanged) {
  for (const SyncCase& c : SyncCases()) {
    for (bool failing : {false, true}) {
      // A new face and server for each run, so neither records nor planted errors carry over. The
      // face is declared first because the server's handlers use it until shutdown.
      SyncFace face;
      Server s({}, [&](Options& o) { o.backends.sync = &face; });
      // The operation's name is the part before the first blank, or the whole string if there are
      // no arguments.
      const std::string op = c.wantCall.substr(0, c.wantCall.find(' '));
      if (failing) face.fail[op] = c.failure;
      std::string got;
      grpc::Status st = c.run(s, &got);
      // Holds in both rounds, because the face records a call before it returns the planted error.
      EXPECT_EQ(face.Calls(), std::vector<std::string>{c.wantCall}) << c.name;
      if (!failing) {
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error_message();
        EXPECT_EQ(got, c.wantGot) << c.name;
        continue;
      }
      ASSERT_FALSE(st.ok()) << c.name;
      auto rec = rpcerror::ToQerror(rpcerror::FromStatus(st));
      // The case's own failure decides what to expect. If it holds a coded error, code and message
      // are compared with the record the client receives; otherwise the plain text of the status
      // has to match.
      if (const auto* coded = errors::As<coded::CodedError>(c.failure)) {
        ASSERT_TRUE(rec) << c.name;
        EXPECT_EQ(rec->code(), coded->record().code()) << c.name;
        EXPECT_EQ(rec->message(), coded->record().message()) << c.name;
      } else {
        EXPECT_EQ(st.error_message(), c.failure.Message()) << c.name;
      }
      // A stream's messages sent before the failure still reach the client; a unary answer does not.
      EXPECT_EQ(got, c.wantGot.ends_with(";") ? c.wantGot : "") << c.name;
    }
  }
}

TEST(APIServer, SyncCallsAnswerNotImplementedWithoutASyncFace) {
  // The standard fakes do not include a sync face, so the adapter has nowhere to send these calls.
  Server s;
  for (const SyncCase& c : SyncCases()) {
    std::string got;
    grpc::Status st = c.run(s, &got);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name;
    EXPECT_EQ(st.error_message(), std::string("method ") + c.name + " not implemented");
  }
  // None of the sync calls may end up at another face instead.
  EXPECT_TRUE(s.faces.Calls().empty());
}

}  // namespace apiserver_test
}  // namespace
}  // namespace qorsa::apiserver
