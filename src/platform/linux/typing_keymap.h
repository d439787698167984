// The keyboard mapping as typing sees it: the key, layout group and Shift
// that type a character on the user's own keys, and the keycodes free to
// bind.
//
// A layout such as "us,ru" has its letters in two groups; the locked group
// decides which a key gives. Typing locks whichever group a character is in
// (a key event carries the group it was typed in, so receivers need no
// warning), and reaches the two levels that no modifier or Shift alone
// selects through the key's type (Caps Lock and locked shortcut modifiers
// are lifted while typing; other locked modifiers, such as Num Lock, are
// taken as they stand). It also tells which modifiers the user holds would
// change the keys of a text, or make shortcuts of them.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <array>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellora::platform::linux {

// One key stroke to type: a character, or a function key (Return, Tab).
struct Stroke {
  KeySym keysym;
  char32_t ch;  // 0 for a function key
};

// A line feed (or CR LF) is Return and a tab Tab; other control characters
// have no key and are left out; an invalid UTF-8 sequence is U+FFFD.
std::vector<Stroke> strokes_for(std::string_view text);

struct Key {
  KeyCode code = 0;
  int group = 0;  // the layout group locked while it is pressed
  bool shift = false;
  bool bound = false;  // a place typing bound (one or two levels, chosen by Shift)
};

// What the user's hands add to typed keys that would change them.
struct InTheWay {
  unsigned mods = 0;   // modifiers held (or latched) that do
  bool group = false;  // a group shift held that does
  bool any() const { return mods != 0 || group; }
};

// A key's symbols as XKB holds them: its groups (in `group_info`), each of
// one key type (an index into the keymap's types) and `width` levels.
struct KeyDefinition {
  std::array<unsigned char, XkbNumKbdGroups> types{};
  unsigned char group_info = 0;
  unsigned char width = 0;
  std::vector<KeySym> syms;  // groups × width

  // The key's definition in a description with its symbols.
  static KeyDefinition of(XkbDescPtr xkb, KeyCode code);
  int groups() const { return XkbNumGroups(group_info); }
  // No symbol at all.
  bool empty() const;
  KeySym sym(int group, int level) const;
  // The group a key shows while the keyboard is in `layout_group`; -1 for
  // a key without symbols.
  int group_in(int layout_group) const;
  // Same groups, types and symbols.
  bool operator==(const KeyDefinition&) const;
};

class Keymap {
 public:
  // `locked_mods`: the locked modifiers other than Caps Lock, which choose
  // the level of some key types (Num Lock on the keypad); the shortcut
  // modifiers among them are lifted while typing, so they count as not
  // locked.
  static Result<Keymap> read(Display* display, unsigned locked_mods);

  // Keycodes that typing bound (this process or another), which are
  // neither the user's keys nor free: `find` passes them over. Called
  // before the first `find`.
  void set_bound(const std::set<KeyCode>& bound);

  // The user's key for the stroke, in `group` when that group has it, else
  // in the first group that does.
  std::optional<Key> find(const Stroke& s, int group) const;

  // Keycodes without any symbol (not modifiers).
  const std::vector<KeyCode>& spare() const { return spare_; }

  // For a mapping without a free keycode: a few keys (not modifiers, not in
  // `others`) that the strokes do not need in any group.
  std::vector<KeyCode> borrowable(const std::vector<Stroke>& strokes, const std::set<KeyCode>& others) const;

  // The key typing presses for Shift; 0 when no key sets it.
  KeyCode shift() const { return shift_keys_.empty() ? 0 : shift_keys_.front(); }
  // Every key that sets Shift.
  const std::vector<KeyCode>& shift_keys() const { return shift_keys_; }
  // A real modifier that no key sets (Lock when every one has a key): one
  // that can be locked and unlocked at once without any effect on keys.
  unsigned unused_modifier() const { return unused_modifier_; }
  // The modifiers that turn a key into a shortcut rather than choose its
  // character: Control, and any other that a key other than Shift, Caps
  // Lock, Num Lock, AltGr (a level shift) or a group key sets (Alt, Super,
  // Meta, Hyper, ...).
  unsigned shortcut_modifiers() const { return shortcut_mods_; }
  // What of `held_mods` and `held_group` (added by keys the user holds)
  // would make `keys` give something else than typing means: every shortcut
  // modifier; Shift, Caps Lock, Num Lock, AltGr or a group shift only where
  // it changes a key's level or group, and Shift wherever Shift matters
  // (typing presses and lets go of Shift itself, which would let go of the
  // user's).
  InTheWay in_the_way(std::span<const Key> keys, unsigned held_mods, int held_group) const;
  // The keys that set any of `mods`.
  std::vector<KeyCode> keys_setting(unsigned mods) const;
  // The layout's groups (at least 1).
  int groups() const { return groups_; }

  const KeyDefinition& definition(KeyCode code) const;

 private:
  // A stroke as a lookup key: its character, or its keysym for a function key.
  static std::uint64_t lookup_of(const Stroke& s);

  // A key type: the modifiers it looks at, and the level each combination
  // of them chooses (the first level for the others).
  struct KeyType {
    unsigned mask = 0;
    std::vector<std::pair<unsigned, int>> levels;  // modifiers, level
    int level(unsigned mods) const;
  };

  // Sorts the modifiers into shortcut ones and the rest, by the keys that
  // set them.
  void classify_modifiers();

  int min_ = 0;
  int max_ = 0;
  int groups_ = 1;
  std::vector<KeyDefinition> keys_;  // min_ … max_
  std::vector<KeyType> types_;
  unsigned locked_mods_ = 0;  // locked while typing, Caps Lock and shortcut modifiers aside
  // Per key type, the level without and with Shift.
  std::vector<std::array<int, 2>> levels_;
  std::set<KeyCode> modifiers_;
  std::array<std::vector<KeyCode>, 8> modifier_keys_;  // per real modifier
  std::vector<KeyCode> shift_keys_;
  unsigned unused_modifier_ = LockMask;
  unsigned shortcut_mods_ = ControlMask;
  // Per character (or keysym), its key in each group, if any.
  std::unordered_map<std::uint64_t, std::array<std::optional<Key>, XkbNumKbdGroups>> keys_for_;
  std::vector<KeyCode> spare_;
};

}  // namespace vellora::platform::linux
