// The words a shell hands the completion request (NUL-separated here) over a small tree, and
// the protocol text written back.
#include <cstddef>
#include <cstdint>

#include "exe/qorsa-cli/cmd/completion/completion.h"
#include "fuzz/check.h"

using namespace qorsa::completion;

// Splits the input at each NUL into words, completes them over a small hand-built tree and checks
// how the formatted text ends, with and without descriptions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = qorsa::fuzz::Text(data, size);
  std::vector<std::string> words;
  size_t start = 0;
  // The bound is <= so that a trailing NUL still yields a last empty word: "a\0" gives "a" and "",
  // and empty input gives one empty word.
  while (start <= s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    words.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  auto echo = [](const std::vector<std::string>& args, const std::string& toComplete) {
    // Puts the fuzzed words themselves among the candidates, so Format has to cope with arbitrary
    // bytes.
    Result r{{toComplete}, NoSpace};
    r.candidates.insert(r.candidates.end(), args.begin(), args.end());
    return r;
  };
  Node root{.name = "qorsa-cli"};
  root.flags = {{{"--port"}, "", true}, {{"-h", "--help"}, "help"}};
  Node pause{.name = "pause", .complete = echo};
  pause.flags = {{{"-b", "--backup"}, "", true, false, echo}};
  Node config{.name = "config"};
  config.children = {Node{.name = "proxy", .complete = [](const std::vector<std::string>&, const std::string& t) {
                            return Static({"system", "none"}, t);
                          }}};
  // The list copies pause and config, so their flags and children must be filled in before this.
  root.children = {pause, config, Node{.name = "status"}};
  for (bool descriptions : {true, false}) {
    std::string out = Format(Complete(root, words), descriptions);
    // One candidate a line, then the directive line.
    size_t last = out.rfind('\n', out.size() - 2);
    // The search skipped the final newline: "a\n:2\n" has 5 bytes, is searched back from index 3,
    // finds the newline at 1 and leaves ":2\n".
    std::string_view tail = std::string_view(out).substr(last == std::string::npos ? 0 : last + 1);
    FUZZ_CHECK(tail.size() >= 3 && tail[0] == ':' && tail.back() == '\n', "output ends {}", tail);
  }
  return 0;
}
