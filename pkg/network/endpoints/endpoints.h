// The addresses of the cloud service and its neighbours, by role.
//
// The built-in values are hosts under the reserved domain "qorsa.example"; a deployment names
// its own in the [endpoints] section of the system configuration file. The daemon sets the
// process-wide copy once at start, before any client is made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::endpoints {

struct Endpoints {
  std::string NewerRest = "https://api.qorsa.example";
  std::string LegacyRest = "https://legacy-api.qorsa.example";
  std::string FileSystem = "https://fs.qorsa.example/qfs";
  std::string Reupload = "https://reupload.qorsa.example";
  std::string Websocket = "https://ws.qorsa.example";
  std::string TokenServer = "http://token.qorsa.example";
  std::string WebShare = "https://www.qorsa.example/share/";
  std::string Grpc = "grpc.qorsa.example:443";  // host:port
  std::string Push = "wss://push.qorsa.example";
  std::string IdentityProvider = "https://id.qorsa.example";
  std::string UpdateRepository = "https://download.qorsa.example/archives";
  std::string CrashCollector = "https://crash.qorsa.example";
  std::string Diagnostics = "https://diagnostics.qorsa.example";
  std::string Feedback = "https://feedback.qorsa.example";
  // The web pages the client prints or opens: the service website (login, share and message
  // links) and the documentation site. Never sent a token.
  std::string Website = "https://www.qorsa.example";
  std::string Docs = "https://support.qorsa.example";
  // One extra trusted CA certificate (PEM file) for a private deployment; empty for none.
  std::string CaFile;
};

// The parts of an absolute address; Parse fails on anything that is not scheme://host[:port][/...].
struct Url {
  std::string Scheme;  // lower case
  std::string Host;    // lower case, without the brackets of an IPv6 literal
  std::string Port;    // empty when not written
  std::string Rest;    // path, query and fragment as written ("" or starting with "/", "?" or "#")
};
Result<Url> ParseUrl(std::string_view url);

// The process-wide endpoints; the built-in ones until Set.
const Endpoints& Current();
void Set(Endpoints e);

// The hosts of the roles that belong to the cloud service itself: the newer and legacy REST
// APIs, the file-system API, reupload, websocket, token server, web share, gRPC, push and the
// diagnostics collector. Only these hosts may see the account's bearer token.
std::vector<std::string> ServiceHosts(const Endpoints& e);

// True for an https address whose host is one of ServiceHosts(e).
bool MaySendToken(const Endpoints& e, std::string_view url);
// As above, with the sorted hosts of ServiceHosts and the address already parsed.
bool MaySendToken(const std::vector<std::string>& serviceHosts, const Url& u);

// Reads one role's value by its key in the configuration file ("newer_rest", "legacy_rest",
// "filesystem", "reupload", "websocket", "token_server", "web_share", "grpc", "push",
// "identity_provider", "update_repository", "crash_collector", "diagnostics", "feedback",
// "ca_file"). An unknown key or a value of the wrong form is an error naming the key.
Error SetByKey(Endpoints* e, std::string_view key, std::string_view value);

}  // namespace qorsa::endpoints
