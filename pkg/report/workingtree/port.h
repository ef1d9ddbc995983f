// What the daemon core needs of the busy-path registry, and a stand-in until it exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorsa::workingtree {

class WorkWatcher {
 public:
  virtual ~WorkWatcher() = default;
  // Any registered root is marked working.
  virtual bool IsWorking() = 0;
  // The root paths of the trees with busy paths or a running scan.
  virtual std::vector<std::string> WorkingRoots() = 0;
  // Called whenever a root becomes working or idle.
  virtual void Subscribe(std::function<void()> onChange) = 0;
  // Forgets every tree (a logout's clean slate).
  virtual void Reset() = 0;
  // Ends the background checks: none of their callbacks runs once this returns.
  virtual void Stop() = 0;
};

class Unavailable : public WorkWatcher {
 public:
  bool IsWorking() override { return false; }
  std::vector<std::string> WorkingRoots() override { return {}; }
  void Subscribe(std::function<void()>) override {}
  void Reset() override {}
  void Stop() override {}
};

}  // namespace qorsa::workingtree
