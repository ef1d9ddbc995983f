// The modal box of the terminal UI: an information box, a yes/no switch or a one-line text
// input. A screen asks for one with a Prompt_message; the box answers with a Prompt_action
// addressed to the requester and asks to be closed with a PromptDeactivate.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/widgets.h"
#include "pkg/errors/errors.h"

namespace qorsa::promptmenu {

enum PromptType { Information = 0, YesNo = 1, Text = 2 };

struct Prompt_message {
  std::string Title;
  std::string Body;
  // A bool for a yes/no box; a number or a string shown in a text box.
  std::any Value;
  int Type = Information;
  std::string Sender;
  int SizeX = 0;
  int SizeY = 0;
};

struct Prompt_action {
  std::string Receiver;
  std::vector<std::string> Actions;
};

struct PromptDeactivate {
  bool value = true;
};

inline constexpr int kDefaultWidth = 30;
inline constexpr int kDefaultHeight = 30;

// The default text form of a value: decimal numbers, strings as they are, booleans as
// true/false; anything else is empty.
std::string ValueText(const std::any& v);

class Model {
 public:
  toolkit::Cmd Init() { return {}; }
  toolkit::Cmd Update(const toolkit::Msg& msg);
  std::string View() const;

  const Prompt_message& Content() const { return content_; }
  int BoxWidth() const { return width_; }
  int BoxHeight() const { return height_; }
  void setError(const Error& err);

 private:
  friend Model DefaultPromptModel(const int* termHeight, const int* termWidth);
  void updateStyles();
  Prompt_message content_;
  toolkit::TextInput input_;
  const int* termHeight_ = nullptr;
  const int* termWidth_ = nullptr;
  int width_ = kDefaultWidth, height_ = kDefaultHeight;
  toolkit::Style borderStyle_, titleStyle_, bodyStyle_;
};

// The terminal size is read through the references whenever the box is drawn.
Model DefaultPromptModel(const int* termHeight, const int* termWidth);

}  // namespace qorsa::promptmenu
