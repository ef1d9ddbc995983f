/*
 * Checks the registry's filtering, the ranking of consent types and the rules of the process
 * state, with a fake source in place of real ones. The fake judges the argument by its text, and
 * its name makes results easy to compare. The tests work on local objects, except the first: it
 * reads the process registry and so needs that no other code in the test program has registered a
 * source there.
 */
#include "pkg/settingsimport/settingsimport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qorsa::settingsimport {
namespace {
namespace settingsimport_test {

// Importable when the argument holds the expected text, or for any argument when none is set.
class FakeSource final : public RegisteredImport {
 public:
  FakeSource(std::string name, settingsimport::ConsentType type, std::optional<std::string> wants = std::nullopt)
      : name_(std::move(name)), type_(type), wants_(std::move(wants)) {}
  status::SettingsImportConsentType ConsentType() const override { return type_; }
  bool HasImportableSettings(const std::any& argument) override {
    if (!wants_) return true;
    // The pointer form of any_cast gives null for an empty argument or another type instead of
    // throwing, so a mismatch counts as not importable.
    const auto* s = std::any_cast<std::string>(&argument);
    return s && *s == *wants_;
  }
  Error Start(const Overrides&, auth::Auth*, OnLoggedInFunc, ImportUserSettingsFunc, ImportDeviceFunc,
              ImportBackupFunc, ImportSyncFunc, const std::vector<ProgressFunc>&) override {
    return {};
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  settingsimport::ConsentType type_;
  std::optional<std::string> wants_;
};

std::vector<std::string> Names(const std::vector<std::shared_ptr<Import>>& imports) {
  std::vector<std::string> names;
  for (const auto& i : imports) names.push_back(i->String());
  // GetImports promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegistryTest, ProcessRegistryStartsEmpty) {
  EXPECT_TRUE(GetImports({}).empty());
  EXPECT_TRUE(GetImports(std::any(std::string("code"))).empty());
}

TEST(RegistryTest, OnlyImportableSourcesAreFound) {
  Registry r;
  r.Register("any", std::make_shared<FakeSource>("any", status::ImportFromOldDesktopApp));
  r.Register("code", std::make_shared<FakeSource>("code", status::ImportFromAutoInstallerApp, "abc"));

  EXPECT_EQ(Names(r.GetImports({})), (std::vector<std::string>{"any"}));
  EXPECT_EQ(Names(r.GetImports(std::any(std::string("abc")))), (std::vector<std::string>{"any", "code"}));
  // An int is not a string, so the source that wants "abc" drops out, while the one without a
  // wanted text still accepts it.
  EXPECT_EQ(Names(r.GetImports(std::any(42))), (std::vector<std::string>{"any"}));

  // The same name replaces; unregistering removes.
  r.Register("any", std::make_shared<FakeSource>("replacement", status::ImportFromOldDesktopApp, "zzz"));
  // The source now under "any" wants "zzz", so an empty argument satisfies neither it nor "code".
  EXPECT_TRUE(r.GetImports({}).empty());
  r.Unregister("code");
  r.Unregister("missing");
  EXPECT_TRUE(r.GetImports(std::any(std::string("abc"))).empty());
  EXPECT_EQ(Names(r.GetImports(std::any(std::string("zzz")))), (std::vector<std::string>{"replacement"}));
}

TEST(RankingTest, PreferredImport) {
  using T = ConsentType;
  struct Case {
    std::vector<T> types;
    int chosen;  // index into types, -1 for none
  };
  // For example, the fourth case has ranks 2 and 0, so index 1 is chosen; the fifth has 100 and 3,
  // so index 1 again.
  const Case cases[] = {
      {{status::ImportFromOldDesktopApp, status::OldAppWasInstalledButNotLoggedIn}, 0},
      {{status::OldAppWasInstalledButNotLoggedIn, status::ImportFromOldDesktopApp}, 1},
      {{status::OldAppWasInstalledButNotLoggedIn, status::ImportFromAutoInstallerApp}, 1},
      {{status::ImportFromAutoInstallerApp, status::NoImportConsentRequired}, 1},
      {{status::ImportFromAutoInstallerCode, status::OldAppWasInstalledButNotLoggedIn}, 1},
      // A tie keeps the first.
      {{status::ImportFromOldDesktopApp, status::ImportFromOldDesktopApp}, 0},
      // Rank 100 is never chosen, not even alone.
      {{status::ImportFromAutoInstallerCode}, -1},
      {{status::ImportFromAutoInstallerCode, static_cast<T>(77)}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<Import>> imports;
    for (size_t i = 0; i < c.types.size(); ++i) {
      imports.push_back(std::make_shared<FakeSource>(std::to_string(i), c.types[i]));
    }
    auto chosen = preferredSettingsImport(imports);
    if (c.chosen < 0) {
      EXPECT_EQ(chosen, nullptr) << c.types.size();
    } else {
      // Compares pointers, not types: in the tie both types are equal, so only identity shows that
      // the first was kept.
      EXPECT_EQ(chosen, imports[c.chosen]) << c.types.size();
    }
  }
}

TEST(ProcessStateTest, BusyFlagAndAllowance) {
  ProcessState s;
  EXPECT_TRUE(s.TryBegin());
  EXPECT_FALSE(s.TryBegin());
  // The allowance starts at 1: the first call lowers it to 0 and succeeds, the next two reach -1
  // and -2 and fail.
  EXPECT_TRUE(s.TakeAllowance());
  EXPECT_FALSE(s.TakeAllowance());
  EXPECT_FALSE(s.TakeAllowance());
  s.End();
  EXPECT_FALSE(s.Busy());

  EXPECT_FALSE(s.Argument().has_value());
  s.SetArgument(std::string("data"));
  EXPECT_EQ(std::any_cast<std::string>(s.Argument()), "data");
}

TEST(ProcessStateTest, OneTaskWinsTheBusyFlag) {
  ProcessState s;
  std::atomic<int> winners{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      // No winner calls End, so the flag stays taken and just one of the eight exchanges can find
      // it free, whatever order the threads run in.
      if (s.TryBegin()) ++winners;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace settingsimport_test
}  // namespace
}  // namespace qorsa::settingsimport
