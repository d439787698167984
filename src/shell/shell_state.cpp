/*
 * Gives the process one shared ShellState, created on first call. reset returns its tray,
 * model-download and language fields to their starting values, with the menu bar taken as dark and
 * the interface language as English.
 */
#include "shell/shell_state.h"

namespace vellora {

ShellState& shell_state() {
  // Heap-allocated and never deleted, so no destructor of it runs at exit.
  static auto* state = new ShellState();
  return *state;
}

void ShellState::reset() {
  tray.recording = false;
  tray.loading = false;
  tray.model_ready = false;
  tray.dark_menu_bar = true;
  tray.recording_since.lock()->reset();
  tray.status_item.lock()->reset();
  tray.last_status.lock()->clear();
  tray.menu_builds = 0;
  tray.shown_build = 0;
  tray.looks = 0;
  tray.shown_look = 0;
  tray.shown_download.lock()->reset();

  models.app_dir.lock()->reset();
  models.queue.lock()->clear();
  models.current.lock()->reset();
  models.cancel.lock()->reset();
  models.last_pct = 0;

  *ui_lang.lock() = "en";
  last_save.lock()->reset();
  hosts_override.lock()->reset();
}

}  // namespace vellora
