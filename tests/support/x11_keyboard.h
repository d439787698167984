// The keyboard state of an X server, for tests of typing (xdotool puts the
// layout group back after each of its own key presses, so it cannot).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace vellora::testing_support {

// Locks the keyboard's layout group (0 is the first).
Status lock_keyboard_group(const std::string& display, int group);

// The locked layout group.
Result<int> locked_keyboard_group(const std::string& display);

// The modifiers that keys held down set (Shift is 1).
Result<unsigned> held_modifiers(const std::string& display);

// Locks or unlocks real modifiers without a key (as a desktop's Num Lock
// setting does, or sticky keys' lock).
Status lock_modifiers(const std::string& display, unsigned mask, bool locked);

// Latches real modifiers for the next key (sticky keys), or takes the latch
// off.
Status latch_modifiers(const std::string& display, unsigned mask, bool latched);

// Latches a layout group shift for the next key, added to the one latched
// already (-1 takes a latch of 1 off).
Status latch_group(const std::string& display, int group);

// The modifiers in force, as the server keeps them for the core keyboard.
struct ModifierState {
  unsigned held = 0;  // set by keys held down (Shift is 1)
  unsigned latched = 0;
  unsigned locked = 0;
  int latched_group = 0;
};
Result<ModifierState> modifier_state(const std::string& display);

// Presses and releases a key on the server's own keyboard device, as a
// user's key arrives (XTest's device is another one, and the server gives
// the core keyboard the mapping of the device that sent the last key).
Status press_users_key(const std::string& display, int keycode);

// Presses a key on the server's own keyboard device and holds it, or lets
// go of it.
Status hold_users_key(const std::string& display, int keycode);
Status let_go_users_key(const std::string& display, int keycode);

// A desktop shortcut as window managers hold one: a passive grab of a key
// with exactly these modifiers on the root window, on a connection of its
// own, counting how often it fired.
class ShortcutGrab {
 public:
  static Result<std::unique_ptr<ShortcutGrab>> grab(const std::string& display, int keycode, unsigned modifiers);
  ~ShortcutGrab();
  ShortcutGrab(const ShortcutGrab&) = delete;
  ShortcutGrab& operator=(const ShortcutGrab&) = delete;

  // The presses it received so far, counting everything the server
  // handled before this call.
  int fired();

 private:
  explicit ShortcutGrab(void* display) : display_(display) {}

  void* display_;  // Display*
  int fired_ = 0;
};

// Counts the requests that changed the keyboard mapping, by the
// notifications the server sends every client that follows the mapping
// (each one makes a toolkit read the mapping again). A request is announced
// once for each keyboard device and more; the watcher learns how often from
// a request of its own that changes nothing.
class MappingChanges {
 public:
  static Result<std::unique_ptr<MappingChanges>> watch(const std::string& display);
  ~MappingChanges();
  MappingChanges(const MappingChanges&) = delete;
  MappingChanges& operator=(const MappingChanges&) = delete;

  // The requests announced since the last call, counting everything the
  // server handled before this call.
  int take();

 private:
  explicit MappingChanges(void* display) : display_(display) {}
  int notifications();

  void* display_;  // Display*
  int event_base_ = 0;
  int per_request_ = 1;
};

}  // namespace vellora::testing_support
