// Duration texts of the settings file and RFC 3339 times of stored records and the service's
// answers, read as text and (for times) in their JSON form {"time": "..."}.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/datetime/datetime.h"

namespace dt = qorsa::datetime;

namespace {

void Duration(std::string_view text) {
  auto d = dt::ParseDuration(text);
  if (!d) return;
  const std::string printed = dt::DurationString(*d);
  auto again = dt::ParseDuration(printed);
  FUZZ_CHECK(again.has_value(), "{:?} parsed as {}ns, its text {:?} does not", text, d->count(), printed);
  FUZZ_CHECK(*again == *d, "{:?} -> {}ns -> {:?} -> {}ns", text, d->count(), printed, again->count());
}

void Time(std::string_view text) {
  auto t = dt::ParseRFC3339(text);
  if (!t) return;
  FUZZ_CHECK(t->Nanosecond() >= 0 && t->Nanosecond() < 1'000'000'000, "{:?}: nanosecond {}", text, t->Nanosecond());
  // Both printed forms read back; the one with the fraction gives the same instant and zone.
  const std::string nano = dt::FormatRFC3339Nano(*t);
  auto again = dt::ParseRFC3339(nano);
  FUZZ_CHECK(again.has_value(), "{:?} parsed, its text {:?} does not", text, nano);
  FUZZ_CHECK(*again == *t, "{:?} -> {:?} -> {}.{} {:+}", text, nano, again->Unix(), again->Nanosecond(),
             again->Offset());
  const std::string whole = dt::FormatRFC3339(*t);
  auto seconds = dt::ParseRFC3339(whole);
  FUZZ_CHECK(seconds.has_value() && seconds->Unix() == t->Unix() && seconds->Nanosecond() == 0 &&
                 seconds->Offset() == t->Offset(),
             "{:?} -> {:?} is not the same whole second", text, whole);
}

void TimeJSON(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return;
  dt::QorsaTime t;
  if (t.FromJSON(j)) return;
  auto out = t.ToJSON();
  FUZZ_CHECK(out.has_value(), "{:?} read, cannot be written: {}", text, out.error().Message());
  dt::QorsaTime back;
  qorsa::Error err = back.FromJSON(*out);
  FUZZ_CHECK(!err, "{:?} -> {} does not read back: {}", text, out->dump(), err.Message());
  FUZZ_CHECK(back == t, "{:?} -> {} reads back as another time", text, out->dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  Duration(text);
  Time(text);
  TimeJSON(text);
  return 0;
}
