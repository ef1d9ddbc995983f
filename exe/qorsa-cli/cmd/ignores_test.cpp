// The ignore-rule and web-hook commands against fake daemons that keep their lists.
#include <mutex>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"

namespace qorsa::cmd {
namespace {
namespace ignores_test {

// Keeps patterns per backup root and selects backups as the daemon does: by name, or by path
// with a trailing "/" ignored, or all of them.
struct IgnoreDaemon {
  // Held by the handlers while they touch patterns and requests. The tests read requests only
  // after the client run has returned.
  std::mutex mu;
  // Pairs of path and name. Their order is also the order in which selected roots are listed.
  std::vector<std::pair<std::string, std::string>> backups = {{"/home/u/Docs", "Docs"}, {"/srv/Media", "Media"}};
  // Keyed by the root's path, not its name, so a rule added by name can be removed by path.
  std::map<std::string, std::vector<std::string>> patterns;
  // One line for each ignore call in order of arrival, refused ones included.
  std::vector<std::string> requests;
  // Declared last on purpose: its handlers capture this and use the members above, which are
  // therefore built before the daemon and destroyed after it.
  fakedaemon::FakeDaemon d{Script()};

  // "/srv/Media/" loses its slash and matches by path, while a lone "/" is kept. The name is
  // compared with the text as given, so "Docs" matches but "Docs/" does not. With all set, the
  // backup text plays no part.
  std::vector<std::string> Selected(const std::string& backup, bool all) {
    std::string path = backup;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    std::vector<std::string> out;
    for (const auto& [p, n] : backups) {
      if (all || n == backup || p == path) out.push_back(p);
    }
    return out;
  }

  template <class Req>
  void Note(const char* call, const Req& req) {
    requests.push_back(fmt::format("{} {}|{}|{}", call, req.pattern().data(), req.backup(), req.allbackups()));
  }

  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    s.AddIgnorePattern = [this](const api::AddIgnorePatternRequest& req, api::AddIgnorePatternResponse*) {
      std::lock_guard lock(mu);
      Note("add", req);
      // Comes after Note, so a refused pattern is recorded but not stored.
      if (req.pattern().data() == "**") return grpc::Status(grpc::StatusCode::UNKNOWN, "invalid pattern: **");
      for (const auto& p : Selected(req.backup(), req.allbackups())) patterns[p].push_back(req.pattern().data());
      return grpc::Status::OK;
    };
    s.RemoveIgnorePattern = [this](const api::RemoveIgnorePatternRequest& req, api::RemoveIgnorePatternResponse*) {
      std::lock_guard lock(mu);
      Note("rem", req);
      for (const auto& p : Selected(req.backup(), req.allbackups())) {
        auto& v = patterns[p];
        // Drops each copy of the pattern. Removing one that is not there changes nothing and still
        // succeeds.
        v.erase(std::remove(v.begin(), v.end(), req.pattern().data()), v.end());
      }
      return grpc::Status::OK;
    };
    s.ListIgnorePattern = [this](const api::ListIgnorePatternRequest& req, api::ListIgnorePatternResponse* resp) {
      std::lock_guard lock(mu);
      requests.push_back(fmt::format("list {}|{}", req.backup(), req.allbackups()));
      for (const auto& p : Selected(req.backup(), req.allbackups())) {
        // Roots without rules are left out of the answer, so removing the last rule of a backup
        // makes the client print nothing.
        if (patterns[p].empty()) continue;
        auto* root = resp->add_backups();
        root->set_path(p);
        for (const auto& pat : patterns[p]) root->add_patterns()->set_data(pat);
      }
      return grpc::Status::OK;
    };
    return s;
  }
};

TEST(IgnoresTest, ChangesAreSentAndTheRulesListedAfter) {
  IgnoreDaemon id;
  clitest::Outcome o = clitest::Run(id.d, {"ignores", "add", "--pattern", "**.png"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Listing patterns for backup: /home/u/Docs\n > **.png\nListing patterns for backup: /srv/Media\n > **.png\n");

  o = clitest::Run(id.d, {"ignores", "add", "-p", "tmp/*", "-b", "Docs"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Listing patterns for backup: /home/u/Docs\n > **.png\n > tmp/*\n");

  o = clitest::Run(id.d, {"ignores", "rem", "--pattern", "**.png", "--backup", "/srv/Media/"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");  // the root has no rules left

  o = clitest::Run(id.d, {"ignores", "list"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Listing patterns for backup: /home/u/Docs\n > **.png\n > tmp/*\n");

  // A backup text that names nothing selects nothing and is no error.
  o = clitest::Run(id.d, {"ignores", "add", "-p", "x", "-b", "Nope"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");

  // Pins the exact calls: each change is followed by one listing with the same backup text and
  // flag, and the plain list sends no change.
  EXPECT_EQ(id.requests, (std::vector<std::string>{
                             "add **.png||true", "list |true", "add tmp/*|Docs|false", "list Docs|false",
                             "rem **.png|/srv/Media/|false", "list /srv/Media/|false", "list |true",
                             "add x|Nope|false", "list Nope|false"}));
}

// Covers both kinds of refusal: a missing pattern is caught in the client and sends nothing, while
// "**" is sent and the daemon's message is printed.
TEST(IgnoresTest, Refusals) {
  IgnoreDaemon id;
  clitest::Outcome o = clitest::Run(id.d, {"ignores", "add", "-b", "Docs"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR  specify a pattern with --pattern flag\n");
  o = clitest::Run(id.d, {"ignores", "rem"});
  EXPECT_EQ(o.err, "ERROR  specify a pattern with --pattern flag\n");
  o = clitest::Run(id.d, {"ignores", "add", "-p", "**"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR  invalid pattern: **\n");
  EXPECT_EQ(id.requests, std::vector<std::string>{"add **||true"});  // no listing after a refusal
}

TEST(IgnoresTest, TestMatchesHere) {
  IgnoreDaemon id;
  // log is the expected standard output when code is 0 and the expected standard error otherwise;
  // the other stream must stay empty. A pattern that does not match still expects code 0.
  struct {
    const char* pattern;
    const char* path;
    int code;
    const char* log;
  } cases[] = {
      {"*.png", "a.png", 0, "Pattern [*.png] matched path[/a.png]\n"},
      {"*.png", "x/a.png", 0, "Pattern [*.png] did not match path[/x/a.png]\n"},
      {"**.png", "x/a.png", 0, "Pattern [**.png] matched path[/x/a.png]\n"},
      {"/backup/", "backup", 0, "Pattern [/backup/] matched path[/backup]\n"},
      {"a", "x/y/", 0, "Pattern [a] did not match path[/x/y]\n"},
      {"a", "", 0, "Pattern [a] did not match path[]\n"},
      {"*", "a", 1, "ERROR  ** or * are invalid patterns. They both would ignore everything\n"},
      {"**", "a", 1, "ERROR  ** or * are invalid patterns. They both would ignore everything\n"},
      {"a//b", "a", 1, "ERROR  // patterns are not valid\n"},
  };
  for (const auto& c : cases) {
    clitest::Outcome o = clitest::Run(id.d, {"ignores", "test", "--pattern", c.pattern, "--path", c.path});
    EXPECT_EQ(o.code, c.code) << c.pattern;
    // Results on standard output, errors on standard error.
    EXPECT_EQ(c.code == 0 ? o.out : o.err, c.log) << c.pattern;
    EXPECT_EQ(c.code == 0 ? o.err : o.out, "") << c.pattern;
  }
  // Neither good nor refused patterns caused an ignore call to the daemon.
  EXPECT_TRUE(id.requests.empty());
}

// Keeps web hooks as a list of distinct URLs in the order they were last added. As in
// IgnoreDaemon, the server comes last so that the state its handlers use outlives it.
struct HookDaemon {
  std::mutex mu;
  std::vector<std::string> hooks;
  fakedaemon::FakeDaemon d{Script()};

  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    s.WebhookAdd = [this](const api::WebhookAddRequest& req, api::WebhookAddResponse*) {
      std::lock_guard lock(mu);
      if (req.method() != "POST") return grpc::Status(grpc::StatusCode::UNKNOWN, "method " + req.method());
      // Looks for "http" anywhere in the text, which is enough to refuse "ftp.example".
      if (req.url().find("http") == std::string::npos) return grpc::Status(grpc::StatusCode::UNKNOWN, "Invalid hook");
      // Adding a known URL again moves it to the end instead of storing it twice.
      hooks.erase(std::remove(hooks.begin(), hooks.end(), req.url()), hooks.end());
      hooks.push_back(req.url());
      return grpc::Status::OK;
    };
    s.WebhookRemove = [this](const api::WebhookRemoveRequest& req, api::WebhookRemoveResponse*) {
      std::lock_guard lock(mu);
      auto it = std::find(hooks.begin(), hooks.end(), req.url());
      if (it == hooks.end()) return grpc::Status(grpc::StatusCode::UNKNOWN, "Not found");
      hooks.erase(it);
      return grpc::Status::OK;
    };
    s.WebhookList = [this](const api::WebhookListRequest&, api::WebhookListResponse* resp) {
      std::lock_guard lock(mu);
      if (hooks.empty()) {
        resp->set_result("No webhooks :(");
      } else {
        std::string text = fmt::format("Listing {} webhooks:\n", hooks.size());
        // The newline goes between entries and not after the last one; the final newline in the
        // expected output is added by the client.
        for (size_t i = 0; i < hooks.size(); ++i) text += (i ? "\n" : "") + hooks[i];
        resp->set_result(text);
      }
      return grpc::Status::OK;
    };
    return s;
  }
};

TEST(WebhookTest, AddRemoveAndList) {
  HookDaemon hd;
  clitest::Outcome o = clitest::Run(hd.d, {"webhook", "list"});
  EXPECT_EQ(o.out, "No webhooks :(\n");
  // The query holds percent escapes, so the checks below would notice if the URL were decoded or
  // encoded again on its way to the daemon and back.
  const std::string url = "http://127.0.0.1:8080/hook?to=a%20b%25";
  o = clitest::Run(hd.d, {"webhook", "add", url});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Added hook to " + url + " successfully\n");
  // A repeated add, after which the list must still count one hook.
  clitest::Run(hd.d, {"webhook", "add", url});
  o = clitest::Run(hd.d, {"webhook", "list"});
  EXPECT_EQ(o.out, "Listing 1 webhooks:\n" + url + "\n");

  o = clitest::Run(hd.d, {"webhook", "rem", "http://127.0.0.1:1/other"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR  Not found\n");
  o = clitest::Run(hd.d, {"webhook", "rem", url});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Removed hook to " + url + " successfully\n");

  o = clitest::Run(hd.d, {"webhook", "add", "ftp.example"});
  EXPECT_EQ(o.err, "ERROR  Invalid hook\n");
  // Too few and too many arguments. The first two words name the command, so size() - 2 gives the
  // received count: 0 for the add and 2 for the rem.
  for (std::vector<std::string> args : {std::vector<std::string>{"webhook", "add"}, {"webhook", "rem", "a", "b"}}) {
    o = clitest::Run(hd.d, args);
    EXPECT_EQ(o.code, 1);
    // rfind with position 0 tests for a prefix, so whatever follows the first line of the message
    // is left open.
    EXPECT_EQ(o.err.rfind("Error: accepts 1 arg(s), received " + std::to_string(args.size() - 2) + "\n", 0), 0u) << o.err;
  }
  EXPECT_TRUE(hd.hooks.empty());
}

}  // namespace ignores_test
}  // namespace
}  // namespace qorsa::cmd
