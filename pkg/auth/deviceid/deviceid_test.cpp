/*
 * Runs GetDeviceID on a temporary root and made-up interface lists, so that the choice of source
 * can be checked without depending on the machine. Expected identifiers are computed as the MD5 of
 * the source text, which pins down that exact text. One test reads the real system and limits
 * itself to what holds on any Linux machine.
 */
#include "pkg/auth/deviceid/deviceid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/capturedlog.h"
#include "pkg/strings/strings.h"

namespace qorsa::deviceid {
namespace {
namespace deviceid_test {

// Stands in for the root directory: files written here are found by GetDeviceID under the same
// relative paths as on a real system.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/deviceid_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(dir_); }
  localpath::LPath Root() const { return localpath::NewFromAbsolute(dir_); }
  // Creates the parent directories first, since the new root is empty and the identifier files lie
  // one or more levels down.
  void Write(std::string_view rel, std::string_view text) {
    auto p = Root().Join(rel);
    auto parent = localpath::NewFromAbsolute(std::filesystem::path(p.String()).parent_path().string());
    ASSERT_FALSE(fsenv::MakeDirAll(fsenv::Default(), parent));
    ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), p, text));
  }

 private:
  std::string dir_;
};

const std::string kMac("\x0a\x1b\x2c\x3d\x4e\x5f", 6);
// The length is given because the address contains zero bytes; as a plain C string it would end
// after the first byte.
const std::string kMac2("\x02\x00\x00\x00\x00\x01", 6);

TEST(DeviceID, FromHostIdentifierOrFirstUsableInterface) {
  // An absent optional means no file, which differs from an empty one. In the nine-character case
  // lo has no address and eth0 is down, so eth1 is the first usable interface.
  struct Case {
    const char* what;
    std::optional<std::string> machineID, dbusID;
    std::vector<Interface> interfaces;
    std::string want;  // the source text whose MD5 is the identifier; empty: fails
  } cases[] = {
      {"machine-id", "0123456789abcdef0123456789abcdef\n", "ffffffffffffffffffffffffffffffff", {{"eth0", true, kMac}},
       "0123456789abcdef0123456789abcdef"},
      {"D-Bus copy when machine-id is missing", std::nullopt, " fedcba9876543210fedcba9876543210 \n", {},
       "fedcba9876543210fedcba9876543210"},
      {"ten characters are enough", "1234567890", std::nullopt, {{"eth0", true, kMac}}, "1234567890"},
      {"nine fall back to the hardware address", "123456789", std::nullopt,
       {{"lo", true, ""}, {"eth0", false, kMac2}, {"eth1", true, kMac}}, "0a:1b:2c:3d:4e:5f"},
      {"empty file", "", "  \n", {{"eth0", true, kMac2}}, "02:00:00:00:00:01"},
      {"only loopback", std::nullopt, std::nullopt, {{"lo", true, ""}}, ""},
      {"nothing up", std::nullopt, std::nullopt, {{"eth0", false, kMac}}, ""},
  };
  for (const auto& c : cases) {
    // A new root for each case, so that no file of an earlier case is found.
    TempRoot root;
    if (c.machineID) root.Write("etc/machine-id", *c.machineID);
    if (c.dbusID) root.Write("var/lib/dbus/machine-id", *c.dbusID);
    auto list = c.interfaces;
    // The lister holds a copy of the list and returns it unchanged at each call.
    Host host{.env = &fsenv::Default(),
              .root = root.Root(),
              .interfaces = [list]() -> Result<std::vector<Interface>> { return list; }};
    auto id = GetDeviceID(host);
    if (c.want.empty()) {
      ASSERT_FALSE(id) << c.what;
      EXPECT_EQ(id.error().Message(), "No mac addr detected") << c.what;
      continue;
    }
    ASSERT_TRUE(id) << c.what << ": " << id.error().Message();
    EXPECT_EQ(*id, md5::Checksum(c.want)) << c.what;
    EXPECT_EQ(id->size(), 32u) << c.what;
  }
}

TEST(DeviceID, ShortHostIdentifierIsLogged) {
  TempRoot root;
  root.Write("etc/machine-id", "123456789");
  log::CapturedLog logs;
  Host host{.env = &fsenv::Default(),
            .root = root.Root(),
            .interfaces = [] { return Result<std::vector<Interface>>({{"e", true, kMac}}); }};
  ASSERT_TRUE(GetDeviceID(host));
  // The call succeeds through the interface, so the log line is the only sign that the file's text
  // was rejected.
  EXPECT_TRUE(logs.Has("Unvalid uuid returned"));
}

TEST(DeviceID, FailedListingFails) {
  TempRoot root;
  Host host{.env = &fsenv::Default(), .root = root.Root(),
            .interfaces = []() -> Result<std::vector<Interface>> { return errors::Fail(errors::New("netlink")); }};
  auto id = GetDeviceID(host);
  ASSERT_FALSE(id);
  // The lister's own error, "netlink", does not reach the caller.
  EXPECT_EQ(id.error().Message(), "No mac addr detected");
}

TEST(DeviceID, StableAndFollowsTheFirstUsableInterface) {
  TempRoot root;
  std::vector<Interface> list = {{"eth0", true, kMac}, {"eth1", true, kMac2}};
  // The list is captured by reference, so taking eth0 down below is seen by the next call. The
  // identifier then moves to eth1, which shows that nothing is remembered between calls.
  Host host{.env = &fsenv::Default(),
            .root = root.Root(),
            .interfaces = [&list] { return Result<std::vector<Interface>>(list); }};
  auto a = GetDeviceID(host), b = GetDeviceID(host);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  list[0].up = false;
  auto c = GetDeviceID(host);
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*c, md5::Checksum("02:00:00:00:00:01"));
}

TEST(DeviceID, ThisMachine) {
  auto interfaces = SystemInterfaces();
  ASSERT_TRUE(interfaces);
  for (const auto& i : *interfaces) {
    if (i.name == "lo") {
      EXPECT_EQ(i.hardwareAddr, "") << "loopback's zero address counts as none";
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists("/etc/machine-id", ec)) GTEST_SKIP() << "no /etc/machine-id here";
  auto text = fsenv::ReadFile(fsenv::Default(), localpath::NewFromAbsolute("/etc/machine-id"));
  ASSERT_TRUE(text);
  auto id = GetDeviceID(Host{.env = &fsenv::Default()});
  ASSERT_TRUE(id);
  // A shorter text would be rejected in favour of another source, so only a text of at least ten
  // characters can be compared.
  if (strings::TrimSpace(*text).size() >= 10) {
    EXPECT_EQ(*id, md5::Checksum(strings::TrimSpace(*text)));
  }
}

TEST(DeviceID, HardwareAddressText) {
  EXPECT_EQ(FormatHardwareAddr(kMac), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(FormatHardwareAddr(""), "");
  // A byte above 0x7f must be read as unsigned. As a signed char it would be negative, and the
  // shift would give an index outside the digit table.
  EXPECT_EQ(FormatHardwareAddr(std::string("\xff", 1)), "ff");
}

}  // namespace deviceid_test
}  // namespace
}  // namespace qorsa::deviceid
