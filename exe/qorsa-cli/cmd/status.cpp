/*
 * Fetches the daemon's status and prints it either as a fixed-layout text report or as indented
 * JSON. StatusAction drives the flow: it makes one status request and, with --verbose, one further
 * request per backup that reports errored files, merging the answers into the same status message.
 * The JSON branch then strips a few fields and marshals that message. The text branch packs the
 * user settings, site addresses and current instant into ReportOptions for the render functions.
 * Those return strings and print nothing, so a failed request leaves the output empty rather than
 * half written.
 */
#include "exe/qorsa-cli/cmd/status.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "sync/errors/errors.h"

namespace qorsa::cmd {
namespace {

const std::string kRule = std::string(78, '-') + "\n";
const std::string kStars = "   " + std::string(37, '*') + " \n";

std::string Time(int64_t ms, const ReportOptions& o) { return ToCustomTimeFormatMS(ms, o.user.timeformat()); }

// Falls back to the decimal number when the enum has no entry for the value, since the descriptor
// lookup then returns null.
std::string SyncStateName(int v) {
  const auto* d = status::SyncState_descriptor()->FindValueByNumber(v);
  return d ? d->name() : std::to_string(v);
}

// Builds the sync section from its title down. A blocking error returns early, and so does an
// unhandled one, so neither report carries counts, mode or status; if both are set, the blocking
// error wins.
std::string SyncBlock(const status::Sync& s, const ReportOptions& o) {
  const bool si = o.user.usesiunits();
  std::string out = " Sync      :\n" + kRule + fmt::format("   Path      : {}\n", s.rootpath());
  if (s.has_blockingerror()) {
    const auto& e = s.blockingerror();
    out += kStars + "   Sync has encountered a critical error:\n";
    out += "     message : " + e.message() + "\n";
    // For a deleted root the path line gives way to a blank one, as the Path line above already
    // names the root.
    if (e.code() == qerror::RootDeleted) {
      out += "\n";
    } else {
      out += "     path    : \"" + e.path() + "\"\n";
      // The second path of an error about two (a refused move, name twins), so that the user
      // sees both to resolve.
      if (e.info_size() > 1 && !e.info(1).empty() && e.info(1) != e.path()) {
        out += "     and     : \"" + e.info(1) + "\"\n";
      }
    }
    out += "   To continue sync you need to manually resolve\n"
           "   this error and then restart sync calling\n"
           "   qorsa-cli sync start --force\n"
           "   \n"
           "   Read more about this type of error @\n";
    out += "     " + o.sites.cliDocs + " \n" + kStars;
    return out;
  }
  if (s.has_unhandlederror()) {
    out += kStars + "   Sync has encountered a problem:\n\n";
    out += "    " + s.unhandlederror().message() + "\n\n";
    out += "   This will probably resolve itself, and sync will keep retrying every 30 seconds\n"
           "   but if the problem persists you should contact support\n";
    return out + kStars;
  }
  out += fmt::format("   Files     : {}\n", CountString(s.count(), si));
  const auto& p = s.workingprogress();
  // A progress line needs both of its counts, so a half-filled progress message prints nothing
  // instead of a misleading zero.
  if (s.syncstate() == status::Evaluating && s.has_workingprogress() && p.has_completedchecksum() &&
      p.has_totalchecksum()) {
    out += fmt::format("   > Evaluating: {} / {}\n", CountString(p.completedchecksum(), si),
                       CountString(p.totalchecksum(), si));
  } else if (s.syncstate() == status::Working && s.has_workingprogress()) {
    // Uploads and downloads are tested separately: one direction can be shown while the other
    // lacks a total.
    if (p.has_completedupload() && p.has_totalupload()) {
      out += fmt::format("   > Uploads   : {} / {}\n", CountString(p.completedupload(), si),
                         CountString(p.totalupload(), si));
    }
    if (p.has_completeddownload() && p.has_totaldownload()) {
      out += fmt::format("   > Downloads : {} / {}\n", CountString(p.completeddownload(), si),
                         CountString(p.totaldownload(), si));
    }
  }
  // Paused is tested first and so hides whether sync is automatic.
  if (s.paused()) {
    out += "   Mode      : paused\n";
  } else if (s.automatic()) {
    out += "   Mode      : listening to events\n";
  } else {
    out += "   Mode      : manually triggered\n";
  }
  switch (s.syncstate()) {
    case status::Idle:
      // A zero timestamp means there is no update time to show, and an idle sync then gets no
      // status line.
      if (s.lastupdatems() != 0) out += "   Status    : Up to date - " + Time(s.lastupdatems(), o) + "\n";
      break;
    case status::Evaluating: out += "   Status    : Checking for changes...\n"; break;
    case status::Working: out += "   Status    : Performing updates...\n"; break;
    default: out += "   Status    : " + SyncStateName(s.syncstate()) + "\n";
  }
  if (s.nonblockingerrors_size() > 0) {
    out += fmt::format("   Errors    : {}", s.nonblockingerrors_size());
    out += o.verbose ? "\n" : " ( -v to list details )\n";
  }
  if (o.verbose) {
    // The column width is the longest path in bytes, taken over all errors so that it lines up
    // across groups. It must cover every path printed below: width - size is unsigned and would
    // wrap to a huge padding otherwise. With a longest path of 17, "/x" gets 15 spaces.
    size_t width = 0;
    for (const auto& e : s.nonblockingerrors()) width = std::max(width, e.path().size());
    const std::string indent(14, ' ');
    // The map iterates in title order, so groups come out alphabetically whatever the order of the
    // errors.
    for (const auto& [title, errs] : GroupSyncErrors(s.nonblockingerrors())) {
      out += indent + title + "\n";
      for (const auto& e : errs) {
        out += indent + " - " + e.path() + std::string(width - e.path().size(), ' ') + " => " +
               e.message() + "\n";
      }
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::vector<qerror::SyncNonBlockingError>> GroupSyncErrors(
    const google::protobuf::RepeatedPtrField<qerror::SyncNonBlockingError>& errs) {
  return syncerrors::Group(std::vector<qerror::SyncNonBlockingError>(errs.begin(), errs.end()));
}

std::string CountString(const common::Count& c, bool si) {
  return fmt::format("{} ({})", c.files(), SizeCalcCustom(c.bytes(), si));
}

// Adds one minute before or after truncating, so a running countdown doesn't read zero: 30 seconds
// is 0.5 + 1, cut to "~1 min", and 59.5 minutes gives "~60 min". Negative durations also take the
// first branch; -30 seconds gives "~0 min".
std::string FormatDuration(std::chrono::nanoseconds d) {
  double minutes = std::chrono::duration<double, std::ratio<60>>(d).count();
  if (minutes < 60) return fmt::format("~{} min", static_cast<int64_t>(minutes + 1));
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // The remainder runs from 0 to 59 before the increment, so 60 can appear: 2h 59m 59s is 179
  // whole minutes, 179 % 60 + 1 = 60, printed as "2 hours 60 min".
  int64_t mins = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60 + 1;
  return fmt::format("{} hours {} min", hours, mins);
}

// Shows just the first message. It opens with a rule but doesn't close with one, because
// renderStatus begins with its own.
std::string renderServerMessages(const std::vector<status::QorsaMessage>& messages,
                                 const ReportSites& sites) {
  if (messages.empty()) return "";
  const auto& m = messages.front();
  return kRule + m.title() + "\n" + m.message() + "\n" + sites.website + "/r/" + m.contentref() + "\n";
}

// Deletion is checked before anything else and returns at once, so a backup being deleted shows
// neither its counts nor its error lists.
std::string backupString(const status::Backup& b, const ReportOptions& o) {
  const bool si = o.user.usesiunits();
  std::string out = fmt::format("   Path      : {}\n", b.path());
  if (!b.scanningpath().empty()) out += fmt::format("   Scanning  : {} \n", b.scanningpath());
  if (b.deleting()) {
    return out + "   Status    : Deleting server copy of backup. It will be placed in Trash. this can take a while\n";
  }
  if (b.exists()) {
    if (!b.errortext().empty()) {
      // The error text gets no newline here, so the one renderStatus appends ends this line, where
      // other blocks gain a blank line. Both error lists below are skipped when there is error
      // text, which keeps them from running on after it.
      out += "   Status    : " + b.errortext();
    } else if (b.waitingforscan()) {
      out += "   Status    : Waiting for scan to start\n";
    } else {
      out += fmt::format("   Files     : {}\n", CountString(b.count(), si));
      // The first match wins, so a pause hides a rate limit, and pending uploads hide earlier
      // errors. Pausing backups in the user settings counts like pausing this one. The empty
      // branch for a running scan adds no status because the Scanning line is already out.
      if (b.paused() || o.user.backuppaused()) {
        out += "   Status    : Paused\n";
      } else if (b.ratelimited()) {
        out += "   Status    : Rate limit triggered\n";
      } else if (b.uploading().files() > 0) {
        out += fmt::format("   Status    : Transferring - {} files ({}) remaining \n", b.uploading().files(),
                           SizeCalcCustom(b.uploading().bytes(), si));
      } else if (!b.scanningpath().empty()) {
      } else if (b.errors().files() <= 0) {
        out += "   Status    : Up to date - " + Time(b.lastscanstartedms(), o) + "\n";
      } else {
        out += fmt::format("   Status    : {} file(s) ({}) have not been backed up\n", b.errors().files(),
                           SizeCalcCustom(b.errors().bytes(), si));
      }
    }
  } else {
    out += "   Status    : Root cannot be found. Either it was deleted or it is not mounted \n";
  }
  if (b.errorfiles_size() > 0 && b.errortext().empty() && o.verbose) {
    out += "   ---- The following file(s) could not be backed up ----\n";
    for (const auto& e : b.errorfiles()) out += fmt::format("      {} => {}\n", e.path(), e.message());
  }
  // Unlike files, folders get a one-line count even without verbose.
  if (b.errorfolders_size() > 0 && b.errortext().empty()) {
    if (o.verbose) {
      out += "   ---- The following folder(s) could not be backed up ----\n";
      for (const auto& e : b.errorfolders()) out += fmt::format("      {} => {}\n", e.path(), e.message());
    } else {
      out += fmt::format("   ---- {} folder(s) could not be backed up ----\n", b.errorfolders_size());
    }
  }
  return out;
}

std::string renderStatus(const status::Status& st, const ReportOptions& o) {
  const bool si = o.user.usesiunits();
  const auto& u = st.user();
  const auto& acc = u.accountinfo();
  std::string out = kRule;
  out += fmt::format(" Account   : {} on {}\n", u.email(), u.brand());
  // A capacity of -1 stands for an unlimited account and must not reach the size formatter.
  if (acc.capacity() == -1) {
    out += fmt::format(" Usage     : {} / ( Unlimited )\n", SizeCalcCustom(acc.usage(), si));
  } else {
    out += fmt::format(" Usage     : {} / {} \n", SizeCalcCustom(acc.usage(), si), SizeCalcCustom(acc.capacity(), si));
  }
  out += fmt::format(" Device    : {}\n", u.device().name());
  if (st.state().paused()) {
    out += kRule;
    // Zero means the pause has no end time.
    int64_t resume = st.state().resumeatms();
    if (resume != 0) {
      auto until = std::chrono::system_clock::time_point(std::chrono::milliseconds(resume));
      out += fmt::format(" ###### PAUSED UNTIL {} ({}) ###### \n", Time(resume, o),
                         FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(until - o.now)));
    } else {
      out += " ###### PAUSED INDEFINITELY ###### \n";
    }
    out += kRule;
  }
  out += kRule;
  out += st.sync().enabled() ? SyncBlock(st.sync(), o) : " Sync is not enabled \n";
  out += kRule;
  // The has_enabled test keeps the "no folders" line for a disabled backup as well as for an empty
  // list.
  if (st.backup().has_enabled() && st.backup().enabled().backups_size() > 0) {
    for (const auto& b : st.backup().enabled().backups()) out += kRule + backupString(b, o) + "\n";
  } else {
    out += " No folders added to backup yet\n";
  }
  out += kRule;
  return out;
}

namespace {

Error StatusAction(Run& r) {
  const bool verbose = r.flag("--verbose");
  auto st = r.daemonClient->GetStatus(verbose);
  if (!st) return st.error();
  std::vector<status::QorsaMessage> messages(st->user().messages().begin(), st->user().messages().end());
  if (verbose && st->backup().has_enabled()) {
    // has_enabled has to be checked before this, because the mutable accessors create a missing
    // submessage and would turn a disabled backup into an enabled one.
    for (auto& b : *st->mutable_backup()->mutable_enabled()->mutable_backups()) {
      // Backups without errored files cost no extra request; folder errors already in the status
      // stay as they are.
      if (b.errors().files() <= 0) continue;
      api::BackupErrorsRequest req;
      req.set_path(b.path());
      auto resps = r.daemonClient->GetBackupErrorsFor(req);
      // One failed request ends the command with the RPC message, before any report is printed.
      if (!resps) return ExitWith(rpcerror::FromError(resps.error()).Message() + "\n");
      for (const auto& resp : *resps) {
        // MergeFrom appends to repeated fields, so entries that came with the status are kept
        // ahead of the fetched ones.
        b.mutable_errorfiles()->MergeFrom(resp.errorfiles());
        b.mutable_errorfolders()->MergeFrom(resp.errorfolders());
      }
    }
  }
  // Placed after the merge so that --json together with --verbose includes the fetched errors.
  if (r.flag("--json")) {
    st->mutable_user()->clear_username();
    // Guarded because mutable_device would otherwise add an empty device to the message.
    if (st->user().has_device()) st->mutable_user()->mutable_device()->clear_id();
    if (st->backup().has_enabled()) {
      for (auto& b : *st->mutable_backup()->mutable_enabled()->mutable_backups()) {
        b.clear_id();
        b.clear_exists();
      }
    }
    auto text = plainjson::MarshalIndent(*st, "", "  ");
    if (!text) return text.error();
    r.out() << *text;
    return Error();
  }
  ReportOptions opts;
  opts.user = r.daemonSettings.user();
  opts.verbose = verbose;
  opts.sites = r.env.sites.report;
  // Read once from the environment's clock, which lets a test fix the countdown.
  opts.now = r.env.clock->Now();
  r.out() << renderServerMessages(messages, opts.sites) << renderStatus(*st, opts);
  return Error();
}

}  // namespace

Command StatusCommand() {
  Command c;
  c.name = "status";
  c.shortHelp = "Shows you the state of the system right now";
  c.flags = {{"-v,--verbose", "verbose output for status. includes a full list of file errors"},
             {"--json", "output status in json"}};
  c.action = StatusAction;
  return c;
}

}  // namespace qorsa::cmd
