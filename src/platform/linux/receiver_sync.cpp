#include "platform/linux/receiver_sync.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vellora::platform::linux {

ReceiverSync::ReceiverSync(X11Connection& connection)
    : c_(connection),
      d_(connection.get()),
      protocols_(XInternAtom(d_, "WM_PROTOCOLS", False)),
      ping_(XInternAtom(d_, "_NET_WM_PING", False)) {}

ReceiverSync::~ReceiverSync() {
  if (listening_ && !c_.lost()) XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
}

Receiver ReceiverSync::focused() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  Receiver receiver;
  // The focus may rest on a child of the window that speaks the protocol.
  for (Window w = focus; w != None && w != PointerRoot;) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d_, w, &protocols, &count) != 0) {
      receiver.window = w;
      receiver.answers_pings = std::find(protocols, protocols + count, ping_) != protocols + count;
      XFree(protocols);
      break;
    }
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) break;
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  if (receiver.window == None && focus != PointerRoot) receiver.window = focus;
  // A focused window that went away in the meantime is no typing error.
  XSync(d_, False);
  (void)c_.take_error();
  return receiver;
}

Status ReceiverSync::wait_handled(const Receiver& receiver, Clock::time_point last,
                                  std::chrono::milliseconds limit) {
  if (!receiver.answers_pings) {
    std::this_thread::sleep_until(last + kHandleTime);
    return {};
  }
  return ping(receiver.window, limit);
}

Status ReceiverSync::ping(Window window, std::chrono::milliseconds limit) {
  const Window root = DefaultRootWindow(d_);
  if (!listening_) {
    // The answer goes to the root window, to the clients that listen there
    // for changes of the root itself (Qt sends it so) or of its children
    // (GTK, Chromium and most others). The third kind they name, redirection,
    // belongs to the window manager alone.
    XSelectInput(d_, root, StructureNotifyMask | SubstructureNotifyMask);
    listening_ = true;
  }
  // A window that goes away has nothing left to handle.
  XSelectInput(d_, window, StructureNotifyMask);
  const long id = ++serial_;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = protocols_;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(ping_);
  ev.xclient.data.l[1] = id;
  ev.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(d_, window, False, NoEventMask, &ev);
  XSync(d_, False);
  if (c_.lost()) return fail(lost_error(c_));
  if (c_.take_error()) return {};  // gone already

  const auto deadline = Clock::now() + limit;
  while (true) {
    while (!c_.lost() && XPending(d_) > 0) {
      XEvent answer;
      XNextEvent(d_, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == protocols_ &&
          static_cast<Atom>(answer.xclient.data.l[0]) == ping_ && answer.xclient.data.l[1] == id) {
        return {};
      }
      if (answer.type == DestroyNotify && answer.xdestroywindow.window == window) return {};
    }
    if (c_.lost()) return fail(lost_error(c_));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return fail(fmt::format("the receiving window did not handle the typed keys within {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    pollfd p{c_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return fail("cannot wait for the X server");
  }
}

}  // namespace vellora::platform::linux
