/*
 * Plays the web endpoints that take feedback, tree uploads, log messages and missing-file reports,
 * and keeps what arrives for tests to read. The handler given to SinkServer in Start gathers the
 * body, lets TakeAnswer supply a prepared status, and otherwise passes the request to Route. Route
 * checks the post against the rules of its path and ends in Add, in Refuse or in a 404. The posts,
 * the count of refusals and the prepared answers are guarded by mu_.
 */
#include "tools/fakecloud/collectors.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include <thread>

#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of one parameter of a header value ("form-data; name=\"x\""), unquoted.
std::string Param(std::string_view value, std::string_view want) {
  const size_t n = value.size();
  // Goes from one semicolon to the next. In form-data; name="a;b"; filename=x the quoted value is
  // read as a whole, so its inner semicolon ends nothing, and the search for filename goes on
  // behind the closing quote.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < n) {
    ++i;
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string key = Lower(Trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < n && value[i] == '"') {
      for (++i; i < n && value[i] != '"'; ++i) {
        // A backslash makes the next character count as it stands, so an escaped quote does not
        // end the value.
        if (value[i] == '\\' && i + 1 < n) ++i;
        v += value[i];
      }
      // Steps over the closing quote. When that is missing, i ends at n + 1, which the bounds test
      // before the next search catches.
      ++i;
    } else {
      size_t e = std::min(value.find(';', i), n);
      v = std::string(Trim(value.substr(i, e - i)));
      i = e;
    }
    // The key was lowered, so want must be given in lower case. An empty value and a missing
    // parameter both come back as "".
    if (key == want) return v;
    i = i < n ? value.find(';', i) : std::string_view::npos;
  }
  return "";
}

}  // namespace

// Only the argument is lowered, since ParseForm stores the names in lower case. Of repeated
// headers the first one counts.
std::string FormPart::Get(std::string_view name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : Header) {
    if (k == n) return v;
  }
  return "";
}

// Tells an empty header from a missing one, which Get cannot; Route needs this for md5 and
// username.
bool FormPart::Has(std::string_view name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : Header) {
    if (k == n) return true;
  }
  return false;
}

std::string FormPart::Name() const {
  std::string d = Get("content-disposition");
  if (Lower(Trim(d.substr(0, d.find(';')))) != "form-data") return "";
  return Param(d, "name");
}

std::string FormPart::Filename() const {
  std::string d = Get("content-disposition");
  if (Lower(Trim(d.substr(0, d.find(';')))) != "form-data") return "";
  return Param(d, "filename");
}

Result<std::vector<FormPart>> ParseForm(std::string_view contentType, std::string_view body) {
  std::string type = Lower(Trim(contentType.substr(0, contentType.find(';'))));
  if (type != "multipart/form-data") return errors::Fail(errors::Errorf("not a form: {}", contentType));
  std::string boundary = Param(contentType, "boundary");
  // The multipart standard allows a boundary of at most 70 characters.
  if (boundary.empty() || boundary.size() > 70) return errors::Fail(errors::New("form without a valid boundary"));
  const std::string first = "--" + boundary + "\r\n";
  // The line break before a boundary belongs to the delimiter, so it does not end up in the part's
  // content.
  const std::string delim = "\r\n--" + boundary;
  std::vector<FormPart> parts;
  if (body == "--" + boundary + "--\r\n" || body == "--" + boundary + "--") return parts;
  if (!body.starts_with(first)) return errors::Fail(errors::New("form does not begin with its boundary"));
  // From here on, at is the next unread byte. With boundary B and the body --B, name: x, an empty
  // line, hi, --B--, it starts at 5, is 14 after the header and 16 after the empty line. The
  // content ends at 18, and at moves to 23, where only "--" is left.
  size_t at = first.size();
  for (;;) {
    FormPart part;
    // Header lines up to an empty line.
    for (;;) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string_view::npos) return errors::Fail(errors::New("part header without an end"));
      std::string_view line = body.substr(at, eol - at);
      // Moved before the test for an empty line, so that after the break it stands on the first
      // byte of the content.
      at = eol + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      // The trimmed name must be as long as the untrimmed one, so a blank on either side of it is
      // refused, and with it a header continued on an indented line.
      if (colon == std::string_view::npos || colon == 0 || Trim(line.substr(0, colon)).size() != colon) {
        return errors::Fail(errors::Errorf("bad part header line: {}", line));
      }
      part.Header.emplace_back(Lower(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    size_t end = body.find(delim, at);
    if (end == std::string_view::npos) return errors::Fail(errors::New("part without a closing boundary"));
    part.Content = std::string(body.substr(at, end - at));
    parts.push_back(std::move(part));
    at = end + delim.size();
    std::string_view rest = body.substr(at);
    // Two dashes end the form and nothing but one line break may follow them; a line break alone
    // starts another part. Anything else means the boundary was only the beginning of a longer
    // text.
    if (rest == "--\r\n" || rest == "--") return parts;
    if (!rest.starts_with("\r\n")) return errors::Fail(errors::New("boundary followed by garbage"));
    at += 2;
  }
}

std::string CollectorPost::Header(const std::string& name) const {
  auto it = Headers.find(Lower(name));
  return it == Headers.end() ? "" : it->second;
}

int Collectors::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void Collectors::Add(const std::string& kind, CollectorPost post) {
  std::lock_guard lock(mu_);
  posts_.emplace_back(kind, std::move(post));
}

void Collectors::Refuse() {
  std::lock_guard lock(mu_);
  ++refused_;
}

// Returns copies in order of arrival, so a test can look at them while more posts come in.
std::vector<CollectorPost> Collectors::Of(const std::string& kind) const {
  std::lock_guard lock(mu_);
  std::vector<CollectorPost> out;
  for (const auto& [k, p] : posts_) {
    if (k == kind) out.push_back(p);
  }
  return out;
}

namespace {

CollectorPost PostOf(const RestRequest& r) {
  return CollectorPost{.Path = r.Path, .Headers = r.Headers, .Body = r.Body};
}

// Counts the post as refused and answers 400 with the reason. The 404 for an unknown path does not
// come through here and is not counted.
void Reject(Collectors* c, RestResponse& w, const std::string& why) {
  c->Refuse();
  w.Status = 400;
  w.ContentType = "text/plain";
  w.Body = why + "\n";
}

// Keeps a form post that passed its route's checks.
void Keep(Collectors* c, const std::string& kind, const RestRequest& r, std::vector<FormPart> parts, RestResponse& w) {
  CollectorPost post = PostOf(r);
  post.Parts = std::move(parts);
  c->Add(kind, std::move(post));
  w.ContentType = "text/plain";
  w.Body = "ok\n";
}

// Up to 18 digits fit in a signed 64-bit integer, whose largest value has 19. Signs, blanks and
// the empty string are refused.
bool Decimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

namespace {

void Route(Collectors* c, const RestRequest& r, RestResponse& w) {
  // Feedback: a "message" part holding the report and at most one "image" part.
  if (r.Path == "/feedback/message") {
    auto parts = ParseForm(r.Header("content-type"), r.Body);
    if (!parts) return Reject(c, w, parts.error().Message());
    int messages = 0, images = 0;
    for (const FormPart& p : *parts) {
      // A part whose disposition is not form-data has the name "" and so is refused as an unknown
      // field.
      if (p.Name() == "message") {
        ++messages;
      } else if (p.Name() == "image") {
        ++images;
      } else {
        return Reject(c, w, "unknown form field \"" + p.Name() + "\"");
      }
    }
    if (messages != 1 || images > 1) return Reject(c, w, "a feedback form holds one message and at most one image");
    return Keep(c, "feedback", r, std::move(*parts), w);
  }
  // Tree uploads: parts without a Content-Disposition, described by md5, name, size and username.
  if (r.Path == "/diagnostics/remotelog/upload/tree") {
    if (r.Header("apikey").empty()) return Reject(c, w, "no APIKEY");
    auto parts = ParseForm(r.Header("content-type"), r.Body);
    if (!parts) return Reject(c, w, parts.error().Message());
    for (const FormPart& p : *parts) {
      // The name and the size must have a value, while md5 and username only have to be present
      // and may be empty.
      if (!p.Has("md5") || p.Get("name").empty() || !Decimal(p.Get("size")) || !p.Has("username")) {
        return Reject(c, w, "a tree part needs md5, name, size and username");
      }
    }
    return Keep(c, "tree", r, std::move(*parts), w);
  }
  if (r.Path == "/diagnostics/remotelog/message") {
    // With exceptions off, a body that is not JSON gives a discarded value. The tests below run
    // from left to right, so a member is indexed only after it is known to exist.
    auto j = nlohmann::json::parse(r.Body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("remote-log-object") || !j["remote-log-object"].is_object() ||
        !j["remote-log-object"].contains("Key")) {
      return Reject(c, w, "a message is {\"remote-log-object\": {\"Key\", \"Value\"}, \"username\"}");
    }
    c->Add("message", PostOf(r));
    w.Body = "{}";
    return;
  }
  if (r.Path == "/diagnostics/remotelog/reportmissingfile") {
    auto j = nlohmann::json::parse(r.Body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("Path") || !j["Path"].is_string() ||
        !j.contains("Checksum") || !j["Checksum"].is_string()) {
      return Reject(c, w, "a missing-file report is {\"Path\", \"Username\", \"Checksum\"}");
    }
    c->Add("missing", PostOf(r));
    w.Body = "{}";
    return;
  }
  w.Status = 404;
  w.Body = RestErrorBody("no such route: POST " + r.Path, r.Header("x-id"));
}

// These names must match the kinds Route passes to Add, because tests use the same ones for
// AnswerNext and Of.
std::string KindOf(const std::string& path) {
  if (path == "/feedback/message") return "feedback";
  if (path == "/diagnostics/remotelog/upload/tree") return "tree";
  if (path == "/diagnostics/remotelog/message") return "message";
  if (path == "/diagnostics/remotelog/reportmissingfile") return "missing";
  return "";
}

}  // namespace

Result<std::unique_ptr<Collectors>> Collectors::Start(FakeCloud* cloud, const std::string& host, int port) {
  std::unique_ptr<Collectors> c(new Collectors());
  c->host_ = host;
  // The handler keeps this plain pointer. It stays good when the unique_ptr is moved to the
  // caller, and the destructor stops the server before the members go.
  Collectors* self = c.get();
  auto sink = SinkServer::Start(cloud, host, "/", [self](const RestRequest& req, const BodySource& source, RestResponse& w) {
    RestRequest r = req;
    if (!source([&r](std::string_view piece) {
          r.Body.append(piece);
          // The limit is 67108864 bytes: a body of exactly that size passes, and the piece that
          // goes beyond it stops the reading.
          return r.Body.size() <= (64u << 20);
        })) {
      w.Status = 400;
      w.Body = RestErrorBody("body cut short or too long", r.Header("x-id"));
      return;
    }
    // A prepared answer comes before Route, so such a post is neither kept nor counted as refused.
    if (int status = self->TakeAnswer(KindOf(r.Path))) {
      w.Status = status;
      w.Body = "{}";
      return;
    }
    Route(self, r, w);
  }, port);
  if (!sink) return errors::Fail(sink.error());
  c->sink_ = std::move(*sink);
  return c;
}

Collectors::~Collectors() { Stop(); }

void Collectors::Stop() {
  // sink_ is still null when the server did not start and the half-made object is destroyed.
  if (sink_) sink_->Stop();
}

std::string Collectors::Base() const {
  return "https://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
         std::to_string(sink_->Port());
}

void Collectors::AnswerNext(const std::string& kind, int n, int status, std::chrono::milliseconds stall,
                            std::function<void()> onStall) {
  std::lock_guard lock(mu_);
  // Replaces what was prepared for this kind before, including answers not yet used.
  answers_[kind] = Answer{n, status, stall, std::move(onStall)};
}

int Collectors::TakeAnswer(const std::string& kind) {
  Answer a;
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(kind);
    // 0 means that nothing is prepared, so 0 cannot serve as a prepared status.
    if (it == answers_.end() || it->second.n <= 0) return 0;
    --it->second.n;
    // The copy lets the stall run without mu_. Were the lock held, a post held back by onStall
    // would also block the other posts and the tests that read them.
    a = it->second;
  }
  if (a.stall.count() > 0) {
    // Called only when the stall is above zero, which is why HoldNext passes one millisecond. The
    // callback may block for as long as it likes; the sleep follows it.
    if (a.onStall) a.onStall();
    std::this_thread::sleep_for(a.stall);
  }
  return a.status;
}

}  // namespace qorsa::fakecloud
