// What the fake adds to its streamed listings: scripted failures part-way, read-locked accounts,
// and names stored decomposed as some services keep them.
#include "pkg/strings/strings.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/files_state.h"

namespace qorsa::fakecloud {

void StoreDecomposed(Entry& e) {
  e.Path = strings::ToNFD(e.Path);
  e.Name = strings::ToNFD(e.Name);
}

ListingPlan TakeListingPlan(Files::State& s, const std::string& user) {
  ListingPlan p;
  p.refused = s.readLocked.contains(user);
  if (p.refused || s.failListingAfter < 0) return p;
  p.failAfter = s.failListingAfter;
  p.code = s.failListingCode;
  p.message = s.failListingMessage;
  s.failListingAfter = -1;
  return p;
}

void Files::FailListingAfter(int64_t items, int code, std::string message) {
  std::lock_guard lock(s_->mu);
  s_->failListingAfter = items;
  s_->failListingCode = code;
  s_->failListingMessage = std::move(message);
}

void Files::SetReadLocked(const std::string& user, bool on) {
  std::lock_guard lock(s_->mu);
  if (on) s_->readLocked.insert(user);
  else s_->readLocked.erase(user);
}

void Files::StoreNamesNFD(bool on) {
  std::lock_guard lock(s_->mu);
  s_->storeNFD = on;
}

}  // namespace qorsa::fakecloud
