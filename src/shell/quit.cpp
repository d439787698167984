/*
 * Asks dictation to stop and ignores the result, pauses 250 ms, hides each window ignoring
 * failures, then exits with status 0.
 */
#include "shell/quit.h"

#include <thread>

#include <fmt/format.h>

#include "shell/dictation.h"

namespace vellora {

void graceful_quit(const platform::AppHandle& app) {
  fmt::print(stderr, "[quit] temiz kapanış başlıyor\n");
  (void)dictation::service(app).request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (const auto& window : app.windows()) (void)window->hide();
  app.exit(0);
}

}  // namespace vellora
