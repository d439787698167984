// Characters bound to spare keycodes, kept from one typing call to the next.
//
// A character that no group of the user's layout has (within Shift's reach)
// is bound to a spare keycode, in one of its places: a group of the layout
// without or with Shift, so two places per keycode and group. It stays bound
// until its place is needed for another character or the program ends. The
// place given up is one whose keys the receiver has handled, else the least
// recently used. A dictation in one language so binds its letters once and
// then leaves the mapping alone. The new bindings of a stretch of text are
// written in one request (XKB's SetMap over the range they span, the keys
// between sent back as they are), so that other clients re-read the mapping
// once, not once per character.
//
// When the mapping has no free keycode at all, a few keys the text does not
// need are borrowed for the length of one call.
//
// Every keycode held is recorded on the display (binding_records.h): the
// bindings of a process that died are taken over by the next one, and those
// of another live process are left alone. Every change of the mapping is
// made under a server grab, against the mapping and the records as they are
// then: a keycode is claimed only while no other live process holds it and
// it still holds what this call found there, and the keys sent back between
// are the server's own, so two typing processes at once never bind the same
// keycode nor undo each other's bindings.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/binding_records.h"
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

  // Starts a call on `display`: bindings made on another display are
  // forgotten (they stay there, recorded for the next process).
  void use_display(const std::string& display);
  bool empty() const { return held_.empty(); }
  std::set<KeyCode> held() const;

  // Brings the table in line with the mapping read at the start of a call,
  // and tells the keymap which keycodes are bound: a keycode whose
  // definition someone else has changed since is forgotten and not given
  // back; keycodes recorded by a process that died, still as it left them,
  // are taken over; spare keycodes become free places; without any, a few
  // keys the strokes do not need are borrowed.
  void take_stock(X11Connection& c, Keymap& keymap, const std::vector<Stroke>& strokes);

  // Plans the stretch from `first`, with the layout group `group` in force
  // there; empty when there is no place at all.
  Stretch plan(const Keymap& keymap, const std::vector<Stroke>& strokes, std::size_t first, int group) const;

  // The receivers that may not have handled the keys typed with places the
  // stretch rebinds, each with the time of its last delivery.
  std::vector<Delivery> unhandled(const Stretch& stretch) const;
  // The receiver has handled every key delivered to it up to `until`.
  void handled(const Receiver& receiver, Clock::time_point until);

  // Writes the stretch's new bindings (one request). False, with nothing
  // written, when a keycode it needs was taken meanwhile (by another typing
  // process, or changed by someone else): that keycode is given up, and the
  // stretch is to be planned again.
  Result<bool> bind(X11Connection& c, const Stretch& stretch);
  // Borrows keys for a call that has no place left (the keycodes it found
  // free were taken meanwhile); false when there is none to borrow.
  bool borrow(X11Connection& c, const Keymap& keymap, const std::vector<Stroke>& strokes);
  // The stretch's keys have reached the receiver.
  void delivered(const Stretch& stretch, const Receiver& receiver, Clock::time_point at);

  // The receivers of keys typed with the given keycodes (all when empty)
  // that may not have handled them, as `unhandled`.
  std::vector<Delivery> unhandled_on(const std::set<KeyCode>& codes) const;
  std::set<KeyCode> borrowed() const;
  // Puts the keycodes back as they were before the first binding and
  // forgets them (one request); those with unhandled keys are left alone
  // when `only_handled`, and a key someone else has changed since keeps
  // their change.
  Status give_back(X11Connection& c, std::set<KeyCode> codes, bool only_handled = false);

 private:
  // One place to bind a symbol: a keycode in a group, without or with Shift.
  struct Place {
    KeyCode code;
    int group;
    int level;
    KeySym sym = NoSymbol;  // NoSymbol: free
    std::uint64_t last_use = 0;
    std::vector<Delivery> deliveries;  // not yet known to be handled, one per receiver
  };

  struct Held {
    KeyDefinition original;
    KeyDefinition written;
    KeyDefinition previous;  // what `written` replaced
    bool borrowed = false;
  };

  bool handled(const Place& place) const;
  std::vector<Delivery> unhandled_of(const std::vector<std::size_t>& places) const;
  std::optional<std::size_t> find(KeySym sym, const Stretch& stretch) const;
  std::optional<std::size_t> pick(const std::vector<bool>& taken, int group) const;
  // The key's definition with its places' symbols, those of `rebind`
  // (place, symbol) in their stead.
  KeyDefinition definition_of(KeyCode code, const std::vector<std::pair<std::size_t, KeySym>>& rebind = {}) const;
  // Claims the keycodes not yet held and writes the definitions in one
  // request, recording them first, all under one server grab; false, with
  // nothing written, when a keycode was taken meanwhile.
  Result<bool> write(X11Connection& c, const std::map<KeyCode, KeyDefinition>& keys);
  // Free places on a keycode, which holds `found` at the start of the call.
  void add_free_places(KeyCode code, const KeyDefinition& found);
  // The keycode's places in every group, with the symbols of `bound`.
  void add_places(KeyCode code, const KeyDefinition& bound);
  // Gives up a keycode that another process or the user has taken.
  void give_up(KeyCode code);

  // Takes over the keycodes of dead processes' records that still hold
  // a binding recorded, drops their other records, and notes the keycodes
  // that live processes hold.
  void reclaim(X11Connection& c, const Keymap& keymap);
  bool take_over(const BindingRecord& record, const Keymap& keymap);
  // The owner mark, made if there is none yet (before any server grab, as
  // it opens a connection); false when it cannot be made.
  bool have_mark();
  // With the server grabbed: every record on the display of another owner.
  std::vector<BindingRecord> others_records(X11Connection& c) const;
  // With the server grabbed: those records and this process's own, as it
  // holds keycodes now.
  void write_records(X11Connection& c, std::vector<BindingRecord> others);
  std::vector<BindingRecord> records() const;

  std::string display_;
  int groups_ = 1;
  std::vector<Place> places_;
  std::map<KeyCode, Held> held_;
  std::set<KeyCode> borrowing_;  // free places on borrowed keys, not yet held
  // Keycodes with free places, not yet held, as the call found them.
  std::map<KeyCode, KeyDefinition> unclaimed_;
  // Held by another live process, or taken by someone during the call.
  std::set<KeyCode> others_;
  std::unique_ptr<OwnerMark> mark_;
  std::uint64_t uses_ = 0;
};

}  // namespace vellora::platform::linux
