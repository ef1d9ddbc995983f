// The browser login: the authorization address with its state and code verifier, the callback
// server on the loopback interface, and the exchange of the code for tokens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/auth/openid/loop.h"

namespace qorsa::openid {

using QueryValues = std::map<std::string, std::string>;

class Setup {
 public:
  Setup(std::shared_ptr<Loop> loop, WellKnownConfiguration cfg);
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // Takes the redirect address (its first "127.0.0.1" as "localhost") and draws a new state and
  // code verifier.
  void CreateContext(const std::string& redirect);
  // The authorization address. The challenge is S256 when the provider lists it.
  Result<std::string> CreateLoginUrl(bool alternative);
  // Starts the callback server on 127.0.0.1 with a port the system picks and returns its
  // address ("http://127.0.0.1:<port>/callback"). It answers one "/callback" request whose state
  // matches, or ends at its time limit; a wrong or missing state gets the error page and no
  // code exchange.
  Result<std::string> Listen(std::function<Error(const QueryValues&)> callback);
  // Exchanges the code for tokens and hands the session to the owner.
  Result<std::shared_ptr<Session>> ProcessLoginCode(const std::string& code);
  Error Close();

  struct Context {
    std::string callback, state, verifier;
  };
  // Replaced and read as a whole, as the callback server reads it beside CreateContext.
  struct ContextBox {
    std::mutex mu;
    Context value;
  };
  struct Server;

 private:
  Context context() const;

  std::shared_ptr<Loop> loop_;
  WellKnownConfiguration cfg_;
  std::shared_ptr<ContextBox> context_ = std::make_shared<ContextBox>();
  std::mutex serverMu_;
  std::shared_ptr<Server> server_;
};

// Whether the two texts are equal, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Splits "a=1&b=2" into pairs in their order, percent-decoding each part ("+" as a space); empty
// parts are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

// One request to the callback server: another path is ignored; a query whose "state" is missing
// or not the login's is refused; else out holds the query values, the first of a repeated key.
enum class CallbackVerdict { kIgnore, kBadState, kAccept };
CallbackVerdict ReadCallback(std::string_view path, const std::multimap<std::string, std::string>& params,
                             std::string_view state, QueryValues* out);

}  // namespace qorsa::openid
