/*
 * Checks the path mapping and the upload request against one fixed pair, /home/me/Pictures
 * mirrored at /dev1/Pictures.
 */
#include "exe/qorsad/daemon/backup/root/root.h"

#include <gtest/gtest.h>

namespace qorsa::root {
namespace {
namespace root_test {

Root pair() {
  return Root{localpath::NewFromAbsolute("/home/me/Pictures"),
              remotepath::NewFromModulePath(remotepath::Backup, "/dev1/Pictures")};
}

TEST(RootPair, RemotePathInsideAndOutside) {
  auto r = pair().RemotePath(localpath::NewFromAbsolute("/home/me/Pictures/a/b.jpg"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path(), "/dev1/Pictures/a/b.jpg");
  auto self = pair().RemotePath(localpath::NewFromAbsolute("/home/me/Pictures"));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Path(), "/dev1/Pictures");
  // PicturesX shares the root's leading text but is a sibling, so comparing plain string prefixes
  // would let it through. The parent folder is outside as well.
  EXPECT_FALSE(pair().RemotePath(localpath::NewFromAbsolute("/home/me/PicturesX/a")));
  EXPECT_FALSE(pair().RemotePath(localpath::NewFromAbsolute("/home/me")));
}

TEST(RootPair, UploadRequestCarriesTheEntry) {
  backupmodel::File f;
  f.Name = "b.jpg";
  f.Size = 42;
  // Milliseconds are cut, not rounded: 123'999'999 ns gives 123 ms, and the 500'000 ns below gives
  // 0.
  f.Modified = datetime::Time::FromUnix(1'700'000'000, 123'999'999);
  f.Created = datetime::Time::FromUnix(1'600'000'000, 500'000);
  f.Checksum = "ignored";
  auto req = pair().CreateUploadRequest(f, localpath::NewFromAbsolute("/home/me/Pictures/b.jpg"));
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)->RemotePath.Path(), "/dev1/Pictures/b.jpg");
  EXPECT_EQ((*req)->Size, 42);
  EXPECT_EQ((*req)->ModifiedAt, 1'700'000'000'123);
  EXPECT_EQ((*req)->CreatedAt, 1'600'000'000'000);
  EXPECT_EQ((*req)->ConflictHandler, "CREATE_NEW_REVISION");
  // The record's "ignored" checksum must not travel with the request.
  EXPECT_EQ((*req)->Checksum, "");
  EXPECT_FALSE(pair().CreateUploadRequest(f, localpath::NewFromAbsolute("/elsewhere/b.jpg")));
}

}  // namespace root_test
}  // namespace
}  // namespace qorsa::root
