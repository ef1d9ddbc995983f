#include "exe/qorsad/daemon/remote/translator.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace qorsa::remote {

DeviceConflictMap DeviceConflictMap::Build(const std::vector<qftp::Device>& devices) {
  DeviceConflictMap m;
  m.devices = devices;
  std::map<std::string, std::vector<qftp::Device>> groups;
  for (const auto& d : devices) groups[d.DisplayName].push_back(d);
  // Names borne by one device are claimed first, so a generated name cannot take them: with a real
  // PC_2 present, the second PC becomes PC_3.
  for (const auto& [name, g] : groups) {
    if (g.size() != 1) continue;
    m.visible[name] = g[0];
    m.byid[g[0].ID] = name;
  }
  // Groups are numbered in name order, so the result does not depend on the input order.
  for (auto& [name, g] : groups) {
    if (g.size() < 2) continue;
    // The smallest identifier keeps the plain name, whatever order the list came in.
    std::sort(g.begin(), g.end(), [](const qftp::Device& a, const qftp::Device& b) { return a.ID < b.ID; });
    m.visible[name] = g[0];
    m.byid[g[0].ID] = name;
    for (size_t p = 1; p < g.size(); ++p) {
      size_t k = p + 1;
      std::string text;
      while (true) {
        text = name + "_" + std::to_string(k);
        if (!m.visible.contains(text)) break;
        ++k;
      }
      m.visible[text] = g[p];
      m.byid[g[p].ID] = text;
    }
  }
  return m;
}

std::vector<std::string> DeviceConflictMap::DeviceNames() const {
  std::vector<std::string> out;
  for (const auto& [name, d] : visible) out.push_back(name);
  return out;
}

std::string DeviceConflictMap::ToVisibleName(const std::string& id) const {
  auto it = byid.find(id);
  return it == byid.end() ? std::string() : it->second;
}

std::optional<std::string> DeviceConflictMap::FromVisiblename(std::string_view nameOrID) const {
  // The scan runs in identifier order and the first match wins, so if one device's name equals
  // another's identifier, the smaller identifier is returned.
  for (const auto& [id, name] : byid) {
    if (name == nameOrID || id == nameOrID) return id;
  }
  return std::nullopt;
}

PathTranslator::PathTranslator(std::shared_ptr<DeviceSource> devices) : devices_(std::move(devices)) {}

void PathTranslator::refresh() {
  auto devices = devices_->Devices();
  if (!devices) {
    log::Printf("qorsad.pathtranslator.update => {}", devices.error().Message());
    return;
  }
  UpdateDeviceList(*devices);
}

Result<std::string> PathTranslator::TranslateToID(std::string_view name) {
  // A miss costs two refreshes: one before the second look, one before the error.
  int refreshes = 0;
  while (true) {
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, visible] : dcm_.byid) {
        if (visible == name || id == name) return id;
      }
    }
    refresh();
    if (++refreshes == 2) return errors::Fail(errors::Errorf("Cannot find device {}", name));
  }
}

Result<std::string> PathTranslator::TranslateFromID(std::string_view id) {
  int refreshes = 0;
  while (true) {
    {
      std::lock_guard lock(mu_);
      auto it = dcm_.byid.find(std::string(id));
      if (it != dcm_.byid.end() && !it->second.empty()) return it->second;
    }
    refresh();
    if (++refreshes == 2) return errors::Fail(errors::Errorf("Cannot translate internal device ID {}", id));
  }
}

void PathTranslator::UpdateDeviceList(const std::vector<qftp::Device>& devices) {
  // Built before locking, so readers wait only for the move.
  DeviceConflictMap m = DeviceConflictMap::Build(devices);
  std::lock_guard lock(mu_);
  dcm_ = std::move(m);
}

void PathTranslator::Reset() {
  std::lock_guard lock(mu_);
  dcm_ = DeviceConflictMap{};
}

DeviceConflictMap PathTranslator::Current() {
  // The copy is made under the lock, so the caller can read it while updates go on.
  std::lock_guard lock(mu_);
  return dcm_;
}

Result<remotepath::RPath> PathTranslator::NewRemotePath(std::string_view text) {
  return remotepath::NewFromPublicString(text, [this](std::string_view name) { return TranslateToID(name); });
}

Result<std::string> PathTranslator::NewPublicPath(const remotepath::RPath& p) {
  if (p.Module() == remotepath::Backup && p.IsModuleRoot()) return p.String();
  return p.ToUserDisplay([this](std::string_view id) { return TranslateFromID(id); });
}

std::string PathTranslator::NewPublicName(const remotepath::RPath& p) {
  if (p.IsModuleRoot()) return p.Module().Name();
  if (p.Module() == remotepath::Backup) {
    auto parent = p.Dir();
    if (parent && parent->IsModuleRoot()) {
      // No refresh happens here: an unknown device yields an empty name, where NewPublicPath would
      // refresh and then fail.
      std::lock_guard lock(mu_);
      return dcm_.ToVisibleName(p.Base());
    }
  }
  return p.Base();
}

}  // namespace qorsa::remote
