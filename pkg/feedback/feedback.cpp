/*
 * Builds a multipart form from the encoded report and the optional screenshot, posts it once, and
 * turns a failed send or a status outside 200 to 299 into an error.
 */
#include "pkg/feedback/feedback.h"

#include "pkg/network/multipart/multipart.h"

namespace qorsa::feedback {

Error SendFeedback(const concurrent::Context& ctx, const Options& o, const Message& record,
                   const std::optional<std::string>& screenshot) {
  if (!o.Http || !o.Clock) return errors::New("feedback: no HTTP client or clock");
  std::string encoded;
  if (!record.SerializeToString(&encoded)) return errors::New("feedback: the report does not encode");
  std::vector<multipart::Part> parts;
  parts.push_back({.Header = multipart::FormFile("message", "message.pb", "application/protobuf"), .Data = std::move(encoded)});
  if (screenshot) {
    parts.push_back({.Header = multipart::FormFile("image", "screenshot.jpg", "image/jpeg"), .Data = *screenshot});
  }
  multipart::Body body(multipart::RandomBoundary(), std::move(parts));

  httputil::Request req;
  req.Method = "POST";
  req.Url = o.Base + "/message";
  // The request only points at body, so body has to stay alive until Send returns.
  req.BodyReader = &body;
  req.BodyLength = body.Length();
  req.Header.Set("Content-Type", body.ContentType());
  auto [limited, cancel] = concurrent::WithTimeout(ctx, o.Timeout, *o.Clock);
  req.Ctx = limited;
  auto r = o.Http->Send(req);
  // Cancelled before the result is looked at, so the failure returns below need no cleanup of
  // their own. The caller's ctx itself is not cancelled.
  cancel();
  if (!r) return r.error();
  if (r->StatusCode < 200 || r->StatusCode > 299) {
    return errors::Errorf("feedback: the collector answered {} {}", r->StatusCode, r->Status);
  }
  return {};
}

}  // namespace qorsa::feedback
