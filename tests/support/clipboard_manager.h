// A stand-in for a desktop's clipboard manager: owns CLIPBOARD_MANAGER on a
// display and, when asked to save the clipboard (SAVE_TARGETS), reads its
// UTF-8 text and from then on owns and serves CLIPBOARD itself. Runs on a
// thread of its own until the object goes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace vellora::testing_support {

class ClipboardManager {
 public:
  static Result<std::unique_ptr<ClipboardManager>> start(const std::string& display);
  ~ClipboardManager();
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  // The text saved on the last request, once there was one.
  std::optional<std::string> saved() const;

  struct State;

 private:
  explicit ClipboardManager(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vellora::testing_support
