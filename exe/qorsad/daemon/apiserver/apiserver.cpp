#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <grpcpp/server_context.h>

#include "exe/qorsad/daemon/apiserver/adapter.h"
#include "pkg/auth/port.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/system/debug/debug.h"

namespace qorsa::apiserver {
namespace {

using Clock = std::chrono::steady_clock;

// The failure a handler returned through Answer, kept for the hook of the call on this thread.
struct CallScope {
  // Kept as an Error because TransformError has to search what it wraps, which a grpc::Status does
  // not allow.
  Error err;
  bool failed = false;
  // The scope that was current before this one, put back when this call ends on the thread.
  CallScope* outer = nullptr;
};
// Points into Intercept's stack frame, so it must be reset before that frame's scope dies; null
// outside a call.
thread_local CallScope* current_call = nullptr;

// The error map: coded API errors for failures the daemon meets deeper down. Fixed at start.
struct MapEntry {
  int32_t code;
  // A function rather than a reference, so the table can be constexpr while the sentinel is
  // fetched at lookup.
  const Error& (*sentinel)();
};
constexpr std::array kErrorMap = {
    MapEntry{11 /* SessionMaintenance */, &ErrMaintenance},
};

std::string LowerAscii(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The exception cannot leave a noexcept function, so rethrowing it here ends in std::terminate.
[[noreturn]] void RethrowFatal(std::exception_ptr failure) noexcept { std::rethrow_exception(failure); }

// Shows why the client gets "Unavailable" rather than the status: its stream is gone.
grpc::Status SendFailed() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending to the client failed"); }

}  // namespace

const Error& ErrMaintenance() { return auth::ErrMaintenance(); }

Error TransformError(const Error& err) {
  if (!err) return err;
  for (const MapEntry& e : kErrorMap) {
    // The first matching entry wins. The new error takes the text of the whole err, so words added
    // by wrapping survive: an error wrapping the maintenance sentinel leaves with code 11 and its
    // own message.
    if (errors::Is(err, e.sentinel())) return coded::MakeError(coded::MakeRecord(e.code, err.Message(), {}));
  }
  return err;
}

// Within Intercept the returned status is provisional, since it is rebuilt from the noted error;
// outside a scope it is final and skips the error map. A later success does not clear a noted
// failure, so pass only the result the handler is about to return.
grpc::Status Answer(const Error& err) {
  if (!err) return grpc::Status::OK;
  if (current_call != nullptr) {
    current_call->err = err;
    current_call->failed = true;
  }
  return rpcerror::ToStatus(err);
}

namespace {
// Runs in the constructor's initializer list, so a missing dependency stops the process before a
// call can be served.
debugstate::DebugState& RequiredDebug(debugstate::DebugState* debug) {
  if (!debug) {
    log::Print("cannot start the local API without its debug state");
    std::abort();
  }
  return *debug;
}

Process& RequiredProcess(Process* process) {
  if (!process) {
    log::Print("cannot start the local API without its process");
    std::abort();
  }
  return *process;
}

concurrent::Clock& RequiredClock(concurrent::Clock* clock) {
  if (!clock) {
    log::Print("cannot start the local API without its clock");
    std::abort();
  }
  return *clock;
}
}  // namespace

Adapter::Adapter(Options options)
    : options_(std::move(options)),
      debug_(&RequiredDebug(options_.debug)),
      process_(&RequiredProcess(options_.process)),
      calls_(options_.cancelPoll, RequiredClock(options_.clock)) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0) {
    hostname_ = host;
  } else {
    log::Printf("Error getting hostname {}", errors::Errno(errno).Message());
  }
  executable_ = options_.executable;
}

std::vector<grpc::Service*> Adapter::Services() {
  // Each service base brings its own grpc::Service, so the cast picks the one meant; a direct
  // conversion would be ambiguous.
  return {static_cast<servicebase::UnimplementedQorsaServer*>(this),
          static_cast<servicebase::UnimplementedPhotosServer*>(this)};
}

grpc::Status Adapter::Authenticate(grpc::ServerContext* context) const {
  const auto& md = context->client_metadata();
  auto it = md.find(grpc::string_ref(apitoken::kMetadataKey.data(), apitoken::kMetadataKey.size()));
  if (it == md.end()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        fmt::format("call without API token: send the token of the daemon's data directory "
                                    "(file {}) as request metadata {}",
                                    apitoken::kFileName, apitoken::kMetadataKey));
  }
  // An empty configured token refuses the call outright, so an empty value sent by the caller can
  // never match it.
  if (options_.apiToken.empty() ||
      !apitoken::Equal(std::string_view(it->second.data(), it->second.size()), options_.apiToken)) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        fmt::format("wrong API token: it does not match the file {} of the daemon's data directory",
                                    apitoken::kFileName));
  }
  return grpc::Status::OK;
}

void Adapter::Crash(const servicebase::Call&, std::exception_ptr failure) {
  std::string what;
  // An exception_ptr cannot be inspected directly; rethrowing it locally is how its text is
  // reached.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  log::Print("Panic detected in grpc handler:  " + what + " " + debug::Stack());
  if (options_.crash != nullptr) {
    options_.crash->Capture(what, debug::Stack());
    options_.crash->Flush(std::chrono::seconds(5));
  }
  // Raised again where nothing catches it: the process ends.
  RethrowFatal(failure);
}

grpc::Status Adapter::Intercept(const servicebase::Call& call, const std::function<grpc::Status()>& body) {
  // Comes before the clock and the scope, so a refused call is neither delayed nor logged.
  if (grpc::Status auth = Authenticate(call.context); !auth.ok()) return auth;

  const auto start = Clock::now();
  grpc::Status status;
  {
    CallScope scope;
    scope.outer = current_call;
    current_call = &scope;
    try {
      status = body();
    } catch (...) {
      // Unlinked by hand because Crash does not return, so the reset below the try block is never
      // reached.
      current_call = scope.outer;
      Crash(call, std::current_exception());
    }
    current_call = scope.outer;
    // Replaces the handler's status only when Answer noted a failure; a status the handler built
    // itself, such as Tailf's CANCELLED, passes unchanged.
    if (scope.failed) status = rpcerror::ToStatus(TransformError(scope.err));
  }
  // Streams get no debug delay and no per-call log line.
  if (call.info.kind != servicebase::CallKind::kUnary) return status;

  // The delay comes after the handler's work, before the answer leaves.
  if (auto delay = debug_->DelayFor(call.info.method)) options_.clock->Sleep(*delay);
  // Taken after the sleep, so the delay counts: 20 ms of work with a 500 ms delay logs as roughly
  // 520 ms.
  const std::string elapsed = datetime::DurationString(Clock::now() - start);
  if (debug_->CallLogging()) {
    // Only this method has its path logged; a request of another type makes the cast null and
    // falls back to the plain line.
    const auto* listing = call.info.method == "/api.Qorsa/ListRemote"
                              ? dynamic_cast<const api::ListRemoteRequest*>(call.request)
                              : nullptr;
    if (listing != nullptr) {
      log::Printf("grpc.req: {} ({}) in {}", call.info.method, listing->path(), elapsed);
    } else {
      log::Printf("grpc.req: {} in {}", call.info.method, elapsed);
    }
  }
  return status;
}

void Adapter::LogSend(std::string_view method, std::chrono::nanoseconds took) {
  if (debug_->CallLogging()) log::Printf("grpc.stream.send {} in {}", method, datetime::DurationString(took));
}

grpc::Status Adapter::HandlePing(grpc::ServerContext*, const api::PingRequest* request, api::PingResponse* response) {
  response->set_messageecho(request->message());
  return grpc::Status::OK;
}

grpc::Status Adapter::HandleShutdown(grpc::ServerContext*, const api::ShutdownRequest*, api::ShutdownResponse*) {
  log::Print("------------------------- START SHUTDOWN -------------------------");
  process_->End();
  Error err = backends().system != nullptr ? backends().system->Stop() : Error{};
  (void)tasks_.Go([process = process_, clock = &RequiredClock(options_.clock)] {
    // The answer leaves before the process ends.
    clock->Sleep(std::chrono::milliseconds(5));
    log::Print("------------------------- SHUTDOWN COMPLETE -------------------------");
    process->Exit(0);
  });
  return Answer(err);
}

grpc::Status Adapter::HandleTailf(grpc::ServerContext* context, const api::TailfRequest*,
                                  grpc::ServerWriter<api::TailfResponse>* writer) {
  if (options_.log == nullptr) return Answer(errors::New("no live log in this process"));
  CallWatch::Scope call = calls_.Open(context);
  std::shared_ptr<LogFollower> follower = options_.log->Join();
  for (const std::string& word : process_->Args()) {
    if (LowerAscii(word) == "stdoutlog") {
      options_.log->Write(kStdoutlogNote);
      break;
    }
  }
  std::string chunk;
  for (;;) {
    switch (follower->Receive(&chunk, options_.followerPoll)) {
      case LogFollower::Next::kClosed:
        return grpc::Status::OK;
      case LogFollower::Next::kTimeout:
        // A caller that went away, or a server that stops, is noticed here rather than at a
        // send that may never come.
        if (call.ctx().Err()) {
          options_.log->Leave(follower);
          return grpc::Status(grpc::StatusCode::CANCELLED, "live log call cancelled");
        }
        continue;
      case LogFollower::Next::kChunk:
        break;
    }
    api::TailfResponse response;
    response.add_data(std::move(chunk));
    chunk.clear();
    if (!Send("/api.Qorsa/Tailf", writer, response)) {
      options_.log->Leave(follower);
      return SendFailed();
    }
  }
}

grpc::Status Adapter::HandleSetDebugSettings(grpc::ServerContext*, const api::DebugSettingsRequest* request,
                                             api::DebugSettingsResponse*) {
  // A request without settings switches everything off and clears the delays.
  const api::DebugSettings& s = request->settings();
  debug_->SetCallLogging(s.grpclogging());
  debug_->SetProfiling(s.profiling());
  if (debug_->SetShellextTracing(s.shellexttracing())) {
    log::Print(s.shellexttracing() ? "debug:shellext-tracing enabled" : "debug:shellext-tracing disabled");
  }
  process_->SetProfiling(debug_->Profiling());

  debugstate::Delays delays;
  for (const api::DebugGrpcDelay& d : s.delays()) {
    auto parsed = datetime::ParseDuration(d.delayduration());
    if (!parsed) {
      log::Printf("debug:invalid duration for grpc-delay-method-request {}", parsed.error().Message());
      continue;
    }
    delays[d.methodname()] = *parsed;
    log::Printf("debug: grpc-delay ({}) {}", datetime::DurationString(*parsed), d.methodname());
  }
  debug_->ReplaceDelays(std::move(delays));
  return grpc::Status::OK;
}

grpc::Status Adapter::HandleGetDebugSettings(grpc::ServerContext*, const api::DebugSettingsRequest*,
                                             api::DebugSettingsResponse* response) {
  api::DebugSettings* s = response->mutable_settings();
  s->set_grpclogging(debug_->CallLogging());
  s->set_profiling(debug_->Profiling());
  s->set_shellexttracing(debug_->ShellextTracing());
  for (const auto& [name, delay] : debug_->GetDelays()) {
    api::DebugGrpcDelay* d = s->add_delays();
    d->set_methodname(name);
    d->set_delayduration(datetime::DurationString(delay));
  }
  return grpc::Status::OK;
}

grpc::Status Adapter::HandleAwaitCommands(grpc::ServerContext* context, const api::AwaitCommandRequest*,
                                          grpc::ServerWriter<api::AwaitCommandResponse>* writer) {
  // Must outlive Stream, whose cancel check holds it by reference.
  CallWatch::Scope call = calls_.Open(context);
  Error err = commandProxy_.Stream(
      [this, writer](const api::AwaitCommandResponse& command) -> Error {
        if (Send("/api.Qorsa/AwaitCommands", writer, command)) return {};
        return errors::New("sending the command to the client failed");
      },
      [&call] { return static_cast<bool>(call.ctx().Err()); });
  // Whatever Stream returns goes through Answer, so the error map applies to this stream too.
  return Answer(err);
}

std::unique_ptr<APIServer> NewAPIServer(Options options) { return std::make_unique<Adapter>(std::move(options)); }

}  // namespace qorsa::apiserver
