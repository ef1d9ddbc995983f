/*
 * Builds the box styles, the count text and the starting notification list that the screens share.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/shared.h"

#include <fmt/format.h>

#include "pkg/measure/measure.h"
#include "pkg/proto/common/common.pb.h"

namespace qorsa::custom_tui {

using namespace toolkit;

styles defaultStyles() {
  styles s;
  s.selectedItem = Style().SetBorder(NormalBorder()).BorderForeground("13");
  s.unselectedItem = Style().SetBorder(NormalBorder()).BorderForeground("15");
  s.itemArea = Style().Margin(0, 0, 0, 10);
  s.itemBorder = Style().SetBorder(NormalBorder());
  s.vindowBorder = Style().SetBorder(NormalBorder());
  // Starts from a copy of the item style, so border and colour follow any change made above, and
  // sets the margin on the copy.
  s.viewSelectedBoreder = Style(s.selectedItem).Margin(0);
  s.viewUnselectedBorder = Style(s.unselectedItem).Margin(0);
  return s;
}

std::string CountString(const ::common::Count& c) {
  return fmt::format("{} ({})", c.files(), measure::SizeCalc(c.bytes()));
}

notification_model NewDefaultNotificationModel() {
  notifications::Model m;
  m.SetMaxNotifications(3);
  // The entry goes in through Update, the same way the list takes later notifications.
  m.Update(notifications::Notification{"This is the first test notification", 2, notifications::Add});
  m.SetDefaultStyles();
  return notification_model(std::move(m));
}

}  // namespace qorsa::custom_tui
