// The login result pages, written by a small HTML writer that escapes every value put in.
#pragma once

#include <string>
#include <string_view>

namespace qorsa::openid {

// Text for an HTML element or a quoted attribute value.
std::string HtmlEscape(std::string_view s);

// Logos are the brand's own markup and go in as they are; brand and e-mail are escaped.
std::string LoginOkPage(std::string_view brand, std::string_view email, std::string_view logoLight,
                        std::string_view logoDark);
std::string LoginErrorPage(std::string_view error);

}  // namespace qorsa::openid
