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

// Presses and releases a key on the server's own keyboard device, as a
// user's key arrives (XTest's device is another one, and the server gives
// the core keyboard the mapping of the device that sent the last key).
Status press_users_key(const std::string& display, int keycode);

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
