// The keyboard mapping as typing sees it: the key (and Shift) that types a
// character on the user's own keys, and the keycodes free to bind.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  bool shift = false;
};

class Keymap {
 public:
  // `ours`: keycodes that typing bound itself, which are neither the
  // user's keys nor free.
  static Result<Keymap> read(Display* display, const std::set<KeyCode>& ours);

  // The user's key for the stroke, if the mapping has one.
  std::optional<Key> find(const Stroke& s) const;

  // Keycodes without any symbol (not modifiers, not ours).
  const std::vector<KeyCode>& spare() const { return spare_; }

  // For a mapping without a free keycode: a few keys (not modifiers) that
  // the strokes do not need.
  std::vector<KeyCode> borrowable(const std::vector<Stroke>& strokes) const;

  KeyCode shift() const { return shift_; }

  // The symbols of a keycode without and with Shift.
  std::pair<KeySym, KeySym> levels(KeyCode code) const;

 private:
  KeySym sym(int code, int index) const { return syms_[static_cast<std::size_t>(code - min_) * per_ + index]; }

  int min_ = 0;
  int max_ = 0;
  int per_ = 0;
  std::vector<KeySym> syms_;
  std::set<KeyCode> modifiers_;
  KeyCode shift_ = 0;
  std::unordered_map<KeySym, Key> by_keysym_;
  std::unordered_map<char32_t, Key> by_char_;
  std::vector<KeyCode> spare_;
};

}  // namespace vellora::platform::linux
