/*
 * Tests the identity first against an in-memory storage that records each save, then against a
 * real database in a temporary directory. The first kind shows which values NewDevice and Update
 * keep and when they write. The second shows that an update survives into a newly created device,
 * and the last test covers the variant without storage.
 */
#include "exe/qorsad/daemon/backup/device/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "exe/qorsad/daemon/backup/device/port.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::device {
namespace {
namespace device_test {

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Clearing id makes the identifier fail. SaveConfig both logs the call in saved and replaces
// stored, so tests can count writes and a later load sees the last one.
struct FakeAPI : DeviceAPI {
  Result<std::string> GetDeviceID() override {
    if (!id) return errors::Fail(errors::New("no machine identifier"));
    return *id;
  }
  Result<DeviceConfigData> LoadConfig() override { return stored; }
  Error SaveConfig(const DeviceConfigData& d) override {
    saved.push_back(d);
    stored = d;
    return {};
  }
  std::optional<std::string> id = kID;
  DeviceConfigData stored;
  std::vector<DeviceConfigData> saved;
};

// Only a different, non-empty stored identifier leads to a save and a warning. A record with an
// empty one loses its name and remote identifier, yet nothing is written.
TEST(Device, StartsFromWhatIsStored) {
  struct Case {
    const char* what;
    DeviceConfigData stored;
    DeviceConfigData want;
    bool saves;
  } cases[] = {
      {"first start", {}, {"", kID, ""}, false},
      {"same machine", {"laptop", kID, "r1"}, {"laptop", kID, "r1"}, false},
      {"machine identifier changed", {"laptop", "ffffffffffffffffffffffffffffffff", "r1"}, {"laptop", kID, "r1"}, true},
      {"stored record without an identifier", {"laptop", "", "r1"}, {"", kID, ""}, false},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<FakeAPI>();
    api->stored = c.stored;
    log::CapturedLog logs;
    auto d = Device::NewDevice(api);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ((*d)->Get(), c.want) << c.what;
    EXPECT_EQ(api->saved.size(), c.saves ? 1u : 0u) << c.what;
    if (c.saves) {
      EXPECT_EQ(api->saved[0], c.want) << c.what;
    }
    EXPECT_EQ(logs.Has("WARNING: DeviceID changed"), c.saves) << c.what;
  }
  // Without a machine identifier there is no device at all, whatever is stored.
  auto api = std::make_shared<FakeAPI>();
  api->id.reset();
  EXPECT_FALSE(Device::NewDevice(api));
}

TEST(Device, UpdateAndReset) {
  auto api = std::make_shared<FakeAPI>();
  auto d = *Device::NewDevice(api);
  // The identifier passed here is deliberately wrong, to show that it is replaced by the computed
  // one.
  d->Update({"desk", "not-this-machine", "r9"});
  EXPECT_EQ(d->Get(), (DeviceConfigData{"desk", kID, "r9"}));
  ASSERT_EQ(api->saved.size(), 1u);
  EXPECT_EQ(api->saved[0].DeviceID, kID);  // the computed identifier is stored, never the given one
  EXPECT_EQ(d->Name(), "desk");

  d->Reset();
  EXPECT_EQ(d->Name(), "");
  EXPECT_EQ(d->Get(), (DeviceConfigData{"", kID, ""}));
  EXPECT_EQ(api->saved.size(), 1u);  // nothing stored
}

TEST(DeviceDatabase, MachineIdentifierAndStorage) {
  // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/device_test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto root = localpath::NewFromAbsolute(dir);
  auto db = database::Database::Open(fsenv::Default(), root.Join("db"), {.no_sync = true});
  ASSERT_TRUE(db);
  // The host looks for its files below the temporary directory and sees no network interfaces, so
  // the real machine cannot supply an identifier and the first lookups fail.
  deviceid::Host host{.env = &fsenv::Default(), .root = root, .interfaces = [] { return Result<std::vector<deviceid::Interface>>(); }};
  auto api = std::make_shared<DeviceDatabase>(*db, host);
  EXPECT_FALSE(api->GetDeviceID());
  EXPECT_FALSE(Device::NewDevice(api));  // no identifier, no identity
  // These calls return an Error, which is true on failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(fsenv::MakeDirAll(fsenv::Default(), root.Join("etc")));
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), root.Join("etc", "machine-id"), "4c4c4544004d3510\n"));
  auto id = api->GetDeviceID();
  ASSERT_TRUE(id);
  // The expected hash covers the text without the newline written to the file, so the line ending
  // must not affect the identifier.
  EXPECT_EQ(*id, md5::Checksum("4c4c4544004d3510"));

  auto d = Device::NewDevice(api);
  ASSERT_TRUE(d);
  (*d)->Update({"laptop", "", "remote"});
  // A second device over the same database has only the stored record to go by, so finding the
  // name and remote identifier proves that Update wrote them.
  auto again = Device::NewDevice(api);  // what the next start finds
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get(), (DeviceConfigData{"laptop", *id, "remote"}));
  db->reset();
  std::filesystem::remove_all(dir);
}

TEST(Unavailable, HasNoIdentityAndNoStorage) {
  Unavailable u;
  EXPECT_EQ(u.Get(), DeviceConfigData{});
  EXPECT_FALSE(u.GetDeviceID());
  // True means that an Error came back: saving is refused, not silently ignored.
  EXPECT_TRUE(u.SaveConfig({}));
}

}  // namespace device_test
}  // namespace
}  // namespace qorsa::device
