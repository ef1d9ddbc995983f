// Diagnostic reports of a sync root: which errors are worth sending to the diagnostics log
// collector, the files that go with one, and their upload. The user's upload setting is honoured
// for every post, an error text is not sent again while it repeats, and the upload runs on a task of
// its own under a time limit, so that a slow collector never holds up the sync loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/trace/trace.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::client {
class Client;
struct File;
}  // namespace qorsa::client

namespace qorsa::crash {
class CrashReporter;
class Hub;
}  // namespace qorsa::crash

namespace qorsa::sync::app {

// "panic": the marker a fault's error wraps, so that callers can tell a fault from a failure.
const Error& ErrPanic();

// A fault (an exception that escaped a sync task) as a failure: sent through crash, when there is
// one, and flushed for at most 5 s, then logged and answered as "Panic detected: <what> \n<stack>\n
// panic", wrapping ErrPanic.
Error ReportFault(crash::CrashReporter* crash, std::string_view what, trace::Tracer& log);

// The user's diagnostics upload setting; the values are those of the settings file.
enum class DebugUploadFlags : int { Off = 0, Full = 1, StackOnly = 2 };

// True when text holds every part of one of the known transient network failures.
bool isCommonNetworkError(std::string_view text);
// The same test over the text of the whole chain.
bool IsCommonNetworkError(const Error& err);
// A failed name lookup of an unknown host, without unwrapping.
bool IsHostNotFoundError(const Error& err, trace::Tracer& log);
// False for failures support cannot act on: network trouble, permissions, a full disk, locks,
// deadlines, vanished files.
bool shouldReportThisError(const Error& err, trace::Tracer& log);

// The error's whole text, then one line per layer of its wrap chain, outermost first: the kind of
// layer and its own part of the text. What support reads to see where a failure was wrapped.
std::string ErrorTrace(const Error& err);

// The error record ("err.json", its member "error" holding ErrorTrace), then, unless only the record is wanted, the files of the daemon's
// data directory and the sync dumps that exist. Unreadable files are left out.
std::vector<client::File> getCrashFiles(fsenv::Env& env, const localpath::LPath& dataDir, DebugUploadFlags flag,
                                        const Error& err, trace::Tracer& log);

// Uploads the diagnostics of err through reporter as one tree post and waits for it: the user
// asked and is told. The post's failure is logged and answered.
Error ReportError(client::Client& reporter, const concurrent::Context& ctx, fsenv::Env& env, const Error& err,
                  const localpath::LPath& dataDir, DebugUploadFlags flag, trace::Tracer& log);

// Writes the diagnostics of err as a zip archive at archive, one entry per file under its own
// name, making the missing parent folders. The archive appears whole or not at all.
Error ExportDiagnosticsZip(fsenv::Env& env, const localpath::LPath& dataDir, DebugUploadFlags flag, const Error& err,
                           const localpath::LPath& archive, trace::Tracer& log);

struct ReportsDeps {
  // env reads the diagnostic files, clock times the upload's limit, executor runs the uploads.
  runtime::Runtime rt;
  // Makes the collector's client for a user; asked once, on the first post.
  std::function<std::shared_ptr<client::Client>(const std::string& user)> newClient;
  std::shared_ptr<trace::Tracer> log;
  // The longest one post may take before it is given up.
  std::chrono::milliseconds uploadLimit = std::chrono::minutes(2);
};

// The reports of one process's sync applications: what was considered for a report, the
// collector's client and the posts under way outlive the application that made them, since the
// sync service builds an application per triggered round when it holds none.
class Reports {
 public:
  explicit Reports(ReportsDeps deps);
  // Cancels the posts under way and waits for their tasks. A post also ends once its task is
  // asked to stop.
  ~Reports();
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  void SetFlags(DebugUploadFlags flag);
  DebugUploadFlags Flags() const { return flag_.load(); }

  // Sends the diagnostics of a round's error that did not stop sync, unless it is not worth it,
  // its text is that of the last one considered, for the same user (request identifiers in it
  // aside), or the setting is Off. dataDir is the daemon's data
  // directory. The files are read and sent on a task of its own; true when one was started.
  bool Consider(const Error& err, const localpath::LPath& dataDir, const std::string& user);
  // A file the service misses, as the error store finds one; not sent while the setting is Off.
  void MissingFile(const std::string& path, const std::string& user, const std::string& checksum);
  // Waits until no post is under way.
  void Wait();
  // The next post makes a new client, for the user it is made for.
  void ForgetClient();

 private:
  std::shared_ptr<client::Client> clientFor(const std::string& user);
  // False when there is no client or the executor refused the task.
  bool post(std::function<Error(client::Client&, const concurrent::Context&)> send, const std::string& user,
            std::string_view what);

  ReportsDeps deps_;
  std::atomic<DebugUploadFlags> flag_{DebugUploadFlags::Off};
  std::mutex mu_;
  // The user and the text of the last failure considered.
  std::string lastConsidered_;
  std::shared_ptr<client::Client> client_;
  concurrent::WaitGroup posts_;
  concurrent::Context ctx_;
  concurrent::CancelFunc cancel_;
};

}  // namespace qorsa::sync::app
