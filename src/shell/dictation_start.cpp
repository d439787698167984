/*
 * Reads the corrector model path and the default language from the environment, and runs one start
 * or warm-up through the service. On failure, each start path's own flags choose what is printed
 * and which events go to the window.
 */
#include "shell/dictation_start.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/env.h"
#include "shell/dictation.h"

namespace vellora {

std::optional<std::filesystem::path> corrector_model_path() {
  if (auto value = env::get_text("VELLORA_CORRECTOR")) return std::filesystem::path(*value);
  return std::nullopt;
}

}  // namespace vellora

namespace vellora::tray {

std::string default_lang() { return env::get_text("VELLORA_LANG").value_or("auto"); }

}  // namespace vellora::tray

namespace vellora::dictation {

Status start_as(const platform::AppHandle& app, const StartInputs& inputs, const StartPath& path) {
  DictationService& dictation = service(app);
  // warm_all only loads the models; start also runs a session. The path reports both outcomes the
  // same way.
  Status done = path.warm_only ? dictation.warm_all(inputs.model, inputs.language, inputs.corrector)
                               : dictation.start(app, inputs);
  if (done) {
    if (!path.success_line.empty()) fmt::print(stderr, "{}\n", path.success_line);
    return done;
  }
  fmt::print(stderr, "{}{:#}\n", path.failure_line, done.error());
  // "idle" is emitted before the error event, so the window already shows the idle state when it
  // receives the error text.
  if (path.idle_on_failure) emit_status(app, "idle");
  if (path.error_to_window) (void)app.emit("dictation://error", done.error().long_form());
  return done;
}

}  // namespace vellora::dictation
