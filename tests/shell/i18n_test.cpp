// The ten compiled locale documents and the lookups with their fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "shell/i18n.h"
#include "support/files.h"

namespace vellora {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;

// The ten locale codes, in the same order that i18n::ui_languages lists them; every document test
// loops over all of them.
const std::vector<std::string> kCodes = {"en", "tr", "es", "fr", "de", "pt", "ru", "ja", "zh", "ar"};

// Splits on whitespace into a set, so the key lists below can wrap lines freely and a repeated
// word counts once; order is lost, which suits comparing key sets.
std::set<std::string> words(std::string_view list) {
  auto pieces = text::split_whitespace(list);
  return {pieces.begin(), pieces.end()};
}

// Every key of section "ui", as the window and the tray read them.
const std::set<std::string> kUiKeys = words(R"(
  ready recording loading
  tagline status_ready status_recording status_preparing status_downloading status_setup status_idle tab_dictate
  tab_models tab_settings theme_auto theme_light theme_dark error_unknown
  setup_title setup_finish setup_hint missing_model missing_mic btn_start btn_stop btn_preparing hint_shortcut
  hint_listening hint_model_missing transcript copy clear empty_hint word words
  speech_model corrector tag_stt tag_llm disk_usage model_small model_turbo model_large model_gemma model_off
  badge_recommended badge_fast badge_balanced badge_accurate badge_fastest desc_small desc_medium desc_large desc_llm
  desc_off btn_download btn_downloading btn_starting queued cancel_download delete_model corrector_unavailable
  preferences inject inject_hint copy_clipboard copy_clipboard_hint keep_models keep_models_hint autostart
  autostart_hint shortcut shortcut_hint change reset press_keys speech_language speech_language_hint auto_detect
  app_language app_language_hint permissions open_permissions perm_microphone perm_microphone_reason
  perm_accessibility perm_accessibility_reason granted grant updates check_updates install_update update_checking
  update_available current up_to_date update_check_failed update_downloading troubleshoot troubleshoot_hint
  copy_diagnostics open_logs report_problem copied report_body reset_section reset_hint restart_setup
  delete_all_data confirm_delete_data
  ob_step1_title ob_step1_sub ob_step2_title ob_step2_sub ob_step3_title ob_step3_sub ob_step4_title ob_step4_sub
  ob_lang_title ob_lang_hint ob_perm_title ob_perm_hint ob_model_title ob_full_name ob_full_desc ob_light_name
  ob_light_desc ob_test_title ob_test_hint ob_test_listening ob_test_empty ob_skip ob_back ob_next ob_finish
  ob_need_mic ob_need_model ob_download_failed ob_skipped
  start stop hint models_resident models_idle permissions_hint settingsTab paused hotkey hotkey_hint hotkey_capturing
  model_needed downloading download_full download_light model_ready rec_full rec_light installed granted_plain)");

// The "ui" keys that es, fr and de leave out.
const std::set<std::string> kLackedByEsFrDe =
    words("model_needed downloading download_full download_light model_ready rec_full rec_light installed granted_plain");

// The only "ui" keys translated in pt, ru, ja, zh and ar.
const std::set<std::string> kTranslatedInPartial = words(
    "start stop ready recording hint loading models_resident models_idle permissions_hint auto_detect settingsTab "
    "paused hotkey hotkey_hint hotkey_capturing");

// The menu keys that en and tr carry; the other eight documents carry only the seven in
// kMenuKeysOfOthers, as the first document test asserts.
const std::set<std::string> kMenuKeys = words(
    "dictate_start dictate_stop open_window copy_last settings quit models model_missing status_ready "
    "status_recording status_preparing status_no_model downloading speech_models correctors manage_models "
    "copy_diagnostics");
const std::set<std::string> kMenuKeysOfOthers =
    words("dictate_start dictate_stop open_window copy_last settings quit copy_diagnostics");

// Parses the compiled-in text returned by i18n::raw; json::parse throws on malformed text, which
// fails the calling test.
json document(const std::string& code) { return json::parse(i18n::raw(code)); }

// Collects the member names of a JSON object so that whole sections can be compared as sets,
// whatever their order in the file.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Set difference, a without b; for example, kUiKeys minus the ten keys of kLackedByEsFrDe gives
// the ui keys that es, fr and de must have.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& k : a) {
    if (!b.contains(k)) out.insert(k);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The documents

TEST(LocaleDocuments, EachHasItsSectionsAndKeysAndOnlyTexts) {
  for (const std::string& code : kCodes) {
    SCOPED_TRACE(code);
    const json doc = document(code);
    ASSERT_TRUE(doc.is_object());
    // Only en and tr are complete: they alone have a tray section and all seventeen menu keys.
    const bool complete = code == "en" || code == "tr";
    // es, fr and de lack the kLackedByEsFrDe keys in ui, but they carry the same seven menu keys
    // as pt, ru, ja, zh and ar.
    const bool partial_ui = code == "es" || code == "fr" || code == "de";

    // The top-level sections must match exactly, so an extra section fails just as a missing one
    // does.
    EXPECT_EQ(keys_of(doc), complete ? words("ui menu tray") : words("ui menu"));
    EXPECT_EQ(keys_of(doc["ui"]), partial_ui ? minus(kUiKeys, kLackedByEsFrDe) : kUiKeys);
    EXPECT_EQ(keys_of(doc["menu"]), complete ? kMenuKeys : kMenuKeysOfOthers);
    if (complete) {
      EXPECT_EQ(keys_of(doc["tray"]), words("recording paused"));
    }
    // Every value in every section must be a non-empty string; a nested object, a number or an
    // empty text fails here.
    for (const auto& [name, section] : doc.items()) {
      for (const auto& [key, value] : section.items()) {
        EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << name << "." << key;
      }
    }
  }
}

// Pins the English wording of the quoted keys through i18n::lookup, so any change to a user-facing
// text in en.json fails here.
TEST(LocaleDocuments, EnglishTextsAreTheQuotedOnes) {
  const std::pair<const char*, const char*> ui[] = {
      {"ready", "Ready"},
      {"recording", "Recording"},
      {"loading", "Preparing model…"},
      {"status_ready", "Ready"},
      {"status_recording", "Recording"},
      {"status_preparing", "Preparing…"},
      {"status_downloading", "Downloading"},
      {"status_setup", "Setup"},
      {"status_idle", "Idle"},
      {"tab_models", "Models"},
      {"error_unknown", "Unknown error"},
      {"missing_model", "a speech model"},
      {"missing_mic", "microphone permission"},
      {"setup_hint", "finish setup."},
      {"btn_start", "Start dictation"},
      {"btn_stop", "Stop dictation"},
      {"btn_preparing", "Preparing model…"},
      {"hint_shortcut", "Shortcut"},
      {"hint_listening", "● Listening — typing into the focused app…"},
      {"hint_model_missing", "Selected speech model is not downloaded yet — download it in Models."},
      {"empty_hint", "Start dictation and begin speaking… sentences will flow here."},
      {"word", "word"},
      {"words", "words"},
      {"model_small", "Small"},
      {"model_turbo", "Medium"},
      {"model_large", "Large"},
      {"model_gemma", "LLM"},
      {"model_off", "Off"},
      {"badge_recommended", "Recommended"},
      {"badge_fast", "Fast"},
      {"badge_balanced", "Balanced"},
      {"badge_accurate", "Accurate"},
      {"badge_fastest", "Fastest"},
      {"desc_small", "Lowest latency, low RAM"},
      {"desc_medium", "Good accuracy and speed"},
      {"desc_large", "Highest accuracy, slower · 16 GB+ recommended"},
      {"desc_llm", "Fixes recognition errors, better punctuation"},
      {"desc_off", "No correction"},
      {"btn_download", "Download"},
      {"btn_downloading", "Downloading…"},
      {"btn_starting", "Starting…"},
      {"queued", "Queued"},
      {"cancel_download", "Cancel download"},
      {"delete_model", "Delete model"},
      {"corrector_unavailable",
       "Correction engine unavailable on this install — dictation still works, correction is skipped."},
      {"press_keys", "Press keys…"},
      {"auto_detect", "Auto-detect"},
      {"granted", "Granted"},
      {"grant", "Grant"},
      {"update_checking", "Checking…"},
      {"update_available", "Update available"},
      {"current", "current"},
      {"up_to_date", "Up to date"},
      {"update_check_failed", "Update check failed"},
      {"update_downloading", "Downloading update…"},
      {"copy_diagnostics", "Copy diagnostics"},
      {"copied", "Copied ✓"},
      {"report_body",
       "Describe the issue:\n\n\n---\nDiagnostics were copied to your clipboard — paste them here (Cmd+V)."},
      {"confirm_delete_data", "Delete all downloaded models?"},
      {"ob_step1_title", "Choose your language"},
      {"ob_step1_sub", "Step 1 of 4 · Interface and speech language"},
      {"ob_step2_title", "Allow access"},
      {"ob_step2_sub", "Step 2 of 4 · macOS permissions"},
      {"ob_step3_title", "Download a speech model"},
      {"ob_step3_sub", "Step 3 of 4 · One-time download, works offline"},
      {"ob_step4_title", "Try it out"},
      {"ob_step4_sub", "Step 4 of 4 · Say a sentence"},
      {"ob_lang_title", "Language"},
      {"ob_perm_title", "Permissions"},
      {"ob_model_title", "Choose a package"},
      {"ob_full_name", "Full package"},
      {"ob_full_desc", "Best accuracy — includes meaning-based correction"},
      {"ob_light_name", "Light package"},
      {"ob_light_desc", "Fastest, lowest memory — no correction"},
      {"ob_test_title", "Say something"},
      {"ob_test_hint", "Click the circle and say a sentence"},
      {"ob_test_listening", "Listening… speak now"},
      {"ob_test_empty", "No speech detected — check the microphone and try again."},
      {"ob_skip", "Skip for now"},
      {"ob_back", "Back"},
      {"ob_next", "Continue"},
      {"ob_finish", "Finish"},
      {"ob_need_mic", "Microphone permission is required to continue."},
      {"ob_need_model", "Download a speech model to continue."},
      {"ob_download_failed",
       "Download failed. Your network may block the model server — try another network, or finish setup later."},
      {"ob_skipped", "Setup skipped — you can finish it later in Settings."},
  };
  // Every menu key of en is pinned here, seventeen in all, the same set as kMenuKeys.
  const std::pair<const char*, const char*> menu[] = {
      {"dictate_start", "Start Dictation"},
      {"dictate_stop", "Stop Dictation"},
      {"open_window", "Open Transcript Window"},
      {"copy_last", "Copy Last Transcript"},
      {"settings", "Settings…"},
      {"quit", "Quit Vellora"},
      {"models", "Models…"},
      {"model_missing", "⚠ Model not installed — open Models…"},
      {"status_ready", "Ready"},
      {"status_recording", "Recording"},
      {"status_preparing", "Preparing model…"},
      {"status_no_model", "No speech model installed"},
      {"downloading", "Downloading"},
      {"speech_models", "Speech model"},
      {"correctors", "Corrector"},
      {"manage_models", "Manage models…"},
      {"copy_diagnostics", "Copy diagnostics"},
  };
  // lookup returns an optional, and comparing it with a C string is true only when a value is
  // present and equal, so a missing key fails as well.
  for (const auto& [key, text] : ui) EXPECT_EQ(i18n::lookup("en", "ui", key), text) << key;
  for (const auto& [key, text] : menu) EXPECT_EQ(i18n::lookup("en", "menu", key), text) << key;
  // In en the tray section holds exactly these two keys, as the first document test checks.
  EXPECT_EQ(i18n::lookup("en", "tray", "recording"), "Recording");
  EXPECT_EQ(i18n::lookup("en", "tray", "paused"), "Paused");
}

// For pt, ru, ja, zh and ar, every ui key in kTranslatedInPartial must differ from English, and
// every other ui key must carry the English text exactly.
TEST(LocaleDocuments, PartialLanguagesTranslateExactlyTheirKeys) {
  const json en = document("en");
  for (const std::string code : {"pt", "ru", "ja", "zh", "ar"}) {
    SCOPED_TRACE(code);
    const json doc = document(code);
    for (const std::string& key : kUiKeys) {
      if (kTranslatedInPartial.contains(key)) {
        EXPECT_NE(doc["ui"][key], en["ui"][key]) << key << " is to be translated";
      } else {
        EXPECT_EQ(doc["ui"][key], en["ui"][key]) << key << " carries the English text";
      }
    }
    for (const std::string& key : kMenuKeysOfOthers) {
      // copy_diagnostics stays in English in these five documents, while the other six menu keys
      // must be translated.
      if (key == "copy_diagnostics") {
        EXPECT_EQ(doc["menu"][key], "Copy diagnostics");
      } else {
        EXPECT_NE(doc["menu"][key], en["menu"][key]) << key << " is to be translated";
      }
    }
  }
  // es, fr and de translate every key they carry in the menu.
  for (const std::string code : {"tr", "es", "fr", "de"}) {
    // tr is checked here too, and for these four documents copy_diagnostics must also differ from
    // English, unlike in the five partial ones.
    for (const std::string& key : kMenuKeysOfOthers) {
      EXPECT_NE(document(code)["menu"][key], en["menu"][key]) << code << " " << key;
    }
  }
}

// MatchesRegex must match the whole text: one line ending in a colon, two empty lines, a --- line,
// then one line ending in a bracketed text that starts with C and a full stop, like the English
// "(Cmd+V).".
TEST(LocaleDocuments, ReportBodyHasTheSameLineBreaksInEveryLanguage) {
  for (const std::string& code : kCodes) {
    EXPECT_THAT(i18n::ui(code, "report_body"), ::testing::MatchesRegex("[^\n]+:\n\n\n---\n[^\n]+\\(C[^\n]*\\)\\.")) << code;
  }
}

// Reads each source file from VELLORA_SOURCE_DIR and requires byte equality with i18n::raw, so the
// embedded copy cannot drift from the file, down to whitespace and the final newline.
TEST(LocaleDocuments, AreCompiledInByteForByte) {
  for (const std::string& code : kCodes) {
    const std::string file =
        testing_support::read_file(std::string(VELLORA_SOURCE_DIR) + "/src/shell/locales/" + code + ".json");
    EXPECT_EQ(i18n::raw(code), file) << code;
  }
}

// ---------------------------------------------------------------------------
// Selection and lookups

TEST(I18nRaw, SelectsByExactCodeAndOtherwiseEnglish) {
  // Every non-English code must select a document that differs from English, so a code that fell
  // back without notice would be caught.
  const std::string_view english = i18n::raw("en");
  for (const std::string& code : kCodes) {
    if (code != "en") {
      EXPECT_NE(i18n::raw(code), english) << code;
    }
  }
  // Selection is exact and case-sensitive: upper case, padding, a region suffix, a shortened code
  // or a trailing NUL (the three-byte string) all fall back to English.
  for (const std::string& code : std::vector<std::string>{"EN", "", "eng", "xx", "TR", "tr ", " tr", "t", "tr-TR",
                                                         std::string("tr\0", 3)}) {
    EXPECT_EQ(i18n::raw(code), english) << "'" << code << "'";
  }
  // Confirms that tr is really selected, not just some document other than English.
  EXPECT_EQ(i18n::lookup("tr", "ui", "ready"), "Hazır");
}

// ui and menu fall back first to the English text of the same section and key, and then to the key
// itself when English lacks it too; "EN" selects English as an unknown code.
TEST(I18nLookup, FallsBackToEnglishThenToTheKey) {
  struct Case {
    const char* section;
    std::string code;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"menu", "de", "status_ready", "Ready"},  // not in the German document
      {"menu", "tr", "status_ready", "Hazır"},
      {"menu", "de", "dictate_start", "Diktat starten"},
      {"menu", "ja", "speech_models", "Speech model"},
      {"menu", "xx", "quit", "Quit Vellora"},
      {"menu", "en", "no_such_item", "no_such_item"},
      {"ui", "fr", "no_such_key", "no_such_key"},
      {"ui", "ja", "ready", "準備完了"},
      {"ui", "ja", "tab_models", "Models"},
      {"ui", "es", "model_ready", "Model ready"},  // one of the keys es lacks
      {"ui", "ar", "recording", "جارٍ التسجيل"},
      {"ui", "EN", "loading", "Preparing model…"},
      {"ui", "tr", "", ""},
  };
  // Chooses the wrapper by section name; any section other than ui goes through i18n::menu.
  for (const Case& c : cases) {
    const std::string got = std::string(c.section) == "ui" ? i18n::ui(c.code, c.key) : i18n::menu(c.code, c.key);
    EXPECT_EQ(got, c.expected) << c.section << " " << c.code << " " << c.key;
  }
}

// lookup itself has no fallback: es has no tray section and gives nullopt even though en has
// tray.recording, and a missing section or key or an empty pair gives nullopt too.
TEST(I18nLookup, GivesNoneForMissingSectionsKeysAndNonTexts) {
  EXPECT_EQ(i18n::lookup("es", "tray", "recording"), std::nullopt) << "es has no tray section";
  EXPECT_EQ(i18n::lookup("en", "nope", "ready"), std::nullopt);
  EXPECT_EQ(i18n::lookup("en", "ui", "nope"), std::nullopt);
  EXPECT_EQ(i18n::lookup("en", "", ""), std::nullopt);
  EXPECT_EQ(i18n::lookup("tr", "tray", "paused"), "Duraklatıldı");
}

// Pairs of code and native name, in the same order as kCodes.
TEST(I18nLanguages, TenPairsInMenuOrderWithNativeNames) {
  EXPECT_THAT(i18n::ui_languages(),
              ElementsAre(Pair("en", "English"), Pair("tr", "Türkçe"), Pair("es", "Español"), Pair("fr", "Français"),
                          Pair("de", "Deutsch"), Pair("pt", "Português"), Pair("ru", "Русский"), Pair("ja", "日本語"),
                          Pair("zh", "中文"), Pair("ar", "العربية")));
  // display_name matches codes exactly, so upper case, empty, unknown, three-letter or mixed-case
  // codes such as "Tr" all give English.
  for (const std::string code : {"en", "EN", "", "xx", "eng", "Tr"}) EXPECT_EQ(i18n::display_name(code), "English") << code;
}

}  // namespace
}  // namespace vellora
