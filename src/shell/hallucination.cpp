/*
 * Decides whether a recognised text should be dropped by normalising it and comparing it with a
 * fixed list of phrases. normalize decodes UTF-8, folds each code point through fold, and turns
 * each run of unfoldable characters into one space. is_hallucination normalises the stored phrases
 * once, on its first call, and matches the text against them. Texts of two characters or fewer
 * after normalising are dropped outright.
 */
#include "shell/hallucination.h"

#include <array>
#include <optional>

#include "core/text.h"

namespace vellora::hallucination {
namespace {

// Stored as the recogniser writes them; compared in normalised form only.
constexpr std::array<std::string_view, 23> kPhrases = {
    "altyazı m.k.",
    "altyazı m k",
    "altyazi m.k.",
    "alt yazı m.k.",
    "altyazı mk",
    "altyazı: m.k.",
    "altyazı m.k",
    "çeviri: m.k.",
    "altyazı ve çeviri: m.k.",
    "subtitles by m.k.",
    "subtitles by",
    "amara.org",
    "izlediğiniz için teşekkürler",
    "izlediğiniz için teşekkür ederim",
    "abone olmayı unutmayın",
    "abone olmayı unutmayınız",
    "kanalımıza abone olun",
    "thanks for watching",
    "thank you for watching",
    "please subscribe",
    "subscribe to my channel",
    "opensubtitles.org",
    "altyazı m.k. tarafından hazırlanmıştır",
};

// The folded character, or none for a word break.
std::optional<char> fold(char32_t c) {
  // Turkish letters and the circumflexed a map to their ASCII base letter in either case. Both
  // forms of I, dotted and dotless, become 'i', so "İzlediğiniz" and "izlediginiz" fold alike.
  switch (c) {
    case U'I': case U'i': case U'\u0130': case U'\u0131': return 'i';
    case U'\u00C2': case U'\u00E2': return 'a';
    case U'\u00C7': case U'\u00E7': return 'c';
    case U'\u00D6': case U'\u00F6': return 'o';
    case U'\u00DC': case U'\u00FC': return 'u';
    case U'\u011E': case U'\u011F': return 'g';
    case U'\u015E': case U'\u015F': return 's';
    default: break;
  }
  // ASCII capitals shift to lower case, and ASCII letters and digits pass through. Anything else,
  // including punctuation and other scripts, gives none and so breaks a word.
  if (c >= U'A' && c <= U'Z') return static_cast<char>(c - U'A' + 'a');
  if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return static_cast<char>(c);
  return std::nullopt;
}

}  // namespace

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An invalid sequence decodes as one unit and breaks the word like any
    // other character outside the folding table.
    const std::optional<char32_t> c = text::decode_utf8(text, pos);
    const std::optional<char> folded = c ? fold(*c) : std::nullopt;
    if (!folded) {
      pending_space = true;
      continue;
    }
    // A break before the first kept character, or at the end, adds no space. So "  M.K.!" becomes
    // "m k".
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += *folded;
  }
  return out;
}

bool is_hallucination(std::string_view text) {
  // Function-local static: the phrase list is normalised once, on the first call, with
  // initialisation guarded by the language.
  static const std::array<std::string, kPhrases.size()> normalized = [] {
    std::array<std::string, kPhrases.size()> out;
    for (std::size_t i = 0; i < kPhrases.size(); ++i) out[i] = normalize(kPhrases[i]);
    return out;
  }();
  const std::string n = normalize(text);
  // An empty or all-punctuation text normalises to "", and "ok" to two characters; both count as
  // hallucinations.
  if (n.size() <= 2) return true;
  for (const std::string& p : normalized) {
    if (n == p) return true;
    // A phrase followed by at most three more characters also matches. "thanks for watching ok"
    // adds " ok" (3) and matches, while "thanks for watching 123" adds " 123" (4) and does not.
    if (n.starts_with(p) && n.size() - p.size() <= 3) return true;
  }
  return false;
}

}  // namespace vellora::hallucination
