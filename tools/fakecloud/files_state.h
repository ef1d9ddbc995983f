// The file service's state as the REST routes and the gRPC services see it. Every member is
// guarded by mu; the helpers expect it held.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/fakecloud/files.h"

namespace qorsa::fakecloud {

using Tree = std::map<std::string, Entry>;

struct Job {
  JobScript Script;
  int Polls = 0;
  std::function<void()> Apply;  // the operation, done when the job succeeds
};

struct Files::State {
  mutable std::mutex mu;
  std::map<std::string, Tree> trees;
  uint32_t pageSize = 100;
  std::deque<JobScript> jobScripts;
  std::map<std::string, Job> jobs;
  std::set<std::string> locked, full;
  bool holdProcessing = false;
  int wholeBody = 0;
  int64_t skewFiles = 0, skewFolders = 0;
  std::map<std::string, Upload> uploads;  // by id
  std::map<std::string, PublicShare> publicShares;
  std::map<std::string, std::vector<FolderShare>> folderShares;
  std::map<std::string, std::vector<std::string>> missing;
  std::map<std::string, std::pair<std::string, int>> deviceCheck;
  std::map<std::string, std::vector<std::string>> reports;
  std::map<std::string, AutoSetup> autoSetups;
  std::map<std::string, std::map<std::string, std::string>> sessions;  // user -> session id -> device name
  std::map<std::string, uint64_t> generation;                         // sync-area changes per user
  uint64_t nextId = 1;
  bool sinkUploads = false;
  int sinkPort = 0;  // the bare upload host of SinkUploads; 0: none
  int retryAfterN = 0;
  int64_t retryAfterMs = 0;
  int64_t uploadReadRate = 0;
  std::string uploadHost;
  std::map<std::string, std::vector<Reuploaded>> reuploads;

  Tree& TreeOf(const std::string& user);
  // The stored entry for path: exact, else one whose path differs only in case.
  Entry* Resolve(const std::string& user, const std::string& path);
  // Direct children sorted by name; deleted ones only when asked.
  std::vector<const Entry*> Children(const std::string& user, const std::string& folder, bool deleted);
  void EnsureParents(const std::string& user, const std::string& path);
  // Removes the entry and everything below it.
  void Erase(const std::string& user, const std::string& path);
  // Moves (or copies) the entry and everything below it to a new path.
  void Relocate(const std::string& user, const std::string& from, const std::string& to, bool keep);
  std::string NewId(const std::string& prefix);
  void Touch(const std::string& user) { generation[user]++; }
  // A name beside path that is free: "a (1).txt", "a (2).txt", ...
  std::string FreeName(const std::string& user, const std::string& path);
  // Any complete file of the account with this content checksum.
  const Entry* ByMd5(const std::string& user, const std::string& md5);
};

// "/Sync/a/" -> "/sync/a": module word lower case, no trailing "/".
std::string NormalPath(std::string path);
std::string ParentOf(const std::string& path);
std::string BaseOf(const std::string& path);
std::string Lower(std::string s);
int64_t NowMs();
// Item kind names and numbers of the schema.
std::string KindName(const Entry& e);
int KindNumber(const Entry& e);

}  // namespace qorsa::fakecloud
