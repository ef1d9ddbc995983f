// archive: one local file (uploaded while the command waits, with a gauge) or folder (a daemon
// job) into the archive or a public share; abort, clear and retry of folder jobs; sharing.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/share.h"
#include "exe/qorsa-cli/cmd/jsonout.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "exe/qorsa-cli/cmd/ui/drawer.h"
#include "pkg/concurrent/chan.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/path/files/cmdline.h"

namespace qorsa::cmd {

// The upload host override: a fixed name of letters and digits that no help text shows.
const char* const kUploadHostOption = "--Qk7wTfXp2LsVhRa9GdNc4EuJyMo8BiKq6WzHe1SxPgDt";

// Trailing slashes are dropped first, so that "/home/u/docs/" gives "docs" and not an empty name.
// The loop stops at one character, which keeps a lone "/" from being emptied. A path without a
// slash is returned whole.
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A share ID takes precedence over the archive: the name is then remote, or the last component of
// local when remote is empty, and a password is joined to the ID with a colon. For example,
// "name", "s1" and "pw" give "/public-share/s1:pw/name". Without a share, an empty remote puts
// "/home/u/f.txt" from device "pc" at "Archive/pc/f.txt".
std::string deriveRemotePath(const std::string& local, const std::string& device, const std::string& remote,
                             const std::string& shareID, const std::string& sharePassword) {
  if (!shareID.empty()) {
    std::string name = remote.empty() ? LastComponent(local) : remote;
    if (!sharePassword.empty()) return fmt::format("/public-share/{}:{}/{}", shareID, sharePassword, name);
    return fmt::format("/public-share/{}/{}", shareID, name);
  }
  if (!remote.empty()) {
    std::string lower = remote;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The prefix is compared without regard to case but the path is returned as typed, so
    // "/ARCHIVE/x" stays as it is. The slash after the word is required: plain "archive" is taken
    // as a name and becomes "Archive/archive".
    if (lower.starts_with("archive/") || (lower.size() >= 9 && lower.starts_with("/archive/"))) return remote;
    // The given slash serves as the separator, so "/x" becomes "Archive/x" without a doubled
    // slash.
    if (remote[0] == '/') return "Archive" + remote;
    return "Archive/" + remote;
  }
  return fmt::format("Archive/{}/{}", device, LastComponent(local));
}

namespace {

// Statistics of one action of an upload, such as "Checksum". Rate and TimeSpentNS stay zero until
// Close fills them in.
struct Recording {
  concurrent::Time Start;
  int64_t Bytes = 0;
  int64_t Rate = 0;
  concurrent::Duration TimeSpentNS{0};
};

// Bytes must already hold its final value, because the rate is worked out here once: 10 bytes over
// 2 ms give 5000 bytes a second.
void Close(Recording* rec, concurrent::Time now) {
  rec->TimeSpentNS = now - rec->Start;
  rec->Rate = BytesPerSecond(rec->Bytes, rec->TimeSpentNS);
}

// The map sorts the actions by name, while ordered_json keeps the fields of each action in the
// order they are assigned below. A plain json object would sort those fields too.
std::string RecordingsJSON(const std::map<std::string, Recording>& table) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [action, rec] : table) {
    nlohmann::ordered_json j;
    // The start in the local zone with its offset.
    j["Start"] = datetime::FormatRFC3339Nano(datetime::Time(datetime::SysTime(rec.Start.time_since_epoch())).Local());
    j["Bytes"] = rec.Bytes;
    j["Rate"] = rec.Rate;
    j["TimeSpentNS"] = static_cast<int64_t>(rec.TimeSpentNS.count());
    doc[action] = j;
  }
  return WriteJSON(doc, 1);
}

// Asks the daemon each time, so a failure here, such as not being logged in, stops an upload
// before any transfer is requested.
Result<std::string> DeviceName(Run& r) {
  auto user = r.daemonClient->GetUserStatus();
  if (!user) return errors::Fail(user.error());
  return user->device().name();
}

std::string Destination(Run& r, const std::string& local, const std::string& device) {
  return deriveRemotePath(local, device, r.option("--remote"), r.option("--public-share-id"),
                          r.option("--public-share-password"));
}

// The upload task: reads the progress stream, feeds the drawer at most once a millisecond and
// stops it at the end, whatever the outcome.
Error UploadTask(Run& r, const std::string& source, const std::string& dest, ui::Drawer& drawer) {
  concurrent::Clock& clock = *r.env.clock;
  std::map<std::string, Recording> table;
  // The action whose recording is still open; empty until the first message arrives, which is why
  // both uses of Close check it.
  std::string current;
  concurrent::Time lastUpdate{};
  Error err = r.daemonClient->UploadFileToArchive(
      source, dest, r.option(kUploadHostOption), [&](const api::UploadFileResponse& m) -> Error {
        // A cancel is noticed only when a progress message arrives. The error returned here
        // becomes the result of the whole upload, so neither the statistics nor the share step
        // runs after it.
        if (drawer.Abort()) return errors::New("Aborted");
        if (m.action() != current) {
          // The previous action ends when the first message of the next one arrives, so its time
          // includes the wait for that message.
          if (!current.empty()) Close(&table[current], clock.Now());
          current = m.action();
          table[current] = Recording{.Start = clock.Now()};
        }
        // This is the total the daemon reports, not the completed count, so the recording shows
        // the full size from the first message on.
        table[current].Bytes = m.total();
        // lastUpdate starts at the clock's epoch, so the first message is drawn at once. The
        // comparison is strict: a message exactly 1 ms after the last drawn one is skipped.
        // Skipped messages still update the recording above.
        if (clock.Now() - lastUpdate > std::chrono::milliseconds(1)) {
          drawer.Update(m.action(), source, m.completed(), m.total(), m.speed());
          drawer.Render();
          lastUpdate = clock.Now();
        }
        return Error();
      });
  // This must come before every return below, since uploadFile sits in drawer.Loop() on the other
  // thread. It also comes before the statistics and the share link are printed, so that they do
  // not land on the gauge.
  drawer.Stop();
  if (err) return err;
  if (r.flag("--json")) {
    // No further action follows to close the last recording, so it is closed here.
    if (!current.empty()) Close(&table[current], clock.Now());
    // The statistics of a single file go to the log, whereas uploadFolder writes its own to the
    // output stream.
    log::Print(RecordingsJSON(table));
  }
  if (r.flag("--share")) return ShareFile(r, dest);
  return Error();
}

// The upload runs on a second thread while the calling thread stays in the drawer's loop.
// UploadTask stops the drawer when the stream ends, which lets Loop return; the task's error then
// comes back through the channel. The drawer must be ready for use on entry, and on return it has
// been stopped, whether the upload worked or not.
Error uploadFile(Run& r, const std::string& source, ui::Drawer& drawer) {
  auto device = DeviceName(r);
  if (!device) {
    // The gauge has the screen: give it back before the error is shown.
    drawer.Stop();
    return device.error();
  }
  const std::string dest = Destination(r, source, *device);
  // Draws a first frame before any progress exists, so that the screen is not blank while the
  // daemon starts.
  drawer.Render();
  // Room for one value lets the task hand over its result and finish without waiting for the
  // receiver.
  auto result = concurrent::Chan<Error>::Make(1);
  // The thread uses this function's locals by reference, so it has to be joined before they go out
  // of scope.
  std::thread task([&] { result.Send(UploadTask(r, source, dest, drawer)); });
  drawer.Loop();
  // Waits for the task's result even if the loop ended first, for instance because the user
  // cancelled.
  Error err = *result.Recv();
  task.join();
  return err;
}

// The daemon carries out the job, so by default this returns as soon as the job has started and
// prints how to follow or cancel it. With --json or --share it waits for the job to end. The
// --json branch comes first and returns, so --share has no effect beside it.
Error uploadFolder(Run& r, const std::string& folder) {
  auto device = DeviceName(r);
  if (!device) return device.error();
  const std::string dest = Destination(r, folder, *device);
  const bool json = r.flag("--json");
  UseTransferHooks(r);
  // Taken before the request, so the reported time covers the start of the job as well as the
  // transfer.
  const concurrent::Time start = r.env.clock->Now();
  // With --json no stream is passed for the start messages, which leaves the statistics as the
  // only text on standard output.
  qorsadclient::TransferStart s = r.daemonClient->Upload(folder, dest, r.option(kUploadHostOption), json ? nullptr : &r.out());
  if (s.err) return s.err;
  const std::string& id = s.result.TransferID;
  if (json) {
    if (Error err = r.daemonClient->WaitForUpload(id)) return err;
    // Waiting without an error does not mean that every file arrived. The job's failed files are
    // asked for separately, and if there are any the command fails without printing statistics.
    if (Error err = r.daemonClient->UploadFailures(id)) return err;
    r.out() << TransferStats("Upload", start, s.result.Total.Bytes, r.env.clock->Now() - start) << "\n";
    return Error();
  }
  if (r.flag("--share")) {
    // The link is made only after the job has ended, so that it does not point to a half-filled
    // folder.
    if (Error err = r.daemonClient->WaitForUpload(id)) return err;
    auto url = r.daemonClient->SharePath(dest, "", true);
    if (!url) return url.error();
    r.out() << "\nfolder was shared successfully\nAccess the folder here:  " << *url << "\n";
    return Error();
  }
  if (s.result.Total.Files <= 0) {
    r.out() << "could not find any files to upload... \n";
    return Error();
  }
  r.out() << fmt::format("started upload {}\n", id) << fmt::format("  run 'qorsa-cli archive --abort={}' to cancel\n", id)
          << fmt::format("  run 'qorsa-cli observe --uploadid={}' to view progress\n", id)
          << "  or see 'qorsa-cli list uploads' for information about \n"
          << "  all current, queued or failed uploads\n";
  return Error();
}

// The temporary folder: the first of TMPDIR, TMP, TEMP and TEMPDIR that is set, when it is a
// folder; else /tmp.
std::string TempFolder(fsenv::Env& env) {
  // Only the first variable that is set counts. If TMPDIR names something that is not a folder,
  // the break below leads straight to /tmp and TMP is not tried; a variable set to an empty string
  // has the same effect.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string dir = v;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    auto p = files::FromCommandLine(dir);
    if (!dir.empty() && p) {
      if (auto st = env.Stat(*p); st && st->IsDir()) return dir;
    }
    break;
  }
  return "/tmp";
}

// Standard input in a new file of the temporary folder, readable by this user only.
Result<std::string> StdinToFile(fsenv::Env& env, std::istream& in) {
  const std::string dir = TempFolder(env);
  std::random_device seed;
  std::mt19937 rng(seed());
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name;
  std::unique_ptr<fsenv::WritableFile> f;
  // A new name until one is free, as mkstemp(3) tries.
  for (int attempt = 0;; ++attempt) {
    name = dir + "/.stdin";
    for (int i = 0; i < 6; ++i) name += kLetters[rng() % kLetters.size()];
    auto path = files::FromCommandLine(name);
    if (!path) return errors::Fail(GivenPathError("open", name, path.error()));
    // Exclusive creation fails if the name exists, so an existing file is never opened or
    // overwritten.
    auto made = env.Create(*path, {.perm = 0600, .exclusive = true});
    if (made) {
      f = std::move(*made);
      break;
    }
    // Only a name already in use is worth another try; other errors would come back with every
    // name. Counting from zero, the attempt numbered 100 is the last, which makes 101 tries in
    // all.
    if (errors::ErrnoOf(made.error()) != EEXIST || attempt >= 100) {
      return errors::Fail(GivenPathError("open", name, made.error()));
    }
  }
  char buf[64 * 1024];
  // The last block is usually short, and read then reports failure although it delivered bytes, so
  // gcount decides whether there is still something to write. An input of 100010 bytes is written
  // as 65536 and then 34474 bytes; the next read delivers none and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (Error err = f->Append(std::string_view(buf, static_cast<size_t>(in.gcount())))) {
      (void)f->Close();
      return errors::Fail(GivenPathError("write", name, err));
    }
  }
  // Closing can report a write error that Append did not, so the name is returned only after a
  // successful close.
  if (Error err = f->Close()) return errors::Fail(GivenPathError("close", name, err));
  return name;
}

// The job options are tried first, in the order abort, clear, retry; the first with a non-empty
// value is carried out and everything else on the command line is ignored. Otherwise there is one
// source, a temporary file with standard input or the first word, and its type decides between
// uploadFolder and uploadFile.
Error Archive(Run& r) {
  if (std::string id = r.option("--abort"); !id.empty()) return r.daemonClient->AbortUpload(id);
  if (std::string id = r.option("--clear"); !id.empty()) {
    // "all" is a reserved word here, not an upload's ID.
    return id == "all" ? r.daemonClient->ClearAllUploadHistory() : r.daemonClient->ClearUploadHistory(id);
  }
  if (std::string id = r.option("--retry"); !id.empty()) {
    UseTransferHooks(r);
    r.out() << fmt::format("started retry of upload {}\n", id);
    qorsadclient::TransferStart s = r.daemonClient->RetryUpload(id, &r.out());
    if (s.err) return s.err;
    if (s.result.Total.Files <= 0) return errors::New("could not find any files to retry... ");
    r.out() << fmt::format("  run 'qorsa-cli archive --abort={}' to cancel\n", id)
            << fmt::format("  run 'qorsa-cli observe --uploadid={}' to view progress\n", id);
    return Error();
  }
  const bool fromStdin = r.flag("--stdin");
  const bool json = r.flag("--json");
  std::string given;
  if (fromStdin) {
    auto file = StdinToFile(*r.env.fs, r.in());
    if (!file) return file.error();
    given = *file;
  } else {
    const std::vector<std::string> args = r.words();
    if (args.empty()) return errors::New("You need to provide one or more additional arguments");
    given = args[0];
  }
  auto local = files::FromCommandLine(given);
  if (!local) return errors::Errorf("{}: {}", given, SystemText(local.error()));
  // From here on the parsed form is used, for the messages as well as for the request to the
  // daemon.
  const std::string source = local->String();
  if (source != given && json) log::Printf("Interpreting [{}] as [{}]", given, source);
  auto st = r.env.fs->Stat(*local);
  if (!st) return GivenPathError("stat", source, st.error());
  if (st->IsDir()) return uploadFolder(r, source);

  std::unique_ptr<ui::Drawer> drawer;
  // Progress is drawn only where a person watches a terminal; a pipe gets no cursor escapes.
  if (r.flag("--nogui") || json || fromStdin || (!r.env.screen && !r.env.OutputIsTerminal())) {
    // This drawer takes the gauge's place, so uploadFile runs the same steps with and without a
    // terminal.
    drawer = ui::NewNilDrawer();
  } else {
    // A screen supplied by the environment is used even when the output is not a terminal, which
    // is how tests get a gauge.
    auto gauge = ui::NewGaugeDrawer(source, r.daemonSettings.user().usesiunits(),
                                    r.env.screen ? r.env.screen() : ui::NewTerminalScreen(), SizeCalcCustom);
    if (!gauge) return gauge.error();
    drawer = std::move(*gauge);
  }
  // An error returns before the removal below, so the temporary file of standard input stays on
  // disk after a failed upload.
  if (Error err = uploadFile(r, source, *drawer)) return err;
  if (fromStdin) {
    // A file that is already gone is what this step wants, so ENOENT is not an error.
    if (Error err = r.env.fs->Remove(*local); err && errors::ErrnoOf(err) != ENOENT) {
      return errors::Errorf("remove {}: {}", source, SystemText(err));
    }
  }
  return Error();
}

const char* const kArchiveHelp =
    "Upload a single file or a folder to the qorsacloud archive. It is placed in the\n"
    "Archive folder, in a subfolder named after the current device.\n\n"
    "Use --remote=[path] to set the exact destination, which then lies under Archive/[path].\n\n"
    "Example:\n\n qorsa-cli archive /path/to/file --share\n\n"
    "uploads the file and prints a link to it.\n";

const char* const kArchiveUsage =
    "\nUsage:\n\n"
    " qorsa-cli archive /local/path/to/file --remote=remote/path/to/file\n\n"
    "Examples:\n\n"
    " qorsa-cli archive file\n"
    " qorsa-cli archive folder --remote=folder\n\n"
    "to disable GUI:\n\n qorsa-cli archive file --nogui\n\n"
    "to share and copy link to clipboard (only for single files):\n\n qorsa-cli archive file --share --clipboard\n\n"
    "to upload from stdin:\n"
    "(Note that this will not stream the upload - it will be\n"
    "uploaded via a temporary file.)\n\n"
    " cat example_file_name | qorsa-cli archive -I --remote=remote/path\n\n"
    "Uploading a folder will result in the upload happening in the background.\n"
    "It can be cancelled with qorsa-cli archive --abort=[uploadid]\n"
    "Folder uploads will be added to upload history.\n"
    "They can be cleared with qorsa-cli archive --clear=[uploadid]\n"
    "The entire history can be cleared with qorsa-cli archive --clear=all\n";

}  // namespace

// Archive looks these up by their long names, so -I is found as "--stdin". The names here and in
// the functions above must be changed together.
Command ArchiveCommand() {
  Command c{.name = "archive", .shortHelp = "Archive/upload to qorsacloud", .longHelp = kArchiveHelp};
  c.flags = {{"--share", "only usable for single files. generate a public http url for the file after upload"},
             {"--clipboard", "only usable with --share. copies the shared url to your clipboard"},
             {"-I,--stdin", "use stdin as the file's data. Also means --nogui"},
             {"--json", "dump stats in json after upload. Also means --nogui", true},
             {"--nogui", "don't animate the upload progress"}};
  c.options = {{"--abort", "abort an ongoing or queued upload of a folder", "", false, completeUploadIDs},
               {"--clear", "clear completed folder upload from history"},
               {"--retry", "retry a folder upload with one or more failed files", "", false, completeUploadIDs},
               {"--remote", "upload to this path within the archive"},
               {kUploadHostOption, "", "", true},
               {"--public-share-id", "", "", true},
               {"--public-share-password", "", "", true}};
  c.takesWords = true;
  c.usage = kArchiveUsage;
  c.action = Archive;
  return c;
}

}  // namespace qorsa::cmd
