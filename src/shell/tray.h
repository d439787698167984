// The tray icon "main": its creation, its three looks (glyph, template flag,
// tooltip), the flags that say what dictation is doing, the status line at
// the top of its menu. (The two helpers every start path shares,
// tray::default_lang and tray::missing_model_error, are in
// shell/start_inputs.h.)
//
//   tray::create(app);                              // setup, on the event-loop thread
//   tray::set_state(app, tray::State::Recording);   // any thread; rebuilds the menu
//   tray::tick_status(app);                         // every 500 ms, from its own thread
//   tray::refresh_menu(app);                        // after anything the menu shows changed
//
// The menu itself (its items and what choosing them does) is built by
// build_menu and answered by handle_menu (tray_menu.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/locked.h"
#include "platform/app.h"
#include "platform/menu.h"
#include "shell/state_flags.h"
#include "shell/tray_state.h"

namespace vellora::tray {

// (MODEL_READY, a speech model file is available, is in shell/state_flags.h.)
// The menu bar is dark: the coloured glyphs are drawn for it.
std::atomic<bool>& DARK_MENU_BAR();

// The tooltip before the first state change.
inline constexpr std::string_view TOOLTIP = "Vellora AI";

// Builds the tray icon "main" with the idle glyph and the menu. Its error
// makes setup fail.
Status create(const platform::AppHandle& app);

// Shows one of the three looks, then rebuilds the menu. Any thread; without
// the tray icon only the rebuild is attempted (and finds nothing).
void set_state(const platform::AppHandle& app, State state);

// "Vellora AI — " and the state's text in the interface language.
std::string tooltip(State state, std::string_view language);

// Whether the menu bar is dark: the system's appearance setting, or the
// window's theme when that cannot be read. Starts a child process.
bool system_is_dark(const platform::AppHandle& app);

// Has the tray follow the application's events: on_dictation_status for
// "dictation://status", on_models_event for "model://queue", "model://ready"
// and "model://selection". Setup calls it once the tray exists.
void follow_events(const platform::AppHandle& app);

// The "dictation://status" listener: sets the dictation flags and the
// recording timer from the payload, then the tray's look.
void on_dictation_status(const platform::AppHandle& app, const platform::Event& event);

// The listener of the model events: the menu is rebuilt when a download
// starts or ends (its status line), when one has finished and when the
// models were selected or deleted. Requests and cancellations that leave the
// running download alone change nothing the menu shows.
void on_models_event(const platform::AppHandle& app, const platform::Event& event);

// The state a "dictation://status" payload asks for: its JSON text with
// every double quote stripped from both ends, "recording" or "loading"
// exactly; anything else is idle.
State state_for_payload(std::string_view payload);

// Starts (true) or clears (false) the recording timer.
void mark_recording(bool on);
// When the latest recording began (monotonic clock); none when not recording.
Locked<std::optional<std::chrono::steady_clock::time_point>>& recording_since();

// What the status line says: a running download, the recording time, model
// preparation, ready, or no speech model — the first that applies.
std::string status_text(std::string_view language);
// The whole status line: the status text, a tab, "v" and the version.
std::string status_line(std::string_view language);

// Puts the current status line into the shown menu's status item when it
// differs from what that item shows.
void tick_status(const platform::AppHandle& app);
// The status item of the menu shown now (replaced as a menu is put on the
// tray).
Locked<std::shared_ptr<platform::MenuItemHandle>>& status_item();
// The line the last tick computed.
Locked<std::string>& last_status();

// Rebuilds the whole menu in the interface language and puts it on the
// tray icon; a build failure keeps the old menu and is printed. Any thread:
// of builds that overlap, the menu shown last is one that read the state
// after the latest change, and the status tick updates its status item.
void refresh_menu(const platform::AppHandle& app);

// ---- the menu (tray_menu.cpp) ----

// The tray menu in a language; its first entry is the status item. Any
// thread.
Result<platform::Menu> build_menu(const platform::AppHandle& app, std::string_view language);
// The models submenu of build_menu.
Result<platform::Submenu> build_models_menu(const platform::AppHandle& app, std::string_view language);
// Every menu event, with the chosen item's id, on the event-loop thread.
void handle_menu(const platform::AppHandle& app, const std::string& id);
// Shows window "main" and gives it the keyboard focus.
void show_window(const platform::AppHandle& app);

}  // namespace vellora::tray
