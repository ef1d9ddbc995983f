// Helpers of the account side of the cloud client: device types, languages and a feature
// toggle cache.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"

namespace qorsa::qftp {

// The DeviceType number of a type text, matched exactly; 0 (UNKNOWN_DEVICE) for any other text,
// "APPLE_TV" included: no device is made or changed to that type.
int DeviceTypeNumber(std::string_view text);

// The language code attached to a Language number, when it has one.
std::optional<std::string> getLanguageCode(int language);
// The Language number of a code ("nb" read as "no"; the empty code is 0, the language that has
// none); "Could not identify language" otherwise.
Result<int> LanguageCodeToLanguage(std::string_view code);

// Remembers each toggle's answer for a lifetime on the clock. A failed check counts as off and
// is not remembered, so the next test asks again.
class ToggleCache {
 public:
  using Check = std::function<Result<bool>(const std::string& id)>;
  ToggleCache(Check check, concurrent::Duration lifetime, concurrent::Clock& clock)
      : check_(std::move(check)), lifetime_(lifetime), clock_(clock) {}

  bool Enabled(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      auto it = answers_.find(id);
      if (it != answers_.end() && clock_.Now() < it->second.until) return it->second.on;
    }
    auto r = check_(id);
    if (!r) return false;
    std::lock_guard lock(mu_);
    answers_[id] = {*r, clock_.Now() + lifetime_};
    return *r;
  }

 private:
  struct Answer {
    bool on;
    concurrent::Time until;
  };
  Check check_;
  concurrent::Duration lifetime_;
  concurrent::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

}  // namespace qorsa::qftp
