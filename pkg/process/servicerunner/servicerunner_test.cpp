/*
 * Passes a recording service to Run and sends real signals to the process itself, checking the
 * order of the calls, the returned error and the restored signal handling. The case where the
 * signal must kill takes place in a forked child.
 */
#include "pkg/process/servicerunner/servicerunner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace qorsa::servicerunner {
namespace {
namespace servicerunner_test {

// Notes a call before returning its preset error, so a failed call shows up in calls too; an error
// left unset means success.
class Recorder : public Service {
 public:
  Error Init() override {
    calls += "init ";
    return init_err;
  }
  Error Start() override {
    calls += "start ";
    return start_err;
  }
  Error Stop() override {
    calls += "stop ";
    return stop_err;
  }
  std::string calls;
  Error init_err, start_err, stop_err;
};

TEST(ServiceRunnerTest, EachSignalEndsTheWaitWithStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    Recorder r;
    r.stop_err = errors::New("stop failed");
    Options o;
    // Sent from on_waiting because the handlers are in place by then; earlier it would kill the
    // test.
    o.on_waiting = [sig] { kill(getpid(), sig); };
    Error err = servicerunner::Run(r, o);
    EXPECT_EQ(r.calls, "init start stop ") << sig;
    EXPECT_EQ(err.Message(), "stop failed");
    // The default disposition is back afterwards.
    struct sigaction now{};
    // With a null new action sigaction only reports the current one.
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(ServiceRunnerTest, InitOrStartFailureEndsTheRunWithoutStop) {
  Recorder a;
  a.init_err = errors::New("init");
  EXPECT_EQ(servicerunner::Run(a).Message(), "init");
  EXPECT_EQ(a.calls, "init ");
  Recorder b;
  b.start_err = errors::New("listen tcp 127.0.0.1:1: address already in use");
  EXPECT_EQ(servicerunner::Run(b).Message(), "listen tcp 127.0.0.1:1: address already in use");
  EXPECT_EQ(b.calls, "init start ");
}

TEST(ServiceRunnerTest, SignalDuringStartKeepsItsDefaultEffect) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    class Slow : public Recorder {
      Error Start() override {
        kill(getpid(), SIGTERM);  // not caught yet: ends the process
        // Reached only if the signal did not kill; a normal exit makes WIFSIGNALED false in the
        // parent.
        _exit(3);
      }
    } s;
    (void)servicerunner::Run(s);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace servicerunner_test
}  // namespace
}  // namespace qorsa::servicerunner
