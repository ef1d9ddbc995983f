/*
 * Carries the older key/value change log over into the SQLite store. ImportOldLog opens the file,
 * and ReadAll lists its roots and runs an OldLogDB reader over each, gathering the items in
 * memory. The reader decodes the root's history index, takes start times from the sub-bucket names
 * and walks back from the last one. What was read goes to the store in a single AddAll, and the
 * outcome decides whether the old file is removed, set aside or left for another try.
 */
#include "pkg/changelist/oldlog.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "pkg/datetime/datetime.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"

namespace qorsa::changelist {

namespace {

using namespace std::chrono_literals;

int64_t ToMillis(concurrent::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Took(concurrent::Duration d) { return datetime::DurationString(d); }

}  // namespace

Result<std::vector<std::string>> ParseHistoryIndex(std::string_view json) {
  // With exceptions off, broken JSON comes back as a discarded value, which becomes an Error here.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("invalid history index"));
  std::vector<std::string> names;
  auto it = j.find("Buckets");
  // A missing or null list is an empty history, not a failure, whereas one malformed entry below
  // fails the whole index.
  if (it == j.end() || it->is_null()) return names;
  if (!it->is_array()) return errors::Fail(errors::New("invalid history index: Buckets is not a list"));
  for (const auto& b : *it) {
    if (!b.is_object()) return errors::Fail(errors::New("invalid history index entry"));
    auto n = b.find("Name");
    if (n == b.end() || n->is_null()) {
      names.emplace_back();
      continue;
    }
    if (!n->is_string()) return errors::Fail(errors::New("invalid history index: Name is not a string"));
    auto decoded = base64::Decode(n->get<std::string>());
    if (!decoded) return errors::Fail(errors::New("invalid history index: Name is not Base64"));
    names.push_back(std::move(*decoded));
  }
  return names;
}

std::string EncodeHistoryIndex(const std::vector<std::string>& names) {
  // Starting from an explicit array writes an empty history as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : names) list.push_back({{"Name", base64::Encode(n)}});
  return nlohmann::json{{"Buckets", list}}.dump(1);
}

Result<int64_t> BucketStartMillis(std::string_view name) {
  auto t = datetime::ParseRFC3339(name);
  if (!t) return errors::Fail(t.error());
  // What lies below a millisecond is cut off: 1970-01-01T00:00:01.234567Z gives 1 * 1000 + 234 =
  // 1234.
  return t->Unix() * 1000 + t->Nanosecond() / 1'000'000;
}

int64_t ItemKeyToMillis(std::string_view key) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  // The number must fill the whole key: "12x" stops at the x and gives 0, as does a number too
  // large for 64 bits.
  if (ec != std::errc() || p != key.data() + key.size()) return 0;
  return v;
}

Error OldLogDB::GetAll(int64_t nowMillis, const ItemCallback& cb) {
  QuerySettings q;
  q.Start = concurrent::Time(std::chrono::milliseconds(nowMillis));
  q.Count = 2147483647;
  q.Types = AllTypes();
  return QueryRange(q, cb);
}

Error OldLogDB::QueryRange(const QuerySettings& q, const ItemCallback& cb) {
  const int64_t start = ToMillis(q.Start);
  const uint32_t mask = MaskOf(q.Types);
  return db_.View([&](kv::ReadTx& tx) -> Error {
    auto root = tx.GetBucket(bucket_);
    // A root without a bucket has no events, which is a success with no call of cb.
    if (!root) return {};
    std::vector<std::string> names;
    if (auto history = root->Get("history")) {
      auto parsed = ParseHistoryIndex(*history);
      if (!parsed) return parsed.error();
      names = std::move(*parsed);
    }
    // The start times are parsed before the walk, so a bad name fails the query before cb has seen
    // an item.
    std::vector<int64_t> starts;
    for (const auto& n : names) {
      auto s = BucketStartMillis(n);
      if (!s) return s.error();
      starts.push_back(*s);
    }
    int handed = 0;
    std::set<std::string> met;
    // The test lowers i before the body uses it: three names are visited as 2, 1, 0, and an empty
    // list ends at once.
    for (size_t i = names.size(); i-- > 0 && handed < q.Count;) {
      if (start < starts[i]) continue;
      auto sub = root->GetBucket(names[i]);
      if (!sub) return errors::Errorf("invalid index. no such bucket => {}", names[i]);
      auto cur = sub->NewCursor();
      for (auto e = cur.Last(); e && handed < q.Count; e = cur.Prev()) {
        if (e->is_bucket) continue;
        if (ItemKeyToMillis(e->key) > start) continue;
        Item item;
        if (!item.ParseFromString(e->value)) {
          log::Printf("Unable to unmarshal item => {} data => [ {} ]", "invalid encoding", base64::Encode(e->value));
          continue;
        }
        // Paths are marked before the type test, so the first event met for a path decides. If
        // that is a Download and only Uploads are asked for, an older Upload of the path is not
        // handed out either.
        if (q.OnlyMostRecentEvent && !met.insert(item.path()).second) continue;
        if ((static_cast<uint32_t>(item.changetype()) & mask) == 0) continue;
        if (Error err = cb(item)) return err;
        ++handed;
      }
    }
    return {};
  });
}

namespace {

// Reads every root of the older log; the first error ends it.
Result<std::vector<std::pair<std::string, std::vector<Item>>>> ReadAll(kv::DB& db, int64_t now) {
  // The names are copied out in a transaction of their own, so the readers below do not open
  // theirs inside it.
  std::vector<std::string> names;
  Error err = db.View([&](kv::ReadTx& tx) {
    return tx.ForEach([&](std::string_view name, kv::Bucket&) {
      names.emplace_back(name);
      return Error();
    });
  });
  if (err) return errors::Fail(errors::Wrap(err, "cldb: failed import of buckets"));
  log::Printf("cldb: starting import of data for {} buckets", names.size());
  std::vector<std::pair<std::string, std::vector<Item>>> out;
  for (const auto& name : names) {
    std::vector<Item> items;
    OldLogDB reader(db, name);
    err = reader.GetAll(now, [&](const Item& item) {
      items.push_back(item);
      return Error();
    });
    if (err) return errors::Fail(errors::Wrap(err, "cldb: failed import item"));
    out.emplace_back(name, std::move(items));
  }
  return out;
}

}  // namespace

ImportResult ImportOldLog(const LPath& p, ItemStore& store, fsenv::Env& env, concurrent::Clock& clock) {
  auto exists = fsenv::Exists(env, p);
  // A failed check counts as no old log, and the file is left alone.
  if (!exists || !*exists) return ImportResult::NoOldLog;
  const concurrent::Time began = clock.Now();
  // The key/value layer's reader table beside the store; it goes with the store.
  const LPath lockFile = localpath::NewFromAbsolute(p.String() + "-lock");

  kv::Options opts;
  opts.mode = 0600;
  opts.lock_timeout = 10s;
  auto db = env.OpenStore(p, opts);
  Error err;
  if (!db) {
    // Another holder may still be using the file, so neither it nor its lock file is touched.
    if (errors::Is(db.error(), kv::ErrTimeout()) || errors::Is(db.error(), kv::ErrDatabaseOpen())) {
      log::Printf("cldb: could not open the old database {} for import, trying again next time: {}", p.String(),
                  db.error().Message());
      return ImportResult::Busy;
    }
    err = db.error();
  } else {
    // The old log is read to its end before the store is touched, so a damaged file adds nothing.
    // If AddAll then fails, its rollback leaves no items from a partial import.
    auto all = ReadAll(**db, std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
    if (!all) {
      err = all.error();
    } else if (Error e = store.AddAll(*all)) {
      err = errors::Wrap(e, "cldb: failed import item");
    } else {
      for (const auto& [root, items] : *all) log::Printf("cldb: {} events imported for {}", items.size(), root);
      log::Printf("cldb: finished import of all buckets in {}", Took(clock.Since(began)));
    }
    // Closed before the files are removed or renamed, which some platforms refuse while they are
    // open.
    if (Error e = (*db)->Close()) log::Printf("cldb: error closing the old database: {}", e.Message());
  }
  (void)env.Remove(lockFile);
  if (err) {
    // Importing it again at every start would fail the same way: keep it for a look, out of the way.
    const LPath aside = localpath::NewFromAbsolute(
        fmt::format("{}.damaged-{}", p.String(), ToMillis(clock.Now())));
    // The time in the new name keeps an earlier file set aside from being replaced.
    Error moved = env.Rename(p, aside);
    if (moved) {
      log::Printf("cldb: the old database {} could not be imported ({}) nor moved aside: {}", p.String(),
                  err.Message(), moved.Message());
    } else {
      log::Printf("cldb: the old database {} could not be imported, moved it to {}: {}", p.String(), aside.String(),
                  err.Message());
    }
    return ImportResult::MovedAside;
  }
  // The items are committed by now; removing the file any earlier could lose them.
  if (Error e = env.Remove(p)) log::Printf("could not remove the old change log {}: {}", p.String(), e.Message());
  log::Printf("cldb: patch completed in {}", Took(clock.Since(began)));
  return ImportResult::Imported;
}

}  // namespace qorsa::changelist
