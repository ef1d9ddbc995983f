// Names that come from the service or from other devices, made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qorsa::cmd {

// On a terminal, every control character but tab and newline (C0, DEL and the C1 range of
// UTF-8) becomes "?", so a remote name cannot move the cursor or change the terminal's state;
// elsewhere the text is left as it is.
std::string TerminalText(std::string_view text, bool terminal);

}  // namespace qorsa::cmd
