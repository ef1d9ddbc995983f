/*
 * Runs the prompt box, which shows one message at a time as a yes/no switch, a text field or plain
 * information. A Prompt_message replaces the content and sets the size; key messages then act
 * according to the content's type. Answers leave as commands carrying a Prompt_action with the
 * sender, the title and the new value as text, and "esc" leaves as a PromptDeactivate. The model
 * does not close itself or change the value it shows: that is up to whoever receives those
 * messages.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/promptMenu/promptmenu.h"

#include <cstdint>

namespace qorsa::promptmenu {

using namespace toolkit;

namespace {

// Rendered once and kept, as the text and style never change.
const std::string& YesSwitch() {
  static const std::string s = Style().Background("42").Foreground("0").Padding(0, 1).Render("True");
  return s;
}
const std::string& NoSwitch() {
  static const std::string s = Style().Background("240").Foreground("7").Padding(0, 1).Render("False");
  return s;
}

// Wraps a message as a command, so that an answer travels back through the program loop like other
// messages.
Cmd Deliver(Msg m) { return toolkit::Ready(std::move(m)); }

}  // namespace

// any_cast matches the exact type held, so each supported type needs its own line; an empty value
// or another type gives an empty text.
std::string ValueText(const std::any& v) {
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* s = std::any_cast<const char*>(&v)) return *s;
  if (auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<int64_t>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<uint32_t>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<uint64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::any_cast<double>(&v)) {
    // to_string writes six decimals: 1.500000 is cut to 1.5, and 2.000000 to "2." and then, by the
    // next step, to 2. The point stops the loop, so zeros of the whole part survive.
    std::string s = std::to_string(*d);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  return "";
}

// The two pointers are kept and read again at each View, so the box follows a resize without a
// message; what they point to must outlive the model.
Model DefaultPromptModel(const int* termHeight, const int* termWidth) {
  Model m;
  m.termHeight_ = termHeight;
  m.termWidth_ = termWidth;
  m.input_.Focus();
  m.updateStyles();
  return m;
}

// The styles hold copies of the sizes, so this has to run again after width_ or height_ changes.
void Model::updateStyles() {
  borderStyle_ = Style().SetBorder(NormalBorder()).Width(width_).Height(height_);
  titleStyle_ = Style().Bold().PaddingLeft(1).SetBorder(NormalBorder()).Width(width_ - 2).Align(Center);
  bodyStyle_ = Style().Padding(0, 1).SetBorder(NormalBorder());
}

// Turns the prompt into an information box, after which "esc" is the one key that does something.
void Model::setError(const Error& err) {
  content_.Title = "Error!";
  content_.Body = err.Message();
  content_.Value.reset();
  content_.Type = Information;
  content_.Sender.clear();
}

Cmd Model::Update(const Msg& msg) {
  if (auto* p = As<Prompt_message>(msg)) {
    content_ = *p;
    if (content_.Type == Text) input_.Reset();
    // The defaults act as a minimum: a message can enlarge the box but not shrink it below them.
    width_ = std::max(p->SizeX, kDefaultWidth);
    height_ = std::max(p->SizeY, kDefaultHeight);
    updateStyles();
    return {};
  }
  auto* k = As<KeyMsg>(msg);
  if (!k) return {};
  // Tested before the type, so "esc" works in every kind of prompt.
  if (k->name == "esc") return Deliver(PromptDeactivate{true});
  if (content_.Type == YesNo) {
    if (k->name != "enter") return {};
    // Null unless the value is exactly a bool; an int or an empty value takes the error path.
    auto* b = std::any_cast<bool>(&content_.Value);
    if (!b) {
      std::string title = "Error!";
      setError(errors::New("Received value is not bool"));
      return Deliver(Prompt_action{"", {title, "true"}});
    }
    // The answer is the opposite of the value shown: true is sent back as "false". The stored
    // value stays as it is until a new Prompt_message arrives.
    return Deliver(Prompt_action{content_.Sender, {content_.Title, *b ? "false" : "true"}});
  }
  if (content_.Type == Text) {
    if (k->name == "enter") {
      // The text is taken before the field is reset, or the answer would be empty.
      Prompt_action a{content_.Sender, {content_.Title, input_.Value()}};
      input_.Reset();
      return Deliver(std::move(a));
    }
    return input_.Update(msg);
  }
  return {};
}

std::string Model::View() const {
  std::string title = titleStyle_.Render(content_.Title);
  std::string sep(kDefaultWidth - 2, '-');
  std::string content;
  if (content_.Type == YesNo) {
    auto* b = std::any_cast<bool>(&content_.Value);
    // A value that is not a bool is drawn as False; the error appears only once "enter" is
    // pressed.
    content = bodyStyle_.Render(b && *b ? YesSwitch() : NoSwitch()) + "\n\n" + content_.Body;
  } else if (content_.Type == Text) {
    content = "Current vaue: " + ValueText(content_.Value) + "\n\n" + input_.View() + "\n\n" + content_.Body;
  } else {
    content = content_.Body;
  }
  std::string box = borderStyle_.Render(JoinVertical(Left, {title, sep, content}));
  // Without a terminal size both fall back to 0. Half the height is used, which centres the box in
  // the upper half of the screen.
  int w = termWidth_ ? *termWidth_ : 0;
  int h = termHeight_ ? *termHeight_ / 2 : 0;
  return Place(w, h, Center, Center, box);
}

}  // namespace qorsa::promptmenu
