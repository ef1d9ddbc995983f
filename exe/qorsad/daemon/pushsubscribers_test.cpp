#include "exe/qorsad/daemon/pushsubscribers.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"
#include "exe/qorsad/daemon/sharing/testing.h"

namespace qorsa::daemon {
namespace {

using remotepath::RPath;

// The type is a plain int, so a case can pass a bare number such as 6 or 43. Events whose path
// does not matter leave from empty.
qnote::Event Make(qnote::EventFamily family, int type, const std::string& from = "") {
  qnote::Event e;
  e.Family = family;
  e.Type_ = static_cast<qnote::EventType>(type);
  e.D.From = qnote::QnotePath(from);
  return e;
}

// What the subscribers hand on, as a test sees it.
struct Handlers final : PushHandlers {
  // Keeps the checksums of one call together as one list, so a test sees how many calls came as
  // well as what they held. The empty Error reports success.
  Error LookForMissing(const std::vector<std::string>& checksums) override {
    lookedFor.push_back(checksums);
    return Error();
  }
  void AccountEvent(qnote::EventType type) override { accountTypes.push_back(type); }
  void CheckDevice() override { ++deviceChecks; }
  std::vector<std::vector<std::string>> lookedFor;
  std::vector<int> accountTypes;
  int deviceChecks = 0;
};

// No device is known: no backup path of a share event translates.
std::shared_ptr<remote::PathTranslator> NoDevices() {
  return std::make_shared<remote::PathTranslator>(std::make_shared<remote::testing::FixedDevices>());
}

sharing::ShareCache NoShares() { return sharing::ShareCache(std::make_shared<sharing::testing::FakeShareService>()); }

// Which of the four subscribers take which event.
TEST(PushSubscribers, EachAcceptsItsEvents) {
  eventsubscriber::EventManager paths;
  sharing::ShareCache shares = NoShares();
  auto subs = MakePushSubscribers(
      {.Handlers = std::make_shared<Handlers>(), .RemotePaths = paths, .Shares = shares, .Devices = NoDevices()});
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0].Id, -1);
  EXPECT_EQ(subs[1].Id, -1);
  EXPECT_EQ(subs[2].Id, -2);
  EXPECT_EQ(subs[3].Id, 0);
  struct Case {
    const char* name;
    qnote::Event e;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"device deleted, path family", Make(qnote::FamilyPath, 6), {false, true, true, false}},
      {"device deleted, meta family", Make(qnote::FamilyMeta, 6), {true, true, true, false}},
      {"events missing", Make(qnote::FamilyMissed, qnote::TypeMissed), {true, true, false, false}},
      {"new upload", Make(qnote::FamilyPath, qnote::TypeNewUpload), {false, true, false, false}},
      {"share file", Make(qnote::FamilyPath, 36), {false, true, false, true}},
      {"first share type", Make(qnote::FamilyPath, 33), {false, true, false, true}},
      {"last share type", Make(qnote::FamilyPath, 42), {false, true, false, true}},
      {"past the share types", Make(qnote::FamilyPath, 43), {false, true, false, false}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].Accept(c.e), c.accepted[i]) << c.name << ", subscriber " << i;
    }
  }
}

TEST(PushSubscribers, CallbacksReachTheirServices) {
  auto handlers = std::make_shared<Handlers>();
  const std::vector<std::vector<std::string>>& lookedFor = handlers->lookedFor;
  const std::vector<int>& accountTypes = handlers->accountTypes;
  const int& deviceChecks = handlers->deviceChecks;
  eventsubscriber::EventManager paths;
  std::vector<RPath> offered;
  paths.Subscribe([&](const RPath& p) {
    offered.push_back(p);
    return true;
  });
  sharing::ShareCache shares = NoShares();
  ASSERT_FALSE(shares.IsShared(RPath(remotepath::Sync, "/a")).value());

  auto subs = MakePushSubscribers({.Handlers = handlers, .RemotePaths = paths, .Shares = shares, .Devices = NoDevices()});

  auto missing = Make(qnote::FamilyMeta, 51);
  missing.D.Checksums = {"c1", "c2"};
  subs[0].Callback(missing);
  subs[0].Callback(Make(qnote::FamilyMeta, 43));  // renewal: nothing
  EXPECT_EQ(lookedFor, (std::vector<std::vector<std::string>>{{"c1", "c2"}}));

  subs[1].Callback(Make(qnote::FamilyPath, qnote::TypeNewUpload, "/alice/Qorsa/Sync/a"));
  paths.Stop();  // waits for the offering task
  EXPECT_EQ(accountTypes, std::vector<int>{qnote::TypeNewUpload});
  EXPECT_EQ(offered, std::vector<RPath>{RPath(remotepath::Sync, "/a")});

  subs[2].Callback(Make(qnote::FamilyPath, 6));
  EXPECT_EQ(deviceChecks, 1);

  subs[3].Callback(Make(qnote::FamilyPath, 36, "/alice/Qorsa/Sync/a"));
  EXPECT_TRUE(shares.IsShared(RPath(remotepath::Sync, "/a")).value());
}

// An empty device name drops the brackets and the space before them.
TEST(PushSubscribers, UserAgentNamesTheDeviceWhenThereIsOne) {
  EXPECT_EQ(PushUserAgent("Qorsa/1.2 linux", "Laptop"), "Qorsa/1.2 linux (Laptop)");
  EXPECT_EQ(PushUserAgent("Qorsa/1.2 linux", ""), "Qorsa/1.2 linux");
}

}  // namespace
}  // namespace qorsa::daemon
