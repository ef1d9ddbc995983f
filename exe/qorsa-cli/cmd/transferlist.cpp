// list downloads, uploads, downloaderrors and uploaderrors: the daemon's transfer jobs, one line
// each or as JSON, and the failed files of one job.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/jsonout.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "pkg/log/log.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/strings/strings.h"

namespace qorsa::cmd {

namespace {

// Columns a character takes on a terminal: 0 for combining marks, 2 for wide East Asian
// characters and emoji, else 1.
int ColumnsOf(char32_t c) {
  // Besides combining marks this counts zero-width characters such as U+200B and the variation
  // selectors, which change a character without taking room.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

}  // namespace

// Long paths keep their first and last 8 columns, cut only between characters.
std::string ShortenForList(const std::string& p) {
  // pos is a byte offset into the path while cols counts terminal columns; the two differ for
  // anything outside ASCII, so cuts are chosen by cols and made at pos.
  struct Char {
    size_t pos, size;
    int cols;
  };
  std::vector<Char> chars;
  int total = 0;
  // Advances by the decoded size, so the loop relies on DecodeRune giving at least 1 at every
  // position.
  for (size_t i = 0; i < p.size();) {
    strings::Rune r = strings::DecodeRune(p, i);
    chars.push_back({i, r.size, ColumnsOf(r.cp)});
    total += chars.back().cols;
    i += r.size;
  }
  // 8 + 3 + 8 is 19: a path this wide would not get any shorter by cutting, so it is kept whole.
  if (total <= 19) return p;
  size_t head = 0;
  // Stops before a character that would pass column 8. After seven narrow characters a wide one no
  // longer fits, and the head is then 7 columns.
  for (int cols = 0; head < chars.size() && cols + chars[head].cols <= 8; ++head) cols += chars[head].cols;
  size_t tail = chars.size();
  // The same from the end backwards; tail > head keeps the two parts from overlapping.
  for (int cols = 0; tail > head && cols + chars[tail - 1].cols <= 8; --tail) cols += chars[tail - 1].cols;
  // Combining marks stay with the character before them.
  while (head < chars.size() && chars[head].cols == 0) ++head;
  while (tail > head && tail < chars.size() && chars[tail].cols == 0) --tail;
  // An index equal to the count has no entry in chars and means the end of the string. The 26
  // letters a to z come out as "abcdefgh...stuvwxyz".
  const size_t headEnd = head < chars.size() ? chars[head].pos : p.size();
  const size_t tailStart = tail < chars.size() ? chars[tail].pos : p.size();
  return p.substr(0, headEnd) + "..." + p.substr(tailStart);
}

namespace {

// The words and choices in which downloads and uploads differ, so that Jobs and JobLine serve
// both.
struct Direction {
  const char* noJobs;
  const char* verb;        // "downloaded"
  // JobLine appends "=" and the job's id, so the text has to end with the option's name.
  const char* errorsCmd;   // "downloaderrors --downloadid"
  const char* retryCmd;    // "download"
  // Puts the source on the left of the arrow: the local path for uploads, the remote one for
  // downloads.
  bool localFirst;
  bool critical;
};

// Jobs tells the direction by this object's address, so it must be handed on by reference; a copy
// would be listed as uploads.
const Direction kDownloads{"no downloads", "downloaded", "downloaderrors --downloadid", "download", false, true};
const Direction kUploads{"no uploads", "uploaded", "uploaderrors --uploadid", "archive", true, true};

// The tests run from the least to the most finished state and the first that fits decides the
// line, so their order sets which fact is shown when several hold.
std::string JobLine(const api::Transfer& t, const Direction& dir, const settings::UserSettings& user) {
  const bool si = user.usesiunits();
  std::string head = fmt::format("{} {} => {}", t.id(), ShortenForList(dir.localFirst ? t.local() : t.remote()),
                                 ShortenForList(dir.localFirst ? t.remote() : t.local()));
  auto hints = [&] {
    return fmt::format("  qorsa-cli list {}={} for more details\n  qorsa-cli {} --retry={} to retry the failed files\n",
                       dir.errorsCmd, t.id(), dir.retryCmd, t.id());
  };
  // A completion time of 0 marks a job that has not finished. As this comes first, errors met so
  // far do not show while it runs.
  if (t.completedtimems() == 0) {
    return fmt::format("{}: {} ({}) remaining of {} ({})\n", head, t.remaining().files(),
                       SizeCalcCustom(t.remaining().bytes(), si), t.total().files(), SizeCalcCustom(t.total().bytes(), si));
  }
  // Goes before the critical error: a job that has both shows only the number of failed files,
  // with the hint on where to see more.
  if (t.numerrors() >= 1) {
    return fmt::format("{}: Finished but {} files could not be {}.\n", head, t.numerrors(), dir.verb) + hints();
  }
  if (dir.critical && t.has_criticalerror()) {
    // ShortDebugString writes the whole protobuf message on one line, which keeps the job's text
    // compact.
    return fmt::format("{}: Finished with error: {}.\n", head, t.criticalerror().ShortDebugString()) + hints();
  }
  // With an empty time format in the user's settings the time is the empty text, and the line ends
  // after "at ".
  return fmt::format("{}: Finished at {}\n", head, ToCustomTimeFormatMS(t.completedtimems(), user.timeformat()));
}

Error Jobs(Run& r, const Direction& dir) {
  auto jobs = &dir == &kDownloads ? r.daemonClient->ListDownloads() : r.daemonClient->ListUploads();
  if (!jobs) return jobs.error();
  const bool json = r.flag("--json");
  // With --json an empty list is still printed as a JSON document, "[]", rather than as a
  // sentence.
  if (jobs->empty()) {
    r.out() << (json ? "[]" : dir.noJobs) << "\n";
    return Error();
  }
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const api::Transfer& t : *jobs) {
      auto rec = plainjson::Encode(t);
      // The list is written only after the loop, so a job that cannot be encoded ends the command
      // with an error and no partial JSON.
      if (!rec) return rec.error();
      list.push_back(*rec);
    }
    r.out() << WriteJSON(list, 1) << "\n";
    return Error();
  }
  for (const api::Transfer& t : *jobs) r.out() << JobLine(t, dir, r.daemonSettings.user());
  return Error();
}

// Builds the JSON form by hand. The keys are those of the client's struct, spelled as there, and
// keep the order in which they are set here; renaming one changes the output for whoever parses
// it.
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
  // push_back turns the null into an array with the first entry. A job without failed files
  // therefore has "Errors": null, not an empty array.
  j["Errors"] = nullptr;
  for (const auto& e : t.Errors) {
    auto rec = plainjson::Encode(e);
    if (!rec) return errors::Fail(rec.error());
    j["Errors"].push_back(*rec);
  }
  return j;
}

// Both error commands end here; downloads picks the option, the daemon call and which path is
// shown first. A missing id prints the usage and still returns no error.
Error JobErrors(Run& r, bool downloads) {
  const char* idFlag = downloads ? "--downloadid" : "--uploadid";
  const std::string id = r.option(idFlag);
  if (id.empty()) {
    // A request for help rather than a failure: the usage shows what to give.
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
    r.out() << WriteJSON(*j, 1) << "\n";
    return Error();
  }
  r.out() << fmt::format("{}    {} => {}\n", id, downloads ? listing->Remote : listing->Local,
                         downloads ? listing->Local : listing->Remote);
  // A critical error without failed files ends the listing here; otherwise "There are no errors"
  // would follow the failure just printed.
  if (listing->CrititalError) {
    r.out() << fmt::format("\t {} failed due to: {}\n", downloads ? "Download" : "Upload",
                           listing->CrititalError->message());
    if (listing->Errors.empty()) return Error();
  }
  if (listing->Errors.empty()) {
    r.out() << "There are no errors\n";
    return Error();
  }
  r.out() << fmt::format("Listing {} errors:\n", listing->Errors.size());
  // The path shown is the one on the source side: remote for a download, local for an upload.
  for (const auto& e : listing->Errors) {
    r.out() << fmt::format("\t attempts: {} lasterror: {} {}: {}\n", e.attempts(), e.message(),
                           downloads ? "remotepath" : "localpath", downloads ? e.remotepath() : e.localpath());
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

// Builds the command with its four children. The actions capture nothing and only choose the
// direction, so the behaviour lives in Jobs and JobErrors.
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
  // The name must equal the one JobErrors reads for downloads, or the id would never be found. The
  // last entry completes the value with download ids; uploaderrors below pairs its option with
  // upload ids in the same way.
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
