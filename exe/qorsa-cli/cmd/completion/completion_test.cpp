// Candidates from a small tree: commands, flags and their values, and what each offers the shell.
#include "exe/qorsa-cli/cmd/completion/completion.h"

#include <gtest/gtest.h>

namespace qorsa::completion {
namespace {
namespace completion_test {

// The recording functions keep the pointer seen, so the vector must outlive the tree and every
// copy of its nodes.
Node Tree(std::vector<std::vector<std::string>>* seen) {
  auto record = [seen](const char* who) {
    return [seen, who](const std::vector<std::string>& args, const std::string& toComplete) {
      // One flat row per call: the function's label, the text under the cursor, then the
      // positional words, as in {"flag", "", "a1"}.
      std::vector<std::string> call = {who, toComplete};
      call.insert(call.end(), args.begin(), args.end());
      seen->push_back(call);
      return Result{{std::string(who) + "-value"}, NoSpace | NoFileComp};
    };
  };
  Node root{.name = "prog"};
  // The initializers are positional: names, description, takesValue, hidden, complete. "--host"
  // takes a value but has no function, so completing that value gives Default.
  root.flags = {{{"--host"}, "the host", true}, {{"-h", "--help"}, "help"}};
  Node status{.name = "status", .description = "show the state"};
  // "--secret" matches the prefix "--" as well and is kept out of the results only by its hidden
  // bit.
  status.flags = {{{"-v", "--verbose"}, "more"}, {{"--secret"}, "", false, true}};
  // Shares the prefix "st" with status, so the case "st" would list both if hidden were ignored.
  Node stat{.name = "stat", .hidden = true};
  Node rem{.name = "rem", .description = "remove"};
  rem.complete = record("backups");
  Node pause{.name = "pause"};
  // One flag with a function and one without: after "--backup" the recorder is asked, after
  // "--plain" the shell's default applies.
  pause.flags = {{{"-b", "--backup"}, "which backup", true, false, record("flag")}, {{"--plain"}, "", true}};
  Node config{.name = "config"};
  // Completes only the first positional word; after "1m" it answers with an empty list that still
  // turns file completion off.
  config.children = {Node{.name = "downloadrate", .complete = [](const std::vector<std::string>& args,
                                                                  const std::string& t) {
                        return args.empty() ? Static({"256k", "512k", "1m"}, t) : Result{{}, NoFileComp};
                      }}};
  // Neither children nor a function: the one command here whose positional words fall through to
  // Default.
  Node add{.name = "add"};
  // The list copies the nodes, so each must be finished before this line.
  root.children = {status, stat, rem, pause, config, add};
  return root;
}

// The cases run in order against one tree, and seen collects the calls of them all. Four cases
// reach a recorder, which makes the four rows compared at the end; adding or moving such a case
// changes that list too.
TEST(CompleteTest, CommandsFlagsAndValues) {
  std::vector<std::vector<std::string>> seen;
  const Node root = Tree(&seen);
  struct {
    std::vector<std::string> words;
    std::vector<std::string> candidates;
    int directive;
  } cases[] = {
      {{"st"}, {"status\tshow the state"}, NoFileComp},  // hidden stat is not offered
      {{""}, {"status\tshow the state", "rem\tremove", "pause", "config", "add"}, NoFileComp},
      {{"x"}, {}, NoFileComp},
      {{"status", "--"}, {"--verbose\tmore", "--host\tthe host", "--help\thelp"}, NoFileComp},
      {{"status", "-"}, {"-v\tmore", "--verbose\tmore", "--host\tthe host", "-h\thelp", "--help\thelp"}, NoFileComp},
      {{"--host", "h1", "st"}, {"status\tshow the state"}, NoFileComp},  // a flag's value is no command
      {{"--host", ""}, {}, Default},                                    // a value without completion
      {{"config", "downloadrate", "5"}, {"512k"}, NoFileComp},
      {{"config", "downloadrate", "1m", ""}, {}, NoFileComp},  // only while no argument is given
      {{"config", "nosuch", ""}, {}, NoFileComp},
      {{"add", ""}, {}, Default},  // the shell's own file completion
      {{"rem", "Do"}, {"backups-value"}, NoSpace | NoFileComp},
      {{"pause", "--backup", "Do"}, {"flag-value"}, NoSpace | NoFileComp},
      {{"pause", "--backup=Do"}, {"flag-value"}, NoSpace | NoFileComp},
      {{"pause", "a1", "-b", ""}, {"flag-value"}, NoSpace | NoFileComp},
      {{"pause", "--plain", "x", ""}, {}, Default},
      {{"pause", "--", "-b"}, {}, Default},  // after "--" only words
  };
  for (const auto& c : cases) {
    Result r = Complete(root, c.words);
    // Shown on failure; the brackets make an empty last word visible, as in "[rem][]".
    std::string words;
    for (const auto& w : c.words) words += "[" + w + "]";
    EXPECT_EQ(r.candidates, c.candidates) << words;
    EXPECT_EQ(r.directive, c.directive) << words;
  }
  // The functions see the words before the cursor's and the text under it.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"backups", "Do"}, {"flag", "Do"}, {"flag", "Do"}, {"flag", "", "a1"}}));
}

// The directive line is the sum of the bits, 2 + 4 = 6. The line end within "two\nlines" turns
// into a blank, so three candidates stay three lines, and an empty result still ends in ":0".
TEST(CompleteTest, Format) {
  Result r{{"status\tshow the state", "two\nlines", "plain"}, NoSpace | NoFileComp};
  EXPECT_EQ(Format(r, true), "status\tshow the state\ntwo lines\nplain\n:6\n");
  EXPECT_EQ(Format(r, false), "status\ntwo lines\nplain\n:6\n");
  EXPECT_EQ(Format({}, false), ":0\n");
}

TEST(CompleteTest, ScriptsNameTheProgramAndTheRequest) {
  const std::string bash = BashScript("qorsa-cli");
  // rfind with position 0 can match only at the start, so this checks that the header is the very
  // first line, padding included.
  EXPECT_EQ(bash.rfind("# bash completion V2 for qorsa-cli                            -*- shell-script -*-\n", 0), 0u);
  EXPECT_NE(bash.find("local requestComp=\"${words[0]} __completeNoDesc\""), std::string::npos);
  EXPECT_NE(bash.find("complete -o default -F __start_qorsa-cli qorsa-cli\n"), std::string::npos);
  EXPECT_EQ(bash.find("@P@"), std::string::npos);
  // These three ask with descriptions. The blank after "__complete" in the search keeps
  // "__completeNoDesc" from matching it.
  for (const std::string& s : {ZshScript("qorsa-cli"), FishScript("qorsa-cli"), PowershellScript("qorsa-cli")}) {
    EXPECT_NE(s.find("__complete "), std::string::npos);
    EXPECT_EQ(s.find("__completeNoDesc"), std::string::npos);
    EXPECT_EQ(s.find("@P@"), std::string::npos) << s.substr(0, 40);
    EXPECT_EQ(s.find("@REQ@"), std::string::npos) << s.substr(0, 40);
  }
}

}  // namespace completion_test
}  // namespace
}  // namespace qorsa::completion
