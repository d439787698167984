/*
 * Binds a global shortcut to dictation. register_hotkey replaces every registered shortcut with
 * one whose press calls toggle_dictation. toggle_dictation stops a running session or gathers
 * start inputs, then runs the rest on a detached worker thread. set_hotkey registers before
 * storing, so a rejected text never reaches the settings.
 */
#include "shell/hotkey.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/text.h"
#include "platform/global_shortcut.h"
#include "shell/dictation.h"
#include "shell/settings.h"
#include "shell/start_inputs.h"
#include "shell/tray.h"
#include "shell/tray_state.h"

namespace vellora::hotkey {
namespace {

// Maps one '+'-separated token. Modifier names become their macOS symbol; anything else has every
// leading "Key" stripped, so "KeyD" gives "D".
std::string symbol(std::string_view token) {
  if (token == "Alt" || token == "Option") return "⌥";
  if (token == "Cmd" || token == "Command" || token == "Meta" || token == "Super") return "⌘";
  if (token == "Ctrl" || token == "Control") return "⌃";
  if (token == "Shift") return "⇧";
  while (token.starts_with("Key")) token.remove_prefix(3);
  return std::string(token);
}

}  // namespace

std::string display(std::string_view accelerator) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // Splits on each '+': "Alt+Super+KeyD" yields "Alt", "Super", "KeyD", giving "⌥⌘D". A trailing
    // '+' adds an empty token that contributes nothing.
    const std::size_t plus = accelerator.find('+', start);
    out += symbol(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

Status register_hotkey(const platform::AppHandle& app, const std::string& accelerator) {
  auto shortcut = platform::parse_accelerator(accelerator);
  if (!shortcut) return fail(fmt::format("geçersiz kısayol '{}': {:?}", accelerator, shortcut.error()));

  auto service = app.global_shortcut();
  if (!service) {
    const platform::ServiceError missing{"FailedToRegister", "no global-shortcut service", "no global-shortcut service"};
    return fail(fmt::format("kısayol kaydedilemedi: {:?}", missing));
  }
  (void)service->unregister_all();
  auto registered = service->register_shortcut(*shortcut, [app](const platform::ShortcutEvent& event) {
    // Only the press toggles; the release is ignored, so one keystroke gives one toggle.
    if (event.state == platform::ShortcutState::Pressed) toggle_dictation(app);
  });
  if (!registered) return fail(fmt::format("kısayol kaydedilemedi: {:?}", registered.error()));

  fmt::print(stderr, "[hotkey] kayıtlı: {} ({})\n", accelerator, display(accelerator));
  return {};
}

void toggle_dictation(const platform::AppHandle& app) {
  auto& service = dictation::service(app);
  if (service.is_running()) {
    // The tray shows idle before the stop completes. The request names the session the worker must
    // stop.
    auto request = service.request_stop();
    tray::set_state(app, tray::State::Idle);
    spawn_detached("hotkey_stop_worker", [app, request] { hotkey_stop_worker(app, request); });
    return;
  }
  // Read at the press; the tray shows "loading" at once.
  StartInputs inputs = gather_start_inputs(app);
  dictation::emit_status(app, "loading");
  spawn_detached("hotkey_start_worker", [app, inputs = std::move(inputs)] { hotkey_start_worker(app, inputs); });
}

void hotkey_start_worker(const platform::AppHandle& app, const StartInputs& inputs) {
  // A failure reaches standard error only; the tray goes back to idle.
  constexpr dictation::StartPath kHotkey{.failure_line = "[hotkey] başlatılamadı: ", .idle_on_failure = true};
  (void)dictation::start_as(app, inputs, kHotkey);
}

void hotkey_stop_worker(const platform::AppHandle& app, const dictation::StopRequest& request) {
  auto stopped = dictation::service(app).stop(app, request);
  if (!stopped) fmt::print(stderr, "[hotkey] durdurulamadı: {:#}\n", stopped.error());
}

nlohmann::json get_hotkey() {
  const Settings settings = settings::load();
  nlohmann::json out;
  out["accelerator"] = settings.hotkey;
  out["display"] = display(settings.hotkey);
  return out;
}

Status set_hotkey(const platform::AppHandle& app, const std::string& accelerator) {
  if (text::trim(accelerator).empty()) return fail("kısayol boş olamaz");
  // The setting is written only after registration succeeds, and a failed settings write is
  // ignored.
  if (auto registered = register_hotkey(app, accelerator); !registered) return fail(registered.error().message());
  (void)settings::update([&](Settings& s) { s.hotkey = accelerator; });
  tray::refresh_menu(app);
  return {};
}

}  // namespace vellora::hotkey
