// A failed call's status message comes from whatever answered on the API's port.
#include <cstddef>
#include <cstdint>
#include <string>

#include <grpcpp/support/status.h>

#include "fuzz/check.h"
#include "pkg/rpcerror/rpcerror.h"

namespace re = qorsa::rpcerror;
namespace coded = qorsa::coded;

namespace {

// Quotes each info string with {:?}, so control characters and empty entries stay visible when a
// check fails.
std::string Describe(const ::qerror::Error& r) {
  std::string s = fmt::format("code {} message {:?} info [", static_cast<int>(r.code()), r.message());
  for (const std::string& i : r.info()) s += fmt::format("{:?} ", i);
  return s + "]";
}

}  // namespace

// Turns a status into an error, packs the record found in it into a new status and unpacks that,
// comparing both ends. The code is data[0] % 16 + 1: byte 0 gives 1, 15 gives 16 and 16 gives 1
// again. It is never 0 (OK), so an error must come out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no code to pick, and size - 1 below would wrap round.
  if (size == 0) return 0;
  // The first byte is the status code; the record is read whatever the code.
  const auto code = static_cast<grpc::StatusCode>(data[0] % 16 + 1);
  const std::string message(qorsa::fuzz::Text(data + 1, size - 1));
  const qorsa::Error err = re::FromError(re::FromStatus(grpc::Status(code, message)));
  FUZZ_CHECK(static_cast<bool>(err), "status {:?} lost its error", message);

  auto* wrapper = dynamic_cast<const coded::QerrWrapper*>(err.node());
  // No wrapper means the message was not taken as a record, so its text must pass through
  // unchanged and ToQerror must find nothing.
  if (wrapper == nullptr) {
    FUZZ_CHECK(err.Message() == message, "status {:?} became the text {:?}", message, err.Message());
    FUZZ_CHECK(!re::ToQerror(err).has_value(), "status {:?} is no record but gives one", message);
    return 0;
  }
  const ::qerror::Error& record = wrapper->record();
  FUZZ_CHECK(err.Message() == record.message(), "status {:?}: text {:?}", message, err.Message());

  // The record sent on again arrives as the same record.
  const grpc::Status packed = re::Pack(record);
  FUZZ_CHECK(packed.error_code() == grpc::StatusCode::UNKNOWN, "packed as code {}", static_cast<int>(packed.error_code()));
  const qorsa::Error back = re::FromError(re::FromStatus(packed));
  auto* again = dynamic_cast<const coded::QerrWrapper*>(back.node());
  FUZZ_CHECK(again != nullptr, "{} packed as {:?} does not unpack", Describe(record), packed.error_message());
  const ::qerror::Error& r2 = again->record();
  bool same = r2.code() == record.code() && r2.message() == record.message() && r2.info_size() == record.info_size();
  // Differing info counts have already cleared same, so the loop runs only when index i is valid
  // in both records.
  for (int i = 0; same && i < record.info_size(); ++i) same = r2.info(i) == record.info(i);
  FUZZ_CHECK(same, "{} came back as {}", Describe(record), Describe(r2));
  FUZZ_CHECK(coded::MessageOf(re::FromError(re::FromStatus(packed))) == record.message(), "{}: MessageOf differs", Describe(record));
  return 0;
}
