// Texts that must never leave the process in clear: log lines, crash events and diagnostic pages
// pass through Redact, which masks every registered secret with "***".
#pragma once

#include <string>
#include <string_view>

namespace qorsa::secrets {

// Registers a secret for the life of the process; an empty text is ignored.
void Add(std::string secret);

// text with every registered secret replaced by "***".
std::string Redact(std::string_view text);

}  // namespace qorsa::secrets
