/*
 * Serves interface texts from per-language JSON documents compiled into the program. A fixed table
 * of ten codes decides which documents can be chosen, and raw maps any other code to English.
 * lookup parses the chosen document on every call and walks section, then key. ui and menu fall
 * back from the language to English, then to the key itself.
 */
#include "shell/i18n.h"

#include <array>

#include <nlohmann/json.hpp>

namespace vellora::i18n {

namespace detail {
// Generated at build time from locales/<code>.json: the document whose file
// is named exactly `code`, or empty text when there is none.
std::string_view compiled_document(std::string_view code);
}  // namespace detail

namespace {

struct Language {
  std::string_view code;
  std::string_view native_name;
};

constexpr std::array<Language, 10> kLanguages = {{
    {"en", "English"},
    {"tr", "Türkçe"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"pt", "Português"},
    {"ru", "Русский"},
    {"ja", "日本語"},
    {"zh", "中文"},
    {"ar", "العربية"},
}};

// Linear search by exact, case-sensitive comparison, so "TR" is not found.
const Language* find_language(std::string_view code) {
  for (const auto& language : kLanguages) {
    if (language.code == code) return &language;
  }
  return nullptr;
}

std::string text_with_fallback(std::string_view code, std::string_view section, std::string_view key) {
  // A key missing in the language is tried in English. If it is missing there too, the key is
  // returned, so menu("tr", "no_such") gives "no_such".
  if (auto text = lookup(code, section, key)) return std::move(*text);
  if (auto text = lookup("en", section, key)) return std::move(*text);
  return std::string(key);
}

}  // namespace

bool is_ui_language(std::string_view code) { return find_language(code) != nullptr; }

std::string_view raw(std::string_view code) {
  const Language* language = find_language(code);
  // An unknown code asks for English, so compiled_document only receives codes from the table.
  return detail::compiled_document(language != nullptr ? language->code : "en");
}

std::optional<std::string> lookup(std::string_view code, std::string_view section, std::string_view key) {
  // A parse error yields a discarded value rather than an exception, and is_object rejects it.
  const auto document = nlohmann::json::parse(raw(code), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto s = document.find(section);
  if (s == document.end() || !s->is_object()) return std::nullopt;
  const auto value = s->find(key);
  if (value == s->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string ui(std::string_view code, std::string_view key) { return text_with_fallback(code, "ui", key); }

std::string menu(std::string_view code, std::string_view key) { return text_with_fallback(code, "menu", key); }

std::string_view display_name(std::string_view code) {
  const Language* language = find_language(code);
  return language != nullptr ? language->native_name : "English";
}

std::vector<std::pair<std::string, std::string>> ui_languages() {
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(kLanguages.size());
  for (const auto& language : kLanguages) list.emplace_back(language.code, language.native_name);
  return list;
}

}  // namespace vellora::i18n
