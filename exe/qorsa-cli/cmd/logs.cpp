// What the daemon has recorded: the dump of its backup database, a tree dump of the sync engine
// decompressed, the latest changes of sync, where its log file is and its log lines as they are
// written.
#include <charconv>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/termtext.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/file/gziputil/gziputil.h"
#include "pkg/rpc/qorsad/observe.h"
#include "pkg/path/files/cmdline.h"

namespace qorsa::cmd {

namespace {

// The words go to the daemon client as typed, and its error is the result of the command.
Error Dump(Run& r) { return r.daemonClient->Dump(r.words(), r.out()); }

// The decompressed bytes of a tree dump, unchanged; what came before a damaged part stays written.
Error DecodeTree(Run& r) {
  // Relies on exactWords being 1 in DecodetreeCommand, which guarantees that there is a first
  // word.
  const std::string path = r.words().at(0);
  auto local = files::FromCommandLine(path);
  if (!local) return errors::Errorf("open {}: {}", path, SystemText(local.error()));
  auto in = r.env.fs->Open(*local);
  if (!in) return errors::Errorf("open {}: {}", path, SystemText(in.error()));
  // Decompress pulls compressed bytes through the first function and hands decoded pieces to the
  // second, so this code never holds the whole file.
  Error err = gziputil::Decompress(
      [&](std::span<char> buf) -> Result<size_t> {
        auto n = (*in)->Read(buf);
        if (!n) return errors::Fail(errors::Errorf("read {}: {}", path, SystemText(n.error())));
        return n;
      },
      [&](std::string_view piece) {
        r.out().write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The stream is checked after each piece, so a failed write is reported as soon as it
        // shows.
        return r.out() ? Error() : errors::New("write to standard output failed");
      });
  // Flushed before the error is looked at, so the part decoded ahead of any damage is out before
  // the message.
  r.out().flush();
  if (err) return errors::Errorf("{} is not a complete tree dump: {}", path, err.Message());
  return {};
}

// The path comes with the hello reply, so no further request is made.
Error Logfile(Run& r) {
  r.out() << r.helloResponse.daemoninfo().logfilepath() << "\n";
  return {};
}

Error Tail(Run& r) { return r.daemonClient->Tailf(r.out()); }

// The whole text must be a number: "10" gives 10, while "10x" stops at the x and fails the end
// check. Empty text and values beyond 64 bits fail through ec. A minus sign is accepted, a plus
// sign or a leading blank is not.
Result<int64_t> ChangeCount(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return errors::Fail(errors::Errorf("invalid value \"{}\" for -n: a whole number is expected", text));
  }
  return n;
}

// The lines name files of other devices: a terminal gets them without control characters.
Error SyncLog(Run& r) {
  // Decides both whether lines are cleaned and, when watching, whether cursor escapes may be
  // written. Output to a file or pipe is not treated as a terminal.
  const bool terminal = r.env.OutputIsTerminal();
  auto clean = [terminal](std::string_view line) { return TerminalText(line, terminal); };
  // Watching takes over completely: the count is not read on this path.
  if (r.flag("--watch")) {
    return qorsadclient::WatchSyncLog(*r.daemonClient, {.out = &r.out(),
                                                        .clock = r.env.clock,
                                                        .clean = clean,
                                                        .cursorEscapes = terminal,
                                                        .catchCtrlC = r.env.transferHooks.catchCtrlC,
                                                        .exit = r.env.transferHooks.exit});
  }
  // Parsed again because checkWords only tests the value and keeps nothing.
  auto n = ChangeCount(r.option("--n"));
  if (!n) return n.error();
  auto lines = r.daemonClient->SyncLog(*n);
  if (!lines) return lines.error();
  // The line end is added after cleaning, so it is not subject to it.
  for (const std::string& line : *lines) r.out() << clean(line) << "\n";
  return {};
}

}  // namespace

Command DumpCommand() {
  Command c{.name = "dump", .shortHelp = "Dump the local backupdatabase"};
  c.longHelp =
      "\nWrites a simplified representation of each folders backup state to stdout\n\n"
      "Only files that have been backed up to the server are included in the dump\n\n"
      "The dump is written in json with a single folder and all its files on a single line\n\t";
  c.takesWords = true;
  c.action = Dump;
  return c;
}

Command DecodetreeCommand() {
  Command c{.name = "decodetree", .shortHelp = "decode a dumped tree", .hidden = true};
  c.takesWords = true;
  c.wordsUsage = "FILE";
  // DecodeTree reads its first word without a check of its own, so this must not be relaxed alone.
  c.exactWords = 1;
  c.action = DecodeTree;
  return c;
}

Command SyncLogCommand() {
  Command c{.name = "log", .shortHelp = "See the -n last changes in the sync folder"};
  c.longHelp =
      "See the N latest changes in the sync folder:\n\n  qorsa-cli sync log -n N\n\n"
      "Watch sync changes as they happend\n\n  qorsa-cli sync log --watch\n";
  c.flags = {{"-w,--watch", "watch sync changes as they occur"}};
  // The default is text as well and takes the same way through ChangeCount as a typed value.
  c.options = {{"-n,--n", "the N last changes", "10"}};
  c.takesWords = true;
  // Uses the same parser as the action, and does so with --watch too, so a bad count is an error
  // even where SyncLog would not read it.
  c.checkWords = [](Run& r) {
    auto n = ChangeCount(r.option("--n"));
    return n ? Error() : n.error();
  };
  c.action = SyncLog;
  return c;
}

Command LogfileCommand() {
  Command c{.name = "logfile", .shortHelp = "Print the location of the logfile"};
  c.longHelp =
      "Print the location of the logfile.\n\n"
      "The logfile location can be changed by editing the ini file.\n"
      "It can be found or created in the following location:\n"
      "Linux & FreeBSD:\n/etc/qorsad/config.ini\n\n"
      "macOS:\n~/.config/qorsad.ini\n\n"
      "Windows:\n[installdir]\\config.ini\n(installdir is the same dir as the qorsad.exe executable)\n\n"
      "To set the location to, for example, /var/log, add the following:\n\n"
      "[settings]\nLogfileDir=/var/log\n";
  // Words are accepted, but Logfile reads none of them.
  c.takesWords = true;
  c.action = Logfile;
  return c;
}

Command TailCommand() {
  Command c{.name = "tail", .shortHelp = "Watch the logfile stream"};
  c.longHelp =
      "\n Unlike normal tail we cannot go 5 lines back since\n"
      " those are already on the disk. we only start the stream\n"
      " as it is.\n\n ";
  // As with logfile, words are accepted and have no effect on the action.
  c.takesWords = true;
  c.action = Tail;
  return c;
}

}  // namespace qorsa::cmd
