/*
 * Derives the device identifier from the host identifier or, failing that, from a hardware
 * address. GetDeviceID tries the two files through HostID first, then takes the first interface
 * that is up and has an address, and hashes the text it found. The order of sources and the exact
 * text decide the result, so changing either gives existing machines a new identifier.
 */
#include "pkg/auth/deviceid/deviceid.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::deviceid {
namespace {

// systemd's identifier first, then the older D-Bus copy of it.
constexpr std::string_view kHostIDFiles[] = {"etc/machine-id", "var/lib/dbus/machine-id"};

// A shorter text is too weak to tell machines apart.
constexpr std::size_t kMinHostIDLength = 10;

// A file that cannot be read is passed over silently, one with too short a text is logged, and
// both lead on to the next file.
Result<std::string> HostID(fsenv::Env& env, const localpath::LPath& root) {
  for (std::string_view file : kHostIDFiles) {
    auto text = fsenv::ReadFile(env, root.Join(file));
    if (!text) continue;
    std::string id(strings::TrimSpace(*text));
    // Only the last blank-separated word is the identifier.
    if (auto space = id.rfind(' '); space != std::string::npos) id.erase(0, space + 1);
    if (id.size() >= kMinHostIDLength) return id;
    log::Print("Unvalid uuid returned");
  }
  return errors::Fail(errors::New("Unvalid uuid returned"));
}

}  // namespace

std::string FormatHardwareAddr(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errors::Fail(errors::Errorf("getifaddrs: {}", std::strerror(errno)));
  std::vector<Interface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs gives an entry per address, and ifa_addr may be null. The AF_PACKET entries are
    // the ones that carry a hardware address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // sll_addr has room for 8 bytes, while some link types report a greater length, so the copy is
    // capped.
    std::string addr(reinterpret_cast<const char*>(ll->sll_addr), std::min<std::size_t>(ll->sll_halen, 8));
    // Loopback reports zeros. Kept as an address, they would give the same identifier on different
    // machines.
    if (std::all_of(addr.begin(), addr.end(), [](char c) { return c == 0; })) addr.clear();
    out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, std::move(addr)});
  }
  freeifaddrs(list);
  return out;
}

Result<std::string> GetDeviceID(const Host& host) {
  if (!host.env) return errors::Fail(errors::New("device id: no file system given"));
  fsenv::Env& env = *host.env;
  if (auto id = HostID(env, host.root)) return md5::Checksum(*id);
  // A failed listing is not passed on; it ends in the same error as a list without a usable
  // interface.
  auto interfaces = host.interfaces ? host.interfaces() : SystemInterfaces();
  if (interfaces) {
    for (const Interface& i : *interfaces) {
      if (i.up && !i.hardwareAddr.empty()) return md5::Checksum(FormatHardwareAddr(i.hardwareAddr));
    }
  }
  return errors::Fail(errors::New("No mac addr detected"));
}

}  // namespace qorsa::deviceid
