/*
 * Opens private Xlib connections whose protocol and I/O errors land on the connection instead of
 * on the process-wide Xlib defaults. A process-wide registry maps each open Display to its
 * X11Connection. The handlers, installed once by install_handlers, look the display up there and
 * either record the error on that connection or pass it to the handler that was installed before.
 * A connection is registered as soon as XOpenDisplay succeeds and is removed in its destructor
 * after XCloseDisplay. Callers learn of protocol errors through sync or take_error, and of a dead
 * server through lost.
 */
#include "platform/linux/x11_connection.h"

#include <mutex>
#include <unordered_map>

#include "core/env.h"

namespace vellora::platform::linux {
namespace {

// Shared by every connection and by the handlers; the previous handlers are written once under
// call_once and only read afterwards, while the mutex guards the map.
struct Registry {
  std::mutex mutex;
  std::unordered_map<Display*, X11Connection*> connections;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io_error = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handlers may run during exit
  return *r;
}

// Answers null for displays not opened here, which the handlers then pass on.
X11Connection* find(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.connections.find(display);
  return it == r.connections.end() ? nullptr : it->second;
}

int on_error(Display* display, XErrorEvent* event) {
  if (X11Connection* c = find(display)) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    c->record_error(fmt::format("X protocol error: {} (request {}.{})", text, event->request_code,
                                event->minor_code));
    return 0;
  }
  // A display not in the registry, such as GTK's, gets the previous handler's behaviour, or
  // nothing when there was none.
  XErrorHandler previous = registry().previous_error;
  return previous != nullptr ? previous(display, event) : 0;
}

// Returning lets Xlib call the connection's exit handler instead of exit().
int on_io_error(Display* display) {
  if (find(display) != nullptr) return 0;
  XIOErrorHandler previous = registry().previous_io_error;
  return previous != nullptr ? previous(display) : 0;
}

void on_io_error_exit(Display* display, void*) {
  if (X11Connection* c = find(display)) c->mark_lost();
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = registry();
    // Xlib's error handlers are process-wide, so they are set only once, and the handlers they
    // replace are kept for displays that are not ours.
    r.previous_error = XSetErrorHandler(on_error);
    r.previous_io_error = XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::optional<std::string> x11_display_name() {
  auto value = env::get("DISPLAY");
  // An empty DISPLAY counts as unset: DISPLAY="" gives no value, so open() fails with the not-set
  // message.
  if (value && value->empty()) value.reset();
  return value;
}

bool has_xkb(Display* display) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // major and minor go in as the compiled-in Xkb version; the call's answer tells whether the
  // server's version is compatible with it.
  return XkbQueryExtension(display, &opcode, &event, &error, &major, &minor);
}

Result<std::unique_ptr<X11Connection>> X11Connection::open() {
  auto name = x11_display_name();
  if (!name) return fail("no X display (DISPLAY is not set)");
  return open(*name);
}

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
  install_handlers();
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return fail(fmt::format("cannot open X display \"{}\"", name));
  std::unique_ptr<X11Connection> connection(new X11Connection(display, name));
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Registered before this code makes any request on the display, so errors from its first
    // requests are already routed to the connection.
    r.connections[display] = connection.get();
  }
  // Set per display, unlike the handlers above: once on_io_error returns for this display, Xlib
  // calls this instead of exiting.
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return connection;
}

X11Connection::X11Connection(Display* display, std::string name) : display_(display), name_(std::move(name)) {}

X11Connection::~X11Connection() {
  // Still registered while closing, so that late errors stay ours.
  XCloseDisplay(display_);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.connections.find(display_);
  // Erases only its own entry, so a newer connection that got the same Display pointer and
  // registered over this one stays registered.
  if (it != r.connections.end() && it->second == this) r.connections.erase(it);
}

Status X11Connection::sync() {
  // A lost connection sends no request at all; the second check catches a loss detected while
  // XSync was waiting.
  if (lost()) return fail(lost_error(*this));
  XSync(display_, False);
  if (lost()) return fail(lost_error(*this));
  // Errors reach the handler during XSync, so by now every error from earlier requests has been
  // recorded.
  if (auto error = take_error()) return fail(*error);
  return {};
}

std::optional<std::string> X11Connection::take_error() {
  if (!has_error_.load()) return std::nullopt;
  std::string text = std::move(error_);
  error_.clear();
  has_error_.store(false);
  return text;
}

void X11Connection::record_error(std::string text) {
  // The first error wins: two failing requests before a sync report only the first one.
  if (has_error_.load()) return;
  error_ = std::move(text);
  has_error_.store(true);
}

Error lost_error(const X11Connection& connection) { return lost_error(connection.name()); }

Error lost_error(std::string_view display_name) {
  return Error(fmt::format("lost the connection to X display \"{}\"", display_name));
}

}  // namespace vellora::platform::linux
