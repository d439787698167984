// The scripted backend of the page tests: the system's state as the page
// sees it through its commands, kept in one place so that related answers
// agree (the catalogue, the set-up status and the settings). A test changes
// a field and hands the answers to the page again (PageSession::apply).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellora::testing_support {

struct PageBackend {
  // The Settings record as get_settings returns it.
  nlohmann::json settings = {
      {"keep_models", false}, {"inject_enabled", true}, {"copy_to_clipboard", false}, {"lang", "auto"},
      {"ui_lang", "en"},      {"theme", "dark"},        {"hotkey", "Alt+Super+KeyD"}, {"stt_model", "turbo"},
      {"llm_model", "gemma"}, {"autostart", false},     {"window_x", nullptr},        {"window_y", nullptr},
      {"window_w", nullptr},  {"window_h", nullptr},    {"onboarding_done", true}};
  std::set<std::string> installed = {"turbo", "gemma"};
  bool mic_granted = true;
  bool accessibility_granted = true;
  bool corrector_available = true;
  // check_update: rejected with this text when set.
  std::optional<std::string> update_error;

  // One "answer" line per command (locale once per interface language).
  std::vector<nlohmann::json> answer_lines() const;

  nlohmann::json model_info() const;
  nlohmann::json onboarding_status() const;
};

}  // namespace vellora::testing_support
