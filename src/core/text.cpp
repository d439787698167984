/*
 * Decodes, encodes and repairs UTF-8, and builds white-space trimming and splitting, code-point
 * counting, lower-casing and decimal parsing on top. decode_utf8 is the single decoder the other
 * routines loop over. It always advances `pos`, even on bad input, so every loop over a string
 * ends. Lower-casing looks up case tables in a C.UTF-8 locale that is created once and shared, and
 * falls back to ASCII when that locale cannot be had.
 */
#include "core/text.h"

#include <locale.h>
#include <wctype.h>

namespace vellora::text {

// Cases cover tab through carriage return, space, NEL, no-break space, ogham space, the line and
// paragraph separators, narrow and medium math spaces, and ideographic space; the default covers
// U+2000..U+200A.
bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Requires pos < s.size(), since the lead byte is read unchecked. Example "\xE2\x82\xAC": cp
// starts at 0x2, becomes 0x82, then 0x20AC, and pos moves by 3.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80;  // allowed range of the first continuation byte
  unsigned char hi = 0xBF;
  // Leads 0xC0, 0xC1 and 0xF5..0xFF, and stray continuation bytes 0x80..0xBF, all reach the final
  // else and are skipped one byte at a time.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return std::nullopt;
  }
  // An invalid sequence is skipped as one unit: its lead byte and the
  // continuation bytes that were still valid (the "maximal subpart").
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) {
      pos += i;
      return std::nullopt;
    }
    const unsigned char b = byte(pos + i);
    if (b < lo || b > hi) {
      pos += i;
      return std::nullopt;
    }
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

// Picks 1 to 4 bytes by magnitude. For example, U+00E9 gives 0xC0|0x03 = 0xC3 and 0x80|0x29 =
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (auto c = decode_utf8(s, pos)) {
      // Valid sequences are copied byte for byte rather than re-encoded.
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

namespace {

// Length of the white-space code point at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  std::size_t pos = 0;
  auto c = decode_utf8(s, pos);
  return (c && is_whitespace(*c)) ? pos : 0;
}

// Length of the white-space code point that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  // The code point that ends `s` is the one whose decode, started 1 to 4 bytes back, finishes
  // exactly at the end. If the end is invalid, this returns 0, so trim stops there.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    std::size_t pos = s.size() - len;
    auto c = decode_utf8(s, pos);
    if (c && pos == s.size()) return is_whitespace(*c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = leading_space_len(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailing_space_len(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Invalid bytes are not white space, so they stay inside words.
std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t start = pos;
    auto c = decode_utf8(s, pos);
    if (c && is_whitespace(*c)) {
      if (word_start != std::string_view::npos) {
        words.emplace_back(s.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.emplace_back(s.substr(word_start));
  return words;
}

std::string join(std::span<const std::string> words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// Example "a\xE0\x80" counts 3: 'a', the lone lead, and the lone 0x80.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    decode_utf8(s, pos);
    ++n;
  }
  return n;
}

namespace {

// glibc's C.UTF-8 carries the full Unicode case tables whatever the
// process's own locale is.
locale_t unicode_ctype() {
  // A function-local static, so the locale is created once and shared by every call. A failed
  // newlocale yields a null locale, which sends callers to the ASCII fallbacks.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t simple_lower(char32_t c) {
  if (locale_t l = unicode_ctype()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), l));
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool is_cased(char32_t c) {
  locale_t l = unicode_ctype();
  if (l == nullptr) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const auto w = static_cast<wint_t>(c);
  return ::iswupper_l(w, l) || ::iswlower_l(w, l);
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Tracks whether the previous code point (before lowering) was cased; an invalid unit resets it.
  bool after_cased = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    auto c = decode_utf8(s, pos);
    if (!c) {
      out.append(s.substr(start, pos - start));
      after_cased = false;
      continue;
    }
    if (*c == 0x130) {  // İ
      out += "i\u0307";
    } else if (*c == 0x3A3) {  // Σ
      // "ΑΣ" gives "ας", but "Σ" alone gives "σ". The end of the text, or an invalid next unit,
      // counts as not cased.
      std::size_t next_pos = pos;
      auto next = pos < s.size() ? decode_utf8(s, next_pos) : std::nullopt;
      const bool ends_word = after_cased && !(next && is_cased(*next));
      append_utf8(out, ends_word ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(*c));
    }
    after_cased = is_cased(*c);
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // "+" alone becomes empty and is rejected; "++1" fails on the second '+'.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit fits only if value <= (UINT64_MAX-digit)/10. For example, with value
    // 1844674407370955161, digit 5 reaches UINT64_MAX, while digit 6 is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vellora::text
