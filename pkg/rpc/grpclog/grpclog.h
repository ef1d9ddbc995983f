// What the gRPC library says about itself (failed handshakes, dropped connections) goes to the
// process log in the process's own form, never raw to standard error.
#pragma once

#include <string>
#include <string_view>

namespace qorsa::grpclog {

enum class Keep {
  All,   // every line the library emits (GRPC_VERBOSITY decides which those are)
  None,  // nothing: a front end reports its failed calls in its own words
};

// Replaces the library's writer for the rest of the process.
void RouteToProcessLog(Keep keep);

// One library line as the process log holds it: "grpc <level>: <message> (<file>:<line>)".
std::string Line(std::string_view level, std::string_view file, int line, std::string_view message);

}  // namespace qorsa::grpclog
