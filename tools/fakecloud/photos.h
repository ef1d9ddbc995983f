// The fake's photo library: per account the timeline's photos and the collections (albums of
// every type), served over gRPC (CollectionService, PhotoService, ThumbService, AlbumService)
// and over the legacy REST photo resources (timeline index and pages, photos by MD5,
// thumbnails, albums and album shares).
//
// Timeline pages over REST hold the photos with from <= timestamp < to, oldest first (equal
// timestamps in the order they were added), at most "limit" of them. Thumbnails live at
// <rest base>/thumbs/<md5>.s and .l; their bytes are "thumb:<md5>:<size>".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace qorsa::fakecloud {

class FakeCloud;

struct FakePhoto {
  std::string Md5;
  std::string FileName;
  int64_t TimestampNanos = 0;
  int64_t Size = 0;
  std::string Id;  // made from the order of adding when empty
  bool Hidden = false;
};

struct FakeCollection {
  std::string Id;  // the collection identifier
  std::string Title;
  int Type = 3;    // the schema's CollectionType; 3 NORMAL_ALBUM
  std::vector<std::string> Md5s;  // its photos, in order; all of them also in the timeline
  std::string ShareUri;           // set while shared
};

class Photos {
 public:
  explicit Photos(FakeCloud* cloud);
  ~Photos();

  void AddPhoto(const std::string& user, FakePhoto p);
  void AddCollection(const std::string& user, FakeCollection c);
  std::optional<FakeCollection> Collection(const std::string& user, const std::string& id) const;
  // MD5s whose thumbnails answer "not supported" over gRPC.
  void SetThumbNotSupported(const std::string& md5);
  // Every REST timeline page holds "limit" copies of the window's first photo: a service whose
  // pages never move on.
  void SetStuckTimeline(bool on);
  // Requests of thumbnail files (the /thumbs/ route), in order.
  std::vector<std::string> ThumbRequests() const;

  std::vector<std::unique_ptr<grpc::Service>> GrpcServices();
  void RegisterRoutes();

  struct State;
  State& state() { return *s_; }
  FakeCloud* cloud() const { return cloud_; }

 private:
  FakeCloud* cloud_;
  std::unique_ptr<State> s_;
};

}  // namespace qorsa::fakecloud
