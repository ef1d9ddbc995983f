/*
 * Puts a sync::Sync behind the application's Engine interface: EngineOf builds the Sync from a
 * config and returns an adapter that solely owns it and forwards each call, adding no state or
 * locking of its own.
 */
#include "sync/app/app.h"

namespace qorsa::sync::app {

namespace {

class SyncEngine final : public Engine {
 public:
  // s must not be null: every method below dereferences it without a check.
  explicit SyncEngine(std::unique_ptr<sync::Sync> s) : s_(std::move(s)) {}
  Error Start(const concurrent::Context& ctx) override { return s_->Start(ctx); }
  void BeginRealtime(const concurrent::Context& ctx) override { s_->BeginRealtime(ctx); }
  std::optional<Error> Tick() override { return s_->Tick(); }
  void Stop() override { s_->Stop(); }
  sync::Status Status() override { return s_->Status(); }
  void MoveLocalRoot(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) override {
    s_->MoveLocalRoot(root, std::move(tree));
  }
  void ConfirmMassDeletion() override { s_->ConfirmMassDeletion(); }
  bool TakeBackConfirmation() override { return s_->TakeBackConfirmation(); }

 private:
  std::unique_ptr<sync::Sync> s_;
};

}  // namespace

Result<std::unique_ptr<Engine>> EngineOf(sync::Config config) {
  auto made = sync::Sync::New(std::move(config));
  // The error leaves here, before the move out of *made, which holds a Sync only on success.
  if (!made) return errors::Fail(made.error());
  return std::unique_ptr<Engine>(std::make_unique<SyncEngine>(std::move(*made)));
}

}  // namespace qorsa::sync::app
