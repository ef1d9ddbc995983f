/*
 * Builds the two HTML pages shown after a login attempt by joining fixed markup with the caller's
 * values. Brand and error text pass through HtmlEscape on the way in; the logos are inserted as
 * markup.
 */
#include "pkg/auth/openid/page.h"

namespace qorsa::openid {

// Works byte by byte, so UTF-8 text passes through unchanged: "a<b" gives "a&lt;b". As & is
// replaced like the rest, text that is already escaped gets escaped twice.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A zero byte turns into the UTF-8 form of U+FFFD, the replacement character.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Both logos are in the page; the browser's colour scheme decides which one is displayed, so the
// class names must match those in LoginOkPage.
const char* kStyle = R"(<style>
body { font-family: system-ui, sans-serif; display: flex; align-items: center; justify-content: center;
       min-height: 100vh; margin: 0; background: #fff; color: #222; }
main { text-align: center; }
.logo-dark { display: none; }
@media (prefers-color-scheme: dark) {
  body { background: #1b1b1f; color: #eee; }
  .logo-dark { display: block; }
  .logo-light { display: none; }
}
.check { font-size: 64px; color: #2e9e44; }
</style>)";

}  // namespace

std::string LoginOkPage(std::string_view brand, std::string_view email, std::string_view logoLight,
                        std::string_view logoDark) {
  (void)email;  // passed for the page's owner; not shown
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Logged in to ";
  out += HtmlEscape(brand);
  out += "</title>\n";
  out += kStyle;
  out += "\n</head>\n<body>\n<main>\n<div class=\"logo-dark\">";
  out += logoDark;
  out += "</div>\n<div class=\"logo-light\">";
  out += logoLight;
  out += "</div>\n<div class=\"check\">&#10004;</div>\n<h1>Successfully logged in</h1>\n"
         "<p>You can now close this window</p>\n</main>\n</body>\n</html>\n";
  return out;
}

std::string LoginErrorPage(std::string_view error) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>login failure</title>\n";
  out += kStyle;
  out += "\n</head>\n<body>\n<main>\n<h1>login failure</h1>\n<p>Error logging in (";
  out += HtmlEscape(error);
  out += ") sorry</p>\n</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace qorsa::openid
