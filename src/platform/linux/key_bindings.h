// Characters bound to spare keycodes, kept from one typing call to the next.
//
// A character that the user's keys do not type is bound to a spare keycode,
// two to a keycode (without and with Shift), and stays bound until its place
// is needed for another character or the program ends. The place given up
// is one whose keys the receiver has handled, else the least recently used.
// A dictation in one language so binds its letters once and then leaves the
// mapping alone. The new bindings of a stretch of text are written in one
// request (XKB's SetMap over the range they span, the keys between sent back
// as they are), so that other clients re-read the mapping once, not once
// per character.
//
// When the mapping has no free keycode at all, a few keys the text does not
// need are borrowed for the length of one call.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/receiver_sync.h"
#include "platform/linux/typing_keymap.h"

namespace vellora::platform::linux {

class KeyBindings {
 public:
  // The strokes from one position on that can be typed without waiting
  // again: the key of each, and the places they need bound anew.
  struct Stretch {
    std::size_t end = 0;
    std::vector<Key> keys;  // one per stroke
    std::vector<std::pair<std::size_t, KeySym>> rebind;  // place, new symbol
    std::vector<std::size_t> used;  // places the keys use
  };

  // The keycodes bound on `display`; bindings made on another display are
  // forgotten (they stay there, harmlessly).
  std::set<KeyCode> keycodes(const std::string& display);
  bool empty() const { return held_.empty(); }

  // Brings the table in line with the mapping read at the start of a call:
  // a keycode whose symbols someone else has changed since is forgotten and
  // not given back; spare keycodes become free places; without either, a
  // few keys the strokes do not need are borrowed.
  void take_stock(X11Connection& c, const Keymap& keymap, const std::vector<Stroke>& strokes);

  // Plans the stretch from `first`; empty when there is no place at all.
  Stretch plan(const Keymap& keymap, const std::vector<Stroke>& strokes, std::size_t first) const;

  // The receivers that may not have handled the keys typed with places the
  // stretch rebinds, each with the time of its last delivery.
  std::vector<Delivery> unhandled(const Stretch& stretch) const;
  // The receiver has handled every key delivered to it up to `until`.
  void handled(const Receiver& receiver, Clock::time_point until);

  // Writes the stretch's new bindings (one request).
  Status bind(X11Connection& c, const Stretch& stretch);
  // The stretch's keys have reached the receiver.
  void delivered(const Stretch& stretch, const Receiver& receiver, Clock::time_point at);

  // The receivers of keys typed with the given keycodes (all when empty)
  // that may not have handled them, as `unhandled`.
  std::vector<Delivery> unhandled_on(const std::set<KeyCode>& codes) const;
  std::set<KeyCode> borrowed() const;
  // Puts the keycodes back as they were before the first binding and
  // forgets them (one request); those with unhandled keys are left alone
  // when `only_handled`.
  Status give_back(X11Connection& c, std::set<KeyCode> codes, bool only_handled = false);

 private:
  // One place to bind a symbol: a keycode without or with Shift.
  struct Place {
    KeyCode code;
    int level;
    KeySym sym = NoSymbol;  // NoSymbol: free
    std::uint64_t last_use = 0;
    std::vector<Delivery> deliveries;  // not yet known to be handled, one per receiver
  };

  // A key's definition in the XKB mapping.
  struct KeyDefinition {
    std::array<unsigned char, XkbNumKbdGroups> types{};
    unsigned char group_info = 0;
    unsigned char width = 0;
    std::vector<KeySym> syms;
  };

  struct Held {
    KeyDefinition original;
    bool borrowed = false;
  };

  bool handled(const Place& place) const;
  std::vector<Delivery> unhandled_of(const std::vector<std::size_t>& places) const;
  std::optional<std::size_t> find(KeySym sym, const Stretch& stretch) const;
  std::optional<std::size_t> pick(const std::vector<bool>& taken) const;
  KeyDefinition definition_of(KeyCode code) const;
  // Writes the definitions in one request, capturing the originals of
  // keycodes not yet held.
  Status write(X11Connection& c, const std::map<KeyCode, KeyDefinition>& keys);
  void add_free_places(const std::vector<KeyCode>& codes);

  std::string display_;
  std::vector<Place> places_;
  std::map<KeyCode, Held> held_;
  std::set<KeyCode> borrowing_;  // free places on borrowed keys, not yet held
  std::uint64_t uses_ = 0;
};

}  // namespace vellora::platform::linux
