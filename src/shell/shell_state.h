// The shell's process-wide state, all in one place: what dictation is doing
// as the tray shows it, the tray's marks, the window's last geometry save,
// the interface language, the models folder, the download queue and the
// hosts in force.
//
// Each part reaches its own piece through an accessor named as the system
// names it (state_flags::RECORDING(), tray::MODEL_READY(), models::QUEUE(),
// UI_LANG(), LAST_SAVE(), …), declared in that part's header. The pieces
// talk to no one: whoever changes one only changes a value.
//
//   shell_state().reset();   // as at launch: a second application in one process starts clean
//
// It is never destroyed: detached workers may still use it while the process
// exits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/locked.h"
#include "platform/menu.h"

namespace vellora {

// The hosts and transfer rules a test put in place of the real ones
// (hosts::override_for_testing).
struct HostsOverride {
  std::string maker;
  std::string model;
  bool plain_http = true;
  std::chrono::seconds stall_limit{0};
};

struct ShellState {
  using Instant = std::chrono::steady_clock::time_point;

  struct Tray {
    // What dictation is doing, as the "dictation://status" listener last
    // heard it (state_flags::RECORDING, state_flags::LOADING).
    std::atomic<bool> recording{false};
    std::atomic<bool> loading{false};
    // A speech model file is available (tray::MODEL_READY).
    std::atomic<bool> model_ready{false};
    // The menu bar is dark (tray::DARK_MENU_BAR).
    std::atomic<bool> dark_menu_bar{true};
    // When the latest recording began.
    Locked<std::optional<Instant>> recording_since;
    // The status item of the menu shown now, and the line the last tick put there.
    Locked<std::shared_ptr<platform::MenuItemHandle>> status_item;
    Locked<std::string> last_status;
    // Menu builds are numbered as they begin, before they read the state;
    // the number of the menu shown now (the event-loop thread's own).
    std::atomic<std::uint64_t> menu_builds{0};
    std::atomic<std::uint64_t> shown_build{0};
    // The same for the icon's looks (glyph, template flag, tooltip).
    std::atomic<std::uint64_t> looks{0};
    std::atomic<std::uint64_t> shown_look{0};
    // Held while a status event's flags are written and its look numbered.
    std::mutex status_heard;
    // The running download the menu was last rebuilt for.
    Locked<std::optional<std::string>> shown_download;
  };

  struct Models {
    // The per-application data folder, once models::init found it (models::APP_DIR).
    Locked<std::optional<std::filesystem::path>> app_dir;
    // The download statics: models::QUEUE, CURRENT, CANCEL, WORKER, LAST_PCT.
    Locked<std::deque<std::string>> queue;
    Locked<std::optional<std::string>> current;
    Locked<std::optional<std::string>> cancel;
    std::atomic<bool> worker{false};
    std::atomic<std::uint64_t> last_pct{0};
    // Held while VELLORA_CORRECTOR, or tray::MODEL_READY, is brought up to
    // date from what is saved and installed, so that the last to do it read
    // the latest.
    std::mutex env_applying;
    std::mutex ready_updating;
    // The queue's lists, taken in the order the queue changed and sent in
    // that order by one thread at a time (models::emit_queue).
    struct QueueEvents {
      std::mutex mutex;
      std::deque<std::function<void()>> unsent;
      bool sending = false;
    } queue_events;
  };

  Tray tray;
  Models models;
  // The interface language in force (UI_LANG).
  Locked<std::string> ui_lang{std::string("en")};
  // The moment of the last geometry save (LAST_SAVE).
  Locked<std::optional<Instant>> last_save;
  // Where models, the manifest and updates come from, when not from the
  // real hosts.
  Locked<std::optional<HostsOverride>> hosts_override;

  // Every value back as at launch. A lock stays broken (it does for the
  // rest of the run), and the download worker's flag stays as it is: it
  // says whether that thread exists, and the thread clears it as it ends.
  void reset();
};

// The one shell state of this process.
ShellState& shell_state();

}  // namespace vellora
