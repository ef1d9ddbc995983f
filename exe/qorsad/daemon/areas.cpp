#include "exe/qorsad/daemon/areas.h"

#include "exe/qorsad/daemon/thumbnailcalls.h"

namespace qorsa::daemon {

std::shared_ptr<filebrowser::FileBrowser> NewFileBrowser(const Services& s,
                                                         std::shared_ptr<filebrowser::BackupSide> backups,
                                                         std::function<std::shared_ptr<trace::Tracer>()> tracer) {
  filebrowser::Deps fb;
  fb.Env = s.rt.env;
  fb.Sync = s.Sync.get();
  fb.Backup = std::move(backups);
  fb.Switches = [feed = s.Settings] {
    auto cfg = feed->Get();
    return std::optional(filebrowser::UserSwitches{cfg->user().disableexploreroverlayicons(),
                                                   cfg->user().disableexplorercontextmenu(), cfg->user().language()});
  };
  fb.Paused = [feed = s.Settings] { return feed->Get()->user().paused(); };
  fb.Tracer = std::move(tracer);
  return std::make_shared<filebrowser::FileBrowser>(std::move(fb));
}

std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(const Services& s, std::shared_ptr<iconcache::Cache> cache) {
  return std::make_shared<ThumbnailCalls>(s.Translator.get(), std::move(cache));
}

}  // namespace qorsa::daemon
