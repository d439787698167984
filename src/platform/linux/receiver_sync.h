// Knowing when the window that receives typed keys has handled them.
//
// A client turns a keycode into a character with the mapping it holds when
// it handles the key, and it may learn of a later change of the mapping as
// soon as it reads it, before it handles keys read earlier. So a keycode is
// bound to another character only once the receiver has handled every key
// typed with it.
//
// GTK, Qt, Chromium and most other toolkits answer a _NET_WM_PING only
// after the events queued before it: the answer is the signal. A
// stopped or busy client is slow, not gone, so its answer is awaited for up
// to 30 s. Clients that take no pings (xterm and other Xt, Motif or plain
// Xlib programs) give no such signal, and the server cannot tell when a
// client has read or handled its events (a round trip of ours only shows
// that they were sent); their keys count as handled a fixed time after the
// server sent them.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <chrono>

namespace vellora::platform::linux {

using Clock = std::chrono::steady_clock;

// How long a client that takes no pings is given to handle its keys: it
// covers a client stopped for a few hundred milliseconds and then catching
// up on a loaded machine.
inline constexpr auto kHandleTime = std::chrono::milliseconds(500);
// How long the answer to a ping is awaited.
inline constexpr auto kAnswerLimit = std::chrono::seconds(30);

// The client window that receives typed keys.
struct Receiver {
  Window window = None;  // None when the focus follows the pointer
  bool answers_pings = false;

  bool operator==(const Receiver&) const = default;
};

// Keys typed with a binding, until their receiver has handled them.
struct Delivery {
  Receiver receiver;
  Clock::time_point at;  // when the server had sent the last of them
};

// Pings on the connection of one typing call.
class ReceiverSync {
 public:
  explicit ReceiverSync(X11Connection& connection);
  ~ReceiverSync();
  ReceiverSync(const ReceiverSync&) = delete;
  ReceiverSync& operator=(const ReceiverSync&) = delete;

  // The window that has the keyboard focus now.
  Receiver focused();

  // Waits until the receiver has handled every key delivered to it so far
  // (the last at `last`). Fails when a client that answers pings has not
  // answered within `limit`, or the connection is lost.
  Status wait_handled(const Receiver& receiver, Clock::time_point last,
                      std::chrono::milliseconds limit = kAnswerLimit);

 private:
  Status ping(Window window, std::chrono::milliseconds limit);

  X11Connection& c_;
  Display* d_;
  Atom protocols_;
  Atom ping_;
  bool listening_ = false;
  long serial_ = 0x564C0000;  // any value: the answer echoes it
};

}  // namespace vellora::platform::linux
