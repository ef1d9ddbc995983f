/*
 * Keeps the registered secrets in one mutex-guarded list, which Add extends and Redact applies,
 * entry by entry, to a copy of the text.
 */
#include "pkg/report/secrets/secrets.h"

#include <mutex>
#include <vector>

namespace qorsa::secrets {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::string> list;
};

Registry& registry() {
  // Never destroyed: tasks may still log while static destructors run.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void Add(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(registry().mu);
  registry().list.push_back(std::move(secret));
}

std::string Redact(std::string_view text) {
  std::string out(text);
  std::lock_guard lock(registry().mu);
  for (const auto& s : registry().list) {
    // The search resumes behind the three stars, so a secret of "*" is not found again in its own
    // mask and the loop ends.
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 3)) out.replace(at, s.size(), "***");
  }
  return out;
}

}  // namespace qorsa::secrets
