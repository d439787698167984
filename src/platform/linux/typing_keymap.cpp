#include "platform/linux/typing_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>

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

// Symbols of keys that choose a key's level or group, or lock, and so do not
// make shortcuts of other keys.
bool chooses_level_or_group(KeySym sym) {
  switch (sym) {
    case NoSymbol:
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Shift_Lock:
    case XK_Caps_Lock:
    case XK_Num_Lock:
    case XK_Scroll_Lock:
    case XK_ISO_Level2_Latch:
    case XK_ISO_Level3_Shift:
    case XK_ISO_Level3_Latch:
    case XK_ISO_Level3_Lock:
    case XK_ISO_Level5_Shift:
    case XK_ISO_Level5_Latch:
    case XK_ISO_Level5_Lock:
    case XK_Mode_switch:
    case XK_ISO_Group_Latch:
    case XK_ISO_Group_Lock:
    case XK_ISO_Next_Group:
    case XK_ISO_Next_Group_Lock:
    case XK_ISO_Prev_Group:
    case XK_ISO_Prev_Group_Lock:
    case XK_ISO_First_Group:
    case XK_ISO_First_Group_Lock:
    case XK_ISO_Last_Group:
    case XK_ISO_Last_Group_Lock:
      return true;
    default:
      return false;
  }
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

KeyDefinition KeyDefinition::of(XkbDescPtr xkb, KeyCode code) {
  const XkbSymMapRec& map = xkb->map->key_sym_map[code];
  KeyDefinition key;
  std::copy(std::begin(map.kt_index), std::end(map.kt_index), key.types.begin());
  key.group_info = map.group_info;
  key.width = map.width;
  const KeySym* syms = XkbKeySymsPtr(xkb, code);
  key.syms.assign(syms, syms + XkbKeyNumSyms(xkb, code));
  return key;
}

bool KeyDefinition::empty() const {
  return std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; });
}

KeySym KeyDefinition::sym(int group, int level) const {
  if (group < 0 || group >= groups() || level < 0 || level >= width) return NoSymbol;
  const std::size_t index = static_cast<std::size_t>(group) * width + static_cast<std::size_t>(level);
  return index < syms.size() ? syms[index] : NoSymbol;
}

int KeyDefinition::group_in(int layout_group) const {
  const int n = groups();
  if (n == 0) return -1;
  if (layout_group < n) return layout_group;
  switch (XkbOutOfRangeGroupAction(group_info)) {
    case XkbClampIntoRange:
      return n - 1;
    case XkbRedirectIntoRange: {
      const int g = XkbOutOfRangeGroupNumber(group_info);
      return g < n ? g : 0;
    }
    default:
      return layout_group % n;
  }
}

bool KeyDefinition::operator==(const KeyDefinition& o) const {
  if (groups() == 0 || o.groups() == 0) return groups() == o.groups();
  if (group_info != o.group_info || width != o.width) return false;
  for (int g = 0; g < groups(); ++g) {
    if (types[static_cast<std::size_t>(g)] != o.types[static_cast<std::size_t>(g)]) return false;
  }
  const std::size_t n = static_cast<std::size_t>(groups()) * width;
  if (syms.size() < n || o.syms.size() < n) return syms.size() == o.syms.size();
  return std::equal(syms.begin(), syms.begin() + static_cast<std::ptrdiff_t>(n), o.syms.begin());
}

Result<Keymap> Keymap::read(Display* display, unsigned locked_mods) {
  Keymap m;
  XDisplayKeycodes(display, &m.min_, &m.max_);
  if (XModifierKeymap* mods = XGetModifierMapping(display)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      if (KeyCode code = mods->modifiermap[i]) {
        m.modifiers_.insert(code);
        m.modifier_keys_[static_cast<std::size_t>(i / mods->max_keypermod)].push_back(code);
      }
    }
    XFreeModifiermap(mods);
    m.shift_keys_ = m.modifier_keys_[ShiftMapIndex];
    // Mod3 is the one layouts leave free most often.
    for (int index : {Mod3MapIndex, Mod5MapIndex, Mod4MapIndex, Mod2MapIndex, Mod1MapIndex}) {
      if (m.modifier_keys_[static_cast<std::size_t>(index)].empty()) {
        m.unused_modifier_ = 1u << index;
        break;
      }
    }
  }
  m.keys_.resize(static_cast<std::size_t>(m.max_ - m.min_ + 1));

  if (has_xkb(display)) {
    XkbMap xkb(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb || xkb->map == nullptr) return fail("cannot read the keyboard mapping");
    for (int t = 0; t < xkb->map->num_types; ++t) {
      const XkbKeyTypeRec& type = xkb->map->types[t];
      KeyType& kept = m.types_.emplace_back();
      kept.mask = type.mods.mask;
      for (int i = 0; i < type.map_count; ++i) {
        if (type.map[i].active) kept.levels.emplace_back(type.map[i].mods.mask, type.map[i].level);
      }
    }
    for (int code = std::max(m.min_, int{xkb->min_key_code}); code <= std::min(m.max_, int{xkb->max_key_code});
         ++code) {
      KeyDefinition& key = m.keys_[static_cast<std::size_t>(code - m.min_)];
      key = KeyDefinition::of(xkb.get(), static_cast<KeyCode>(code));
      m.groups_ = std::max(m.groups_, key.groups());
    }
  } else {
    // The core mapping alone: one group, the first two symbols, and a
    // single key type whose second level is Shift's.
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(m.min_), m.max_ - m.min_ + 1, &per);
    if (syms == nullptr) return fail("cannot read the keyboard mapping");
    m.types_.push_back({ShiftMask, {{ShiftMask, 1}}});
    for (std::size_t i = 0; i < m.keys_.size(); ++i) {
      KeyDefinition& key = m.keys_[i];
      key.width = static_cast<unsigned char>(std::min(per, 2));
      key.syms.assign(syms + i * per, syms + i * per + key.width);
      key.group_info = XkbSetNumGroups(0, key.empty() ? 0 : 1);
    }
    XFree(syms);
  }

  m.classify_modifiers();
  m.locked_mods_ = locked_mods & ~m.shortcut_mods_;
  for (const KeyType& type : m.types_) {
    m.levels_.push_back({type.level(m.locked_mods_), type.level(m.locked_mods_ | ShiftMask)});
  }
  for (int code = m.min_; code <= m.max_; ++code) {
    const auto k = static_cast<KeyCode>(code);
    if (m.keys_[static_cast<std::size_t>(code - m.min_)].empty() && !m.modifiers_.contains(k)) m.spare_.push_back(k);
  }
  return m;
}

int Keymap::KeyType::level(unsigned mods) const {
  for (const auto& [needs, level] : levels) {
    if ((mods & mask) == needs) return level;
  }
  return 0;
}

void Keymap::classify_modifiers() {
  shortcut_mods_ = ControlMask;
  for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
    for (KeyCode code : modifier_keys_[static_cast<std::size_t>(index)]) {
      const std::vector<KeySym>& syms = definition(code).syms;
      if (!std::all_of(syms.begin(), syms.end(), chooses_level_or_group)) shortcut_mods_ |= 1u << index;
    }
  }
}

InTheWay Keymap::in_the_way(std::span<const Key> keys, unsigned held_mods, int held_group) const {
  InTheWay out;
  out.mods = held_mods & shortcut_mods_;
  const unsigned level_mods = held_mods & ~shortcut_mods_;
  // The layout group in force with the group shift added, wrapped as the
  // keyboard wraps it.
  auto shifted = [&](int group) { return ((group + held_group) % groups_ + groups_) % groups_; };
  for (const Key& key : keys) {
    if (key.bound) {
      // Bound in every group, with Shift choosing the level.
      out.mods |= level_mods & ShiftMask;
      out.group = out.group || (held_group != 0 && shifted(key.group) != key.group);
      continue;
    }
    const KeyDefinition& def = definition(key.code);
    const int group = def.group_in(key.group);
    if (group < 0) continue;
    if (held_group != 0 && def.group_in(shifted(key.group)) != group) out.group = true;
    const std::size_t type_index = def.types[static_cast<std::size_t>(group)];
    if (type_index >= types_.size()) continue;
    const KeyType& type = types_[type_index];
    const unsigned meant = locked_mods_ | (key.shift ? ShiftMask : 0u);
    if (type.level(meant | level_mods) != type.level(meant)) out.mods |= level_mods & type.mask;
    if ((level_mods & ShiftMask) != 0 && levels_[type_index][0] != levels_[type_index][1]) out.mods |= ShiftMask;
  }
  return out;
}

std::vector<KeyCode> Keymap::keys_setting(unsigned mods) const {
  std::vector<KeyCode> out;
  for (std::size_t index = 0; index < modifier_keys_.size(); ++index) {
    if ((mods & (1u << index)) == 0) continue;
    out.insert(out.end(), modifier_keys_[index].begin(), modifier_keys_[index].end());
  }
  return out;
}

std::uint64_t Keymap::lookup_of(const Stroke& s) {
  return s.ch != 0 ? std::uint64_t{s.ch} : (std::uint64_t{1} << 32) | s.keysym;
}

void Keymap::set_bound(const std::set<KeyCode>& bound) {
  keys_for_.clear();
  // In each group, unshifted symbols win over shifted ones, lower keycodes
  // over higher.
  for (int group = 0; group < groups_; ++group) {
    for (int shifted = 0; shifted < 2; ++shifted) {
      if (shifted == 1 && shift() == 0) continue;
      for (int code = min_; code <= max_; ++code) {
        const auto k = static_cast<KeyCode>(code);
        if (modifiers_.contains(k) || bound.contains(k)) continue;
        const KeyDefinition& key = keys_[static_cast<std::size_t>(code - min_)];
        const int g = key.group_in(group);
        if (g < 0 || key.types[static_cast<std::size_t>(g)] >= levels_.size()) continue;
        const auto [plain, with_shift] = levels_[key.types[static_cast<std::size_t>(g)]];
        if (shifted == 1 && with_shift == plain) continue;  // Shift changes nothing on this key
        const KeySym sym = key.sym(g, shifted == 1 ? with_shift : plain);
        if (sym == NoSymbol || IsKeypadKey(sym)) continue;
        const Key found{k, group, shifted == 1};
        auto& by_sym = keys_for_[lookup_of({sym, 0})][static_cast<std::size_t>(group)];
        if (!by_sym) by_sym = found;
        if (const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym))) {
          auto& by_char = keys_for_[c][static_cast<std::size_t>(group)];
          if (!by_char) by_char = found;
        }
      }
    }
  }
}

std::optional<Key> Keymap::find(const Stroke& s, int group) const {
  auto it = keys_for_.find(lookup_of(s));
  if (it == keys_for_.end()) return std::nullopt;
  const auto& in_groups = it->second;
  if (group >= 0 && group < groups_ && in_groups[static_cast<std::size_t>(group)]) {
    return in_groups[static_cast<std::size_t>(group)];
  }
  for (const auto& key : in_groups) {
    if (key) return key;
  }
  return std::nullopt;
}

std::vector<KeyCode> Keymap::borrowable(const std::vector<Stroke>& strokes, const std::set<KeyCode>& others) const {
  std::set<KeyCode> needed;
  for (const Stroke& s : strokes) {
    auto it = keys_for_.find(lookup_of(s));
    if (it == keys_for_.end()) continue;
    for (const auto& key : it->second) {
      if (key) needed.insert(key->code);
    }
  }
  std::vector<KeyCode> out;
  for (int code = max_; code >= min_ && out.size() < kMaxBorrowed; --code) {
    const auto k = static_cast<KeyCode>(code);
    if (!modifiers_.contains(k) && !needed.contains(k) && !others.contains(k)) out.push_back(k);
  }
  return out;
}

const KeyDefinition& Keymap::definition(KeyCode code) const {
  static const KeyDefinition none;
  if (code < min_ || code > max_) return none;
  return keys_[static_cast<std::size_t>(code - min_)];
}

}  // namespace vellora::platform::linux
