// A folder record of the sync database read back from the file: the readers must agree and a
// record that loads must store and load to the same record; loading the tree, its repairs and
// the writes that read records must end in a value or an error, never a crash or a loop,
// however the record is broken.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"
#include "sync/db/db.h"
#include "sync/model/dumpreader.h"

namespace {

using namespace qorsa;

const db::Root kRoot = "/nonexistent/fuzz/root";

// One store for the whole run, removed when the process ends.
struct Scratch {
  std::string dir;
  std::shared_ptr<db::Database> d;
  Scratch() {
    log::SetOutput([](std::string_view) {});
    char tmpl[] = "/tmp/fuzz_syncdb.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    auto opened = db::Database::New(db::Dependencies{.env = fsenv::Default(), .noSync = true},
                                    localpath::NewFromAbsolute(dir, "database"));
    if (!opened) abort();
    d = *opened;
  }
  ~Scratch() {
    (void)d->Close();
    (void)fsenv::RemoveAll(fsenv::Default(), localpath::NewFromAbsolute(dir));
  }
};

db::Database& Store() {
  static Scratch s;
  return *s.d;
}

relativepath::Path P(const char* s) { return relativepath::FromText(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  auto streamed = model::json::ReadFolderRecord(text);
  if (streamed) {
    model::FolderRef loaded = model::json::NewDecodedFolder();
    FUZZ_CHECK(!loaded->Load(text), "{:?}: the streaming reader took it, the document reader did not", text);
    FUZZ_CHECK(loaded->SameAs(**streamed), "{:?}: the readers read different records", text);
    std::string stored = (*streamed)->Value();
    auto again = model::json::ReadFolderRecord(stored);
    FUZZ_CHECK(again.has_value(), "{:?}: its stored form does not load", text);
    FUZZ_CHECK((*again)->Value() == stored, "{:?}: the stored form changed on the way back", text);
  }

  db::Database& d = Store();
  if (d.UpdateForTest([&](kv::WriteTx& tx) -> Error {
        (void)tx.DeleteBucket(kRoot);
        auto b = tx.CreateBucket(kRoot);
        if (!b) return b.error();
        for (const char* key : {"/", "/sub", "/sub/deeper"}) {
          if (Error e = b->Put(key, text)) return e;
        }
        return {};
      })) {
    abort();
  }
  auto [tree, err] = d.LoadTree(kRoot);
  FUZZ_CHECK(streamed || err, "{:?}: a record that does not parse loaded without an error", text);
  (void)tree.ReloadStats();

  std::set<std::string> wanted{std::string(32, 'a')};
  (void)d.FindChecksums(kRoot, wanted, [](const std::string&, const relativepath::Path&) {});
  model::ActionSlice actions;
  actions.push_back({.ActionType = model::ActionType::Download,
                     .Parent = P("/sub"),
                     .File = model::NewFile("x", model::Time::FromUnix(1), 1)});
  (void)d.PersistBothKnownFiles(kRoot, actions);
  (void)d.RenameFile(kRoot, P("/sub/x"), P("/y"));
  (void)d.RenameFolder(kRoot, P("/sub"), P("/a/b/c"));
  (void)d.Delete(kRoot, P("/a"));
  (void)d.Delete(kRoot, P("/"));
  return 0;
}
