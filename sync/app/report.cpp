/*
 * Decides which sync failures deserve a diagnostic report, gathers the files for one, and sends
 * them to the collector or writes them to a zip. Consider runs an error through
 * shouldReportThisError, then the memory of the last failure, then the upload setting, and only
 * then posts a task that calls getCrashFiles and uploadFiles. ReportError and ExportDiagnosticsZip
 * gather the same way but skip those checks and work on the caller's thread. mu_ guards the
 * remembered failure and the client, the setting is atomic, and posts_ counts the tasks so that
 * destruction can wait for them.
 */
#include "sync/app/report.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <typeinfo>
#include <initializer_list>
#include <regex>

#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/ziparchive/ziparchive.h"
#include "pkg/io/io.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/files/files.h"
#include "pkg/report/crash/crash.h"
#include "pkg/system/debug/debug.h"
#include "remote-log-server/client/client.h"
#include "sync/errors/errors.h"

namespace qorsa::sync::app {

namespace {

// Each row's parts must all be present.
const std::vector<std::vector<std::string_view>>& commonNetworkPatterns() {
  // The parts are plain, case-sensitive substrings. The last row leaves out its first letter and
  // so matches both "Error" and "error".
  static const std::vector<std::vector<std::string_view>> patterns = {
      {"read: connection reset by peer"},
      {"read: can't assign requested address"},
      {"read: no route to host"},
      {"read: network is unreachable"},
      {"read: operation timed out"},
      {"read: connection timed out"},
      {"read: network is down"},
      {"write: broken pipe"},
      {"Temporary failure in name resolution"},
      {"rpc error: code = Unauthenticated desc ="},
      {"rpc error: code = Unavailable desc ="},
      {"rpc error: code = DeadlineExceeded desc ="},
      {"rpc error: code = Internal desc ="},
      {"connect: no route to host"},
      {"use of closed network connection"},
      {"connectex: A connection attempt failed because the connected party"},
      {"read tcp", "wsarecv:"},
      {"write tcp", "wsasend:"},
      {"grpc: unexpected EOF"},
      {"rror reading from server: EOF"},
  };
  return patterns;
}

// The code of the download not-enough-space error.
constexpr int32_t kNotEnoughSpace = 401;

// Checks every layer, since the coded error may lie under others; an empty err gives false at
// once.
bool isNotEnoughSpace(const Error& err) {
  for (Error e = err; e; e = errors::Unwrap(e)) {
    if (auto* c = dynamic_cast<const coded::CodedError*>(e.node()); c && c->record().code() == kNotEnoughSpace) {
      return true;
    }
  }
  return false;
}

// Looks at the cause's own node only. Status 421 is enough by itself; otherwise a single listed
// error with one of these codes is enough, even beside others that have none of them.
bool isUnreportedServiceAnswer(const Error& cause) {
  auto* v2 = dynamic_cast<const qftp::V2Error*>(cause.node());
  if (!v2) return false;
  if (v2->StatusCode == 421) return true;
  return std::any_of(v2->Errors.begin(), v2->Errors.end(), [](const qftp::V2SingleError& e) {
    return e.Code == 3 || e.Code == 8 || e.Code == 31 || e.Code == 32 || e.Code == 33;
  });
}

bool isTimeout(const Error& cause) {
  auto* n = dynamic_cast<const httputil::NetErrorNode*>(cause.node());
  return n && n->Timeout();
}

// The text of a failure as the report memory compares it: the service's request identifiers
// differ on every call, so the same failure met again round after round would be sent each time.
std::string sameFailureKey(const std::string& text) {
  static const std::regex bracketed(R"re((xid:\s*\[)[^\]]*\])re", std::regex::icase);
  static const std::regex assigned(R"re((\b(?:x-?id|xid|error_id|request_id|id)=)[^\s,;)\]"]+)re", std::regex::icase);
  static const std::regex member(R"re(("(?:x-?id|xid|error_id|request_id)"\s*:\s*")[^"]*")re", std::regex::icase);
  static const std::regex labelled(R"re((\bxid:\s*)[^\s\[\],;]+)re", std::regex::icase);
  // Each replacement works on the result of the one before. "xid: [a1b2-c3]" becomes "xid: [*]",
  // which the last pattern leaves alone because its value may not start with a bracket; "id=RlJ4,
  // response" becomes "id=*, response". The word boundary keeps "valid=1.txt" intact, so failures
  // on different files stay different.
  std::string key = std::regex_replace(text, bracketed, "$1*]");
  key = std::regex_replace(key, assigned, "$1*");
  key = std::regex_replace(key, member, "$1*\"");
  return std::regex_replace(key, labelled, "$1*");
}

std::string typeName(const Error& err) { return err.node() ? typeid(*err.node()).name() : "nil"; }

// Gives nothing when the file cannot be had: silently if Stat fails, as for a file that was never
// made, and with a log line, if log is set, when the read fails.
std::optional<client::File> readFile(fsenv::Env& env, const localpath::LPath& path, uint8_t type, trace::Tracer* log) {
  auto info = env.Stat(path);
  if (!info) return std::nullopt;
  auto data = fsenv::ReadFile(env, path);
  if (!data) {
    if (log) log->Printf("unable to read file: {} => {}", path.String(), data.error().Message());
    return std::nullopt;
  }
  client::File f;
  f.Name = path.Base();
  f.Size = info->size;
  f.Checksum = md5::Checksum(*data);
  f.Data = std::move(*data);
  f.FileType = type;
  return f;
}

Error uploadFiles(client::Client& c, const concurrent::Context& ctx, std::vector<client::File> files,
                  trace::Tracer& log) {
  Error e = c.UploadTrees(ctx, std::move(files));
  if (e) log.Printf("error uploading diagnostics: {}", e.Message());
  log.Println("qorsad.sync.upload-diagnostics ok");
  return e;
}

}  // namespace

const Error& ErrPanic() {
  static const Error e = errors::New("panic");
  return e;
}

Error ReportFault(crash::CrashReporter* crash, std::string_view what, trace::Tracer& log) {
  const std::string stack = debug::Stack();
  if (crash) {
    crash->Capture(what, stack);
    crash->Flush(std::chrono::seconds(5));
  }
  Error err = errors::WithInner(fmt::format("Panic detected: {} \n{}\n{}", what, stack, ErrPanic().Message()),
                                ErrPanic());
  log.Println(err.Message());
  return err;
}

bool isCommonNetworkError(std::string_view text) {
  for (const auto& parts : commonNetworkPatterns()) {
    if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != text.npos; })) {
      return true;
    }
  }
  return false;
}

bool IsCommonNetworkError(const Error& err) { return err && isCommonNetworkError(err.Message()); }

bool IsHostNotFoundError(const Error& err, trace::Tracer& log) {
  if (!err) return false;
  // True only for a DNS node that says the host was not found. Other DNS failures are logged and
  // stay reportable unless a later test drops them.
  auto dnsNotFound = [&](const Error& e) {
    auto* d = dynamic_cast<const httputil::DnsErrorNode*>(e.node());
    if (d && !d->IsNotFound()) log.Println("other dns error", d->Message());
    return d && d->IsNotFound();
  };
  if (dnsNotFound(err)) return true;
  // Looks one layer beneath a URL or net error, not down the whole chain.
  if (dynamic_cast<const httputil::UrlErrorNode*>(err.node()) || dynamic_cast<const httputil::NetErrorNode*>(err.node())) {
    if (dnsNotFound(err.node()->Unwrap())) return true;
  }
  // Covers errors that carry nothing but text: "dial tcp: lookup h: no such host" holds both
  // fragments, and both are required.
  const std::string text = err.Message();
  return text.find("tcp: lookup") != text.npos && text.find(": no such host") != text.npos;
}

bool shouldReportThisError(const Error& err, trace::Tracer& log) {
  if (!err) {
    log.Printf("shouldReportThisError called with nil or typed-nil error ({})", typeName(err));
    return false;
  }
  // Several tests below look at a single node, so the wrapping has to come off first: a time-out
  // under errors::Wrap would otherwise slip past isTimeout.
  Error cause = errors::Cause(err);
  if (!cause) {
    log.Printf("shouldReportThisError: nil after errors.Cause ({})", typeName(err));
    return false;
  }
  if (isTimeout(cause)) return false;
  if (IsHostNotFoundError(cause, log)) return false;
  if (errors::Is(cause, errors::ErrPermission())) return false;
  if (isUnreportedServiceAnswer(cause)) return false;
  if (isNotEnoughSpace(cause)) return false;
  if (IsCommonNetworkError(cause)) return false;
  if (files::IsStorageTimeoutError(cause)) return false;
  if (errors::Is(cause, concurrent::DeadlineExceeded()) || apierror::IsContextDeadlineExceeded(cause)) return false;
  if (auto* ne = dynamic_cast<const syncerrors::NotExistError*>(cause.node())) {
    (void)ne;
    return false;
  }
  if (errors::Is(cause, io::ErrUnexpectedEOF())) return false;
  if (apierror::DoNotReportError(cause)) return false;
  return true;
}

std::string ErrorTrace(const Error& err) {
  std::string out = err.Message();
  for (Error layer = err; layer; layer = errors::Unwrap(layer)) {
    const errors::Node& node = *layer.node();
    const char* mangled = typeid(node).name();
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, hence std::free. On failure the status is not 0
    // and the mangled name is printed instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string own = layer.Message();
    // A layer's text ends with what it wraps; the trace shows each layer's own part once.
    if (Error inner = errors::Unwrap(layer)) {
      // For "sync.round.local: open /x: no such file" around "open /x: no such file", the tail is
      // ": open /x: no such file" and own shrinks to "sync.round.local". The strict size test
      // keeps a text that is nothing but the tail from becoming empty.
      const std::string tail = ": " + inner.Message();
      if (own.size() > tail.size() && own.ends_with(tail)) own.resize(own.size() - tail.size());
    }
    out += fmt::format("\n  {}: {}", status == 0 && name ? name.get() : mangled, own);
  }
  return out;
}

std::vector<client::File> getCrashFiles(fsenv::Env& env, const localpath::LPath& dataDir, DebugUploadFlags flag,
                                        const Error& err, trace::Tracer& log) {
  std::vector<client::File> out;
  {
    client::File record;
    record.Name = "err.json";
    record.Data = jsondump::Text(nlohmann::json{{"error", ErrorTrace(err)}}, 1);
    record.Size = std::int64_t(record.Data.size());
    record.Checksum = md5::Checksum(record.Data);
    record.FileType = 3;
    out.push_back(std::move(record));
  }
  if (flag == DebugUploadFlags::StackOnly) return out;

  std::vector<localpath::LPath> data = {dataDir.Join("qorsabackup.log"), dataDir.Join("db"),
                                        dataDir.Join("sync", "database"), dataDir.Join("sync", "selective.dat"),
                                        dataDir.Join("settings.dat")};
  if (auto entries = env.ReadDir(dataDir)) {
    std::vector<std::string> rotated;
    for (const auto& e : *entries) {
      if (e.name.size() > 3 && e.name.ends_with(".gz")) rotated.push_back(e.name);
    }
    // Sorted, so that the order does not depend on how ReadDir lists the directory.
    std::sort(rotated.begin(), rotated.end());
    for (const auto& name : rotated) data.push_back(dataDir.Join(name));
  }
  for (const auto& path : data) {
    if (auto f = readFile(env, path, 2, &log)) out.push_back(std::move(*f));
  }
  for (const char* dump : {"database.tree", "local.tree", "remote.tree", "checksums", "remote.diff", "local.diff"}) {
    // No tracer is passed, so a dump that exists but cannot be read is skipped without a log line,
    // unlike the files above.
    if (auto f = readFile(env, dataDir.Join("sync", dump), 1, nullptr)) out.push_back(std::move(*f));
  }
  return out;
}

Error ReportError(client::Client& reporter, const concurrent::Context& ctx, fsenv::Env& env, const Error& err,
                  const localpath::LPath& dataDir, DebugUploadFlags flag, trace::Tracer& log) {
  auto files = getCrashFiles(env, dataDir, flag, err, log);
  log.Println("qorsad.sync.upload-diagnostics start");
  return uploadFiles(reporter, ctx, std::move(files), log);
}

Error ExportDiagnosticsZip(fsenv::Env& env, const localpath::LPath& dataDir, DebugUploadFlags flag, const Error& err,
                           const localpath::LPath& archive, trace::Tracer& log) {
  const auto files = getCrashFiles(env, dataDir, flag, err, log);
  if (auto parent = archive.Dir()) {
    if (Error e = fsenv::MakeDirAll(env, *parent, 0777)) return e;
  }
  std::vector<ziparchive::Entry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({.Name = f.Name, .Data = f.Data});
  return ziparchive::Write(env, archive, entries);
}

Reports::Reports(ReportsDeps deps) : deps_(std::move(deps)) {
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Reports::~Reports() {
  // Cancelled before the wait, or a stalled upload could hold up destruction until its time limit.
  // The wait is needed because posted tasks use this object's members; it also means that the
  // executor must run every task it accepted, or the wait does not end.
  cancel_();
  posts_.Wait();
}

// Counts for errors considered from now on; a diagnostics post already made keeps the setting it
// was made with.
void Reports::SetFlags(DebugUploadFlags flag) {
  flag_ = flag;
  switch (flag) {
    case DebugUploadFlags::Off: deps_.log->Println("sync debug upload: off"); break;
    case DebugUploadFlags::Full: deps_.log->Println("sync debug upload: full"); break;
    case DebugUploadFlags::StackOnly: deps_.log->Println("sync debug upload: stackonly"); break;
  }
}

// mu_ is held while newClient runs, so newClient must not call back into a method that takes the
// lock. The user matters only when a client is made; until ForgetClient, later posts share it
// whatever user they name. A null client is not kept, so the next post asks again.
std::shared_ptr<client::Client> Reports::clientFor(const std::string& user) {
  std::lock_guard lock(mu_);
  if (!client_ && deps_.newClient) client_ = deps_.newClient(user);
  return client_;
}

bool Reports::post(std::function<Error(client::Client&, const concurrent::Context&)> send, const std::string& user,
                   std::string_view what) {
  auto c = clientFor(user);
  if (!c) return false;
  // Counted before the task is handed over, since it may run and finish before Post returns. A
  // refused task never reaches its Done, so the count is taken back below.
  posts_.Add(1);
  // The task holds its own reference to the client, so ForgetClient cannot take it away during an
  // upload.
  bool posted = deps_.rt.executor->Post([this, c, send = std::move(send), what = std::string(what)](
                                                 std::stop_token stop) {
    // Three things can end the send early: the time limit, the destructor through ctx_, and the
    // executor's stop through the callback, which runs at once if the stop was already requested.
    auto [ctx, cancel] = concurrent::WithTimeout(ctx_, deps_.uploadLimit, *deps_.rt.clock);
    {
      // The executor's stop at the process's end does not wait for a slow collector.
      std::stop_callback onStop(stop, [cancel = cancel] { cancel(); });
      if (Error e = send(*c, ctx)) deps_.log->Printf("error uploading {}: {}", what, e.Message());
    }
    cancel();
    // Must come last: once the count reaches zero the destructor may go on, and no member may be
    // touched after that.
    posts_.Done();
  });
  if (!posted) posts_.Done();
  return posted;
}

bool Reports::Consider(const Error& err, const localpath::LPath& dataDir, const std::string& user) {
  auto& log = *deps_.log;
  if (!shouldReportThisError(err, log)) {
    log.Println("not reporting error =>", err.Message());
    return false;
  }
  const std::string text = err.Message();
  {
    std::lock_guard lock(mu_);
    // Only the last failure is remembered: one that comes back after another is sent again.
    // Noted before the setting is looked at, so that an error met while uploads were off is not
    // sent once they are turned on.
    std::string key = user + "\n" + sameFailureKey(text);
    if (key == lastConsidered_) {
      log.Printf("qorsad.sync.upload-diagnostics => error already reported once ({})", text);
      return false;
    }
    lastConsidered_ = std::move(key);
  }
  log.Printf("qorsad.sync.error: {}", text);
  // Read once, so that the check here and the files gathered later agree even if SetFlags runs in
  // between.
  const DebugUploadFlags flag = flag_;
  if (flag == DebugUploadFlags::Off) {
    log.Println("qorsad.sync.ignore-error: sync-debug-metadata-upload == off");
    return false;
  }
  // The files are gathered on the post's task too: the logs and databases can be large.
  return post(
      [env = deps_.rt.env, dataDir, flag, err, log = deps_.log](client::Client& c, const concurrent::Context& ctx) {
        auto files = getCrashFiles(*env, dataDir, flag, err, *log);
        log->Println("qorsad.sync.upload-diagnostics start");
        (void)uploadFiles(c, ctx, std::move(files), *log);  // logs its own failure
        // Answers success so that post does not log the same failure a second time.
        return Error();
      },
      user, "diagnostics");
}

void Reports::MissingFile(const std::string& path, const std::string& user, const std::string& checksum) {
  if (flag_ == DebugUploadFlags::Off) return;
  // Copied, because the caller's strings may be gone when the task runs. Unlike in Consider,
  // repeats are not filtered out; a failed send is logged by post.
  client::MissingFile report{.Path = path, .Username = user, .Checksum = checksum};
  post([report](client::Client& c, const concurrent::Context& ctx) { return c.ReportMissingFile(ctx, report); },
       user, "missing file report");
}

void Reports::Wait() { posts_.Wait(); }

void Reports::ForgetClient() {
  // Only the shared client is dropped: a post under way finishes with the old one, and the last
  // failure considered stays remembered.
  std::lock_guard lock(mu_);
  client_.reset();
}

}  // namespace qorsa::sync::app
