// The stream a bidirectional call's handler reads and writes: gRPC's own reader ends at a
// message whose bytes do not parse as if the client had finished, so the call would end OK.
// This one reads raw messages, parses them itself and keeps the parse failure, which the call
// then answers (as gRPC answers it for every call whose single request does not parse).
#pragma once

#include <cstdint>

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

namespace qorsa::servicebase {

template <class Out, class In>
class CheckedStream final : public ::grpc::ServerReaderWriterInterface<Out, In> {
 public:
  explicit CheckedStream(::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>* raw) : raw_(raw) {}

  void SendInitialMetadata() override { raw_->SendInitialMetadata(); }
  bool NextMessageSize(uint32_t* size) override { return raw_->NextMessageSize(size); }
  bool Read(In* message) override {
    ::grpc::ByteBuffer bytes;
    if (!raw_->Read(&bytes)) return false;
    ::grpc::Status parsed = ::grpc::SerializationTraits<In>::Deserialize(&bytes, message);
    if (parsed.ok()) return true;
    if (refused_.ok()) {
      refused_ = ::grpc::Status(parsed.error_code(),
                                parsed.error_message().empty() ? "the request does not parse" : parsed.error_message());
    }
    return false;
  }
  using ::grpc::internal::WriterInterface<Out>::Write;
  bool Write(const Out& message, ::grpc::WriteOptions options) override {
    ::grpc::ByteBuffer bytes;
    bool own = false;
    if (!::grpc::SerializationTraits<Out>::Serialize(message, &bytes, &own).ok()) return false;
    return raw_->Write(bytes, options);
  }

  // OK, or the answer to a message that did not parse.
  const ::grpc::Status& refused() const { return refused_; }

 private:
  ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>* raw_;
  ::grpc::Status refused_;
};

}  // namespace qorsa::servicebase
