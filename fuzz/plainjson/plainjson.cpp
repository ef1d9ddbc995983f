// Plain JSON records: the settings file, stored transfer records, and what the client is handed.
// The first line of an input names the record type; when it names none, its first byte picks
// one. The rest is the JSON text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/proto/backuphistory/backuphistory.pb.h"
#include "pkg/proto/changelist/changelist.pb.h"
#include "pkg/proto/ignores/ignores.pb.h"
#include "pkg/proto/observation/observation.pb.h"
#include "pkg/proto/pathitem/pathitem.pb.h"
#include "pkg/proto/photos/photos.pb.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "sample.pb.h"

namespace pb = google::protobuf;
namespace pj = qorsa::plainjson;

namespace {

void Collect(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

// Every record type of the schemas, in name order.
const std::vector<const pb::Descriptor*>& Types() {
  static const std::vector<const pb::Descriptor*> types = [] {
    const pb::FileDescriptor* files[] = {
        plainjsontest::Sample::descriptor()->file(),     settings::Settings::descriptor()->file(),
        backuphistory::Upload::descriptor()->file(),     status::BackupStatus::descriptor()->file(),
        changelist::Item::descriptor()->file(),          ignores::Pattern::descriptor()->file(),
        observation::File::descriptor()->file(),         pathitem::PathItem::descriptor()->file(),
        photos::GetPhotoRequest::descriptor()->file(),   qerror::Error::descriptor()->file(),
        api::CheckFeatureRequest::descriptor()->file(),
    };
    std::vector<const pb::Descriptor*> all;
    for (const pb::FileDescriptor* f : files) {
      for (int i = 0; i < f->message_type_count(); ++i) Collect(f->message_type(i), all);
    }
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }();
  return types;
}

// Field by field, a zero value equal to an absent one: -0.0 is written as the zero it equals.
// Presence that the text must keep (an optional zero, an empty message) is checked on the text.
// A map read from two spellings of its key holds a key twice until it is used, the later entry
// winning, as on the wire: both sides go through the wire form first.
bool Same(const pb::Message& a, const pb::Message& b) {
  std::unique_ptr<pb::Message> ca(a.New()), cb(b.New());
  if (!ca->ParseFromString(a.SerializeAsString()) || !cb->ParseFromString(b.SerializeAsString())) return false;
  pb::util::MessageDifferencer d;
  d.set_message_field_comparison(pb::util::MessageDifferencer::EQUIVALENT);
  return d.Compare(*ca, *cb);
}

const pb::Descriptor* Pick(std::string_view name, uint8_t first) {
  const auto& types = Types();
  for (const pb::Descriptor* d : types) {
    if (d->full_name() == name) return d;
  }
  return types[first % types.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = qorsa::fuzz::Text(data, size);
  const size_t nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const std::string_view json = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(Pick(name, data[0]));

  std::unique_ptr<pb::Message> first(prototype->New());
  if (pj::Unmarshal(json, first.get())) return 0;
  const std::string type = first->GetDescriptor()->full_name();

  // A record that reads without a problem is written, and that text reads back as the record.
  auto text = pj::Marshal(*first);
  FUZZ_CHECK(text.has_value(), "{} {:?} read, cannot be written: {}", type, json, text.error().Message());
  std::unique_ptr<pb::Message> second(prototype->New());
  qorsa::Error err = pj::Unmarshal(*text, second.get());
  FUZZ_CHECK(!err, "{} {:?} written as {:?}, which does not read: {}", type, json, *text, err.Message());
  FUZZ_CHECK(Same(*first, *second), "{} {:?} -> {:?} reads back as\n{}", type, json,
             *text, second->DebugString());
  auto again = pj::Marshal(*second);
  FUZZ_CHECK(again.has_value() && *again == *text, "{}: {:?} is written again differently", type, *text);

  // The stored form with indents reads as the same record too.
  auto indented = pj::MarshalIndent(*first, "", " ");
  FUZZ_CHECK(indented.has_value(), "{} {:?}: no indented form", type, json);
  std::unique_ptr<pb::Message> third(prototype->New());
  err = pj::Unmarshal(*indented, third.get());
  FUZZ_CHECK(!err && Same(*first, *third), "{} {:?}: indented form {:?} differs", type,
             json, *indented);
  return 0;
}
