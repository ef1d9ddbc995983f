// The completion scripts in real shells against the built qorsad and the fake cloud: remote paths
// come from the account's files, with blanks and brackets escaped, and backup names are the
// folders that qorsad backs up. A shell that is not installed skips its part.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace {
namespace completion_e2e_test {

namespace fs = std::filesystem;

bool Installed(const std::string& shell) {
  return std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes for the shells' own parsing: the text reaches the shell as it is written here.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CompletionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = qorsa::e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    auto& files = world_->Cloud().files();
    files.AddFile("alice", "/sync/Team Notes/a b.txt", "ab");
    files.AddFile("alice", "/sync/Team Notes/minutes.md", "m");
    files.AddFile("alice", "/sync/Plan (v2).txt", "p");
    files.AddFile("alice", "/sync/readme.txt", "r");
    ASSERT_FALSE(world_->StartDaemon()) << world_->DaemonLog();
    ASSERT_FALSE(world_->Login("alice", "alice-laptop")) << world_->DaemonLog();

    // qorsad refuses to back up system folders such as /tmp, where the world's home lies.
    std::string tmpl = std::string(QORSA_TEST_WORK_DIR) + "/completion-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    backup_ = work_ + "/My Photos";
    fs::create_directories(backup_);
    std::ofstream(backup_ + "/one.jpg") << "jpg";
    // A folder on an unusual file system asks first; the answer is yes.
    qorsa::e2e::Outcome add = world_->Cli({"add", backup_}, "yes\n");
    ASSERT_EQ(add.Code, 0) << add.Out << add.Err << world_->DaemonLog();

    fs::create_symlink(QORSA_CLI_BINARY, work_ + "/qorsa-cli");
  }
  void TearDown() override {
    world_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Runs script with shell in the work folder, with the world's settings and qorsa-cli on the path.
  std::string Run(const std::string& shell, const std::string& script) {
    const std::string file = work_ + "/script";
    std::ofstream(file) << script;
    const std::string cmd = "cd " + Quote(work_) + " && env -u QORSA_API_TOKEN -u QORSAD_TLS_CERT_FILE HOME=" +
                            Quote(world_->Home()) + " QORSAD_CONFIG_FILE=" + Quote(world_->Cloud().EndpointsFile()) +
                            " PATH=" + Quote(work_) + ":\"$PATH\" " + shell + " " + Quote(file) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell << ": " << out;
    return out;
  }

  std::string Port() const { return std::to_string(world_->Port()); }
  // The backed-up folder as a shell writes it on the command line.
  std::string EscapedBackup() const {
    std::string out;
    for (char c : backup_) out += c == ' ' ? std::string("\\ ") : std::string(1, c);
    return out;
  }

  std::unique_ptr<qorsa::e2e::World> world_;
  std::string work_, backup_;
};

TEST_F(CompletionEndToEndTest, BashOffersRemoteEntriesEscapedAndTheBackedUpFolders) {
  if (!Installed("bash")) GTEST_SKIP() << "bash is not installed";
  struct {
    std::vector<std::string> words;  // after "qorsa-cli --port N", as typed; the last is the word completed
    std::vector<std::string> want;
  } cases[] = {
      {{"ls", "Sync/"}, {"Sync/Plan\\ \\(v2\\).txt", "Sync/Team\\ Notes/", "Sync/readme.txt"}},
      {{"ls", "Sync/Te"}, {"Sync/Team\\ Notes/"}},
      {{"ls", "Sync/Team\\ N"}, {"Sync/Team\\ Notes/"}},
      {{"ls", "Sync/Team\\ Notes/"}, {"Sync/Team\\ Notes/a\\ b.txt", "Sync/Team\\ Notes/minutes.md"}},
      {{"download", "Sync/Team\\ Notes/m"}, {"Sync/Team\\ Notes/minutes.md"}},
      {{"ls", "Sync/nothing/"}, {}},
      {{"rem", ""}, {EscapedBackup()}},
      {{"scan", ""}, {EscapedBackup()}},
  };
  for (const auto& c : cases) {
    std::string words = "qorsa-cli --port " + Port();
    for (const auto& w : c.words) words += " " + Quote(w);
    std::string line = "qorsa-cli --port " + Port();
    for (const auto& w : c.words) line += " " + w;
    const std::string out = Run("bash --norc --noprofile",
                                "set -u\nsource <(qorsa-cli completion bash) || exit 3\n"
                                "COMP_WORDS=(" + words + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                "COMP_LINE=" + Quote(line) + "\nCOMP_POINT=${#COMP_LINE}\n"
                                "__start_qorsa-cli 2>/dev/null\n"
                                "echo '--'\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    std::string want = "--\n";
    for (const auto& w : c.want) want += w + "\n";
    if (c.want.empty()) want += "\n";
    EXPECT_EQ(out, want) << line << "\n" << world_->DaemonLog();
  }

  // What an interactive bash puts on the line, typed on a pseudo terminal that zsh provides.
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string p = "qorsa-cli --port " + Port();
  const char* typed[] = {" ls Sync/Te", " ls Sync/Team\\ N", " download Sync/Team\\ Notes/mi", " ls Sync/Pl", " rem "};
  std::string script = "zmodload zsh/zpty || exit 3\nzpty b bash --norc --noprofile -i\n"
                       "zpty -w b 'source <(qorsa-cli completion bash); "
                       "trap '\\''[[ $BASH_COMMAND == qorsa-cli* ]] && echo \"$BASH_COMMAND\" >> lines'\\'' DEBUG'\n";
  for (const char* t : typed) script += "zpty -w -n b " + Quote(p + t) + "$'\\t\\r'\n";
  script += "for i in {1..600}; do [[ -f lines && $(wc -l < lines) -ge " + std::to_string(std::size(typed)) +
            " ]] && break; sleep 0.1; done\nzpty -d b\ncat lines\n";
  EXPECT_EQ(Run("zsh -f", script), p + " ls Sync/Team\\ Notes/\n" + p + " ls Sync/Team\\ Notes/\n" + p +
                                       " download Sync/Team\\ Notes/minutes.md\n" + p + " ls Sync/Plan\\ \\(v2\\).txt\n" +
                                       p + " rem " + EscapedBackup() + "\n")
      << world_->DaemonLog();
}

TEST_F(CompletionEndToEndTest, FishOffersRemoteEntriesAndTheBackedUpFoldersAndInsertsThemQuotedOnce) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string p = "qorsa-cli --port " + Port();
  // fish quotes what it inserts itself: the candidates come without the program's escapes.
  const std::string out = Run("fish --no-config", "qorsa-cli completion fish | source; or exit 3\n"
                                                  "complete -C" + Quote(p + " ls Sync/") + "\necho X\n"
                                                  "complete -C" + Quote(p + " ls Sync/Team\\ Notes/") + "\necho X\n"
                                                  "complete -C" + Quote(p + " ls Sync/Team\\ N") + "\necho X\n"
                                                  "complete -C" + Quote(p + " rem ") + "\n");
  // fish sorts the candidates itself, without regard to case.
  EXPECT_EQ(out, "Sync/Plan (v2).txt\nSync/readme.txt\nSync/Team Notes/\nX\n"
                 "Sync/Team Notes/a b.txt\nSync/Team Notes/minutes.md\nX\nSync/Team Notes/\nX\n" + backup_ + "\n")
      << world_->DaemonLog();

  // What an interactive fish puts on the line, typed on a pseudo terminal that zsh provides.
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  const char* typed[] = {" ls Sync/Te", " ls Sync/Team\\ N", " download Sync/Team\\ Notes/mi", " ls Sync/Pl", " rem "};
  std::string script = "zmodload zsh/zpty || exit 3\nzpty f fish --no-config -i\n"
                       "zpty -w f 'qorsa-cli completion fish | source; "
                       "function rec --on-event fish_preexec; echo $argv >> lines; end'\n";
  for (const char* t : typed) script += "zpty -w -n f " + Quote(p + t) + "$'\\t\\r'\n";
  script += "for i in {1..600}; do [[ -f lines && $(wc -l < lines) -ge " + std::to_string(std::size(typed)) +
            " ]] && break; sleep 0.1; done\nzpty -d f\ncat lines\n";
  // fish ends a word after a file with a blank, a folder's without.
  EXPECT_EQ(Run("zsh -f", script), p + " ls Sync/Team\\ Notes/\n" + p + " ls Sync/Team\\ Notes/\n" + p +
                                       " download Sync/Team\\ Notes/minutes.md \n" + p +
                                       " ls Sync/Plan\\ \\(v2\\).txt \n" + p + " rem " + EscapedBackup() + " \n")
      << world_->DaemonLog();
}

TEST_F(CompletionEndToEndTest, ZshInsertsRemoteEntriesAndTheBackedUpFoldersQuotedOnce) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  // An interactive zsh on a pseudo terminal: each line is typed with a tab and ended, and the
  // line as completion left it is written out before it runs.
  const std::string p = "qorsa-cli --port " + Port();
  const char* typed[] = {" ls Sync/Te", " ls Sync/Team\\ N", " download Sync/Team\\ Notes/mi", " ls Sync/Pl", " rem "};
  std::string script = "zmodload zsh/zpty || exit 3\nzpty z zsh -f -i\n"
                       "zpty -w z 'PS1=; autoload -U compinit; compinit -u -D; source <(qorsa-cli completion zsh); "
                       "zle-line-finish() { print -r -- \"$BUFFER\" >> lines }; zle -N zle-line-finish'\n";
  for (const char* t : typed) script += "zpty -w -n z " + Quote(p + t) + "$'\\t\\r'\n";
  script += "for i in {1..600}; do [[ -f lines && $(wc -l < lines) -ge " + std::to_string(std::size(typed)) +
            " ]] && break; sleep 0.1; done\nzpty -d z\ncat lines\n";
  const std::string out = Run("zsh -f", script);
  EXPECT_EQ(out, p + " ls Sync/Team\\ Notes/\n" + p + " ls Sync/Team\\ Notes/\n" + p +
                     " download Sync/Team\\ Notes/minutes.md\n" + p + " ls Sync/Plan\\ \\(v2\\).txt\n" + p + " rem " +
                     EscapedBackup() + "\n")
      << world_->DaemonLog();
}

}  // namespace completion_e2e_test
}  // namespace
