// Bindings recorded on the display, so that the next typing process can
// reclaim those of one that ended without giving them back (killed, crashed,
// or quit while a call still waited for a stopped receiver).
//
// A process that binds keys keeps an owner mark while it holds any: an
// unmapped window on a connection of its own, carrying a random token. For
// every keycode it holds, it records in a property of the root window
// ("_VELLORA_TYPING_KEYS", one line per keycode, readable with xprop) the
// key's definition before the first binding, the one it writes and the one
// that binding replaces, under its mark's name, before it writes the binding
// itself. However the process ends, the server then destroys the mark, so a
// record whose mark is gone belongs to nobody: the next process takes the
// keycode over as long as the key still holds exactly one of the bindings
// recorded (the new one, or the one before it when the process died before
// writing; a key the user has changed since stays theirs), and gives it back
// at its own orderly end.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/typing_keymap.h"

namespace vellora::platform::linux {

struct BindingRecord {
  std::string owner;  // the owner mark's name
  KeyCode code = 0;
  bool borrowed = false;  // a user's key taken for one call
  KeyDefinition original;
  KeyDefinition bound;
  // What the key held before `bound` was written: `original` for the first
  // binding, else the binding it replaced.
  KeyDefinition previous;

  bool operator==(const BindingRecord&) const = default;
};

// This process's owner mark on one display.
class OwnerMark {
 public:
  // Opens a connection of its own to the display and makes the mark there.
  static Result<std::unique_ptr<OwnerMark>> create(const std::string& display);

  const std::string& name() const { return name_; }
  // The display it was made on.
  const std::string& display() const { return connection_->name(); }

 private:
  OwnerMark(std::unique_ptr<X11Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)) {}

  std::unique_ptr<X11Connection> connection_;
  std::string name_;
};

// Every record on the display; lines that do not parse are left out.
std::vector<BindingRecord> read_binding_records(X11Connection& c);

// Replaces every record on the display (none: the property goes).
void write_binding_records(X11Connection& c, const std::vector<BindingRecord>& records);

// Whether owners' marks still exist, asking the server once per owner.
class OwnerCheck {
 public:
  explicit OwnerCheck(X11Connection& c) : c_(c) {}
  bool alive(const std::string& owner);

 private:
  X11Connection& c_;
  std::map<std::string, bool> answers_;
};

// Holds the server for a read-modify-write of the records: no other
// process reads or writes them meanwhile.
class ServerGrab {
 public:
  explicit ServerGrab(X11Connection& c);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  X11Connection& c_;
};

}  // namespace vellora::platform::linux
