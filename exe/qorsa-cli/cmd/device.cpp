/*
 * Picks a free, valid name for this device in a dialogue and has the daemon create it. DeviceSetup
 * fetches the names in use once, derives a default from the host name and asks through
 * inputMultiWordString, which repeats until the answer passes the name rules. The answer is then
 * compared with the fetched names; a taken one starts another round with a new default. Names are
 * compared as a base and a number, as split by parseName, so "pc" and "pc (1)" belong to one
 * series.
 */
#include "exe/qorsa-cli/cmd/device.h"

#include <charconv>
#include <map>
#include <set>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "pkg/strings/strings.h"

namespace qorsa::cmd {
namespace {

// Returns a view into the caller's text, which must outlive it. The casts are needed because
// std::isspace is undefined for negative char values, which bytes outside ASCII can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

ParsedName parseName(std::string_view text) {
  std::string_view t = Trim(text);
  // The last " (" is taken, so "a (1) (2)" splits into "a (1)" and 2.
  size_t open = t.rfind(" (");
  if (!t.empty() && t.back() == ')' && open != std::string_view::npos) {
    // Skips the two characters of " (" and drops the closing bracket. For "pc (3)" the size is 6
    // and open is 2, which gives one character from index 4: "3". The length cannot go below zero,
    // since both brackets were found.
    std::string_view num = Trim(t.substr(open + 2, t.size() - open - 3));
    // std::from_chars accepts a minus sign but no plus sign, so the plus is removed by hand.
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    std::string_view base = Trim(t.substr(0, open));
    // The number counts only if it fills the brackets completely and fits into 64 bits. Otherwise,
    // or when no base is left, the whole trimmed text becomes the base.
    if (!num.empty() && ec == std::errc() && ptr == num.data() + num.size() && !base.empty()) {
      return {std::string(base), n};
    }
  }
  return {std::string(t), std::nullopt};
}

std::string suggestDeviceName(const std::string& candidate, const std::vector<std::string>& existing) {
  std::map<std::string, std::set<int64_t>> used;
  for (const std::string& name : existing) {
    ParsedName p = parseName(name);
    // A name without a number is stored as 0, so "pc" and "pc (0)" take the same place.
    used[p.base].insert(p.number.value_or(0));
  }
  ParsedName c = parseName(candidate);
  auto it = used.find(c.base);
  if (it == used.end()) return candidate;
  if (!it->second.contains(c.number.value_or(0))) return candidate;
  // Counting starts at 1 because 0 stands for the bare name. With 0 and 1 used, "pc" becomes "pc
  // (2)"; with 0 and 2 used, the gap is filled and it becomes "pc (1)".
  int64_t n = 1;
  while (it->second.contains(n)) ++n;
  return fmt::format("{} ({})", c.base, n);
}

// The rules are tried in order and the first broken one gives the message; an empty Error means
// the name is valid. Whether the name is taken is checked in DeviceSetup.
Error validateDeviceNameError(const std::string& name) {
  if (name.size() < 3) return errors::New("the device name must be 3 or more characters");
  if (strings::ToLowerASCII(name) == "qorsa") {
    return errors::Errorf("the device name cannot be [{}]. Please choose a different name", name);
  }
  if (name.find_first_of("<>/\\*&\"=?%:#\n\t") != std::string::npos) {
    return errors::New("the device name cannot contain any of the following chars: <>/\\\\*&\\\"=?%:#");
  }
  return Error();
}

Result<std::string> inputMultiWordString(const std::string& prompt, const std::string& def,
                                         std::istream& in, std::ostream& out) {
  while (true) {
    out << prompt << ": ";
    // Without the flush the prompt could stay in the buffer while the program already waits for
    // input.
    out.flush();
    std::string line;
    if (!input::ReadLine(in, 65536, &line)) return errors::Fail(input::ErrEndOfInput());
    std::string answer(Trim(line));
    // The default is returned without passing the name rules.
    if (answer.empty()) return def;
    Error err = validateDeviceNameError(answer);
    if (!err) return answer;
    out << err.Message() << "\n";
  }
}

Error DeviceSetup(qorsadclient::Cli& cli, const std::string& hostname, std::istream& in,
                  std::ostream& out) {
  auto names = cli.GetRemoteDeviceNames(true);
  if (!names) return names.error();
  std::string suggestion = suggestDeviceName(hostname, *names);
  out << "\nEnter a name to identify this device. Or just press return to use the [default name]\n\n";
  std::string name;
  while (true) {
    auto answer = inputMultiWordString("Device name [" + suggestion + "]", suggestion, in, out);
    if (!answer) return answer.error();
    // suggestDeviceName doubles as the test for a free name, since it returns its input unchanged
    // when that is free. If "pc" is taken and "pc (1)" is not, it gives "pc (1)", which differs
    // from the answer and becomes the next default.
    std::string free = suggestDeviceName(*answer, *names);
    if (free == *answer) {
      name = *answer;
      break;
    }
    out << fmt::format("the device name [{}] was already taken. Please choose a different name\n", *answer);
    suggestion = free;
  }
  if (Error err = cli.CreateDevice(name, api::CreateDeviceRequest::CLI)) {
    out << "Could not create device: " << err.Message() << "\n";
    return err;
  }
  return Error();
}

Command DeviceCommand() {
  Command recreate;
  recreate.name = "recreate";
  recreate.longHelp =
      "Recreates a device that has been deleted on the server.\n\n"
      "If you deleted a device in the webapp, backup cannot continue. Running this "
      "command will\nRecreate the device and recreate any local backups on the server. \n"
      "Files uploaded before deleting the device will be reuploaded.\n";
  recreate.action = [](Run& r) { return r.daemonClient->RestoreLocalDevice(); };

  // The parent sets no action; the work is in its child, recreate.
  Command c;
  c.name = "device";
  c.hidden = true;
  c.children.push_back(std::move(recreate));
  return c;
}

}  // namespace qorsa::cmd
