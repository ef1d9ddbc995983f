/*
 * Keeps the list in data_ and the file in step. Setting and adding both end in store, which writes
 * the file first and then takes as data_ what the written text parses to. ToPathFilter works from
 * data_ as it stands at the call, so a caller needs a new chain to see a later change.
 */
#include "sync/app/filter.h"

#include <utility>

namespace qorsa::sync::app {

std::vector<SelectiveFilterData> LoadSelectiveSyncData(fsenv::Env& env, const LPath& file) {
  return pathfilter::LoadSelectiveData(env, file);
}

Filter::Filter(FilterConfig cfg, std::vector<SelectiveFilterData> data) : cfg_(std::move(cfg)), data_(std::move(data)) {}

Error Filter::store(std::vector<SelectiveFilterData> entries) {
  if (cfg_.env == nullptr) return errors::New("selective sync: no file system");
  // Returning before data_ is touched is what leaves the old list in force when the write fails.
  if (Error err = pathfilter::SaveSelectiveData(*cfg_.env, cfg_.selectiveSyncPath, entries)) return err;
  // What the file now says is what the chains are built from.
  auto parsed = pathfilter::ParseSelectiveData(pathfilter::FormatSelectiveData(entries));
  if (!parsed) return parsed.error();
  data_ = std::move(*parsed);
  return {};
}

Error Filter::SetSelectiveSyncPaths(const std::vector<std::string>& paths) {
  return store(pathfilter::SelectiveEntriesFromPaths(paths));
}

Error Filter::AddSelectiveSyncPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // data_ grows before the write, so entries of a failed add go out with the next add that
  // succeeds. Duplicates stay: adding B and A to A gives A, B, A.
  for (auto& e : pathfilter::SelectiveEntriesFromPaths(paths)) data_.push_back(std::move(e));
  return store(data_);
}

std::vector<Path> Filter::GetSelectiveSyncPaths() {
  std::vector<Path> out;
  for (const auto& e : data_) {
    // Pattern entries have an empty path; they are left out here but still reach the chain.
    if (!e.PathValue.IsEmpty()) out.push_back(e.PathValue);
  }
  return out;
}

std::shared_ptr<pathfilter::Filters> Filter::ToPathFilter() {
  return pathfilter::New(cfg_.tracer, cfg_.downloadroot, cfg_.errHandler, data_);
}

LPath Filter::LocalRoot() {
  return cfg_.localRoot;
}

void Filter::SetLocalRoot(LPath root) {
  cfg_.localRoot = std::move(root);
}

std::vector<SelectiveFilterData> Filter::Data() {
  return data_;
}

}  // namespace qorsa::sync::app
