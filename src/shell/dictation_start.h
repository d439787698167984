// Starting dictation, or loading its models ahead, the way every start path
// does it (the hot-key, the tray's start item, the window's start command,
// the launch, the keep-resident warm-up and the warm-up after a model
// selection): one sequence, with each path's own texts.
//
//   constexpr dictation::StartPath kHotkey{.failure_line = "[hotkey] başlatılamadı: ", .idle_on_failure = true};
//   dictation::start_as(app, gather_start_inputs(app), kHotkey);   // on the path's worker thread
//
// What comes before it differs by path and stays with the path: whether
// "loading" is shown first, on which thread the inputs are read, and
// whether the model file is looked for first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/app.h"
#include "shell/dictation.h"

namespace vellora {

// (StartInputs, what a start is given, is declared with the service in
// shell/dictation.h.)

// VELLORA_CORRECTOR when it is set and valid Unicode (an empty value
// included), else none.
std::optional<std::filesystem::path> corrector_model_path();

}  // namespace vellora

// Every start path shares this helper of the tray's name; it lives here so
// that what starts a session need not know the tray.
namespace vellora::tray {

// The speech language for a new session: VELLORA_LANG when it is set and
// valid Unicode (an empty value stays empty), else "auto".
std::string default_lang();

}  // namespace vellora::tray

namespace vellora::dictation {

// How one start path speaks of its outcome.
struct StartPath {
  // Only load the models (DictationService::warm_all), start no session.
  bool warm_only = false;
  // The standard-error line of a failure, followed by the error's long form.
  std::string_view failure_line{};
  // A failure sends "dictation://status" "idle", and then, with
  // error_to_window, "dictation://error" with the error's long form.
  bool idle_on_failure = false;
  bool error_to_window = false;
  // The standard-error line of a success, when the path has one.
  std::string_view success_line{};
};

// DictationService::start (or warm_all) with the inputs, then the path's
// line and events. A start reads its models again when they changed before
// it loads (StartInputs::read_again). Waits for the models: call it on a worker thread. The
// result is the service's.
Status start_as(const platform::AppHandle& app, const StartInputs& inputs, const StartPath& path);

}  // namespace vellora::dictation
