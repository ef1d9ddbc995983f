/*
 * Turns month words in photo timeline paths into numbers, and month numbers back into words.
 * ConvertPathMonths and IsPathTimelineYear both get their components from PhotoComponents and
 * check the count before they read one. A path that does not fit comes back as typed, whereas
 * ConvertMonthNumberToWord returns an error for bad text.
 */
#include "exe/qorsa-cli/cmd/parsepath/parsepath.h"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "pkg/path/remotepath/remotepath.h"
#include "pkg/strings/strings.h"

namespace qorsa::parsepath {

namespace {

constexpr const char* kMonthWords[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

const std::map<std::string, std::string>& MonthNumbers() {
  // Filled once, on the first call. The keys are lower case, so a lookup must lower its word
  // first.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (int i = 0; i < 12; ++i) {
      std::string lower = kMonthWords[i];
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      t[lower] = std::to_string(i + 1);
    }
    return t;
  }();
  return table;
}

// The components inside the photos module; nullopt when the text is no remote path.
std::optional<std::vector<std::string>> PhotoComponents(std::string_view path) {
  auto p = remotepath::NewFromPublicString(path, [](std::string_view name) { return Result<std::string>(name); });
  if (!p) return std::nullopt;
  // An empty list, not nullopt: the callers' size checks then turn away other modules.
  if (p->Module() != remotepath::Photos) return std::vector<std::string>();
  auto rel = p->RelativeToModule(remotepath::Photos);
  if (!rel) return std::nullopt;
  return rel->Split();
}

}  // namespace

std::string ConvertPathMonths(std::string_view path) {
  auto parts = PhotoComponents(path);
  // Components count from below the module: "Photos/Timeline/2023/March" gives Timeline, 2023,
  // March, so the month is at index 2.
  if (!parts || parts->size() <= 2 || (*parts)[0] != "Timeline") return std::string(path);
  auto month = MonthNumbers().find(strings::ToLowerASCII((*parts)[2]));
  // A month already given as "3" is no key and ends here too, keeping its spelling.
  if (month == MonthNumbers().end()) return std::string(path);
  (*parts)[2] = month->second;
  return remotepath::NewFromModulePathList(remotepath::Photos, *parts).String();
}

bool IsPathTimelineYear(std::string_view path) {
  auto parts = PhotoComponents(path);
  return parts && parts->size() == 2 && (*parts)[0] == "Timeline";
}

Result<std::string> ConvertMonthNumberToWord(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits must fill the whole text; "3x" stops at the x.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return errors::Fail(errors::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  if (n < 1 || n > 12) return errors::Fail(errors::Errorf("month {} outside range", n));
  return std::string(kMonthWords[n - 1]);
}

}  // namespace qorsa::parsepath
