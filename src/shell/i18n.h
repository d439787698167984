// The interface texts in ten languages, one JSON document per language,
// compiled into the program from src/shell/locales/*.json.
//
//   i18n::menu(ui_lang(), "dictate_start")   // "Start Dictation", "Dikte Başlat", …
//
// The tray asks for single texts; the window receives a whole document
// (`raw`) and looks its texts up itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::i18n {

// The document of a language: "tr", "es", "fr", "de", "pt", "ru", "ja", "zh"
// and "ar" by exact comparison; any other text (including "en", "EN", "")
// gives the English document.
std::string_view raw(std::string_view code);

// The string under `key` in `section` of the document `raw(code)`; none when
// the section or key is missing or the value is not a string.
std::optional<std::string> lookup(std::string_view code, std::string_view section, std::string_view key);

// The text in section "ui" / "menu": in the language of `code`, else in
// English, else the key itself.
std::string ui(std::string_view code, std::string_view key);
std::string menu(std::string_view code, std::string_view key);

// The native name of an interface language; "English" for any code outside
// the nine other languages.
std::string_view display_name(std::string_view code);

// The ten interface languages with their native names, in menu order:
// en, tr, es, fr, de, pt, ru, ja, zh, ar.
std::vector<std::pair<std::string, std::string>> ui_languages();

// Whether the code is exactly one of those ten.
bool is_ui_language(std::string_view code);

}  // namespace vellora::i18n
