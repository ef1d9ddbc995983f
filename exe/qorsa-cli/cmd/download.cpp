// download: a remote file or folder into a local folder, done by the daemon as a job; abort,
// clear and retry of jobs; one file to standard output.
#include <cerrno>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/jsonout.h"
#include "exe/qorsa-cli/cmd/parsepath/parsepath.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/datetime/datetime.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/strings/strings.h"

namespace qorsa::cmd {

namespace {

// Whether anything is at path (links followed); a lookup that fails otherwise than "missing"
// counts as there.
bool AnythingAt(fsenv::Env& env, const localpath::LPath& path) {
  auto st = env.Stat(path);
  // A folder that may not be searched (EACCES) therefore leads to the overwrite question, not to
  // an attempt to create it.
  return st || errors::ErrnoOf(st.error()) != ENOENT;
}

}  // namespace

// Gives the path the remote item will have locally: the last part of remote, put under local. With
// local "/home/u/a/b" and remote "Archive/x" that is "/home/u/a/b/x". It asks on out and reads the
// answers from in; a no becomes the error "Cancelled". The one thing it may create is the folder
// local, never the item itself.
Result<std::string> resolveLocalPath(fsenv::Env& env, const std::string& local, const std::string& remote, bool merge,
                                     std::istream& in, std::ostream& out) {
  auto parsed = localpath::NewFromPublicString(local);
  const std::string prefix = "could not resolve download destination: ";
  if (!parsed) return errors::Fail(errors::WithInner(prefix + parsed.error().Message(), parsed.error()));
  // Trailing slashes go first, or "Backup/pc/photos/" would yield an empty name instead of
  // "photos". A remote of just "/" does end up empty, and the target is then the folder itself.
  std::string name = remote;
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Without a slash the whole word is the name, so ".." on its own also reaches the SafeJoin check
  // below.
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  localpath::LPath target = *parsed;
  if (!name.empty()) {
    // The name comes from the remote path: it may not lead out of the folder the user gave.
    auto joined = parsed->SafeJoin(name);
    if (!joined) {
      return errors::Fail(errors::WithInner(prefix + joined.error().Message(), joined.error()));
    }
    target = *joined;
  }
  const std::string t = target.String();
  // Files are handled before the general existence check, because they get a question of their
  // own.
  if (PathIsFile(env, t)) {
    // The file stays until the download has its new content complete and verified: the daemon
    // writes a partial file and renames it over this one, so a remote path that fails loses nothing.
    if (!merge) {
      auto yes = input::GetBoolResponse("The download destination is a file. do you want to replace the file ?", in, out);
      if (!yes) return errors::Fail(yes.error());
      if (!*yes) return errors::Fail(errors::New("Cancelled"));
    }
    return t;
  }
  // A new name inside a folder that exists is the plain case and passes without a question.
  if (!AnythingAt(env, target)) {
    if (!AnythingAt(env, *parsed)) {
      // Asked even with merge, which waives just the questions about overwriting.
      auto yes = input::GetBoolResponse(fmt::format("the path [{}] does not exist. do you want to create it?", t), in, out);
      if (!yes) return errors::Fail(yes.error());
      if (!*yes) return errors::Fail(errors::New("Cancelled"));
      // Makes the folder the user gave, with its parents. The prompt shows the full target, but
      // its last part is not made here.
      if (Error err = fsenv::MakeDirAll(env, *parsed, 0777)) {
        return errors::Fail(errors::Errorf("mkdir {}: {}", parsed->String(), SystemText(err)));
      }
    }
  } else if (!merge) {
    auto yes = input::GetBoolResponse(
        "The download destination already exists. The contents of the file/folder could be overwritten. Continue?", in, out);
    if (!yes) return errors::Fail(yes.error());
    if (!*yes) return errors::Fail(errors::New("Cancelled"));
  }
  return t;
}

// The keys are inserted in alphabetical order and ordered_json keeps that order, so moving one of
// these lines changes the printed output. 2000 bytes in half a second give Rate 4000 and
// TimeSpentNS 500000000.
std::string TransferStats(const std::string& action, concurrent::Time start, int64_t bytes, concurrent::Duration spent) {
  nlohmann::ordered_json rec;
  rec["Bytes"] = bytes;
  rec["Rate"] = BytesPerSecond(bytes, spent);
  rec["Start"] = datetime::LocalTimeString(start);
  rec["TimeSpentNS"] = static_cast<int64_t>(spent.count());
  nlohmann::ordered_json doc;
  doc["Actions"][action] = rec;
  return WriteJSON(doc, 0);
}

// The duration counts nanoseconds, hence the factor 10^9: 2000 bytes in 500000000 ns are 2000 *
// 10^9 / 500000000 = 4000. In 64 bits the product would overflow from about 9.2 GB on. A zero or
// negative time gives 0 rather than a division by zero, and fractions are cut off.
int64_t BytesPerSecond(int64_t bytes, concurrent::Duration spent) {
  if (spent.count() <= 0) return 0;
  // Wide enough for any byte count times 10^9.
  return static_cast<int64_t>(static_cast<__int128>(bytes) * 1000000000 / spent.count());
}

// Has to run before the client starts a transfer. It works on a copy of the environment's hooks,
// so a clock set there is kept and the run's clock fills in just when there is none.
void UseTransferHooks(Run& r) {
  qorsadclient::TransferHooks hooks = r.env.transferHooks;
  if (hooks.clock == nullptr) hooks.clock = r.env.clock;
  // The screen of a test stands for a terminal.
  hooks.cursorEscapes = r.env.screen != nullptr || r.env.OutputIsTerminal();
  r.daemonClient->SetTransferHooks(hooks);
}

namespace {

// The first option that matches decides and the rest are ignored: abort, clear, stdout, retry,
// then a new download. The words are indexed without a check in the last case because
// CheckDownloadWords has already demanded two of them there.
Error Download(Run& r) {
  const std::vector<std::string> args = r.words();
  if (std::string id = r.option("--abort"); !id.empty()) return r.daemonClient->AbortDownload(id);
  if (std::string id = r.option("--clear"); !id.empty()) {
    // The word "all" is reserved here and can't be used as a download ID.
    return id == "all" ? r.daemonClient->ClearAllDownloadHistory() : r.daemonClient->ClearDownloadHistory(id);
  }
  if (r.flag("--stdout")) {
    // --retry lets any words through the check, none among them.
    if (args.empty()) return errors::New("You need to provide a file path to download");
    // Words after the first are ignored.
    return r.daemonClient->DownloadToStdout(args[0], r.out());
  }
  UseTransferHooks(r);
  // The hints below repeat the ID the user typed, not the one in the daemon's answer.
  if (std::string id = r.option("--retry"); !id.empty()) {
    r.out() << fmt::format("started retry of downloadid {}\n", id);
    qorsadclient::TransferStart s = r.daemonClient->RetryDownload(id, &r.out());
    if (s.err) return s.err;
    // Finding nothing to retry is a failure, whereas a new download that finds nothing ends
    // without an error further down.
    if (s.result.Total.Files <= 0) return errors::New("could not find any files to retry... ");
    r.out() << fmt::format("  run 'qorsa-cli download --abort={}' to cancel\n", id)
            << fmt::format("  run 'qorsa-cli observe --downloadid={}' to view progress\n", id);
    return Error();
  }
  // Compares the exact word: "photos" and "Photos/Timeline" go ahead without this question.
  if (args[0] == "Photos") {
    auto yes = input::GetBoolResponse("This could download a lot of files. Are you sure you want to continue? (y/n)",
                                      r.in(), r.out());
    if (!yes) return yes.error();
    // A no here ends the run as a success, unlike a no in resolveLocalPath, which is reported as
    // "Cancelled".
    if (!*yes) return Error();
  }
  // Converted before the local path is worked out, so both sides agree:
  // "Photos/Timeline/2023/March" is fetched as "/photos/Timeline/2023/3" and saved under the name
  // "3".
  const std::string remote = parsepath::ConvertPathMonths(args[0]);
  auto local = resolveLocalPath(*r.env.fs, args[1], remote, r.flag("--merge"), r.in(), r.out());
  if (!local) return local.error();
  const bool json = r.flag("--json");
  // Taken after the prompts, so the time a user needs to answer isn't counted, while gathering the
  // file list is.
  const concurrent::Time start = r.env.clock->Now();
  // With JSON no stream is passed for progress, which leaves the statistics as the sole output.
  // The merge mode is lowered so that "Metadata" works as well as "metadata".
  qorsadclient::TransferStart s =
      r.daemonClient->Download(remote, *local, json ? nullptr : &r.out(),
                               strings::ToLowerASCII(r.option("--mergemode")));
  if (s.err) return s.err;
  if (json) {
    // The failures are asked for after the job has ended. An error from either call returns before
    // anything is printed, so a script never sees statistics for a failed job.
    if (Error err = r.daemonClient->WaitForDownload(s.result.TransferID)) return err;
    if (Error err = r.daemonClient->DownloadFailures(s.result.TransferID)) return err;
    r.out() << TransferStats("Download", start, s.result.Total.Bytes, r.env.clock->Now() - start) << "\n";
    r.out().flush();
    // Flushed first, so that a full disk or closed pipe shows in the stream state and becomes an
    // error.
    return r.out() ? Error() : errors::New("could not write the statistics");
  }
  if (s.result.Total.Files <= 0) {
    r.out() << "could not find any files to download... \n";
    return Error();
  }
  const std::string& id = s.result.TransferID;
  r.out() << fmt::format("started download {}\n", id)
          << fmt::format("  run 'qorsa-cli download --abort={}' to cancel\n", id)
          << fmt::format("  run 'qorsa-cli observe --downloadid={}' to view progress\n", id)
          << "  or see 'qorsa-cli list downloads' for information about \n"
          << "  all current, queued or failed downloads\n";
  return Error();
}

// Checks the number of words before the action runs. A retry takes any number, abort and clear
// need none, --stdout needs one, and a new download needs two.
Error CheckDownloadWords(Run& r) {
  if (!r.option("--retry").empty()) return Error();
  const size_t n = r.words().size();
  if (n >= 2) return Error();
  const bool manage = !r.option("--abort").empty() || !r.option("--clear").empty();
  if (!manage && !r.flag("--stdout")) {
    return errors::New("You need to provide both a path to download and a location to download the files to");
  }
  // What is left here has fewer than two words and is either a management call or --stdout, so
  // only --stdout without a path can fail.
  if (n == 0 && !manage) return errors::New("You need to provide a file path to download");
  return Error();
}

const char* const kDownloadHelp =
    "Download a file or folder from qorsacloud.\n\n"
    "Gathering the list of files to download can take some time, and the download\n"
    "does not start until it is complete. Press ctrl-C to abort while the list is gathered.\n\n"
    "Abort an ongoing or queued download:\n\n qorsa-cli download --abort=downloadid\n\n"
    "Clear a completed download from the history (downloaded files are not removed):\n\n"
    " qorsa-cli download --clear=downloadid\n\n"
    "Clear the whole download history:\n\n qorsa-cli download --clear=all\n\n"
    "See the files that failed in a download:\n\n qorsa-cli list downloaderrors --downloadid=downloadid\n\n"
    "Retry the failed files of a download:\n\n qorsa-cli download --retry=downloadid\n\n"
    "The download IDs are shown by\n\n qorsa-cli list downloads\n";

// Begins with a newline, which leaves an empty line between an error message and the usage printed
// after it.
const char* const kDownloadUsage =
    "\nUsage:\n\n"
    " qorsa-cli download Remote/Path/to/file(s) /path/to/save/files/to\n\n"
    "Examples:\n\n"
    " qorsa-cli download Archive/archivedfolder .\n"
    " qorsa-cli download Backup/DeviceName/folder ~/Downloads/.\n\n"
    "See queued and ongoing downloads:\n\n qorsa-cli list downloads\n\n"
    "Abort a download by its ID:\n\n qorsa-cli download --abort=[downloadid]\n\n"
    "Clear one completed download from the history log:\n\n qorsa-cli download --clear=[downloadid]\n\n"
    "Clear the history log completely:\n\n qorsa-cli download --clear=all\n\n"
    "Write a file to standard output:\n\n qorsa-cli download -O Archive/filename\n\n"
    "Retry the failed files of an earlier download:\n\n qorsa-cli download --retry=[downloadid]\n\n"
    "Download an updated version of a folder into an existing downloaded folder:\n\n"
    " qorsa-cli download --merge Backup/device/folder /path/to/existing/folder\n\n"
    " qorsad then does not download files that already exist there, and verifies\n"
    " them by checksum unless told otherwise. To confirm only size and modification date:\n\n"
    " qorsa-cli download --merge --mergemode=metadata Backup/device/folder /path/to/existing/folder\n";

}  // namespace

Command DownloadCommand() {
  Command c{.name = "download", .shortHelp = "Download a file or folder", .longHelp = kDownloadHelp};
  c.flags = {{"-j,--json", "print download stats in json format to stdout after download", true},
             {"-O,--stdout", "output a single downloaded file's contents into stdout"},
             {"--merge", "overwrite any existing local file/folder"}};
  c.options = {{"--abort", "abort an ongoing or queued download", "", false, completeDownloadIDs},
               {"--clear", "clear completed download from history", "", false, completeDownloadIDs},
               {"--retry", "retry a download with one or more failed files", "", false, completeDownloadIDs},
               {"--mergemode", "chose how to confirm existing file data. [checksum, metadata]", "checksum", false,
                [](Run&, const std::vector<std::string>&, const std::string&) {
                  // In each entry the text before the tab is the word to complete and the rest is
                  // its description.
                  return completion::Result{
                      {"checksum\tslower - checksum files to validate if they have been downloaded already",
                       "metadata\tfaster - use file metadata to validate if they have been downloaded already"},
                      completion::NoFileComp};
                }}};
  c.takesWords = true;
  c.checkWords = CheckDownloadWords;
  c.usage = kDownloadUsage;
  // The first word is completed from the remote side, the second is left to the shell's default
  // for local paths, and further words get no suggestions.
  c.complete = [](Run& r, const std::vector<std::string>& args, const std::string& toComplete) {
    if (args.empty()) return completeRemotePath(r, args, toComplete);
    if (args.size() == 1) return completion::Result{{}, completion::Default};
    return completion::Result{{}, completion::NoFileComp};
  };
  c.action = Download;
  return c;
}

}  // namespace qorsa::cmd
