// The photo library's state, shared by the REST routes (photos.cpp) and the gRPC services
// (photos_grpc.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/fakecloud/photos.h"

namespace qorsa::fakecloud {

// Year and month of a timestamp, in UTC.
inline std::pair<int, int> YearMonth(int64_t ns) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(sys_time<nanoseconds>(nanoseconds(ns)));
  year_month_day ymd{days};
  return {int(ymd.year()), int(unsigned(ymd.month()))};
}

// The serialised photo content reference, Base64 with the URL alphabet and no padding.
std::string EncodedPhotoRef(const std::string& user, const std::string& md5);

struct Photos::State {
  struct Library {
    std::vector<FakePhoto> timeline;  // by timestamp, then order of adding
    std::vector<FakeCollection> collections;
  };
  mutable std::mutex mu;
  std::map<std::string, Library> users;
  std::set<std::string> notSupported;
  bool stuck = false;
  std::vector<std::string> thumbRequests;
  int64_t nextId = 1;

  const FakePhoto* ByMd5(const std::string& user, const std::string& md5) const {
    auto it = users.find(user);
    if (it == users.end()) return nullptr;
    for (const auto& p : it->second.timeline) {
      if (p.Md5 == md5) return &p;
    }
    return nullptr;
  }
  const FakeCollection* CollectionById(const std::string& user, const std::string& id) const {
    auto it = users.find(user);
    if (it == users.end()) return nullptr;
    for (const auto& c : it->second.collections) {
      if (c.Id == id) return &c;
    }
    return nullptr;
  }
  // The photos of a collection, in timestamp order.
  std::vector<FakePhoto> PhotosOf(const std::string& user, const FakeCollection& c) const {
    std::vector<FakePhoto> out;
    for (const auto& m : c.Md5s) {
      if (const FakePhoto* p = ByMd5(user, m)) out.push_back(*p);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FakePhoto& a, const FakePhoto& b) { return a.TimestampNanos < b.TimestampNanos; });
    return out;
  }
};

}  // namespace qorsa::fakecloud
