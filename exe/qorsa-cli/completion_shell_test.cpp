// The completion scripts loaded into real shells, which ask the built qorsa-cli for candidates.
// No daemon runs: completing commands, flags and settings must work without one. A shell that is
// not installed skips its test.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {
namespace completion_shell_test {

struct ShellRun {
  int code = -1;
  std::string out;  // standard output and error together
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorsa-cli-shell-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The scripts call the program by the name it is completed as.
    std::filesystem::create_symlink(QORSA_CLI_BINARY, dir_ + "/qorsa-cli");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static bool Installed(const std::string& shell) {
    return std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Runs script with shell (and its arguments) in a fresh home with qorsa-cli on the path.
  ShellRun Run(const std::string& shell, const std::string& script) {
    const std::string file = dir_ + "/script";
    std::ofstream(file) << script;
    // A port where nothing listens: completion must not need the daemon.
    const std::string cmd = "cd " + dir_ + " && env HOME=" + dir_ + " PATH=" + dir_ + ":$PATH " + shell + " " + file +
                            " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ShellRun r;
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string dir_;
};

TEST_F(ShellTest, Bash) {
  if (!Installed("bash")) GTEST_SKIP() << "bash is not installed";
  struct {
    const char* line;
    const char* want;  // the candidates, one a line
  } cases[] = {
      {"qorsa-cli st", "status\n"},
      {"qorsa-cli --port 1 st", "status\n"},
      {"qorsa-cli config backuppaused ", "yes\nno\n"},
      {"qorsa-cli config backuppaused y", "yes\n"},
      {"qorsa-cli completion f", "fish\n"},
      {"qorsa-cli rem ", ""},  // the daemon's names, and no daemon runs
  };
  for (const auto& c : cases) {
    ShellRun r = Run("bash --norc --noprofile",
                     std::string("set -u\nsource <(qorsa-cli completion bash) || exit 3\n"
                                 "complete -p qorsa-cli || exit 4\n"
                                 "COMP_LINE='") + c.line + "'\nCOMP_POINT=${#COMP_LINE}\n"
                     "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
                     "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                     "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                     "__start_qorsa-cli 2>/dev/null\n"
                     "echo '--'\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("complete -o default -F __start_qorsa-cli qorsa-cli\n"), std::string::npos) << r.out;
    const std::string got = r.out.substr(r.out.find("--\n") + 3);
    EXPECT_EQ(got, *c.want ? c.want : "\n") << c.line;
  }
}

TEST_F(ShellTest, Zsh) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  // The script loads beside the real completion system without a word of complaint.
  ShellRun load = Run("zsh -f", "autoload -U compinit && compinit -u -D\nsource <(qorsa-cli completion zsh)\n"
                                "print -r -- ${_comps[qorsa-cli]}\n");
  EXPECT_EQ(load.code, 0) << load.out;
  EXPECT_EQ(load.out, "_qorsa-cli\n");
  // Outside a completion widget compadd cannot run: stand-ins print what the script hands over.
  ShellRun r = Run("zsh -f", "compdef() { : }\n_files() { print FILES }\n"
                             "compadd() {\n  while (( $# )); do\n    case $1 in\n"
                             "      -d|-a) print -rl -- $1 \"${(@P)2}\"; shift ;;\n      *) print -r -- \"$1\" ;;\n"
                             "    esac\n    shift\n  done\n}\n"
                             "source <(qorsa-cli completion zsh)\n"
                             "words=(qorsa-cli st); CURRENT=2; _qorsa-cli\n"
                             "print -- '--'\n"
                             "words=(qorsa-cli add ''); CURRENT=3; _qorsa-cli\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("-l\n-d\nstatus  -- Shows you the state of the system right now\n-a\nstatus\n--\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("--\nFILES\n")) << r.out;  // add completes folders
}

TEST_F(ShellTest, Fish) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed";
  ShellRun r = Run("fish --no-config", "qorsa-cli completion fish | source; or exit 3\n"
                                       "complete -C'qorsa-cli st'\necho X\n"
                                       "complete -C'qorsa-cli config usesiunits '\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "status\tShows you the state of the system right now\nX\nno\nyes\n");
}

}  // namespace completion_shell_test
}  // namespace
