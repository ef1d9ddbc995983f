// The fake cloud, a client logged in to it, a local-file index and a download loop on a fake
// clock, for the tests of this package.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/concurrent/clock.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/log/log.h"
#include "pkg/network/download/download.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/report/trace/trace.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::download {

// Collects the process log while it lives.
class Lines {
 public:
  Lines() {
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += std::string(l) + "\n";
    });
  }
  ~Lines() { log::SetOutput(nullptr); }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    return text_.find(part) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using cloudtest::Content;

inline std::string ReadAll(const LPath& p) {
  std::ifstream in(p.String(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const LPath& p, const std::string& bytes) {
  std::ofstream out(p.String(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline int64_t MtimeMs(const LPath& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    api_ = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud_->Endpoints(), concurrent::RealClock());
    char tmpl[] = "/tmp/qorsa-download-XXXXXX";
    dir_ = localpath::NewFromAbsolute(mkdtemp(tmpl));
    auto opened = localfiles::NewDB(fsenv::Default(), dir_.Join("localfiles.db"));
    ASSERT_TRUE(opened.db) << opened.err.Message();
    db_ = std::move(opened.db);
    timeouts_ = std::make_unique<timeout::TimeoutLoop>(clock_, trace::NewDevnullTracer());
    loop_ = NewLoop(nullptr, throttler::NewSimpleThrottler(4), throttler::NewThrottler(30), api_.downloads.get(), db_.get(),
                    nullptr, Options{.Fs = &fsenv::Default(), .Clock = &clock_, .Timeouts = timeouts_.get()});
  }
  void TearDown() override {
    loop_.reset();
    timeouts_.reset();
    if (db_) (void)db_->Close();
    httputil::SetExtraRootsPem("");
    std::filesystem::remove_all(dir_.String());
  }

  fakecloud::Files& files() { return cloud_->files(); }

  // The file on the fake and a request for it into dest.
  DownloadRequest Put(const std::string& name, const std::string& content, const LPath& dest) {
    files().AddFile("alice", "/sync/" + name, content);
    DownloadRequest r;
    r.SourcePath = remotepath::RPath(remotepath::Sync, "/" + name);
    r.DestPath = dest;
    r.Checksum = md5::Checksum(content);
    r.Size = int64_t(content.size());
    r.Modified = 1700000000123;
    net::qorsa::openapi::ContentRef ref;
    ref.mutable_file_revision()->set_username("alice");
    ref.mutable_file_revision()->set_checksum(r.Checksum);
    r.ContentRef = ref;
    return r;
  }

  // The download GETs the fake saw, in order.
  std::vector<fakecloud::Call> Downloads() {
    std::vector<fakecloud::Call> out;
    for (const auto& c : cloud_->log().Of("rest")) {
      if (c.Path.starts_with("/dl/")) out.push_back(c);
    }
    return out;
  }

  // Runs fn while another task moves the fake clock on, so that watchdogs fire in real
  // milliseconds.
  template <class F>
  auto WithTimePassing(F fn, const std::atomic<bool>* begin = nullptr) {
    std::atomic<bool> stop{false};
    std::thread mover([&] {
      // Time starts only once the call has got as far as the test wants, however slow the machine.
      if (begin) (void)testsupport::Eventually([&] { return begin->load() || stop.load(); }, std::chrono::minutes(5));
      while (!stop.load()) {
        clock_.Advance(std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto r = fn();
    stop = true;
    mover.join();
    return r;
  }

  concurrent::FakeClock clock_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  qftp::Clients api_;
  LPath dir_;
  std::unique_ptr<localfiles::LocalFileDBImpl> db_;
  std::unique_ptr<timeout::TimeoutLoop> timeouts_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qorsa::download
