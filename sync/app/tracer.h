// The change log of a sync root as the performer feeds it: each completed action becomes one
// change-log item, and the hook registered for the action's type runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "pkg/changelist/changelist.h"
#include "pkg/concurrent/clock.h"
#include "sync/model/action.h"
#include "sync/perform/remote.h"

namespace qorsa::sync::app {

using Hook = std::function<void(const model::Action&)>;

// The item an action leaves in the change log, stamped now; none for the actions that change
// nothing on either side.
std::optional<changelist::Item> toChangeListItems(const model::Action& action, concurrent::Time now);

class Tracer final : public perform::ActionTracer {
 public:
  Tracer(std::shared_ptr<changelist::IChangeList> cl, concurrent::Clock& clock) : cl_(std::move(cl)), clock_(clock) {}
  // Hooks are registered before sync starts; Trace only reads them, from many tasks at once.
  void On(model::ActionType type, Hook hook) { m_[type] = std::move(hook); }
  // Runs the hook on the caller's task.
  void Trace(const model::Action& action) override;

 private:
  std::shared_ptr<changelist::IChangeList> cl_;
  concurrent::Clock& clock_;
  std::map<model::ActionType, Hook> m_;
};

}  // namespace qorsa::sync::app
