#include "exe/qorsad/daemon/profiling/profiling.h"

#include <malloc.h>

#include <cctype>
#include <sstream>

#include <httplib.h>

#include "exe/qorsad/daemon/apiserver/apiserver.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::profiling {
namespace {

// A file that cannot be read counts as empty, so a thread that ends between the directory listing
// and the read still gets a line, with no name and no state.
std::string ReadSmallFile(fsenv::Env& env, const std::string& path) {
  return fsenv::ReadFile(env, localpath::NewFromAbsolute(path)).value_or("");
}

std::string Threads(fsenv::Env& env) {
  std::string out;
  int count = 0;
  if (auto tasks = env.ReadDir(localpath::NewFromAbsolute("/proc/self/task"))) {
    for (const fsenv::DirEntry& e : *tasks) {
      if (e.name.starts_with('.')) continue;
      std::string dir = "/proc/self/task/" + e.name;
      std::string name = ReadSmallFile(env, dir + "/comm");
      // The kernel ends the name with a newline, which would split the thread's line in two.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::string state;
      std::istringstream status(ReadSmallFile(env, dir + "/status"));
      for (std::string line; std::getline(status, line);) {
        // Dropping the six characters of "State:" from "State:\tS (sleeping)" leaves a leading
        // tab, which the loop below strips to give "S (sleeping)".
        if (line.starts_with("State:")) state = line.substr(6);
      }
      while (!state.empty() && std::isspace(static_cast<unsigned char>(state.front()))) state.erase(0, 1);
      out += "thread " + e.name + " " + name + " [" + state + "]\n";
      ++count;
    }
  }
  // The count stands first but is known only after the loop, so the lines are gathered separately.
  return "threads: " + std::to_string(count) + "\n\n" + out;
}

std::string Memory(fsenv::Env& env) {
  // These figures come straight from the allocator of this process; only the part below goes
  // through env.
  struct mallinfo2 mi = ::mallinfo2();
  std::string out = "# allocator\n";
  out += "arena " + std::to_string(mi.arena) + "\n";
  out += "mmapped " + std::to_string(mi.hblkhd) + "\n";
  out += "in_use " + std::to_string(mi.uordblks) + "\n";
  out += "free " + std::to_string(mi.fordblks) + "\n";
  out += "releasable " + std::to_string(mi.keepcost) + "\n";
  out += "\n# process\n";
  std::istringstream status(ReadSmallFile(env, "/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) out += line + "\n";
  }
  return out;
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br><br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "<a href=\"goroutine?debug=1\">goroutine</a>: the threads of this process<br>\n"
    "<a href=\"threadcreate?debug=1\">threadcreate</a>: the number of threads<br>\n"
    "<a href=\"heap?debug=1\">heap</a>: memory statistics<br>\n"
    "<a href=\"allocs?debug=1\">allocs</a>: memory statistics<br>\n"
    "profile, trace, symbol, block, mutex: not supported by this process<br>\n"
    "</body></html>\n";

}  // namespace

std::vector<std::string> RedactArgs(std::vector<std::string> args) {
  // Written as i + 1 < size so that an empty list does not underflow and a proxy word at the very
  // end, having no value, is left alone.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (strings::ToLowerASCII(args[i]) != "proxy") continue;
    std::string& value = args[i + 1];
    // The last "@" separates the host, since a password may hold one too: "a@b:c@h:1" becomes
    // "xxxxx@h:1", where a cut at the first would show "b:c". A value without "@" has no
    // credentials and stays.
    if (size_t at = value.rfind('@'); at != std::string::npos) value = "xxxxx" + value.substr(at);
  }
  return args;
}

ProfilingServer::ProfilingServer(fsenv::Env& env, apiserver::Process& process, int port)
    : env_(env), process_(process), wantPort_(port) {}

ProfilingServer::~ProfilingServer() { Teardown(); }

void ProfilingServer::Setup() {
  std::lock_guard lock(mu_);
  if (server_) return;
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *server_;
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& r) { r.set_content(kIndex, "text/html"); });
  s.Get("/debug/pprof/cmdline", [this](const httplib::Request&, httplib::Response& r) {
    std::string out;
    for (const std::string& a : RedactArgs(process_.Args())) {
      if (!out.empty()) out += '\0';
      out += a;
    }
    r.set_content(out, "text/plain; charset=utf-8");
  });
  for (const char* p : {"/debug/pprof/goroutine", "/debug/pprof/threadcreate"}) {
    s.Get(p, [&e = env_](const httplib::Request&, httplib::Response& r) { r.set_content(Threads(e), "text/plain"); });
  }
  for (const char* p : {"/debug/pprof/heap", "/debug/pprof/allocs"}) {
    s.Get(p, [&e = env_](const httplib::Request&, httplib::Response& r) { r.set_content(Memory(e), "text/plain"); });
  }
  s.Get(R"(/debug/pprof/.*)", [](const httplib::Request& q, httplib::Response& r) {
    r.status = 501;
    r.set_content(q.path + ": not supported by this process\n", "text/plain");
  });
  // Loopback only, whatever "localhost" resolves to.
  port_ = wantPort_ == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", wantPort_) ? wantPort_ : -1);
  if (port_ <= 0) {
    port_ = 0;
    return;  // the port is taken: the server stays in the slot, silently not serving
  }
  thread_ = std::thread([&s] {
    log::Print("debug:started pprof server");
    s.listen_after_bind();
  });
}

void ProfilingServer::Teardown() {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  {
    // Only the handover happens under the lock; stopping and joining outside it keep port() from
    // waiting for the requests under way.
    std::lock_guard lock(mu_);
    if (!server_) return;
    server = std::move(server_);
    thread = std::move(thread_);
    port_ = 0;
  }
  server->stop();
  // There is no thread when the port could not be bound.
  if (thread.joinable()) thread.join();
  log::Print("debug:closed pprof server");
}

int ProfilingServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace qorsa::profiling
