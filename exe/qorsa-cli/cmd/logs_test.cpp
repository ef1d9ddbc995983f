// The dump, decodetree, logfile and tail commands against a fake daemon, and decodetree with no
// daemon at all.
#include <fstream>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::cmd {
namespace {
namespace logs_test {

// Binary mode keeps gzip bytes and newlines as given, and trunc replaces a file already there.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(Decodetree, PrintsTheDecompressedBytesOrSaysWhyNot) {
  // The rows below cover a whole dump, a file that is not gzip, a missing file, a truncated one
  // and a missing argument.
  clitest::TempDir dir;
  // Two members read as one stream; bytes that are not text pass unchanged.
  const std::string first = "{\"tree\":[1,2]}\n", second = std::string("\0\xff\n", 3);
  // Each GZIP call makes a complete member, so this file holds two back to back. A reader that
  // stopped after the first would lose the three bytes of second, whose explicit length keeps its
  // leading zero byte.
  WriteFile(dir / "tree.gz", *gziputil::GZIP(first) + *gziputil::GZIP(second));
  WriteFile(dir / "plain.json", "{\"not\":\"compressed\"}");
  std::string cut = *gziputil::GZIP(std::string(100'000, 'x') + "tail");
  // A gzip member ends in an 8-byte trailer, so dropping 10 bytes takes the trailer and the last
  // two bytes of the compressed data. The header stays valid, and the damage shows only while
  // reading.
  cut.resize(cut.size() - 10);
  WriteFile(dir / "cut.gz", cut);
  // No daemon listens on this port: decodetree never asks for one.
  fakedaemon::FakeDaemon none(fakedaemon::Script{});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact, or for the cut file a prefix
    std::string err;  // a part of the error output
  };
  const Case cases[] = {
      {{"decodetree", dir / "tree.gz"}, 0, first + second, ""},
      {{"decodetree", dir / "plain.json"}, 1, "", dir / "plain.json" + " is not a complete tree dump: gzip: invalid header"},
      {{"decodetree", dir / "gone.gz"}, 1, "", "open " + (dir / "gone.gz") + ": No such file or directory"},
      {{"decodetree", dir / "cut.gz"}, 1, "xxxx", "unexpected EOF"},
      {{"decodetree"}, 1, "", "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    clitest::Outcome o = clitest::Run(none, c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back() << "\n" << o.err;
    // The test fixes no number of x's that must come out before the error, so this row compares
    // only the start of the output.
    if (c.args.back().ends_with("cut.gz")) {
      EXPECT_TRUE(o.out.starts_with(c.out)) << "what came before the damage is printed";
    } else {
      EXPECT_EQ(o.out, c.out) << c.args.back();
    }
    // An empty c.err is found at position 0, so the successful row passes whatever the error
    // output holds.
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args.back() << "\n" << o.err;
  }
  // Checked after the whole loop, so the failing rows too must have made no call.
  EXPECT_TRUE(none.Calls().empty());
}

// The dump is read through the run's file system, and a failing read is told, not taken for
// the end of the dump.
TEST(Decodetree, ReadsThroughTheRunsFileSystemAndTellsAFailingRead) {
  // The dump exists only in this memory file system, so a command that went to the disk would not
  // find /dumps/tree.gz.
  memenv::MemEnv mem;
  const auto dumps = localpath::NewFromAbsolute("/dumps");
  ASSERT_FALSE(mem.MakeDir(dumps));
  ASSERT_FALSE(fsenv::WriteFile(mem, dumps.Join("tree.gz"), *gziputil::GZIP("{\"in\":\"memory\"}\n")));
  faultenv::FaultEnv fault(mem);
  fakedaemon::FakeDaemon none(fakedaemon::Script{});
  // The hook replaces the run's file system. No fault is set yet, so this run shows that the
  // wrapped file reads normally.
  clitest::Outcome ok = clitest::Run(none, {"decodetree", "/dumps/tree.gz"}, "", [&](Environment& e) { e.fs = &fault; });
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"in\":\"memory\"}\n");
  // Only Read fails, so the file still opens and the message must begin with "read", not "open".
  // The file is the same as in the run above, which leaves the fault as the only difference.
  fault.Inject({.op = faultenv::Op::Read, .err = EIO});
  clitest::Outcome broken = clitest::Run(none, {"decodetree", "/dumps/tree.gz"}, "", [&](Environment& e) { e.fs = &fault; });
  EXPECT_EQ(broken.code, 1);
  // No dump text may come out when the read fails.
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("read /dumps/tree.gz: Input/output error"), std::string::npos) << broken.err;
}

TEST(Dump, WritesEachChunkOnItsLineUntilTheLastAndKeepsWhatCameBeforeAFailure) {
  std::vector<std::string> flags;
  grpc::Status end = grpc::Status::OK;
  bool last = true;
  fakedaemon::Script s = clitest::Greeting();
  // The handler captures last and end by reference. Changing them between runs therefore changes
  // how the same daemon ends its next stream.
  s.Dump = [&](const api::DumpRequest& req, std::vector<api::DumpResponse>* out) {
    flags.assign(req.flags().begin(), req.flags().end());
    // The chunks carry no newline of their own; the line ends expected in the output are added by
    // the command.
    for (const char* chunk : {R"({"backuproot":"/a","folder":"/","files":[]})", R"({"backuproot":"/b"})"}) {
      out->emplace_back().set_chunk(chunk);
    }
    if (last) out->emplace_back().set_last(true);
    return end;
  };
  fakedaemon::FakeDaemon d(s);
  clitest::Outcome o = clitest::Run(d, {"dump", "x", "y"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"backuproot\":\"/a\",\"folder\":\"/\",\"files\":[]}\n{\"backuproot\":\"/b\"}\n");
  EXPECT_EQ(flags, (std::vector<std::string>{"x", "y"}));

  // Now both chunks arrive, no closing record follows, and the stream ends with an error status.
  // The printed lines must stay the same while the exit code turns to 1.
  last = false;
  end = grpc::Status(grpc::StatusCode::INTERNAL, "No such bucket");
  o = clitest::Run(d, {"dump"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "{\"backuproot\":\"/a\",\"folder\":\"/\",\"files\":[]}\n{\"backuproot\":\"/b\"}\n");
  EXPECT_NE(o.err.find("No such bucket"), std::string::npos) << o.err;

  // A stream cut short without its closing record is no success either.
  end = grpc::Status::OK;
  // last is still false, so an OK status is all that the command gets at the end. It must notice
  // the missing record itself.
  o = clitest::Run(d, {"dump"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("ended before its last record"), std::string::npos) << o.err;
}

TEST(LogCommands, LogfileAndTail) {
  fakedaemon::Script s = clitest::Greeting();
  // Copied before s.Hello is replaced, so that the new handler can call the old one. Calling
  // s.Hello from inside it would call itself.
  auto hello = s.Hello;
  s.Hello = [hello](const api::HelloRequest& req, api::HelloResponse* r) {
    grpc::Status st = hello(req, r);
    r->mutable_daemoninfo()->set_logfilepath("/var/log/qorsad/qorsad.log");
    return st;
  };
  s.Tailf = [](const api::TailfRequest&, std::vector<api::TailfResponse>* out) {
    // One message with two data entries and then one with a single entry: the output must keep the
    // order within a message as well as between messages.
    auto& m = out->emplace_back();
    m.add_data("line one\n");
    m.add_data("line two\n");
    out->emplace_back().add_data("line three\n");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the daemon stopped");
  };
  fakedaemon::FakeDaemon d(s);
  clitest::Outcome o = clitest::Run(d, {"logfile"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "/var/log/qorsad/qorsad.log\n");
  o = clitest::Run(d, {"tail"});
  EXPECT_EQ(o.out, "line one\nline two\nline three\n");
  EXPECT_EQ(o.code, 1) << "the end of the stream is reported";
  EXPECT_NE(o.err.find("ERROR  the daemon stopped"), std::string::npos) << o.err;
}

}  // namespace logs_test
}  // namespace
}  // namespace qorsa::cmd
