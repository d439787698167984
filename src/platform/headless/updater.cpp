// The scripted updater for tests of the update commands.
#include "platform/headless/updater.h"

#include "platform/headless/backend.h"

namespace vellora::platform::headless {

ScriptedUpdater::ScriptedUpdater() = default;
ScriptedUpdater::ScriptedUpdater(Script script) : script_(std::move(script)) {}

void ScriptedUpdater::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

int ScriptedUpdater::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

int ScriptedUpdater::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

int ScriptedUpdater::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool ScriptedUpdater::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Result<std::optional<Update>> ScriptedUpdater::check() {
  std::lock_guard lock(mutex_);
  ++checks_;
  return script_.check;
}

Status ScriptedUpdater::download_and_install(const Update&, const ChunkCallback& on_chunk,
                                             const FinishCallback& on_finish) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  // The callbacks run without the lock, as they would during a download.
  for (std::size_t piece : script.pieces) on_chunk(piece, script.content_length);
  on_finish();
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (!script.install) return script.install;
  ++installs_;
  return {};
}

Status ScriptedUpdater::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  return script_.restart;
}

namespace {
// Tests never reach the maker's host by accident: nothing newer is offered.
class ScriptedUpdaters final : public UpdaterBackend {
 public:
  std::shared_ptr<Updater> make_updater(UpdaterConfig) override { return std::make_shared<ScriptedUpdater>(); }
};
}  // namespace

UpdaterBackend& updater_backend() {
  static ScriptedUpdaters updaters;
  return updaters;
}

}  // namespace vellora::platform::headless
