/*
 * Follows long-lived daemon streams and turns them into output. Observe reads the general stream:
 * with a sink it forwards batches and files to a live view, without one it sends each message
 * through RawObserveLines, which keeps the set of running downloads between messages. A helper
 * thread lets the stop channel cancel a blocked read. WatchSyncLog prints the recent sync changes,
 * then calls SyncWatchOnce in a loop and waits on the given clock between attempts while the
 * daemon is unreachable.
 */
#include "pkg/rpc/qorsad/observe.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/core.h>

#include "pkg/rpc/qorsad/unary.h"
#include "pkg/term/terminal/terminal.h"

namespace qorsa::qorsadclient {

namespace {

// Bytes come before files: 100 of 200 bytes and 1 of 2 files at rate 50 in group 7 gives "label:
// id:7 100/200 (1/2)  r=50".
std::string GroupLine(std::string_view label, const observation::Group& g) {
  return fmt::format("{}: id:{} {}/{} ({}/{})  r={}\n", label, g.groupid(), g.completedbytes(), g.totalbytes(),
                     g.completedfiles(), g.totalfiles(), g.rate());
}

std::string Stat(const observation::IOStat& s) {
  return fmt::format("{}|{}/{}", s.rate(), s.completedbytes(), s.totalbytes());
}

// The disk read part has no label of its own here; the callers put "io.dr" or "io.dr.tag:" in
// front.
std::string StatParts(const observation::IOStatGroup& g) {
  return fmt::format("({}) dw({}) nr({}) nw({})", Stat(g.diskread()), Stat(g.diskwrite()), Stat(g.networkread()),
                     Stat(g.networkwrite()));
}

}  // namespace

// A message without a batch, file or iostats gives an empty string.
std::string RawObserveLines::Lines(const api::ObserveResponse& m) {
  std::string out;
  if (m.has_batch()) {
    const auto& b = m.batch();
    auto total = [&](std::string_view label, const observation::Group& g) {
      out += fmt::format("{}:  {}/{} ({}/{}) r={}\n", label, g.completedbytes(), g.totalbytes(), g.completedfiles(),
                         g.totalfiles(), g.rate());
    };
    if (!syncOnly_) {
      if (b.has_alluploads()) total("u.uploads", b.alluploads());
      if (b.has_alldownloads()) total("d.downloads", b.alldownloads());
      for (const auto& g : b.downloadrestores()) out += GroupLine("g.download." + clean_(g.name()), g);
      for (const auto& g : b.uploadarchives()) out += GroupLine("g.upload." + clean_(g.name()), g);
      for (const auto& g : b.backupuploads()) out += GroupLine("g.backup." + clean_(g.name()), g);
    }
    if (b.has_syncchecksums()) out += GroupLine("g.sync.checksums", b.syncchecksums());
    if (b.has_syncuploads()) out += GroupLine("g.sync.uploads", b.syncuploads());
    if (b.has_syncdownloads()) out += GroupLine("g.sync.downloads", b.syncdownloads());
  } else if (m.has_file()) {
    const auto& f = m.file();
    // The set is updated before the line is built, so the count includes this message: the first
    // Download of a path prints d:1, a repeat leaves it at 1, and its Finished prints d:0. Erasing
    // a path that was never added does nothing.
    if (f.action() == observation::Download || f.action() == observation::LocalCopy) downloads_.insert(f.path());
    if (f.action() == observation::Finished) downloads_.erase(f.path());
    out += fmt::format("d:{} id:{} f.{} ({}) {}/{} r={}\n", downloads_.size(), f.observationid(), clean_(f.path()),
                       observation::ActionType_Name(f.action()), f.completedbytes(), f.totalbytes(), f.rate());
  } else if (m.has_iostats()) {
    out += "io.dr" + StatParts(m.iostats().all()) + "\n";
    for (const auto& g : m.iostats().bytag()) {
      // The overall line above is written even with syncOnly; the filter applies to the tagged
      // groups alone.
      if (!syncOnly_ || g.tag().starts_with("sync")) out += "io.dr.tag:" + clean_(g.tag()) + StatParts(g) + "\n";
    }
  }
  return out;
}

Error Observe(const Cli& cli, const api::ObserveRequest& r, ObserveUI* sink, std::ostream& out,
              const std::function<std::string(std::string_view)>& clean, const concurrent::Chan<concurrent::Unit>& stop) {
  if (sink) {
    sink->Logf("Starting");
    sink->Logf("waiting");
    sink->Ready();
    sink->Logf("ready");
  }
  auto stub = api::Qorsa::NewStub(cli.channel());
  std::shared_ptr<grpc::ClientContext> ctx = cli.NewContext();
  auto finished = concurrent::Chan<concurrent::Unit>::Make();
  // A closed stop ends the stream at once instead of at its next message.
  std::thread canceller([ctx, stop, finished] {
    // Wait gives the index of the case that fired, so 0 means stop. The second case exists to wake
    // this thread when the stream ends by itself.
    if (concurrent::Select().Recv(stop).Recv(finished).Wait() == 0) ctx->TryCancel();
  });
  auto stream = stub->Observe(ctx.get(), r);
  bool connected = false;
  RawObserveLines raw(clean, r.toobserve() == api::ObserveRequest::Sync);
  api::ObserveResponse m;
  while (stream->Read(&m)) {
    if (sink) {
      if (!connected) {
        connected = true;
        sink->Connected();
        sink->Logf("connected to qorsad");
      }
      // Statistics messages have no counterpart in the sink and are dropped in this mode.
      if (m.has_batch()) sink->UpdateBatch(m.batch());
      if (m.has_file()) sink->UpdateFile(m.file());
    } else {
      out << raw.Lines(m);
      out.flush();
    }
  }
  grpc::Status s = stream->Finish();
  // Must come before the join: with stop still open, the canceller would otherwise wait forever.
  finished.Close();
  canceller.join();
  if (s.ok()) return errors::New("observe stream ended");
  return internal::Mapped(s);
}

namespace {

// The local time of day as hh:mm:ss.
std::string ClockTime(concurrent::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

Error WatchSyncLog(Cli& cli, const SyncWatchOptions& o) {
  std::ostream& out = *o.out;
  concurrent::Clock& clock = *o.clock;
  if (o.cursorEscapes) {
    auto catchCtrlC = o.catchCtrlC ? o.catchCtrlC : terminal::CatchCtrlC;
    std::function<void(int)> exit = o.exit ? o.exit : [](int code) {
      // _Exit does not flush stdio buffers or run destructors, so stdout is flushed by hand first.
      std::fflush(stdout);
      std::_Exit(code);
    };
    // The handler may run after this function's locals are gone, so exit is copied. The stream is
    // held by reference and must outlive the handler.
    catchCtrlC([&out, exit] {
      out << terminal::CursorSequence(true) << std::flush;
      exit(0);
    });
    out << terminal::CursorSequence(false) << std::flush;
  }
  // Shows the cursor again on every return, including a failed SyncLog. The interrupt path ends
  // the process without running this destructor, which is why the handler writes the sequence
  // itself.
  struct ShowCursor {
    const SyncWatchOptions& o;
    ~ShowCursor() {
      if (o.cursorEscapes) *o.out << terminal::CursorSequence(true) << std::flush;
    }
  } showCursor{o};

  auto recent = cli.SyncLog(10);
  if (!recent) return recent.error();
  for (const std::string& line : *recent) out << o.clean(line) << "\n";
  out.flush();

  bool reconnecting = false;
  const auto now = [&clock] { return ClockTime(clock); };
  while (true) {
    // The 36 spaces wipe what a longer status line left behind: 17 visible characters plus 36
    // cover the 39 of the "Reconnect failed" text.
    if (reconnecting) out << "\r* Reconnecting..." << std::string(36, ' ') << std::flush;
    // The flag goes in by pointer, so the choice of wait below depends on the value the call
    // leaves in it.
    Error err = cli.SyncWatchOnce(&reconnecting, out, o.clean, now);
    // The watch is never cancelled from here: a cancelled stream is the daemon's stop.
    if (!IsUnavailable(err) && !IsCancelled(err)) return rpcerror::FromError(err);
    if (!reconnecting) {
      out << "* WARNING: disconnected from qorsad @ " << now() << "\n";
      out << "\r* Reconnecting in 2s ..." << std::flush;
      reconnecting = true;
      clock.Sleep(std::chrono::seconds(2));
    } else {
      out << "\r* Reconnect failed. Retry every 10s ..." << std::flush;
      clock.Sleep(std::chrono::seconds(10));
    }
  }
}

}  // namespace qorsa::qorsadclient
