// The status report: the fixed-layout text and its pieces.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::cmd {

// Addresses the report links to.
struct ReportSites {
  std::string website = "https://www.qorsa.example";
  std::string cliDocs = "https://support.qorsa.example/en/collections/178055-qorsacloud-command-line-tool";
};

struct ReportOptions {
  settings::UserSettings user;
  bool verbose = false;
  // The instant the pause countdown is measured from.
  std::chrono::system_clock::time_point now;
  ReportSites sites;
};

// "%d (%s)": the files and the size text of the bytes.
std::string CountString(const common::Count& c, bool si);
// "~%d min" below an hour, else "%d hours %d min".
std::string FormatDuration(std::chrono::nanoseconds d);
std::string renderServerMessages(const std::vector<status::QorsaMessage>& messages,
                                 const ReportSites& sites);
std::string renderStatus(const status::Status& st, const ReportOptions& opts);
std::string backupString(const status::Backup& b, const ReportOptions& opts);

// Sync errors grouped under short titles by their code, each group in input order.
std::map<std::string, std::vector<qerror::SyncNonBlockingError>> GroupSyncErrors(
    const google::protobuf::RepeatedPtrField<qerror::SyncNonBlockingError>& errs);

}  // namespace qorsa::cmd
