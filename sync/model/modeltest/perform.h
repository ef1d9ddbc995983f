// A reference performer for planned actions: the local disk, the cloud and the last-synced
// state as three in-memory trees whose files carry their content as a checksum.
//
// It keeps the rules that keep files safe, so that a wrong plan shows as a refused action
// and never as a silently lost version: a delete or a replacement goes ahead only over what
// the last-synced tree knows, a rename never replaces its target, a folder is deleted only
// when nothing unknown is left in it, and a failed action blocks every later action on its
// path in the same plan.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/model/action.h"
#include "sync/model/context.h"
#include "sync/model/tree.h"

namespace qorsa::modeltest {

using model::Tree;

// Gives every file without a checksum one made from its size and second: equal size and second
// are equal content throughout these tests, as the file comparison of a round sees it.
void SetContent(Tree& t);
std::string ContentOf(std::int64_t size, std::int64_t second);

// A round's context over trees whose files carry their checksums; a file without one fails.
std::shared_ptr<model::Context> ContentContext();

struct World {
  Tree local;
  Tree remote;
  Tree synced;
};

struct PerformReport {
  int done = 0;
  int failed = 0;   // refused or made to fail
  int skipped = 0;  // blocked by an earlier failure on its path
  std::vector<std::string> refusals;
};

// Performs the batches in order. fail, when set, is asked before each action whether to make
// it fail without any effect.
PerformReport Perform(World& w, const std::vector<model::ActionSlice>& batches,
                      const std::function<bool(const model::Action&)>& fail = {});

// One round: both differences, the plan, the grouping. An error of any step is returned.
Result<std::vector<model::ActionSlice>> PlanRound(const World& w);

}  // namespace qorsa::modeltest
