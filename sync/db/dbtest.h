// Helpers of the sync database's tests: a scratch folder on the real disk (the store maps its
// file itself) and records written straight into the store.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"
#include "pkg/path/localpath/localpath.h"
#include "sync/db/db.h"
#include "sync/model/folder.h"
#include "tools/testsupport/mapped.h"

namespace qorsa::db::testing {

inline relativepath::Path P(const std::string& s) { return relativepath::FromText(s); }

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/syncdb-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made) path_ = localpath::NewFromAbsolute(made);
  }
  ~ScratchDir() {
    if (!path_.IsEmpty()) (void)fsenv::RemoveAll(fsenv::Default(), path_);
  }
  const localpath::LPath& path() const { return path_; }

 private:
  localpath::LPath path_;
};

using testsupport::MappedKb;

struct Record {
  std::string key;
  std::string value;
};

// Writes the buckets straight into a store file, a version byte when version >= 0.
inline void WriteStore(const localpath::LPath& file, int version, const std::string& bucket,
                       const std::vector<Record>& records) {
  auto store = kv::DB::Open(file.String(), kv::Options{.no_sync = true});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Error err = (*store)->Update([&](kv::WriteTx& tx) -> Error {
    if (version >= 0) {
      auto s = tx.CreateBucketIfNotExists(kSettingsBucket);
      if (!s) return s.error();
      if (Error e = s->Put(kVersionKey, std::string(1, static_cast<char>(version)))) return e;
    }
    if (bucket.empty()) return {};
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    for (const Record& r : records) {
      if (Error e = b->Put(r.key, r.value)) return e;
    }
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE((*store)->Close());
}

// A record in its stored form: path, subfolder names, files "name:size:checksum".
inline std::string RecordJSON(const std::string& path, const std::vector<std::string>& folders,
                              const std::vector<std::string>& files = {}) {
  model::FolderRef f = model::NewFolder(relativepath::FromText(path));
  for (const auto& n : folders) f->AddFolder(n);
  for (const auto& entry : files) {
    auto c1 = entry.find(':');
    auto c2 = entry.find(':', c1 + 1);
    auto file = model::NewFile(entry.substr(0, c1), model::Time::FromUnix(1000), std::stoll(entry.substr(c1 + 1, c2 - c1 - 1)));
    if (c2 != std::string::npos) file->SetChecksum(entry.substr(c2 + 1));
    f->AddFile(file);
  }
  return f->Value();
}

}  // namespace qorsa::db::testing
