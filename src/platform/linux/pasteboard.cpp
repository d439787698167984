// The CLIPBOARD selection as UTF-8 text.
//
// Copying makes a hidden window of the platform layer the selection's owner;
// a thread with its own X connection answers other applications' requests
// for it until one of them takes the selection over. The program's GTK main
// loop is not involved, so copying works from any thread. Reading converts
// the selection on a short-lived connection of the caller's, with a time
// limit, or answers our own text directly while we own it.
#include "platform/linux/x11_connection.h"  // first: see there

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/panic.h"
#include "core/text.h"
#include "platform/linux/backend.h"
#include "platform/pasteboard.h"

namespace vellora::platform::linux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerLimit = 2s;       // one answer of the owner, or one increment
constexpr auto kAcquireLimit = 3s;      // taking the selection over
constexpr auto kStaleTransfer = 5s;     // an increment transfer without progress is dropped
constexpr auto kHandOverLimit = 2s;     // the clipboard manager saving our text at the end
constexpr std::size_t kMaxChunk = 256 * 1024;

struct Atoms {
  Atom clipboard, targets, timestamp, utf8, text, text_plain_utf8, incr, clipboard_manager, save_targets, property,
      time_probe;

  static Atoms intern(Display* d) {
    const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
                           "INCR", "CLIPBOARD_MANAGER", "SAVE_TARGETS", "VELLORA_SELECTION", "VELLORA_TIME"};
    Atom a[std::size(names)] = {};
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]};
  }
};

// Handles the events that arrive until `match` accepts one or the time is
// up; `match` sees every event and deals with those it does not accept.
bool wait_for_event(X11Connection& c, Clock::time_point deadline, const std::function<bool(XEvent&)>& match) {
  Display* d = c.get();
  while (true) {
    while (!c.lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (match(ev)) return true;
    }
    if (c.lost()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) text::append_utf8(out, b);
  return out;
}

// STRING is Latin-1; characters beyond it become '?'.
std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = text::decode_utf8(utf8, pos);
    out += (c && *c <= 0xFF) ? static_cast<char>(*c) : '?';
  }
  return out;
}

std::size_t chunk_size(Display* d) {
  const long max_request = XMaxRequestSize(d) * 4L - 256;
  return std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(std::max(max_request, 4096L)));
}

// An answer too large for one request, sent in increments.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  std::size_t offset = 0;
  Clock::time_point last_step;
};

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  static Result<std::shared_ptr<Owner>> start() {
    auto connection = X11Connection::open();
    if (!connection) return fail(connection.error());
    std::shared_ptr<Owner> owner(new Owner(std::move(*connection)));
    if (owner->wake_fd_ < 0) return fail("cannot create an event descriptor for the clipboard thread");
    if (auto s = owner->c_->sync(); !s) return fail(s.error());
    spawn_detached("clipboard", [self = owner] { self->run(); });
    return owner;
  }

  ~Owner() {
    c_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  const std::string& display_name() const { return display_name_; }
  Window window() const { return window_; }

  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Takes the selection with this text; waits for the thread's answer.
  Status set(std::string text) {
    std::unique_lock lock(mutex_);
    if (ended_) return fail(lost_error(display_name_));
    pending_ = std::move(text);
    const std::uint64_t id = ++requested_;
    wake();
    if (!cv_.wait_for(lock, kAcquireLimit, [&] { return answered_ >= id || ended_; })) {
      return fail("the clipboard thread did not answer in time");
    }
    if (answered_ >= id) return result_;
    return fail(lost_error(display_name_));
  }

  // Our text while we own the selection.
  std::optional<std::string> owned_text() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

  // Ends the thread, handing the text to a clipboard manager first when
  // there is one. Waits at most `limit`.
  void stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake();
    cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  explicit Owner(std::unique_ptr<X11Connection> connection)
      : c_(std::move(connection)), d_(c_->get()), display_name_(c_->name()), atoms_(Atoms::intern(d_)) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    chunk_ = chunk_size(d_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    bool stopping = false;
    while (true) {
      std::optional<std::string> text;
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
        if (pending_) {
          text = std::move(pending_);
          pending_.reset();
          id = requested_;
        }
      }
      if (stopping) break;
      if (text) {
        Status result = acquire(std::move(*text));
        // The caller sees the end and starts over on a new connection.
        if (c_->lost()) break;
        std::lock_guard lock(mutex_);
        answered_ = id;
        result_ = std::move(result);
        cv_.notify_all();
      }
      while (!c_->lost() && XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      if (c_->lost()) break;
      drop_stale_transfers();
      pollfd fds[2] = {{c_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, transfers_.empty() ? -1 : 500);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
    if (stopping && !c_->lost()) hand_over();
    // Closed here: after a lost connection Xlib's display lock is only
    // usable from the thread that saw the loss.
    c_.reset();
    std::lock_guard lock(mutex_);
    ended_ = true;
    owned_.reset();
    cv_.notify_all();
  }

  Status acquire(std::string text) {
    // A real timestamp (not CurrentTime) for the ownership: the server's
    // time of a zero-length change of our own property.
    unsigned char none = 0;
    XChangeProperty(d_, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, &none, 0);
    Time time = CurrentTime;
    wait_for_event(*c_, Clock::now() + kAnswerLimit, [&](XEvent& ev) {
      if (ev.type == PropertyNotify && ev.xproperty.window == window_ && ev.xproperty.atom == atoms_.time_probe) {
        time = ev.xproperty.time;
        return true;
      }
      handle(ev);
      return false;
    });
    if (c_->lost()) return fail(lost_error(*c_));
    if (time == CurrentTime) return fail("the X server did not answer in time");
    {
      std::lock_guard lock(mutex_);
      owned_ = std::move(text);
    }
    XSetSelectionOwner(d_, atoms_.clipboard, window_, time);
    const bool ours = XGetSelectionOwner(d_, atoms_.clipboard) == window_;
    if (c_->lost()) return fail(lost_error(*c_));
    if (!ours) {
      std::lock_guard lock(mutex_);
      owned_.reset();
      return fail("could not take over the clipboard");
    }
    acquired_ = time;
    return {};
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == atoms_.clipboard && ev.xselectionclear.window == window_) {
          std::lock_guard lock(mutex_);
          owned_.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Clients of the old conventions leave the property to us.
    const Atom property = req.property != None ? req.property : req.target;
    const std::optional<std::string> text = req.selection == atoms_.clipboard ? owned_text() : std::nullopt;
    if (text) {
      const Atom t = req.target;
      if (t == atoms_.targets) {
        const Atom list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.text_plain_utf8, atoms_.text,
                             XA_STRING};
        XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), static_cast<int>(std::size(list)));
        reply.property = property;
      } else if (t == atoms_.timestamp) {
        const long time = static_cast<long>(acquired_);
        XChangeProperty(d_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.property = property;
      } else if (t == atoms_.utf8 || t == atoms_.text_plain_utf8 || t == atoms_.text) {
        send(req.requestor, property, t == atoms_.text ? atoms_.utf8 : t, *text);
        reply.property = property;
      } else if (t == XA_STRING) {
        send(req.requestor, property, XA_STRING, utf8_to_latin1(*text));
        reply.property = property;
      }
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  void send(Window requestor, Atom property, Atom type, std::string data) {
    if (data.size() <= chunk_) {
      XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return;
    }
    // The requestor deletes the INCR property to ask for the first piece,
    // and each piece to ask for the next; an empty piece ends the transfer.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    XSelectInput(d_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(d_, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers_.end()) return;
    const std::size_t n = std::min(chunk_, it->data.size() - it->offset);
    XChangeProperty(d_, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->last_step = Clock::now();
    if (n == 0) end_transfer(it);
    XFlush(d_);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(d_, requestor, NoEventMask);
  }

  void drop_stale_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_step > kStaleTransfer) {
        end_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  // A clipboard manager keeps the text after we are gone, when it has
  // saved it (it asks for it like any other application meanwhile).
  void hand_over() {
    if (!owned_text()) return;
    if (XGetSelectionOwner(d_, atoms_.clipboard_manager) == None) return;
    const Atom save[] = {atoms_.utf8, XA_STRING};
    XChangeProperty(d_, window_, atoms_.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(save), static_cast<int>(std::size(save)));
    XConvertSelection(d_, atoms_.clipboard_manager, atoms_.save_targets, atoms_.property, window_, acquired_);
    wait_for_event(*c_, Clock::now() + kHandOverLimit, [&](XEvent& ev) {
      if (ev.type == SelectionNotify && ev.xselection.selection == atoms_.clipboard_manager) return true;
      handle(ev);
      return false;
    });
  }

  std::unique_ptr<X11Connection> c_;  // the thread's only, and closed by it
  Display* d_;
  std::string display_name_;
  Atoms atoms_;
  Window window_ = None;
  std::size_t chunk_ = kMaxChunk;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  Status result_;
  bool stopping_ = false;
  bool ended_ = false;
  std::optional<std::string> owned_;

  // Used by the thread only.
  Time acquired_ = CurrentTime;
  std::vector<Transfer> transfers_;
};

// The process's owner, for the display it was started on.
struct OwnerSlot {
  std::mutex mutex;
  std::shared_ptr<Owner> owner;

  ~OwnerSlot() {
    if (owner) owner->stop(kHandOverLimit + 1s);
  }
};

OwnerSlot& slot() {
  static OwnerSlot s;
  return s;
}

std::shared_ptr<Owner> current_owner() {
  std::lock_guard lock(slot().mutex);
  return slot().owner;
}

// A window of the reader's own that receives the converted selection.
class Reader {
 public:
  explicit Reader(X11Connection& c) : c_(c), d_(c.get()), atoms_(Atoms::intern(d_)) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
  }
  ~Reader() {
    if (!c_.lost()) XDestroyWindow(d_, window_);
  }

  Result<std::string> read() {
    const Window owner = XGetSelectionOwner(d_, atoms_.clipboard);
    if (c_.lost()) return fail(lost_error(c_));
    if (owner == None) return fail("the clipboard holds no text");
    if (auto ours = current_owner(); ours && ours->display_name() == c_.name() && ours->window() == owner) {
      if (auto text = ours->owned_text()) return *text;
    }
    for (Atom target : {atoms_.utf8, Atom{XA_STRING}}) {
      auto value = convert(target);
      if (!value) return fail(value.error());
      if (*value) return std::move(**value);
    }
    return fail("the clipboard holds no text");
  }

 private:
  struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };

  // None when the owner refuses the target.
  Result<std::optional<std::string>> convert(Atom target) {
    XDeleteProperty(d_, window_, atoms_.property);
    XConvertSelection(d_, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
    XSelectionEvent notify{};
    const bool answered = wait_for_event(c_, Clock::now() + kAnswerLimit, [&](XEvent& ev) {
      if (ev.type != SelectionNotify || ev.xselection.requestor != window_) return false;
      notify = ev.xselection;
      return true;
    });
    if (c_.lost()) return fail(lost_error(c_));
    if (!answered) return fail("the clipboard's owner did not answer in time");
    if (notify.property == None) return std::optional<std::string>();
    Property p = take_property();
    if (p.type == atoms_.incr) {
      auto all = read_increments();
      if (!all) return fail(all.error());
      p = std::move(*all);
    }
    if (p.format != 8) return std::optional<std::string>();
    return std::optional<std::string>(p.type == XA_STRING ? latin1_to_utf8(p.bytes) : std::move(p.bytes));
  }

  Property take_property() {
    Property p;
    long offset = 0;
    while (true) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Read in pieces of 1 MiB (the length counts 32-bit units), deleting at the end.
      if (XGetWindowProperty(d_, window_, atoms_.property, offset, 262144, False, AnyPropertyType, &type, &format,
                             &items, &after, &data) != Success) {
        break;
      }
      p.type = type;
      p.format = format;
      if (data != nullptr) {
        if (format == 8) p.bytes.append(reinterpret_cast<const char*>(data), items);
        XFree(data);
      }
      if (format != 8 || after == 0) break;
      offset += static_cast<long>(items / 4);
    }
    XDeleteProperty(d_, window_, atoms_.property);
    return p;
  }

  Result<Property> read_increments() {
    Property all;
    all.format = 8;
    while (true) {
      const bool more = wait_for_event(c_, Clock::now() + kAnswerLimit, [&](XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == window_ && ev.xproperty.atom == atoms_.property &&
               ev.xproperty.state == PropertyNewValue;
      });
      if (c_.lost()) return fail(lost_error(c_));
      if (!more) return fail("the clipboard's owner stopped sending in the middle of the text");
      Property piece = take_property();
      if (piece.bytes.empty()) return all;
      all.type = piece.type;
      all.format = piece.format;
      all.bytes += piece.bytes;
    }
  }

  X11Connection& c_;
  Display* d_;
  Atoms atoms_;
  Window window_;
};

// The CLIPBOARD selection: owned by a thread of ours once set, read on a
// connection of its own.
class X11Pasteboard final : public PasteboardBackend {
 public:
  Status set_clipboard_text(std::string_view text) override {
    auto name = x11_display_name();
    if (!name) return fail("no X display (DISPLAY is not set)");
    // A server that went away and a new one under the same name look alike
    // until the old connection fails: then once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Owner> owner;
      {
        std::lock_guard lock(slot().mutex);
        if (slot().owner && (slot().owner->ended() || slot().owner->display_name() != *name)) {
          slot().owner->stop(500ms);
          slot().owner.reset();
        }
        if (!slot().owner) {
          auto started = Owner::start();
          if (!started) return fail(started.error());
          slot().owner = std::move(*started);
        }
        owner = slot().owner;
      }
      Status result = owner->set(std::string(text));
      if (result || attempt == 1 || !owner->ended()) return result;
    }
  }

  Result<std::string> clipboard_text() override {
    auto connection = X11Connection::open();
    if (!connection) return fail(connection.error());
    Reader reader(**connection);
    return reader.read();
  }
};

}  // namespace

PasteboardBackend& pasteboard_backend() {
  static X11Pasteboard pasteboard;
  return pasteboard;
}

}  // namespace vellora::platform::linux
