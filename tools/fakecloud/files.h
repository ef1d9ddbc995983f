// The fake's file service: per account a tree of folders and files in every module, with
// revisions, the trash, uploads and downloads, background jobs, shares and chores. The REST
// routes live in files.cpp, the gRPC services in grpc_files.cpp; both work on this state.
//
// Paths are the service's remote text ("/sync/Docs/a.txt"; the module word in lower case).
// Names are unique within a folder without regard to case; a lookup whose case differs from the
// stored item answers the stored item, under its own path.
//
// File bodies are kept in the fake's data folder, once per content checksum; the Content fields
// below are filled from there when an entry is handed out (Get, WithTree) and stored there when
// one comes in (AddFile, Put, WithTree). Every change made through the service's protocols is
// announced on the push websocket; the set-up calls of this class announce nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/fakecloud/chores.h"

namespace grpc {
class Service;
}

namespace qorsa::fakecloud {

class FakeCloud;
struct Change;

struct Revision {
  std::string Id, Md5, Content;
  int64_t Size = 0, CreatedMs = 0, ModifiedMs = 0;
};

struct Entry {
  std::string Path;  // full remote text
  std::string Name;  // the name the service answers; the last component when empty (device areas differ)
  bool Folder = false;
  int Kind = 0;       // the schema's item kind number; 0 picks one from the type
  int64_t Size = 0;
  std::string Md5, Content, Mime, Owner;
  int64_t CreatedMs = 0, ModifiedMs = 0, DeletedMs = 0;
  std::vector<Revision> Revisions;  // oldest first; the last is the current content
  std::string PublicShareId;        // set while a public link exists
};

// What a scripted background job answers: in progress for this many polls, then its end.
struct JobScript {
  int InProgressPolls = 0;
  bool Fail = false;
  bool Forget = false;  // end as not found instead of success
};

struct PublicShare {
  std::string Id, Password, Owner, Path;  // Path: the shared folder, full remote text
  std::string Token;                      // the share token that LookupShare grants
  int Mode = 1;
  int64_t ExpiresMs = 0;  // when the link stops working, ms since 1970; 0: never
};

struct ShareMember {
  std::string Username, Email, Name;
};

struct FolderShare {
  std::string Path;  // full remote text of the folder
  ShareMember Owner;
  std::vector<ShareMember> Members;
  std::string InviteKey;
};

// One upload announced by Allocate, keyed by (path, md5).
struct Upload {
  std::string Id, Username, Path, Md5;
  int64_t Size = 0, CreatedMs = 0, ModifiedMs = 0;
  std::string Received;  // filled by UploadFor; the bytes are kept in the data folder
  int64_t Have = 0;      // bytes kept so far
  int64_t Sunk = 0;  // bytes counted but not kept (SinkUploads)
  bool NewRevision = true;
  // Allocated as a new file (REJECT_CONFLICTS, CREATE_NEW_FILE): the upload never replaces
  // another file that took the path meanwhile.
  bool NeverReplace = false;
  bool Busy = false;     // a body is arriving; another one is refused meanwhile
  bool Corrupt = false;  // the last complete body had another checksum and was dropped
};

// One body posted to the re-upload endpoint.
struct Reuploaded {
  std::string Md5, FileSizeHeader, Content;
};

struct AutoSetup {
  std::string Json;  // the record as the service answers it
};

class SinkServer;

class Files {
 public:
  // File bodies go to <dir>/fakecloud-data (kept there with keep); OpenError tells when they
  // cannot.
  Files(FakeCloud* cloud, const std::string& dir, bool keep);
  ~Files();
  const Error& OpenError() const { return openError_; }

  // --- tree ---------------------------------------------------------------------------------
  // Missing parent folders are made. Times default to a fixed instant.
  void AddFolder(const std::string& user, const std::string& path);
  void AddFile(const std::string& user, const std::string& path, const std::string& content, int64_t modifiedMs = 0);
  // Any entry, also a stored one whose case differs.
  std::optional<Entry> Get(const std::string& user, const std::string& path) const;
  void Put(const std::string& user, Entry e);
  // Runs f on the account's tree under the lock, every file's content loaded; content that f
  // changes is stored again under the entry's checksum (so a test can corrupt a body).
  void WithTree(const std::string& user, const std::function<void(std::map<std::string, Entry>&)>& f);
  // Entries of the account, module roots included.
  size_t Count(const std::string& user) const;
  // The bytes the account uses: the usage its customer record was seeded with and the current
  // content of every file, the trash included. Allocations beyond the record's quota (100 GiB
  // when the record names none, no limit for -1) are refused as the account being full.
  int64_t Usage(const std::string& user) const;
  int64_t Quota(const std::string& user) const;

  // --- listing ------------------------------------------------------------------------------
  // Children per page when the request gives limit 0 (REST) or none.
  void SetDefaultPageSize(uint32_t n);
  uint32_t DefaultPageSize() const;

  // --- jobs ---------------------------------------------------------------------------------
  // The next deletions and moves that allow a background job answer with one, in this order.
  void ScriptJobs(std::vector<JobScript> jobs);

  // --- uploads and downloads ----------------------------------------------------------------
  // Account conditions that Allocate and downloads report.
  void SetWriteLocked(const std::string& user, bool on);
  void SetFull(const std::string& user, bool on);
  // Folder creations, moves and deletions refused as the full account being write-locked.
  void SetQuotaLocked(const std::string& user, bool on);
  // Complete uploads stay PROCESSING while this is on.
  void HoldProcessing(bool on);
  // The next n ranged downloads answer 200 with the whole body.
  void AnswerWholeBodyNext(int n);
  // Streamed listings announce this many more files and folders than they send.
  void SkewStreamStats(int64_t files, int64_t folders);
  // The next streamed listing sends this many items, then ends with the gRPC code and message.
  void FailListingAfter(int64_t items, int code, std::string message);
  // Streamed listings of the account are refused as read-locked.
  void SetReadLocked(const std::string& user, bool on);
  // Entries are stored under the decomposed (NFD) form of their paths from now on, the set-up
  // calls included; lookups then match only that spelling (or one differing in case).
  void StoreNamesNFD(bool on);
  std::optional<Upload> UploadFor(const std::string& path, const std::string& md5) const;
  // Upload bodies are counted, neither kept nor checked: an upload whose bytes reach its size
  // completes with the announced checksum. For benchmarks that measure the client alone: the
  // upload addresses then lead to a bare host of their own, which knows no faults.
  void SinkUploads(bool on);
  // The next n allocations answer with a retry-after error of this delay.
  void RetryAfterNext(int n, int64_t millis);
  // Upload bodies are read at most this fast (bytes per second, 0: no limit).
  void SetUploadReadRate(int64_t bytesPerSecond);
  // Upload addresses name this host instead of the service's own ("localhost").
  void SetUploadHost(std::string host);
  // What the re-upload endpoint received for the account, in order. Its answers follow the fault
  // script of "POST /opin/reupload/*".
  std::vector<Reuploaded> Reuploads(const std::string& user) const;

  // --- shares -------------------------------------------------------------------------------
  void AddPublicShare(PublicShare s);
  std::optional<PublicShare> PublicShareById(const std::string& id) const;
  void AddFolderShare(const std::string& user, FolderShare s);
  std::vector<FolderShare> FolderShares(const std::string& user) const;
  // A folder that owner shared with the user, mounted in the user's sync area at path
  // ("/sync/Team") as accepting the invitation mounts it: listed under the shared module's root,
  // its writes count against owner's account, announced as ACCEPT_SHARE_FOLDER_INVITE.
  void MountShare(const std::string& user, const std::string& path, const std::string& owner);
  // The user leaves the shared folder at path: it goes from the user's tree with what lies below
  // it, announced as LEAVE_SHARE_FOLDER. Nothing happens when no shared folder is there.
  void LeaveShare(const std::string& user, const std::string& path);

  // --- chores -------------------------------------------------------------------------------
  void SetMissingChecksums(const std::string& user, std::vector<std::string> md5s);
  // id empty: the answer is "none".
  void SetDeviceCheck(const std::string& user, std::string id, int type);
  // The reports received, as text (the message's debug form), in order.
  std::vector<std::string> Reports(const std::string& user) const;
  // The same reports as records (chores.cpp).
  std::vector<DeviceCheckResult> DeviceCheckResults(const std::string& user) const;
  std::vector<MissingChecksumsReport> MissingChecksumsReports(const std::string& user) const;
  // As the service does when it has lost content: adds the checksums to the missing list and
  // announces them on the push websocket (a MISSING_CHECKSUMS event). A re-upload of the
  // content takes a checksum off the list.
  void ReportChecksumsMissing(const std::string& user, const std::vector<std::string>& md5s);

  // --- legacy -------------------------------------------------------------------------------
  void AddAutoSetup(const std::string& code, AutoSetup a);

  // The gRPC services over this state (file, job, sharing, public sharing, chore, content).
  std::vector<std::unique_ptr<grpc::Service>> GrpcServices();

  // Gives the REST server its routes; called once the server runs.
  void RegisterRoutes();

  // Internal state shared by the REST routes and the gRPC services.
  struct State;
  State& state() { return *s_; }
  FakeCloud* cloud() const { return cloud_; }

 private:
  // The upload and re-upload routes (upload.cpp).
  void RegisterUploadRoutes();
  // A change of the user's tree on the push websocket.
  void Publish(const std::string& user, const Change& c);

  FakeCloud* cloud_;
  Error openError_;
  std::unique_ptr<State> s_;
  // After s_: it is stopped before the state it writes goes.
  std::unique_ptr<SinkServer> sink_;
  std::mutex sinkMu_;
};

}  // namespace qorsa::fakecloud
