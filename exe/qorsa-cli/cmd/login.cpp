/*
 * Signs this device in with a token the user pastes. The action is one straight sequence of
 * prompts and daemon calls: licence, token, parsing, login, device setup, and a closing log line.
 * A step that fails ends it with an error, except the final status request. What is already known
 * about the user comes from the daemon's hello reply.
 */
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/device.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "pkg/log/log.h"

namespace qorsa::cmd {
namespace {

Error LoginAction(Run& r) {
  const auto& user = r.helloResponse.userinfo();
  if (r.helloResponse.daemoninfo().loggedin()) return errors::Errorf("Already logged in as {}", user.email());
  // The name is needed only for the device setup at the end, but looking it up here lets a failure
  // show before the user has answered anything or spent a token.
  auto host = r.env.Hostname();
  if (!host) return errors::Errorf("Unable to resolve hostname for device: {}", host.error().Message());
  const std::string& site = r.env.sites.report.website;
  r.out() << "\nBy logging in with this app you accept the terms and conditions of Qorsacloud\n\n    " << site
          << "/en/terms.html\n\nYou agree that we have the right to modify the app, remove or disable features,\n"
             "and disable the entire app.\n\n";
  auto accept = input::GetBoolResponse("accept license (yes/no)", r.in(), r.out());
  if (!accept) return accept.error();
  // Declining the licence ends the command without an error.
  if (!*accept) return Error();
  r.out() << "\nEnter your personal login token. You can generate a personal login token by visiting the "
             "Security tab under account settings. This is typically found at:\n\n"
          << site << "/web/secure\n\n";
  std::string token;
  // An empty line asks again; only a read error leaves the loop without a token.
  while (token.empty()) {
    auto line = input::GetString("Personal login token", r.in(), r.out());
    if (!line) return line.error();
    token = *line;
  }
  auto login = r.daemonClient->ParseLoginObject(token);
  // The reader's own words could quote the token back: the answer names none of it.
  if (!login) {
    return errors::New(
        "\nThat is not a valid login token.\nPlease copy-paste the entire contents of the token "
        "that was generated and nothing else.");
  }
  if (!login->Complete()) return errors::New("\nSorry, the data you pasted was incomplete.\nPlease try again");
  bool useLocal = false;
  // The local config is offered only when the token belongs to the user the daemon already knows.
  // For any other user useLocal stays false and the device is set up anew.
  if (login->Username == user.username()) {
    r.out() << fmt::format("Existing user info found for user [{}]\n", user.email());
    auto answer = input::GetBoolResponse("Use local config? (yes/no)", r.in(), r.out());
    if (!answer) return answer.error();
    useLocal = *answer;
  }
  r.out() << "Logging in. Please wait...\n";
  if (Error err = r.daemonClient->Login(*login, useLocal)) {
    // Tested first, because an unreachable daemon says nothing about the credentials.
    if (qorsadclient::IsUnavailable(err)) {
      return errors::Errorf("Could not connect to qorsad. Is it running on {} ?", r.qorsadHostname());
    }
    std::string msg = rpcerror::FromError(err).Message();
    // Recognised by the wording of the message alone; with other wording the user gets the general
    // error below, with the message in it.
    if (msg.find("The provided authorization grant (e.g., authorization code,") != std::string::npos) {
      return errors::New("Could not login: Provided credentials were incorrect");
    }
    return errors::Errorf("Could not login: {}", msg);
  }
  // Runs only after a successful login. Keeping the local config skips it.
  if (!useLocal) {
    if (Error err = DeviceSetup(*r.daemonClient, *host, r.in(), r.out())) return err;
  }
  auto status = r.daemonClient->GetUserStatus();
  // The login already stands here, so a failed status request only means the name from the token
  // is logged instead.
  if (!status) {
    log::Printf("Logged in as {}", login->Username);
  } else {
    log::Printf("Logged in as {} on {}", status->email(), status->brand());
  }
  return Error();
}

}  // namespace

Command LoginCommand() {
  Command c;
  c.name = "login";
  c.shortHelp = "Login. Necessary for qorsad to run";
  c.longHelp =
      "\nOnce you are logged in you can start using qorsa-cli.\n\n"
      "Logging into qorsacli is done using a Personal login token.\n"
      "This token can be generated on the Security tab under account\n"
      "settings when logged in on our website.\n\n"
      "This token is valid for a short time, and can only be used once.\n"
      "If login fails for any reason, you should generate a new token.\n\n"
      "Once login is complete, you will also be prompted to provide\n"
      "a name for this device which will be used to identify this device\n"
      "on the website.\n ";
  c.action = LoginAction;
  return c;
}

}  // namespace qorsa::cmd
