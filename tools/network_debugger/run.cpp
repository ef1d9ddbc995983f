/*
 * Runs the diagnostics from start to end. For each size it makes random data, has an upload
 * address allocated, measures the upload over both families and collects the results; their JSON
 * then goes into the same folder and back to the caller. Without a share it measures one local
 * address and uploads nothing. The caller's context is asked again after each slow step up to the
 * upload of the results, because RunHttpTest reports failures inside its results and not as an
 * error.
 */
#include <fmt/core.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/measure/measure.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/strings/randomstring/randomstring.h"
#include "tools/network_debugger/network_debugger.h"

namespace qorsa::network_debugger {

// Needs req.Url to be set already, since the address decides about the token. For other hosts it
// succeeds without one; a missing Authorize is an error only where a token may go.
Error DebugInfo::AddHttpHeader(httputil::Request& req) const {
  req.Header.Set("x-id", Xid);
  req.Header.Set("User-Agent", UserAgent);
  if (!endpoints::MaySendToken(endpoints::Current(), req.Url)) return {};
  if (!Authorize) return errors::New("no authorizer");
  return Authorize(req);
}

namespace {

// The first n characters of a UTF-8 text, so that no folder name ends in half a character.
std::string Prefix(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "émile" and n = 1,
    // the two bytes of "é" count once, and the loop stops at "m" with i = 2. A text with fewer
    // characters comes back whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}

}  // namespace

remotepath::RPath DebugInfo::DumpPath() const {
  std::string p = "/" + ShareID + "/NetworkDiagnostics/";
  // Counts bytes, not characters, so a single three-byte character is long enough.
  if (Username.size() < 3) {
    p += "unknown-username";
  } else {
    p += Prefix(Username, 1) + "/" + Prefix(Username, 2) + "/" + Username;
  }
  return remotepath::RPath(remotepath::PublicShare, p);
}

namespace {

remotepath::RPath Child(const remotepath::RPath& dir, const std::string& name) {
  return remotepath::RPath(dir.Module(), dir.Path() + "/" + name);
}

}  // namespace

Result<std::string> RunNetworkDiagnostics(const concurrent::Context& call, const DebugInfo& info,
                                          const Allocator& allocate, const RunOptions& o) {
  // Comes first because the clock is dereferenced just below.
  if (!o.Clock) return errors::Fail(errors::New("network diagnostics: no clock"));
  // The caller that gave up (or a daemon that stops) takes no more of the network.
  auto abandoned = [&call]() -> Error {
    if (Error err = call.Err()) return errors::Wrap(err, "network diagnostics");
    return {};
  };
  concurrent::Clock& clock = *o.Clock;
  log::Print("Test: starting network diagnostics");
  auto prepare = [&info](httputil::Request& req) { return info.AddHttpHeader(req); };
  std::vector<HTTPResult> results;

  if (info.ShareID.empty()) {
    if (o.LocalTarget.empty()) return errors::Fail(errors::New("no diagnostics share is set and no address to measure"));
    log::Printf("Test: no diagnostics share is set: measuring the connection only, nothing is uploaded");
    HttpTestOptions t;
    t.Ctx = call;
    t.Target = o.LocalTarget;
    t.Output = [](std::string_view) {};
    t.Xid = info.Xid;
    // Nothing of the account goes along: the request carries no token.
    t.Prepare = [&info](httputil::Request& req) {
      req.Header.Set("x-id", info.Xid);
      req.Header.Set("User-Agent", info.UserAgent);
      return Error{};
    };
    t.Resolve = o.Resolve;
    results = RunHttpTest(t);
    // A cancelled test still yields results, so without this check they would be returned as a
    // success.
    if (Error err = abandoned()) return errors::Fail(err);
    return ResultsJSON(results);
  }

  // Runs begun in different seconds get different folders.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const remotepath::RPath folder = Child(info.DumpPath(), std::to_string(now));
  const int total = int(o.Sizes.size());
  for (int i = 0; i < total; ++i) {
    if (Error err = abandoned()) return errors::Fail(err);
    const int64_t size = o.Sizes[size_t(i)];
    std::string data = randomstring::OfLength(size_t(size));
    std::string sum = md5::Checksum(data);
    log::Printf("Test: {}/{} starting with data of len: {} checksum: {}", i + 1, total, data.size(), sum);
    const remotepath::RPath file = Child(folder, "test." + measure::SizeCalc(size) + ".dat");
    // The 30 seconds cover the allocation alone; the upload runs under the caller's context and
    // its own timeout.
    auto [ctx, cancel] = concurrent::WithTimeout(call, std::chrono::seconds(30), clock);
    auto url = allocate(ctx, file, sum, size);
    cancel();
    // Stands before the check of url, so a caller that left gets the context's error even when the
    // allocation failed because of it, and no upload starts when it succeeded.
    if (Error err = abandoned()) return errors::Fail(err);
    if (!url) return errors::Fail(url.error());
    HttpTestOptions t;
    t.Ctx = call;
    t.Target = *url;
    t.PayloadSize = size;
    t.Output = [](std::string_view) {};
    // Only a view: data must live until RunHttpTest returns.
    t.Payload = data;
    t.Xid = info.Xid;
    t.Prepare = prepare;
    t.Resolve = o.Resolve;
    for (auto& r : RunHttpTest(t)) results.push_back(std::move(r));
    if (Error err = abandoned()) return errors::Fail(err);
    log::Printf("Test: {} finished", i + 1);
  }

  // Built once, so the announced checksum and size match the bytes that are uploaded and returned.
  std::string json = ResultsJSON(results);
  auto [ctx, cancel] = concurrent::WithTimeout(call, std::chrono::seconds(30), clock);
  auto url = allocate(ctx, Child(folder, "Result.json"), md5::Checksum(json), int64_t(json.size()));
  cancel();
  if (Error err = abandoned()) return errors::Fail(err);
  // The measurements are complete by now, so a failure from here on is logged and the JSON is
  // still returned.
  if (!url) {
    log::Print("Test: error generating upload url for test results: " + url.error().Message());
  } else if (Error e = PostResults(call, json, *url, prepare, clock, o.ResultClient)) {
    log::Print("Test: error uploading test results: " + e.Message());
  }
  return json;
}

}  // namespace qorsa::network_debugger
