// list downloads, uploads, downloaderrors and uploaderrors: the daemon's transfer jobs, one line
// each or as JSON, and the failed files of one job.
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/jsonout.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/log/log.h"
#include "pkg/proto/plainjson/plainjson.h"

namespace qorsa::cmd {

namespace {

// Long paths keep their first and last 8 bytes.
std::string Shorten(const std::string& p) {
  if (p.size() <= 19) return p;
  return p.substr(0, 8) + "..." + p.substr(p.size() - 8);
}

struct Direction {
  const char* noJobs;
  const char* verb;        // "downloaded"
  const char* errorsCmd;   // "downloaderrors --downloadid"
  const char* retryCmd;    // "download"
  bool localFirst;
  bool critical;
};

const Direction kDownloads{"no downloads", "downloaded", "downloaderrors --downloadid", "download", false, true};
const Direction kUploads{"no uploads", "uploaded", "uploaderrors --uploadid", "archive", true, false};

std::string JobLine(const api::Transfer& t, const Direction& dir, const settings::UserSettings& user) {
  const bool si = user.usesiunits();
  std::string head = fmt::format("{} {} => {}", t.id(), Shorten(dir.localFirst ? t.local() : t.remote()),
                                 Shorten(dir.localFirst ? t.remote() : t.local()));
  auto hints = [&] {
    return fmt::format("  qorsa-cli list {}={} for more details\n  qorsa-cli {} --retry={} to retry the failed files\n",
                       dir.errorsCmd, t.id(), dir.retryCmd, t.id());
  };
  if (t.completedtimems() == 0) {
    return fmt::format("{}: {} ({}) remaining of {} ({})\n", head, t.remaining().files(),
                       SizeCalcCustom(t.remaining().bytes(), si), t.total().files(), SizeCalcCustom(t.total().bytes(), si));
  }
  if (t.numerrors() >= 1) {
    return fmt::format("{}: Finished but {} files could not be {}.\n", head, t.numerrors(), dir.verb) + hints();
  }
  if (dir.critical && t.has_criticalerror()) {
    return fmt::format("{}: Finished with error: {}.\n", head, t.criticalerror().ShortDebugString()) + hints();
  }
  return fmt::format("{}: Finished at {}\n", head, ToCustomTimeFormatMS(t.completedtimems(), user.timeformat()));
}

Error Jobs(Run& r, const Direction& dir) {
  auto jobs = &dir == &kDownloads ? r.daemonClient->ListDownloads() : r.daemonClient->ListUploads();
  if (!jobs) return jobs.error();
  const bool json = r.flag("--json");
  if (jobs->empty()) {
    r.out() << (json ? "{}" : dir.noJobs) << "\n";
    return Error();
  }
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const api::Transfer& t : *jobs) {
      auto rec = plainjson::Encode(t);
      if (!rec) return rec.error();
      list.push_back(*rec);
    }
    r.out() << WriteJSON(list, 1) << "\n";
    return Error();
  }
  for (const api::Transfer& t : *jobs) r.out() << JobLine(t, dir, r.daemonSettings.user());
  return Error();
}

Result<nlohmann::ordered_json> ErrorListing(const qorsadclient::TransferWithError& t) {
  nlohmann::ordered_json j;
  j["Remote"] = t.Remote;
  j["Local"] = t.Local;
  j["CrititalError"] = nullptr;
  if (t.CrititalError) {
    auto rec = plainjson::Encode(*t.CrititalError);
    if (!rec) return errors::Fail(rec.error());
    j["CrititalError"] = *rec;
  }
  j["Errors"] = nullptr;
  for (const auto& e : t.Errors) {
    auto rec = plainjson::Encode(e);
    if (!rec) return errors::Fail(rec.error());
    j["Errors"].push_back(*rec);
  }
  return j;
}

Error JobErrors(Run& r, bool downloads) {
  const char* idFlag = downloads ? "--downloadid" : "--uploadid";
  const std::string id = r.option(idFlag);
  if (id.empty()) {
    log::Printf("Error: you need to specify a {}", idFlag);
    log::Print("");
    log::Print(r.tree.Usage({"list", downloads ? "downloaderrors" : "uploaderrors"}).value_or(""));
    return Error();
  }
  auto listing = downloads ? r.daemonClient->ListDownloadErrors(id) : r.daemonClient->ListUploadErrors(id);
  if (!listing) return listing.error();
  if (r.flag("--json")) {
    auto j = ErrorListing(*listing);
    if (!j) return j.error();
    log::Print(WriteJSON(*j, 1));
    return Error();
  }
  log::Printf("{}    {} => {}", id, downloads ? listing->Remote : listing->Local,
              downloads ? listing->Local : listing->Remote);
  if (downloads && listing->CrititalError) {
    log::Printf("\t Download failed due to: {}", listing->CrititalError->message());
    return Error();
  }
  if (listing->Errors.empty()) {
    log::Print("There are no errors");
    return Error();
  }
  log::Printf("Listing {} errors:", listing->Errors.size());
  for (const auto& e : listing->Errors) {
    log::Printf("\t attempts: {} lasterror: {} {}: {}", e.attempts(), e.message(), downloads ? "remotepath" : "localpath",
                downloads ? e.remotepath() : e.localpath());
  }
  return Error();
}

const char* const kDownloadsHelp =
    "Prints a list of the current downloads\n\n"
    "Downloads appearing here are either queued, ongoing or have finished.\n\n"
    "Details about download errors can be seen with\n\n qorsa-cli list downloaderrors --downloadid=downloadid\n\n"
    "Clear one download from the history with\n\n qorsa-cli download --clear=[download_id]\n\n"
    "Clear all downloads from the history with\n\n qorsa-cli download --clear=all\n";
const char* const kUploadsHelp =
    "Prints a list of the current uploads\n\n"
    "Uploads appearing here are either queued, ongoing or have finished.\n\n"
    "Details about upload errors can be seen with\n\n qorsa-cli list uploaderrors --uploadid=uploadid\n\n"
    "Clear one upload from the history with\n\n qorsa-cli archive --clear=[download_id]\n\n"
    "Clear all uploads from the history with\n\n qorsa-cli archive --clear=all\n";

}  // namespace

Command ListCommand() {
  Command c{.name = "list", .shortHelp = "List ongoing transfers and information about completed transfers"};
  Command downloads{.name = "downloads", .shortHelp = "prints a list of the current downloads", .longHelp = kDownloadsHelp};
  downloads.flags = {{"--json", "output data as json"}};
  downloads.action = [](Run& r) { return Jobs(r, kDownloads); };
  Command uploads{.name = "uploads", .shortHelp = "prints a list of the current uploads", .longHelp = kUploadsHelp};
  uploads.flags = {{"--json", "output data as json"}};
  uploads.action = [](Run& r) { return Jobs(r, kUploads); };
  Command downloadErrors{.name = "downloaderrors", .shortHelp = "print information for a single download"};
  downloadErrors.flags = {{"--json", "output data as json"}};
  downloadErrors.options = {{"--downloadid", "The download to view errors for", "", false, completeDownloadIDs}};
  downloadErrors.action = [](Run& r) { return JobErrors(r, true); };
  Command uploadErrors{.name = "uploaderrors", .shortHelp = "print information for a single upload"};
  uploadErrors.flags = {{"--json", "output data as json"}};
  uploadErrors.options = {{"--uploadid", "The upload to view errors for", "", false, completeUploadIDs}};
  uploadErrors.action = [](Run& r) { return JobErrors(r, false); };
  c.children = {downloads, uploads, downloadErrors, uploadErrors};
  return c;
}

}  // namespace qorsa::cmd
