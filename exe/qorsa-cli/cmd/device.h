// Naming this machine's device on the account.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::cmd {

struct ParsedName {
  std::string base;
  std::optional<int64_t> number;
};
// "pc (3)" -> ("pc", 3); anything else is a base name without a number.
ParsedName parseName(std::string_view text);
// The candidate when it is free among the existing names, else its base name with the smallest
// free number from 1.
std::string suggestDeviceName(const std::string& candidate, const std::vector<std::string>& existing);
Error validateDeviceNameError(const std::string& name);

// Asks until the answer is empty (the default) or a valid name; ErrEndOfInput at the end of
// input.
Result<std::string> inputMultiWordString(const std::string& prompt, const std::string& def,
                                         std::istream& in, std::ostream& out);

// The dialogue that names the device and has the daemon create it.
Error DeviceSetup(qorsadclient::Cli& cli, const std::string& hostname, std::istream& in,
                  std::ostream& out);

}  // namespace qorsa::cmd
