// The headless back-end's updater: it answers what a test scripted and
// records what it was asked. make_updater gives one that offers nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "platform/updater.h"

namespace vellora::platform::headless {

class ScriptedUpdater : public Updater {
 public:
  struct Script {
    Result<std::optional<Update>> check = std::optional<Update>{};
    std::vector<std::size_t> pieces;              // lengths handed to the chunk callback
    std::optional<std::uint64_t> content_length;  // passed with every piece
    Status install = {};                          // the outcome after the pieces
    Status restart = {};
  };

  ScriptedUpdater();  // offers nothing
  explicit ScriptedUpdater(Script script);

  void set_script(Script script);
  int checks() const;
  int installs() const;  // successful download_and_install calls
  int restarts() const;
  bool finished() const;  // the finish callback ran

  Result<std::optional<Update>> check() override;
  Status download_and_install(const Update& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) override;
  Status restart() override;

 private:
  mutable std::mutex mutex_;
  Script script_;
  int checks_ = 0;
  int installs_ = 0;
  int restarts_ = 0;
  bool finished_ = false;
};

}  // namespace vellora::platform::headless
