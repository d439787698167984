/*
 * Plays the clipboard manager on its own X connection and its own thread. start opens the display,
 * creates a 1×1 window, interns the atoms and claims CLIPBOARD_MANAGER, and fails unless the
 * server confirms that ownership. The thread then answers selection requests: a SAVE_TARGETS
 * request is parked, CLIPBOARD is converted to UTF8_STRING on the window, and the text is kept
 * under the mutex. After that the window takes CLIPBOARD and serves the text itself. The
 * destructor stops and joins the thread before it closes the display the thread uses.
 */
#include "support/clipboard_manager.h"

#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

// After the project's headers: Xlib defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace vellora::testing_support {

struct ClipboardManager::State {
  Display* d = nullptr;
  Window window = None;
  Atom clipboard = None, manager = None, save_targets = None, utf8 = None, property = None;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  std::optional<std::string> saved;
  // The save request stays parked until the SelectionNotify for the conversion arrives, because
  // the conversion finishes asynchronously.
  std::optional<XSelectionRequestEvent> pending;  // the save request being served

  void reply(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.property = property;
    ev.time = req.time;
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
  }

  void handle(XEvent& ev) {
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      if (req.selection == manager && req.target == save_targets) {
        pending = req;
        // The reply is sent later, from the SelectionNotify branch, after the text has been read.
        XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
      } else if (req.selection == clipboard && req.target == utf8) {
        std::lock_guard lock(mutex);
        if (saved) {
          // The text is written to the requestor's property as 8-bit UTF8_STRING, replacing what
          // was there.
          XChangeProperty(d, req.requestor, req.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(saved->data()), static_cast<int>(saved->size()));
          reply(req, req.property);
        } else {
          reply(req, None);
        }
      } else {
        reply(req, None);
      }
    } else if (ev.type == SelectionNotify && ev.xselection.selection == clipboard && pending) {
      if (ev.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length limit is counted in 32-bit units, about 4 MiB. Passing True deletes the
        // property once it has been read.
        XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        if (data != nullptr) {
          std::lock_guard lock(mutex);
          saved = std::string(reinterpret_cast<const char*>(data), items);
          XFree(data);
        }
        // The manager takes CLIPBOARD only after a successful conversion, so the text stays
        // available after the original owner has gone.
        XSetSelectionOwner(d, clipboard, window, CurrentTime);
      }
      // The requestor gets its own property back whether or not the conversion produced text.
      reply(*pending, pending->property);
      pending.reset();
    }
    // Replies and property changes are flushed here, because nothing else flushes on this thread.
    XFlush(d);
  }

  void run() {
    while (!stop.load()) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      // The 50 ms poll lets the stop flag be seen within about 50 ms even when no events arrive.
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
};

Result<std::unique_ptr<ClipboardManager>> ClipboardManager::start(const std::string& display) {
  auto state = std::make_unique<State>();
  state->d = XOpenDisplay(display.c_str());
  if (state->d == nullptr) return fail("cannot open X display " + display);
  Display* d = state->d;
  state->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  state->clipboard = XInternAtom(d, "CLIPBOARD", False);
  state->manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  state->save_targets = XInternAtom(d, "SAVE_TARGETS", False);
  state->utf8 = XInternAtom(d, "UTF8_STRING", False);
  state->property = XInternAtom(d, "MANAGER_SAVED", False);
  XSetSelectionOwner(d, state->manager, state->window, CurrentTime);
  XSync(d, False);
  // XSync makes the ownership request reach the server first, so a manager that already owns the
  // selection is detected here.
  if (XGetSelectionOwner(d, state->manager) != state->window) {
    XCloseDisplay(d);
    return fail("cannot own CLIPBOARD_MANAGER");
  }
  State* raw = state.get();
  // The raw pointer stays valid because moving the unique_ptr into the object keeps the State at
  // the same address.
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ClipboardManager>(new ClipboardManager(std::move(state)));
}

ClipboardManager::ClipboardManager(std::unique_ptr<State> state) : state_(std::move(state)) {}

ClipboardManager::~ClipboardManager() {
  state_->stop.store(true);
  state_->thread.join();
  XCloseDisplay(state_->d);
}

std::optional<std::string> ClipboardManager::saved() const {
  std::lock_guard lock(state_->mutex);
  return state_->saved;
}

}  // namespace vellora::testing_support
