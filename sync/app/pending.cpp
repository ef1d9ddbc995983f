// Interim bodies until the assembly lands on this branch; the assembly branch replaces this file.
#include "sync/app/app.h"

namespace qorsa::app {

Result<std::unique_ptr<App>> App::New(app::Config, Process) { return errors::Fail(errors::ErrNotImplemented()); }
std::vector<std::string> App::GetSyncLog(int) { return {}; }
Error App::WatchSyncLog(const concurrent::Context&, const LineCallback&) { return errors::ErrNotImplemented(); }
Error App::GetChangeListSync(int, int64_t, const ItemCallback&) { return errors::ErrNotImplemented(); }
Error App::StreamSyncChangeList(const concurrent::Context&, const ItemCallback&) { return errors::ErrNotImplemented(); }

}  // namespace qorsa::app
