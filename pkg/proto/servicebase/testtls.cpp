/*
 * Builds a throwaway certificate in memory, starts a gRPC server with it on a free loopback port,
 * and opens channels whose one trust root is that same certificate. The constructor makes the
 * certificate first, then the server, and learns the port when the server starts; Channel needs
 * both. CallWithEmptyRequest works on raw bytes, so it needs no generated stub for the path it
 * calls.
 */
#include "pkg/proto/servicebase/testtls.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qorsa::servicebase::testtls {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied before the BIO is
// freed.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is passed as issuer and as subject because it signs itself. X509_add_ext stores
// a copy, so ext is still ours to free.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeSelfSignedCert() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  Check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so the certificate is already valid at the first handshake.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers the fields set above. X509_sign gives the
  // signature's length, hence the test for more than 0.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCert out;
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  out.key_pem = Drain(kb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_X509(cb.get(), cert.get()) == 1, "write certificate");
  out.cert_pem = Drain(cb.get());
  return out;
}

TlsServer::TlsServer(const std::vector<grpc::Service*>& services) : cert_(MakeSelfSignedCert()) {
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({cert_.key_pem, cert_.cert_pem});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port to port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
  for (grpc::Service* s : services) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("test server did not start");
}

// Running calls get one second to finish, then they are cancelled.
TlsServer::~TlsServer() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

std::shared_ptr<grpc::Channel> TlsServer::Channel() const {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = cert_.cert_pem;
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(options));
}

grpc::Status CallWithEmptyRequest(const std::shared_ptr<grpc::Channel>& channel,
                                  const std::string& method) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Zero bytes are a valid encoding of a proto3 message with no field set, so one empty slice
  // serves for any request type.
  grpc::Slice empty("", 0);
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  // Blocks until the callback has run. The context, the buffers and the promise live on this stack
  // and must last that long; the deadline bounds the wait.
  return done.get_future().get();
}

}  // namespace qorsa::servicebase::testtls
