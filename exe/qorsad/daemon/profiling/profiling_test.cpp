#include "exe/qorsad/daemon/profiling/profiling.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/apiserver/testing.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::profiling {
namespace {
namespace profiling_test {

TEST(Profiling, ServesOnLoopbackWithCredentialsHidden) {
  apiserver::testing::FakeProcess process;
  process.SetArgs({"/usr/bin/qorsad", "PROXY", "bob:s3cret@proxy.lan:3128", "port", "1"});
  ProfilingServer p(fsenv::Default(), process, 0);
  p.Setup();
  p.Setup();  // a second switch-on keeps the one server
  ASSERT_GT(p.port(), 0);
  httplib::Client c("127.0.0.1", p.port());
  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  EXPECT_EQ(cmd->body, std::string("/usr/bin/qorsad\0PROXY\0xxxxx@proxy.lan:3128\0port\0001", 49));
  EXPECT_EQ(cmd->body.find("s3cret"), std::string::npos);
  // The list as it stands at each request: the proxy words consumed since then are gone.
  process.SetArgs({"/usr/bin/qorsad", "port", "1"});
  auto later = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, std::string("/usr/bin/qorsad\0port\0001", 22));

  struct Case {
    const char* path;
    int status;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", 200, "cmdline"},
      {"/debug/pprof/goroutine", 200, "threads: "},
      {"/debug/pprof/heap", 200, "in_use "},
      {"/debug/pprof/profile", 501, "not supported"},
      {"/debug/pprof/trace", 501, "not supported"},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_NE(r->body.find(k.contains), std::string::npos) << k.path << ": " << r->body;
  }
  const int port = p.port();
  p.Teardown();
  EXPECT_EQ(p.port(), 0);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/debug/pprof/"));
  p.Teardown();  // nothing running: nothing happens
}

// The thread and memory pages tell what the process's files say, read through the Env.
TEST(Profiling, PagesReadTheProcessFilesThroughTheEnv) {
  memenv::MemEnv mem;
  auto put = [&](const std::string& path, const std::string& text) {
    const auto p = localpath::NewFromAbsolute(path);
    ASSERT_FALSE(fsenv::MakeDirAll(mem, p.MustDir()));
    ASSERT_FALSE(fsenv::WriteFile(mem, p, text));
  };
  put("/proc/self/task/101/comm", "qorsad\n");
  put("/proc/self/task/101/status", "Name:\tqorsad\nState:\tS (sleeping)\n");
  put("/proc/self/task/102/comm", "upload\n");
  put("/proc/self/task/102/status", "State:\tR (running)\n");
  put("/proc/self/status", "Name:\tqorsad\nVmRSS:\t  1234 kB\nThreads:\t2\nSigQ:\t0/1\n");
  apiserver::testing::FakeProcess process;
  ProfilingServer p(mem, process, 0);
  p.Setup();
  ASSERT_GT(p.port(), 0);
  httplib::Client c("127.0.0.1", p.port());
  auto threads = c.Get("/debug/pprof/goroutine");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->body, "threads: 2\n\nthread 101 qorsad [S (sleeping)]\nthread 102 upload [R (running)]\n");
  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_TRUE(heap->body.ends_with("\n# process\nVmRSS:\t  1234 kB\nThreads:\t2\n")) << heap->body;
}

TEST(Profiling, RedactArgsTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RedactArgs(V{"q", "proxy", "u:p@h:1"}), (V{"q", "proxy", "xxxxx@h:1"}));
  EXPECT_EQ(RedactArgs(V{"q", "proxy", "a@b:c@h:1"}), (V{"q", "proxy", "xxxxx@h:1"}));
  EXPECT_EQ(RedactArgs(V{"q", "proxy", "h:1"}), (V{"q", "proxy", "h:1"}));
  // A proxy word without a value must not make the loop read past the list.
  EXPECT_EQ(RedactArgs(V{"q", "proxy"}), (V{"q", "proxy"}));
  EXPECT_EQ(RedactArgs(V{"q", "other", "u:p@h:1"}), (V{"q", "other", "u:p@h:1"}));
}

}  // namespace profiling_test
}  // namespace
}  // namespace qorsa::profiling
