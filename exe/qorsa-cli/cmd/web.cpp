/*
 * Opens the website's login page in a browser, with the user name and a token fetched from the
 * daemon in the query.
 */
#include <cctype>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "pkg/log/log.h"

namespace qorsa::cmd {
namespace {

// Percent-encodes everything but unreserved characters, for a query value.
std::string QueryEscape(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values. A space
  // becomes %20, and a two-byte UTF-8 "é" becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Error WebAction(Run& r) {
  auto tok = r.daemonClient->GetAuthToken();
  if (!tok) return tok.error();
  std::string shown = r.env.sites.report.website + "/login?username=" + QueryEscape(tok->username) + "&token=";
  // The token itself stays out of the log.
  log::Print("opening " + shown);
  // The error names only the plain website address, so the token does not show up there either.
  if (Error err = r.env.OpenBrowser(shown + QueryEscape(tok->token))) {
    return errors::Errorf("{}: open {} in a browser and log in there", err.Message(), r.env.sites.report.website);
  }
  return Error();
}

}  // namespace

Command WebCommand() {
  Command c;
  c.name = "web";
  c.shortHelp = "Open qorsacloud website";
  c.longHelp = "\nOpen qorsacloud website\n\t";
  c.action = WebAction;
  return c;
}

}  // namespace qorsa::cmd
