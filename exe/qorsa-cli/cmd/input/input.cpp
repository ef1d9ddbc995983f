/*
 * Asks questions on a stream and reads the answers line by line. The prompts share ReadLine, which
 * consumes one whole line per call, so different kinds of question can follow each other on the
 * same input. Yes/no questions repeat in AskBool until IsTruthy accepts the answer or the input
 * ends; text questions ask once.
 */
#include "exe/qorsa-cli/cmd/input/input.h"
#include "pkg/strings/strings.h"

#include <sstream>
#include <vector>

namespace qorsa::input {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream ss(line);
  std::vector<std::string> words;
  std::string w;
  while (ss >> w) words.push_back(w);
  return words;
}

void Prompt(std::string_view question, std::ostream& out) {
  out << question << ": ";
  // The prompt ends without a newline, so a buffered stream might otherwise hold it back while the
  // program waits.
  out.flush();
}

Result<bool> AskBool(std::string_view question, bool emptyMeansYes, std::istream& in,
                     std::ostream& out) {
  while (true) {
    Prompt(question, out);
    std::string line;
    if (!ReadLine(in, std::string::npos, &line)) return errors::Fail(ErrEndOfInput());
    std::vector<std::string> words = Words(line);
    if (words.empty() && emptyMeansYes) return true;
    // A blank line without the default, or several words, asks again with no message.
    if (words.size() != 1) continue;
    Result<bool> v = IsTruthy(words[0]);
    if (v) return *v;
    out << v.error().Message() << "\n";
  }
}

}  // namespace

const Error& ErrEndOfInput() {
  static const Error err = errors::NewSentinel("end of input before an answer was given");
  return err;
}

Result<bool> IsTruthy(std::string_view text) {
  std::string t = strings::ToLowerASCII(text);
  if (t == "true" || t == "y" || t == "yes") return true;
  if (t == "false" || t == "n" || t == "no") return false;
  // Doubled braces print as literal ones, so "Nope" is reported as {nope}.
  return errors::Fail(
      errors::Errorf("argument not truthy: {{{}}}. please use true/false/yes/no/y/n", t));
}

bool ReadLine(std::istream& in, size_t limit, std::string* line) {
  line->clear();
  if (!std::getline(in, *line)) {
    // getline fails only when it read nothing at all.
    return false;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // The limit applies after the carriage return is dropped. The overlong line is already consumed,
  // so the next read starts on a fresh line.
  if (line->size() > limit) line->clear();
  return true;
}

Result<bool> GetBoolResponse(std::string_view question, std::istream& in, std::ostream& out) {
  return AskBool(question, false, in, out);
}

Result<bool> GetBoolResponseEmptyDefault(std::string_view question, std::istream& in,
                                         std::ostream& out) {
  return AskBool(question, true, in, out);
}

Result<std::string> GetString(std::string_view question, std::istream& in, std::ostream& out) {
  Prompt(question, out);
  std::string line;
  if (!ReadLine(in, kMaxLine, &line)) return errors::Fail(ErrEndOfInput());
  return line;
}

}  // namespace qorsa::input
