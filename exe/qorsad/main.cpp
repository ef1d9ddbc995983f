/*
 * Fills in the start-up options and hands over to Main, whose result becomes the process's exit
 * code. The service factory is chosen at compile time: NewService when its header is found and
 * QORSAD_HAVE_SERVICERUN is defined, otherwise one that makes a NoServer.
 */
#include <memory>

#include "exe/qorsad/entry.h"

#if __has_include("exe/qorsad/daemon/servicerun/servicerun.h") && defined(QORSAD_HAVE_SERVICERUN)
#include "exe/qorsad/daemon/servicerun/servicerun.h"
#define QORSAD_SERVICE_FACTORY qorsa::servicerun::NewService
#endif

#ifndef QORSA_CRASH_DSN
#define QORSA_CRASH_DSN ""
#endif

namespace {

#ifndef QORSAD_SERVICE_FACTORY
// A build without the local API server: starting fails, so the process ends with exit code 1.
class NoServer final : public qorsa::servicerunner::Service {
 public:
  // Succeeds, so that the failure and its message come from Start.
  qorsa::Error Init() override { return {}; }
  qorsa::Error Start() override { return qorsa::errors::New("local API server is not part of this build"); }
  qorsa::Error Stop() override { return {}; }
};
std::unique_ptr<qorsa::servicerunner::Service> NoServerFactory(qorsa::qorsad::ServiceContext) {
  return std::make_unique<NoServer>();
}
#define QORSAD_SERVICE_FACTORY NoServerFactory
#endif

}  // namespace

int main(int argc, char** argv) {
  qorsa::qorsad::EntryOptions opts;
  opts.factory = QORSAD_SERVICE_FACTORY;
  opts.crash_dsn = QORSA_CRASH_DSN;
  opts.env = &qorsa::fsenv::Default();
  return qorsa::qorsad::Main(argc, argv, opts);
}
