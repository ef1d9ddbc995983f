// The feedback and diagnostics log collectors: multipart form posts to <feedback>/message and
// <diagnostics>/remotelog/upload/tree, JSON posts to <diagnostics>/remotelog/message and
// <diagnostics>/remotelog/reportmissingfile. Every post that arrives whole is kept; a
// malformed one is answered 400 and counted.
//
// They listen on a port of their own, since the REST server's library takes form bodies apart
// itself and would hide how they were framed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::fakecloud {

class FakeCloud;
class SinkServer;

// One part of a form. Header names are lower case, in the order they came.
struct FormPart {
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Content;
  std::string Get(std::string_view name) const;  // empty when absent
  bool Has(std::string_view name) const;
  // The name and filename parameters of a form-data Content-Disposition; empty without one.
  std::string Name() const;
  std::string Filename() const;
};

// Reads a multipart body as RFC 2046 frames it: the boundary from the content type, CRLF line
// ends, header lines "name: value", a closing delimiter. Anything else is an error.
Result<std::vector<FormPart>> ParseForm(std::string_view contentType, std::string_view body);

struct CollectorPost {
  std::string Path;
  std::multimap<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  std::vector<FormPart> Parts;  // the form posts
  std::string Header(const std::string& name) const;
};

class Collectors {
 public:
  // port 0: an ephemeral one.
  static Result<std::unique_ptr<Collectors>> Start(FakeCloud* cloud, const std::string& host, int port = 0);
  ~Collectors();
  void Stop();
  // "https://host:port"
  std::string Base() const;

  // The next n posts of a route ("feedback", "tree", "message", "missing") are read and
  // answered with this status, after waiting stall (and calling onStall as the wait begins).
  void AnswerNext(const std::string& kind, int n, int status, std::chrono::milliseconds stall = {},
                  std::function<void()> onStall = {});

  std::vector<CollectorPost> Feedback() const { return Of("feedback"); }
  std::vector<CollectorPost> Trees() const { return Of("tree"); }
  std::vector<CollectorPost> Messages() const { return Of("message"); }
  std::vector<CollectorPost> MissingFiles() const { return Of("missing"); }
  // Posts answered 400 because they were malformed.
  int Refused() const;

  // For the routes.
  void Add(const std::string& kind, CollectorPost post);
  void Refuse();

 private:
  struct Answer {
    int n = 0, status = 0;
    std::chrono::milliseconds stall{};
    std::function<void()> onStall;
  };
  Collectors() = default;
  std::vector<CollectorPost> Of(const std::string& kind) const;
  // The status to answer in place of the route's own, or 0.
  int TakeAnswer(const std::string& kind);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, CollectorPost>> posts_;
  std::map<std::string, Answer> answers_;
  int refused_ = 0;
  std::string host_;
  std::unique_ptr<SinkServer> sink_;
};

}  // namespace qorsa::fakecloud
