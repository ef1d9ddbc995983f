/*
 * Compiles ignore patterns into a list of literal and star steps and matches paths against that
 * list. NewPattern trims, validates and splits the text, then notes for each step whether a star
 * follows later. Match walks the steps from left to right and cuts the consumed part off the front
 * of the path; the literal after a star decides how far that star reaches. Some patterns of one
 * star and one literal are settled by a direct comparison instead.
 */
#include "pkg/patternmatch/patternmatch.h"

namespace qorsa::patternmatch {
namespace {

bool IsStar(TokenType t) { return t == TokenType::Star || t == TokenType::DoubleStar || t == TokenType::DoubleStarSlash; }

std::vector<Step> Split(std::string_view s) {
  std::vector<Step> steps;
  while (!s.empty()) {
    size_t star = s.find('*');
    if (star == std::string_view::npos) {
      steps.push_back({std::string(s), TokenType::String});
      break;
    }
    if (star > 0) steps.push_back({std::string(s.substr(0, star)), TokenType::String});
    if (star + 1 < s.size() && s[star + 1] == '*') {
      if (star + 2 < s.size() && s[star + 2] == '/') {
        steps.push_back({"", TokenType::DoubleStarSlash});
        s.remove_prefix(star + 3);
      } else {
        steps.push_back({"", TokenType::DoubleStar});
        s.remove_prefix(star + 2);
      }
    } else {
      steps.push_back({"", TokenType::Star});
      s.remove_prefix(star + 1);
    }
  }
  return steps;
}

bool HasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

}  // namespace

std::string_view String(TokenType t) {
  switch (t) {
    case TokenType::String: return "string";
    case TokenType::Star: return "*";
    case TokenType::DoubleStar: return "**";
    case TokenType::DoubleStarSlash: return "**/";
    default: return "noType";
  }
}

std::string Step::String() const {
  switch (t) {
    case TokenType::String: return s;
    case TokenType::Star: return "*";
    case TokenType::DoubleStar: return "**";
    case TokenType::DoubleStarSlash: return "**/";
    default: return "";
  }
}

std::string StepsString(const std::vector<Step>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) out += " > ";
    out += steps[i].String();
  }
  return out + "]";
}

Error ValidatePattern(std::string_view text) {
  if (text == "*" || text == "**") return errors::New("** or * are invalid patterns. They both would ignore everything");
  if (text.find("***") != std::string_view::npos) return errors::New("*** patterns are not valid");
  if (text.find("//") != std::string_view::npos) return errors::New("// patterns are not valid");
  if (text.find("**/**") != std::string_view::npos) return errors::New("**/** patterns are redundant. just use **");
  if (text.find("**/*") != std::string_view::npos) return errors::New("**/* patterns are redundant. just use **");
  return {};
}

Result<Pattern> NewPattern(std::string_view text) {
  if (text.starts_with('/')) text.remove_prefix(1);
  if (text.ends_with('/')) text.remove_suffix(1);
  if (Error e = ValidatePattern(text)) return errors::Fail(e);
  Pattern p;
  p.raw_ = std::string(text);
  p.steps_ = Split(text);
  p.starsAfter_.assign(p.steps_.size(), false);
  bool star = false;
  for (size_t i = p.steps_.size(); i-- > 0;) {
    p.starsAfter_[i] = star;
    if (IsStar(p.steps_[i].t)) star = true;
  }
  return p;
}

bool Pattern::Match(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  return match(path);
}

bool Pattern::match(std::string_view p) const {
  if (steps_.empty()) return false;
  if (steps_.size() == 2 && steps_[1].t == TokenType::String) {
    const std::string& lit = steps_[1].s;
    switch (steps_[0].t) {
      case TokenType::Star:
        if (size_t slash = p.find('/'); slash != std::string_view::npos) return p.substr(slash) == lit;
        break;
      case TokenType::DoubleStar:
        return p.ends_with(lit);
      case TokenType::DoubleStarSlash:
        // The literal must begin a segment: "b.txt" fits "a/b.txt" but not "a/xb.txt".
        return p == lit || (p.size() > lit.size() && p.ends_with(lit) && p[p.size() - lit.size() - 1] == '/');
      default:
        break;
    }
  }
  std::string_view r = p;
  const Step* prev = nullptr;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& st = steps_[i];
    const bool more = starsAfter_[i];
    switch (st.t) {
      case TokenType::String: {
        const std::string& lit = st.s;
        if (!prev) {
          if (!r.starts_with(lit)) return false;
          r.remove_prefix(lit.size());
        } else if (prev->t == TokenType::Star) {
          // The star may not skip a "/". With no later star the text behind the literal is not
          // looked at, so "a*b" matches "axb/c".
          size_t at = r.find(lit);
          if (at == std::string_view::npos) return false;
          if (!more) return !HasSlash(r.substr(0, at));
          if (HasSlash(r.substr(0, at))) return false;
          // The literal stays at the front of the rest; a following star step drops it if it
          // begins and ends with "/".
          r.remove_prefix(at);
        } else if (prev->t == TokenType::DoubleStar) {
          size_t at = r.rfind(lit);
          if (at == std::string_view::npos) return false;
          r.remove_prefix(at + lit.size());
          if (!more) return r.empty();
        } else if (prev->t == TokenType::DoubleStarSlash) {
          const std::string slashLit = "/" + lit;
          size_t at = r.rfind(slashLit);
          if (at != std::string_view::npos) {
            r.remove_prefix(at + slashLit.size());
          } else {
            if (!r.starts_with(lit)) return false;
            r.remove_prefix(lit.size());
          }
          if (!more) return r.empty();
        }
        break;
      }
      case TokenType::Star:
        if (prev && prev->t == TokenType::String && prev->s.size() >= 1 && prev->s.front() == '/' &&
            prev->s.back() == '/' && r.starts_with(prev->s)) {
          r.remove_prefix(prev->s.size());
        }
        if (i + 1 == steps_.size()) return !HasSlash(r);
        break;
      default:
        break;
    }
    prev = &st;
  }
  if (r.empty()) return true;
  TokenType last = steps_.back().t;
  return last == TokenType::DoubleStar || last == TokenType::DoubleStarSlash;
}

}  // namespace qorsa::patternmatch
