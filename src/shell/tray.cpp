#include "shell/tray.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/system_tools.h"
#include "shell/diagnostics.h"
#include "shell/i18n.h"
#include "shell/icons.h"
#include "shell/models.h"
#include "shell/shell_state.h"
#include "shell/state_flags.h"
#include "shell/ui_lang.h"

namespace vellora::tray {
namespace {

constexpr std::string_view kTrayId = "main";

std::string_view tooltip_key(State state) {
  switch (state) {
    case State::Recording:
      return "recording";
    case State::Loading:
      return "loading";
    case State::Idle:
      break;
  }
  return "ready";
}

std::string recording_clock() {
  std::uint64_t seconds = 0;
  {
    auto since = recording_since().lock();
    if (*since) {
      const auto elapsed = std::chrono::steady_clock::now() - **since;
      seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    }
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Numbers a menu build as it begins, before it reads anything the menu
// shows: a build with a higher number read the state after every change
// that an earlier build could have missed.
std::uint64_t number_build() { return shell_state().tray.menu_builds.fetch_add(1) + 1; }

// The status item of a menu built by build_menu: its first entry.
std::shared_ptr<platform::MenuItemHandle> status_item_of(const platform::Menu& menu) {
  if (menu.items.empty()) return nullptr;
  const auto* item = std::get_if<platform::MenuItem>(&menu.items.front());
  return item ? item->handle : nullptr;
}

// On the event-loop thread, once the menu of that build is on the tray: the
// status tick updates its status item from now on, and compares with what
// that item shows.
void now_shown(std::shared_ptr<platform::MenuItemHandle> item, std::uint64_t build) {
  shell_state().tray.shown_build.store(build);
  std::string shown = item ? item->text() : std::string();
  {
    auto stored = status_item().lock();
    *stored = std::move(item);
  }
  auto last = last_status().lock();
  *last = std::move(shown);
}

}  // namespace

Status create(const platform::AppHandle& app) {
  const bool dark = system_is_dark(app);
  DARK_MENU_BAR().store(dark);
  const std::uint64_t build = number_build();
  auto menu = build_menu(app, ui_lang());
  if (!menu) return fail(menu.error());
  auto status = status_item_of(*menu);

  platform::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.icon = icons::image_for(State::Idle, dark);
  options.icon_is_template = true;
  options.tooltip = std::string(TOOLTIP);
  options.menu = std::move(*menu);
  options.menu_on_left_click = true;
  options.on_menu_event = [](const platform::AppHandle& handle, const std::string& id) { handle_menu(handle, id); };
  auto tray = app.create_tray(std::move(options));
  if (!tray) return fail(tray.error());
  now_shown(std::move(status), build);
  return {};
}

std::string tooltip(State state, std::string_view language) {
  return fmt::format("{} — {}", TOOLTIP, i18n::ui(language, tooltip_key(state)));
}

namespace {

// Looks are numbered as they are asked for, the way menu builds are: on the
// event-loop thread one that was asked for before the look shown is
// dropped, so that the icon and its tooltip never go back to an older state
// when two threads change them at once.
std::uint64_t number_look() { return shell_state().tray.looks.fetch_add(1) + 1; }

void show_look(const platform::AppHandle& app, State state, std::uint64_t look) {
  if (auto tray = app.tray_by_id(kTrayId)) {
    (void)app.run_on_main_thread([&] {
      if (look < shell_state().tray.shown_look.load()) return;
      shell_state().tray.shown_look.store(look);
      // Each change is tried on its own; the menu is rebuilt whatever failed.
      (void)tray->set_icon(icons::image_for(state, DARK_MENU_BAR().load()));
      (void)tray->set_icon_as_template(state == State::Idle);
      (void)tray->set_tooltip(tooltip(state, ui_lang()));
    });
  }
  refresh_menu(app);
}

}  // namespace

void set_state(const platform::AppHandle& app, State state) { show_look(app, state, number_look()); }

bool system_is_dark(const platform::AppHandle& app) {
  auto answer = platform::run_tool("defaults", {"read", "-g", "AppleInterfaceStyle"});
  if (answer) {
    if (!answer->status.success()) return false;  // the key is absent in light mode
    return text::to_lower(text::to_valid_utf8(answer->out)).find("dark") != std::string::npos;
  }
  auto window = app.get_window("main");
  if (!window) return true;
  auto theme = window->theme();
  if (!theme) return true;
  return *theme == platform::Theme::Dark;
}

State state_for_payload(std::string_view payload) {
  while (payload.starts_with('"')) payload.remove_prefix(1);
  while (payload.ends_with('"')) payload.remove_suffix(1);
  if (payload == "recording") return State::Recording;
  if (payload == "loading") return State::Loading;
  return State::Idle;
}

void on_dictation_status(const platform::AppHandle& app, const platform::Event& event) {
  const State state = state_for_payload(event.payload);
  // Both flags are written before the tray changes, so the menu built for
  // the change already sees them. Events from two threads at once: the
  // flags and the look numbered last are of the same event.
  std::uint64_t look = 0;
  {
    std::lock_guard lock(shell_state().tray.status_heard);
    state_flags::RECORDING().store(state == State::Recording);
    state_flags::LOADING().store(state == State::Loading);
    mark_recording(state == State::Recording);
    look = number_look();
  }
  show_look(app, state, look);
}

void follow_events(const platform::AppHandle& app) {
  // The listeners live in the application's core: holding the core weakly
  // keeps the two from owning each other.
  std::weak_ptr<platform::AppCore> weak = app.shared_core();
  auto follow = [&](std::string event, void (*handler)(const platform::AppHandle&, const platform::Event&)) {
    app.listen(std::move(event), [weak, handler](const platform::Event& e) {
      if (auto core = weak.lock()) handler(platform::AppHandle(std::move(core)), e);
    });
  };
  follow("dictation://status", on_dictation_status);
  for (const char* event : {"model://queue", "model://ready", "model://selection"}) follow(event, on_models_event);
}

void on_models_event(const platform::AppHandle& app, const platform::Event& event) {
  if (event.name == "model://queue") {
    std::optional<std::string> running;
    if (auto download = models::download_summary()) running = std::move(download->first);
    auto shown = shell_state().tray.shown_download.lock();
    if (*shown == running) return;
    *shown = std::move(running);
  }
  refresh_menu(app);
}

std::atomic<bool>& DARK_MENU_BAR() { return shell_state().tray.dark_menu_bar; }

Locked<std::optional<std::chrono::steady_clock::time_point>>& recording_since() {
  return shell_state().tray.recording_since;
}

void mark_recording(bool on) {
  auto since = recording_since().lock();
  if (on) {
    *since = std::chrono::steady_clock::now();
  } else {
    since->reset();
  }
}

std::string status_text(std::string_view language) {
  const auto download = models::download_summary();
  const std::size_t queued = models::queued_count();
  if (download) {
    const std::string suffix = queued > 0 ? fmt::format(" (+{})", queued) : std::string();
    return fmt::format("{} {} — {}%{}", i18n::menu(language, "downloading"), download->first, download->second,
                       suffix);
  }
  if (state_flags::RECORDING().load()) {
    return fmt::format("{} {}", i18n::menu(language, "status_recording"), recording_clock());
  }
  if (state_flags::LOADING().load()) return i18n::menu(language, "status_preparing");
  if (MODEL_READY().load()) return i18n::menu(language, "status_ready");
  return i18n::menu(language, "status_no_model");
}

std::string status_line(std::string_view language) {
  return fmt::format("{}\tv{}", status_text(language), diagnostics::VERSION);
}

Locked<std::shared_ptr<platform::MenuItemHandle>>& status_item() { return shell_state().tray.status_item; }

Locked<std::string>& last_status() { return shell_state().tray.last_status; }

void tick_status(const platform::AppHandle&) {
  std::string line = status_line(ui_lang());
  {
    auto last = last_status().lock();
    if (*last == line) return;
    *last = line;
  }
  // The event-loop thread takes the item's lock while it builds a menu, so
  // the text is set with a copy of the handle and no lock held.
  std::shared_ptr<platform::MenuItemHandle> item;
  {
    auto stored = status_item().lock();
    item = *stored;
  }
  if (item) (void)item->set_text(std::move(line));
}

void refresh_menu(const platform::AppHandle& app) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return;
  const std::uint64_t build = number_build();
  auto menu = build_menu(app, ui_lang());
  if (!menu) {
    fmt::print(stderr, "[tray] menü kurulamadı: {:#}\n", menu.error());
    return;
  }
  // Builds on several threads may end in any order: on the event-loop
  // thread, where every menu is put on the tray, one that began before the
  // menu shown is dropped, since it may have read the state before a change
  // that the one shown has seen.
  (void)app.run_on_main_thread([&] {
    if (build < shell_state().tray.shown_build.load()) return;
    if (tray->set_menu(*menu)) now_shown(status_item_of(*menu), build);
  });
}

}  // namespace vellora::tray
