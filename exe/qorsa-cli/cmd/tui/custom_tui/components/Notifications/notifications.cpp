/*
 * Collects notifications by level and shows them as a short summary or as the body of a prompt.
 * Update is the way in: an Add message goes through add, which drops duplicates, and a Remove
 * message erases a matching entry. View speaks for the first entry and only counts the others,
 * while NotificationPrompt lists all of them from its own sorted copy.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/Notifications/notifications.h"

#include <algorithm>

namespace qorsa::notifications {

using namespace toolkit;

namespace {

// Counted in bytes, so a text with characters outside ASCII shows fewer than 20 of them.
constexpr size_t kSummaryBytes = 20;

// At most n bytes of s, never splitting a character.
std::string CutAtCharacter(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. If it continues a UTF-8 character, the cut moves back to
  // where that character starts: with 19 letters and then a two-byte one, a limit of 20 gives 19
  // bytes.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// The blank is part of the mark, and other levels give an empty string, so callers can put it
// before a message without a check.
std::string Mark(int level) {
  if (level == 1) return "⚠ ";
  if (level == 2) return "🛑 ";
  return "";
}

void Model::SetDefaultStyles() {
  styles_.regular_notification = Style().Foreground("#FFFFFF");
  styles_.warning_notification = Style().Foreground("#FFFF33");
  styles_.error_notification = Style().Foreground("#FF3333");
}

const Style& Model::UseStyleFromLevel(int level) const {
  if (level == 1) return styles_.warning_notification;
  if (level == 2) return styles_.error_notification;
  return styles_.regular_notification;
}

std::vector<Notification> Model::Notifications() const {
  std::vector<Notification> out;
  for (const auto& e : entries_) out.push_back(e.n);
  return out;
}

void Model::sortNotifications() {
  // Highest level first; the stable sort keeps entries of one level in the order they came.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.n.Level > b.n.Level; });
}

int Model::checkLowestNotificationLevel() const {
  if (entries_.empty()) return 0;
  int low = entries_[0].n.Level;
  for (const auto& e : entries_) low = std::min(low, e.n.Level);
  return low;
}

int Model::findLastInstanceOfNotificationLevel(int level) const {
  int p = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].n.Level < level && i >= 1) p = static_cast<int>(i) - 1;
  return p;
}

void Model::add(const Notification& in) {
  Notification n{in.Message, in.Level, Add};
  for (const auto& e : entries_)
    if (e.n == n) return;
  Entry entry{n};
  if (static_cast<int>(entries_.size()) < max_num_of_notifications_) {
    entries_.push_back(entry);
    // The new entry lands behind those of its own level: levels 2, 1, 0 and a new 1 give 2, 1, new
    // 1, 0.
    sortNotifications();
    return;
  }
  sortNotifications();
  if (checkLowestNotificationLevel() < n.Level) {
    entries_.insert(entries_.begin(), entry);
  } else {
    size_t at = static_cast<size_t>(findLastInstanceOfNotificationLevel(n.Level) + 1);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(at, entries_.size())), entry);
  }
  // At the cap nothing is removed: the list grows by the new entry.
}

Cmd Model::Update(const Msg& msg) {
  auto* n = As<Notification>(msg);
  if (!n) return {};
  if (n->Action == Add) {
    add(*n);
  } else if (n->Action == Remove) {
    // Action is left out of the comparison because the request says Remove while stored entries
    // say Add. One entry at most is erased, and no match changes nothing.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.n.Message == n->Message && e.n.Level == n->Level; });
    if (it != entries_.end()) entries_.erase(it);
  }
  return {};
}

std::string Model::View() const {
  if (entries_.empty()) return "\nNo notifications";
  const Notification& first = entries_[0].n;
  const Style& s = UseStyleFromLevel(first.Level);
  // A lone notification is shown in full; with several, the first is shortened and three entries
  // read "+ (2)".
  if (entries_.size() == 1) return "\n\n" + s.Render(Mark(first.Level) + first.Message);
  return "\n\n" + s.Render(Mark(first.Level) + CutAtCharacter(first.Message, kSummaryBytes)) + "\n + (" +
         std::to_string(entries_.size() - 1) + ") other notification(s)";
}

promptmenu::Prompt_message Model::NotificationPrompt(int width, int height) const {
  // The method is const, so it sorts a copy and leaves the stored order alone. The numbers in the
  // body start at 1.
  std::vector<Entry> copy = entries_;
  std::stable_sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) { return a.n.Level > b.n.Level; });
  std::string body;
  for (size_t i = 0; i < copy.size(); ++i)
    body += std::to_string(i + 1) + ": " + UseStyleFromLevel(copy[i].n.Level).Render(Mark(copy[i].n.Level) + copy[i].n.Message) + "\n";
  promptmenu::Prompt_message p;
  p.Title = "Notifications";
  p.Body = body;
  p.Type = promptmenu::Information;
  p.Sender = "Notifications";
  p.SizeX = width;
  p.SizeY = height;
  return p;
}

}  // namespace qorsa::notifications
