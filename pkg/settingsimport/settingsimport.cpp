/*
 * Keeps import sources by name, asks them which can serve a given argument, and picks one import
 * by the rank of its consent type. Lookups hand out shared pointers, so a source that was found
 * stays alive after it is unregistered or replaced. The registry and the import state each have
 * one process-wide object, created on first use.
 */
#include "pkg/settingsimport/settingsimport.h"

namespace qorsa::settingsimport {

void Registry::Register(const std::string& name, std::shared_ptr<RegisteredImport> source) {
  std::unique_lock lock(mu_);
  sources_[name] = std::move(source);
}

void Registry::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  sources_.erase(name);
}

std::vector<std::shared_ptr<Import>> Registry::GetImports(const std::any& argument) const {
  // Held while the sources are asked, so HasImportableSettings must not call Register or
  // Unregister on this registry: they would wait for this lock.
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Import>> found;
  for (const auto& [name, source] : sources_) {
    if (source && source->HasImportableSettings(argument)) found.push_back(source);
  }
  return found;
}

Registry& ProcessRegistry() {
  static Registry* r = new Registry;  // never destroyed: sources may outlive static destruction order
  return *r;
}

std::vector<std::shared_ptr<Import>> GetImports(const std::any& argument) {
  return ProcessRegistry().GetImports(argument);
}

int Rank(ConsentType type) {
  switch (type) {
    case status::NoImportConsentRequired:
      return 0;
    case status::ImportFromOldDesktopApp:
      return 1;
    case status::ImportFromAutoInstallerApp:
      return 2;
    case status::OldAppWasInstalledButNotLoggedIn:
      return 3;
    default:
      return 100;
  }
}

std::shared_ptr<Import> preferredSettingsImport(const std::vector<std::shared_ptr<Import>>& imports) {
  std::shared_ptr<Import> chosen;
  int best = 100;
  for (const auto& imp : imports) {
    int rank = Rank(imp->ConsentType());
    if (rank < best) {
      best = rank;
      chosen = imp;
    }
  }
  return chosen;
}

std::any ProcessState::Argument() const {
  // The copy is made under the lock, so a concurrent SetArgument cannot change it halfway.
  std::lock_guard lock(mu_);
  return argument_;
}

void ProcessState::SetArgument(std::any argument) {
  std::lock_guard lock(mu_);
  argument_ = std::move(argument);
}

ProcessState& ProcessWideState() {
  static ProcessState* s = new ProcessState;
  return *s;
}

}  // namespace qorsa::settingsimport
