/*
 * Changes an account's sync area from outside the daemon, as a second device with its own token
 * and TLS channel to the fake cloud. Folder creation, moves and deletions are single gRPC calls;
 * an upload first allocates over gRPC and then, if the service still wants the content, posts it
 * over HTTPS. Callers give paths without the "/sync" prefix, which is added to each request.
 */
#include "sync/e2e/device.h"

#include <chrono>
#include <atomic>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "pkg/crypto/md5/md5.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::sync_e2e {

namespace fv2 = net::qorsa::openapi::file::v2;

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The service's text of a path of the sync area.
std::string Remote(const std::string& path) { return "/sync" + path; }

Error Failed(const char* what, const std::string& path, const grpc::Status& st) {
  return errors::Errorf("the other device's {} of {}: {} {}", what, path, int(st.error_code()), st.error_message());
}

}  // namespace

// cloud is only referenced, so no upload may run once the FakeCloud is gone. calls is atomic, so
// calls made from several threads still get different ids.
struct OtherDevice::Impl {
  Impl(fakecloud::FakeCloud& c, std::string t) : cloud(c), token(std::move(t)) {}
  fakecloud::FakeCloud& cloud;
  std::string token;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<fv2::FileService::Stub> files;
  std::atomic<int> calls{0};

  // Builds a fresh context for each call, since gRPC does not allow one to be reused. The deadline
  // turns a call that hangs into a failed status after 30 seconds.
  std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ctx->AddMetadata("authorization", "Bearer " + token);
    // Its own request ids, which the daemon never made.
    ctx->AddMetadata("x-id", "XIDphone" + std::to_string(100000000 + calls++));
    return ctx;
  }
};

// The token is added to the account before any call can carry it. The channel accepts only
// certificates that lead to the fake cloud's own CA.
OtherDevice::OtherDevice(fakecloud::FakeCloud& cloud, const std::string& user, const std::string& name)
    : impl_(std::make_unique<Impl>(cloud, "device-token-" + user + "-" + name)) {
  cloud.state().Update(user, [&](fakecloud::Account& a) { a.Tokens.push_back(impl_->token); });
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = cloud.pki().CaCertPem;
  impl_->channel = grpc::CreateChannel(cloud.GrpcTarget(), grpc::SslCredentials(o));
  impl_->files = fv2::FileService::NewStub(impl_->channel);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
OtherDevice::~OtherDevice() = default;

Error OtherDevice::Upload(const std::string& path, const std::string& content, int64_t modifiedMs) {
  if (modifiedMs == 0) modifiedMs = NowMs();
  fv2::AllocateRequest req;
  req.set_path(Remote(path));
  req.set_md5(md5::Checksum(content));
  req.set_size(int64_t(content.size()));
  req.set_created_at_millis(modifiedMs);
  req.set_modified_at_millis(modifiedMs);
  req.set_conflict_handler(fv2::CREATE_NEW_REVISION);
  fv2::AllocateResponse res;
  grpc::Status st = impl_->files->Allocate(impl_->Context().get(), req, &res);
  if (!st.ok()) return Failed("allocation", path, st);
  // Nothing is left to send: the allocation alone finished the upload.
  if (res.state() == fv2::COMPLETED) return {};
  const std::string& url = res.upload_url();
  const size_t hostAt = url.find("://");
  const size_t pathAt = hostAt == std::string::npos ? std::string::npos : url.find('/', hostAt + 3);
  const size_t portAt = pathAt == std::string::npos ? std::string::npos : url.rfind(':', pathAt);
  // Without a port, rfind stops at the scheme's colon, which lies before hostAt + 3; a missing
  // "://" or path arrives here as npos.
  if (portAt == std::string::npos || portAt < hostAt + 3) return errors::Errorf("upload address {} has no port", url);
  httplib::SSLClient c(url.substr(hostAt + 3, portAt - hostAt - 3), std::stoi(url.substr(portAt + 1, pathAt - portAt - 1)));
  c.set_ca_cert_path(impl_->cloud.CaFile().c_str());
  c.enable_server_certificate_verification(true);
  c.set_read_timeout(30, 0);
  c.set_write_timeout(30, 0);
  auto r = c.Post(url.substr(pathAt), {{"Authorization", "Bearer " + impl_->token}}, content, "application/octet-stream");
  // An empty result means no HTTP response came at all; a response other than 200 is reported
  // below with its body.
  if (!r) return errors::Errorf("the other device's upload of {}: {}", path, httplib::to_string(r.error()));
  if (r->status != 200) return errors::Errorf("the other device's upload of {}: {} {}", path, r->status, r->body);
  return {};
}

// A conflict is to be rejected, not resolved under another name, so it reaches the caller as an
// Error.
Error OtherDevice::Mkdir(const std::string& path) {
  fv2::CreateFolderRequest req;
  req.set_path(Remote(path));
  req.set_conflict_handler(fv2::CreateFolderRequest::REJECT_CONFLICTS);
  fv2::CreateFolderResponse res;
  grpc::Status st = impl_->files->CreateFolder(impl_->Context().get(), req, &res);
  return st.ok() ? Error() : Failed("new folder", path, st);
}

Error OtherDevice::Move(const std::string& from, const std::string& to) {
  fv2::MoveRequest req;
  req.set_from_path(Remote(from));
  req.set_to_path(Remote(to));
  req.set_conflict_handler(fv2::MoveRequest::REJECT_CONFLICTS);
  fv2::MoveResponse res;
  grpc::Status st = impl_->files->Move(impl_->Context().get(), req, &res);
  return st.ok() ? Error() : Failed("move", from + " to " + to, st);
}

Error OtherDevice::Delete(const std::string& path) {
  fv2::DeleteRequest req;
  req.set_path(Remote(path));
  fv2::DeleteResponse res;
  grpc::Status st = impl_->files->Delete(impl_->Context().get(), req, &res);
  return st.ok() ? Error() : Failed("deletion", path, st);
}

}  // namespace qorsa::sync_e2e
