// qorsa-fakecloud: the fake cloud service for runs by hand. Prints where its CA certificate and
// endpoints file are, then serves until SIGINT or SIGTERM (with --persist, then keeps its state).
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/fakecloud/fakecloud.h"

int main(int argc, char** argv) {
  CLI::App app{"qorsa-fakecloud: a stand-in for the cloud service on loopback"};
  qorsa::fakecloud::Options o;
  std::string user, token, accounts;
  bool printLogin = false;
  app.add_option("--dir", o.Dir,
                 "where ca.pem and endpoints.ini are written and the file bodies kept (in fakecloud-data/) "
                 "(default: a new temporary directory)");
  app.add_option("--rest-port", o.RestPort, "REST port (default: ephemeral)");
  app.add_option("--grpc-port", o.GrpcPort, "gRPC port (default: ephemeral)");
  app.add_option("--user", user, "seed one account with this user name");
  app.add_option("--token", token, "the access token of the seeded account");
  app.add_option("--accounts", accounts, "a JSON file of accounts to seed");
  app.add_option("--released-version", o.ReleasedVersion, "the version that the update repository offers");
  app.add_flag("--persist", o.Persist,
               "keep the CA, ports, accounts, sessions and file tree in --dir when stopped, and start from them "
               "again: a restart is then the same service");
  app.add_flag("--print-login-token", printLogin,
               "print a one-time personal login token of the --user account (the text qorsa-cli login asks for)");
  CLI11_PARSE(app, argc, argv);
  if (o.Persist && o.Dir.empty()) {
    std::cerr << "qorsa-fakecloud: --persist needs --dir\n";
    return 2;
  }
  if (printLogin && user.empty()) {
    std::cerr << "qorsa-fakecloud: --print-login-token needs --user\n";
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server task starts

  auto cloud = qorsa::fakecloud::FakeCloud::Start(o);
  if (!cloud) {
    std::cerr << "qorsa-fakecloud: " << cloud.error().Message() << "\n";
    return 1;
  }
  // A restarted fake that kept its state has the account already.
  if (!user.empty() && !(*cloud)->state().Get(user)) {
    qorsa::fakecloud::Account a;
    a.Username = user;
    // Enough of a customer record for the front ends to show an account.
    a.Customer.set_email(user + "@qorsa.example");
    a.Customer.set_account_type(net::qorsa::openapi::customer::v2::AccountType(1));
    a.Customer.set_quota_bytes(int64_t{1} << 40);
    a.Customer.mutable_branding_info()->set_brand_name("Qorsa");
    if (!token.empty()) a.Tokens.push_back(token);
    (*cloud)->state().AddAccount(std::move(a));
  }
  if (!accounts.empty()) {
    std::ifstream in(accounts);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      std::cerr << "qorsa-fakecloud: cannot read " << accounts << "\n";
      return 1;
    }
    auto list = qorsa::fakecloud::AccountsFromJson(ss.str());
    if (!list) {
      std::cerr << "qorsa-fakecloud: " << list.error().Message() << "\n";
      return 1;
    }
    for (auto& a : *list) {
      if (!(*cloud)->state().Get(a.Username)) (*cloud)->state().AddAccount(std::move(a));
    }
  }
  // Nothing reads the call log of a run by hand; the newest calls are enough to look into.
  (*cloud)->log().KeepAtMost(10000);
  std::cout << "rest " << (*cloud)->RestBase() << "\n"
            << "grpc " << (*cloud)->GrpcTarget() << "\n"
            << "ca " << (*cloud)->CaFile() << "\n"
            << "endpoints " << (*cloud)->EndpointsFile() << "\n";
  if (printLogin) {
    std::cout << "login " << (*cloud)->idp().IssuePastedLoginToken(user) << "\n";
  }
  std::cout << std::flush;
  int sig = 0;
  sigwait(&set, &sig);
  (*cloud)->Stop();
  return 0;
}
