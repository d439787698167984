#include "platform/linux/typing_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include "core/text.h"

namespace vellora::platform::linux {
namespace {

// Keys of other applications taken over only when the mapping has no free
// keycode at all.
constexpr std::size_t kMaxBorrowed = 8;

KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms are the code point
  return 0x01000000 | c;
}

}  // namespace

std::vector<Stroke> strokes_for(std::string_view text) {
  std::vector<Stroke> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::decode_utf8(text, pos).value_or(U'\uFFFD');
    if (c == U'\r') {
      if (pos < text.size() && text[pos] == '\n') continue;  // CR LF is one line break
      out.push_back({XK_Return, 0});
    } else if (c == U'\n') {
      out.push_back({XK_Return, 0});
    } else if (c == U'\t') {
      out.push_back({XK_Tab, 0});
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // Other control characters have no key and no glyph.
    } else {
      out.push_back({keysym_for(c), c});
    }
  }
  return out;
}

Result<Keymap> Keymap::read(Display* display, const std::set<KeyCode>& ours) {
  Keymap m;
  XDisplayKeycodes(display, &m.min_, &m.max_);
  const int count = m.max_ - m.min_ + 1;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(m.min_), count, &m.per_);
  if (syms == nullptr) return fail("cannot read the keyboard mapping");
  m.syms_.assign(syms, syms + static_cast<std::size_t>(count) * m.per_);
  XFree(syms);

  if (XModifierKeymap* mods = XGetModifierMapping(display)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      if (KeyCode code = mods->modifiermap[i]) {
        m.modifiers_.insert(code);
        if (i < mods->max_keypermod && m.shift_ == 0) m.shift_ = code;  // row 0 is Shift
      }
    }
    XFreeModifiermap(mods);
  }

  // Unshifted symbols win over shifted ones, lower keycodes over higher.
  for (int level = 0; level < std::min(m.per_, 2); ++level) {
    if (level == 1 && m.shift_ == 0) continue;
    for (int code = m.min_; code <= m.max_; ++code) {
      const auto k = static_cast<KeyCode>(code);
      if (m.modifiers_.contains(k) || ours.contains(k)) continue;
      const KeySym sym = m.sym(code, level);
      if (sym == NoSymbol || IsKeypadKey(sym)) continue;
      const Key key{k, level == 1};
      m.by_keysym_.try_emplace(sym, key);
      if (const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym))) m.by_char_.try_emplace(c, key);
    }
  }
  for (int code = m.min_; code <= m.max_; ++code) {
    const auto k = static_cast<KeyCode>(code);
    bool empty = true;
    for (int i = 0; i < m.per_ && empty; ++i) empty = m.sym(code, i) == NoSymbol;
    if (empty && !m.modifiers_.contains(k) && !ours.contains(k)) m.spare_.push_back(k);
  }
  return m;
}

std::optional<Key> Keymap::find(const Stroke& s) const {
  if (s.ch != 0) {
    auto it = by_char_.find(s.ch);
    if (it != by_char_.end()) return it->second;
    return std::nullopt;
  }
  auto it = by_keysym_.find(s.keysym);
  if (it != by_keysym_.end()) return it->second;
  return std::nullopt;
}

std::vector<KeyCode> Keymap::borrowable(const std::vector<Stroke>& strokes) const {
  std::set<KeyCode> needed;
  for (const Stroke& s : strokes) {
    if (auto key = find(s)) needed.insert(key->code);
  }
  std::vector<KeyCode> out;
  for (int code = max_; code >= min_ && out.size() < kMaxBorrowed; --code) {
    const auto k = static_cast<KeyCode>(code);
    if (!modifiers_.contains(k) && !needed.contains(k)) out.push_back(k);
  }
  return out;
}

std::pair<KeySym, KeySym> Keymap::levels(KeyCode code) const {
  if (code < min_ || code > max_) return {NoSymbol, NoSymbol};
  return {sym(code, 0), per_ > 1 ? sym(code, 1) : NoSymbol};
}

}  // namespace vellora::platform::linux
