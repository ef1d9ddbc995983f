/*
 * Builds text for logs and error messages from the remote-file records, and maps names and numbers
 * between the callers and the file service. The string conversions go through ordered JSON, so
 * fields come out in the order written here. The background-job predicates all read one stored
 * response and one stored error, and the error takes precedence. The path helpers check or mask a
 * remote path before it is used as a key or shown.
 */
#include "pkg/network/qftp/remote.h"

#include <nlohmann/json.hpp>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/strings/strings.h"

namespace qorsa::qftp {

namespace job = net::qorsa::openapi::job::v1;
namespace fv2 = net::qorsa::openapi::file::v2;

const Error& ErrAborted() { return aborterror::ErrAborted(); }

// The entries leave out both content references, so the text shows what will be fetched but not
// how it is addressed.
std::string DownloadList::String() const {
  nlohmann::ordered_json todo = nlohmann::ordered_json::array();
  for (const auto& d : Todo) {
    todo.push_back({{"Checksum", d.Checksum},
                    {"Path", d.Path.ToJSON()},
                    {"Size", d.Size},
                    {"Modified", d.Modified},
                    {"Created", d.Created}});
  }
  return nlohmann::ordered_json{{"Files", Files}, {"Bytes", Bytes}, {"Todo", todo}}.dump(1);
}

// A stored error makes all four predicates false, whatever the response holds. They are also all
// false for a response whose status was not set.
bool BackgroundJobError::IsNotFound() const {
  return !err_ && resp_ && resp_->status_case() == job::GetBackgroundJobResponse::kNotFound;
}
bool BackgroundJobError::IsInProgress() const {
  return !err_ && resp_ && resp_->status_case() == job::GetBackgroundJobResponse::kInProgress;
}
bool BackgroundJobError::IsSuccess() const {
  return !err_ && resp_ && resp_->status_case() == job::GetBackgroundJobResponse::kSuccess;
}
bool BackgroundJobError::IsFailed() const {
  return !err_ && resp_ && resp_->status_case() == job::GetBackgroundJobResponse::kFailed;
}

std::string BackgroundJobError::Message() const {
  // The error must be tested first, since with one present the predicates below would all fall
  // through to the unknown text.
  if (err_) return err_.Message();
  if (IsFailed()) return "background job failed";
  if (IsInProgress()) return "background job still in progress";
  if (IsNotFound()) return "background job not found";
  if (IsSuccess()) return "background job succeeded";
  return "unknown background job status";
}

int AllocateConflictHandler(const std::string& name) {
  // The match is exact, so "create_new_file" falls through to a new revision.
  if (name == "CREATE_NEW_FILE") return fv2::CREATE_NEW_FILE;
  if (name == "REJECT_CONFLICTS") return fv2::REJECT_CONFLICTS;
  return fv2::CREATE_NEW_REVISION;
}

std::string FileStateText(int state) {
  // The cast is made only for numbers inside 1 to 5; 0 or 6 gets the fixed text.
  if (state >= 1 && state <= 5) return fv2::FileState_Name(fv2::FileState(state));
  return "UNKNOWN_FILE_STATE";
}

std::string ShareInfo::String() const {
  auto person = [](const SharePerson& p) {
    return nlohmann::ordered_json{{"username", p.Username}, {"email", p.Email}, {"name", p.Name}};
  };
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& m : Members) members.push_back(person(m));
  nlohmann::ordered_json j{
      {"Path", Path}, {"share_owner", person(Owner)}, {"members", members}, {"public_uri", ShareURL}};
  return jsondump::Text(j, 1);
}

Result<std::string> FolderKey(const remotepath::RPath& folder, remotepath::Module module) {
  if (folder.Module() != module) {
    return errors::Fail(errors::Errorf("{} is not in module {}", folder.String(), module.String()));
  }
  // The root is answered before the relative path is taken, so it has one key, "/".
  if (folder.IsModuleRoot()) return std::string("/");
  auto rel = folder.RelativeToModule(module);
  if (!rel) return errors::Fail(rel.error());
  // Normalising to NFC gives a name spelled with combining accents the same key as its composed
  // spelling.
  std::string key = strings::ToNFC(rel->String());
  return key.empty() ? std::string("/") : key;
}

std::string MaskSharePassword(const remotepath::RPath& p) {
  // The share's first component is "<id>:<password>"; nothing after the ":" is shown.
  std::string path = p.Path();
  size_t start = path.find_first_not_of('/');
  if (start != std::string::npos) {
    size_t end = path.find('/', start);
    size_t colon = path.find(':', start);
    if (colon != std::string::npos && (end == std::string::npos || colon < end)) {
      path = path.substr(0, colon + 1) + "***" + (end == std::string::npos ? "" : path.substr(end));
    }
  }
  return "invalid public share data [" + p.Module().String() + path + "]";
}

}  // namespace qorsa::qftp
