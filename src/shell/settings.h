// The user's persisted choices and their file settings.json.
//
// There is no cache: every reader calls settings::load and gets the file's
// current content (or the defaults), and every change is a load, change and
// save of the whole record:
//
//   settings::update([](Settings& s) { s.theme = "dark"; });
//
// Changes are serialised by one process-wide lock, and every save writes a
// temporary file in the same folder that is then renamed over settings.json,
// so a reader sees either the old or the new file, never a part of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace vellora {

// The fields in their declared order, which is also the order of the keys in
// the file and in the window's copy.
struct Settings {
  bool keep_models = false;
  bool inject_enabled = true;
  bool copy_to_clipboard = false;
  std::string lang = "auto";
  std::string ui_lang = "en";
  std::string theme = "auto";
  std::string hotkey = "Alt+Super+KeyD";
  std::string stt_model = "turbo";
  std::string llm_model = "gemma";
  bool autostart = false;
  // Outer position and size of the window "main" in physical pixels; none
  // until the window has been moved or resized once.
  std::optional<std::int32_t> window_x;
  std::optional<std::int32_t> window_y;
  std::optional<std::uint32_t> window_w;
  std::optional<std::uint32_t> window_h;
  bool onboarding_done = false;

  // The defaults above (`default` itself is a keyword).
  static Settings defaults() { return {}; }

  bool operator==(const Settings&) const = default;
};

namespace settings {

// Defaults of the optional text keys, for keys missing from the file.
std::string default_ui_lang();
std::string default_theme();
std::string default_hotkey();
std::string default_stt();
std::string default_llm();

// $HOME/Library/Application Support/Vellora/settings.json.
std::filesystem::path settings_path();

// The stored record, or the defaults when the file is missing or is not a
// valid record in every respect. Never fails, prints nothing.
Settings load();

// Writes the whole record. The error is the system's description of the
// step that failed (creating the folder, writing, renaming).
Status save(const Settings& settings);

// Load, change, save under the process-wide lock. A failed save is printed
// as "[settings] kaydedilemedi: …" and otherwise ignored; the changed record
// is returned either way. `change` must not save or update itself: the lock
// is not recursive.
Settings update(const std::function<void(Settings&)>& change);

// The strict reading of a record from the file's text; none when the text is
// not a valid record (load then answers the defaults).
std::optional<Settings> parse(std::string_view text);

// The file's text: the pretty two-space form, no newline after "}".
std::string to_file_text(const Settings& settings);

// The record as a JSON object with the fifteen keys in declared order and
// absent window fields as null (the window's copy; dump() gives the compact
// form).
nlohmann::ordered_json to_json(const Settings& settings);

}  // namespace settings
}  // namespace vellora
