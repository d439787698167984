// Global shortcuts as passive key grabs on the X root window, on GTK's own
// display connection: the key events arrive through a GDK event filter on the
// event-loop thread, and X errors are caught with GDK's error traps.
#include "platform/linux/desktop.h"

// After our headers: Xlib defines macros (Status, Bool, …) that clash with our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>

namespace vellora::platform::linux {
namespace {

// Every registration failure carries the FailedToRegister code, with the detail given both on its
// own and inside the message.
ServiceError failed(std::string detail) {
  return ServiceError{"FailedToRegister", detail, "the shortcut cannot be registered: " + detail};
}

class X11Shortcuts : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(GtkRuntime& rt) : rt_(rt) {
    GdkDisplay* gdk = gdk_display_get_default();
    // Null when GDK is not running on X11; ok() then reports false and grab fails with no X
    // display.
    display_ = GDK_IS_X11_DISPLAY(gdk) ? GDK_DISPLAY_XDISPLAY(gdk) : nullptr;
    if (display_ == nullptr) return;
    // Passive grabs on the root window catch the keys whichever window has focus.
    root_ = DefaultRootWindow(display_);
    read_modifier_masks();
    // A held key then repeats its press only, which is ignored below.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    // A null window filters events for all windows, so root-window key events reach filter; the
    // filter is removed again in the destructor.
    gdk_window_add_filter(nullptr, &X11Shortcuts::filter, this);
  }

  ~X11Shortcuts() override {
    if (display_ == nullptr) return;
    // The filter goes first so that no key event reaches this object while it is being torn down.
    gdk_window_remove_filter(nullptr, &X11Shortcuts::filter, this);
    ungrab_all();
  }

  bool ok() const { return display_ != nullptr; }

  std::expected<void, ServiceError> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    std::expected<void, ServiceError> result;
    // X requests on GDK's connection are made on the event-loop thread; run_sync runs grab inline
    // when already there, so a shortcut handler may register shortcuts.
    auto ran = rt_.run_sync([&] { result = grab(shortcut, std::move(handler)); });
    // run_sync fails only when the loop ended before the task ran; result is then still its
    // default value, so the loop's error is reported instead.
    if (!ran) return std::unexpected(failed(ran.error().message()));
    return result;
  }

  std::expected<void, ServiceError> unregister_all() override {
    auto ran = rt_.run_sync([&] {
      // The grabs are released before the list is cleared, since ungrabbing needs each stored
      // keycode and modifier set.
      ungrab_all();
      std::lock_guard lock(mutex_);
      grabs_.clear();
    });
    if (!ran) return std::unexpected(ServiceError{"FailedToUnregister", ran.error().message(), ran.error().message()});
    return {};
  }

  std::vector<Shortcut> registered() const override {
    std::lock_guard lock(mutex_);
    std::vector<Shortcut> out;
    for (const auto& g : grabs_) out.push_back(g.shortcut);
    return out;
  }

 private:
  // down is true between a matched press and its release; it lets a repeated press be ignored and
  // lets a release match without checking modifiers.
  struct Grab {
    Shortcut shortcut;
    unsigned keycode;
    unsigned modifiers;
    ShortcutHandler handler;
    bool down = false;
  };

  // Releases every grab; errors (a key no longer grabbed) are ignored.
  void ungrab_all() {
    GdkDisplay* gdk = gdk_display_get_default();
    // The error trap keeps X errors from these requests away from the default handler.
    gdk_x11_display_error_trap_push(gdk);
    for (const auto& g : grabs_) ungrab(g.keycode, g.modifiers);
    gdk_x11_display_error_trap_pop_ignored(gdk);
  }

  void read_modifier_masks() {
    // The modifier map has 8 rows (Shift, Lock, Control, Mod1 to Mod5), each holding up to
    // max_keypermod keycodes, with zero in unused slots.
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map == nullptr) return;
    auto mask_of = [&](KeySym sym) -> unsigned {
      KeyCode code = XKeysymToKeycode(display_, sym);
      if (code == 0) return 0;
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          // The row holding the key gives its mask: Alt_L found in row 3 yields 1 << 3, which is
          // Mod1Mask.
          if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
        }
      }
      return 0;
    };
    // A key that is unmapped or sits on no modifier row keeps the default mask from the field
    // initialiser.
    if (unsigned m = mask_of(XK_Alt_L)) alt_mask_ = m;
    if (unsigned m = mask_of(XK_Super_L)) super_mask_ = m;
    if (unsigned m = mask_of(XK_Num_Lock)) num_lock_mask_ = m;
    XFreeModifiermap(map);
  }

  unsigned x_modifiers(std::uint8_t mods) const {
    unsigned m = 0;
    if (mods & kAlt) m |= alt_mask_;
    if (mods & kSuper) m |= super_mask_;
    if (mods & kControl) m |= ControlMask;
    if (mods & kShift) m |= ShiftMask;
    return m;
  }

  // The grab also with CapsLock and NumLock on, which X counts as modifiers.
  std::array<unsigned, 4> variants(unsigned mods) const {
    // Example: Control+Alt with NumLock on Mod2 grabs ControlMask|Mod1Mask alone, with LockMask,
    // with Mod2Mask and with both, so the shortcut fires with either lock on.
    return {mods, mods | LockMask, mods | num_lock_mask_, mods | LockMask | num_lock_mask_};
  }

  void ungrab(unsigned keycode, unsigned mods) {
    for (unsigned m : variants(mods)) XUngrabKey(display_, static_cast<int>(keycode), m, root_);
  }

  // Loop thread.
  std::expected<void, ServiceError> grab(const Shortcut& shortcut, ShortcutHandler handler) {
    if (display_ == nullptr) return std::unexpected(failed("no X display"));
    {
      std::lock_guard lock(mutex_);
      // The list is checked under the lock, but the lock is dropped for the X requests and taken
      // again only to append.
      for (const auto& g : grabs_) {
        if (g.shortcut == shortcut) {
          return std::unexpected(ServiceError{"AlreadyRegistered", shortcut.to_string(),
                                             shortcut.to_string() + " is already registered"});
        }
      }
    }
    auto sym = keysym_for(shortcut.key);
    if (!sym) return std::unexpected(failed("no key symbol for " + shortcut.key));
    // Zero means that no key in the current keyboard map produces that keysym.
    KeyCode keycode = XKeysymToKeycode(display_, *sym);
    if (keycode == 0) return std::unexpected(failed(shortcut.key + " is not on the keyboard map"));
    unsigned mods = x_modifiers(shortcut.modifiers);

    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    // Each variant is a separate grab; a conflict with another client's grab shows up as an error
    // when the trap is popped.
    for (unsigned m : variants(mods)) XGrabKey(display_, keycode, m, root_, False, GrabModeAsync, GrabModeAsync);
    int error = gdk_x11_display_error_trap_pop(gdk);
    if (error != 0) {
      // Undo the variants that did succeed; the others belong to someone else
      // and are left alone by the server.
      gdk_x11_display_error_trap_push(gdk);
      ungrab(keycode, mods);
      gdk_x11_display_error_trap_pop_ignored(gdk);
      // BadAccess is the error the server sends when another client already holds a grab on that
      // key and modifier combination.
      if (error == BadAccess) {
        return std::unexpected(failed(shortcut.to_string() + " is already grabbed by another program (BadAccess)"));
      }
      char text[256] = {0};
      XGetErrorText(display_, error, text, sizeof text);
      return std::unexpected(failed(shortcut.to_string() + ": " + text));
    }
    std::lock_guard lock(mutex_);
    // The stored modifiers are the plain ones without lock bits, which is what on_key compares
    // against.
    grabs_.push_back({shortcut, keycode, mods, std::move(handler)});
    return {};
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    // Other event types and windows pass on to GDK; only key events reported on the root window
    // can come from these grabs.
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    // GDK_FILTER_REMOVE keeps GDK from handling a key that matched a grab.
    return self->on_key(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  // Loop thread.
  bool on_key(const XKeyEvent& key) {
    // Lock and NumLock are left out: with NumLock on, a Control+Alt press has state
    // Control|Mod1|Mod2, and masking leaves Control|Mod1, which equals the stored modifiers.
    const unsigned relevant = ShiftMask | ControlMask | alt_mask_ | super_mask_;
    ShortcutHandler handler;
    Shortcut shortcut;
    ShortcutState state;
    {
      std::lock_guard lock(mutex_);
      Grab* match = nullptr;
      for (auto& g : grabs_) {
        if (g.keycode != key.keycode) continue;
        // The release may come after the modifiers were let go.
        if (key.type == KeyRelease ? g.down : (key.state & relevant) == g.modifiers) {
          match = &g;
          break;
        }
      }
      if (match == nullptr) return false;
      if (key.type == KeyPress) {
        // Detectable auto-repeat sends repeated presses without releases, so a second press while
        // down is swallowed without calling the handler.
        if (match->down) return true;  // auto-repeat
        match->down = true;
        state = ShortcutState::Pressed;
      } else {
        match->down = false;
        state = ShortcutState::Released;
      }
      // Copied out so the handler runs without the mutex; it may register or list shortcuts, and
      // those calls take the same mutex.
      handler = match->handler;
      shortcut = match->shortcut;
    }
    if (handler) rt_.guarded([&] { handler(ShortcutEvent{shortcut, state}); });
    return true;
  }

  GtkRuntime& rt_;
  Display* display_ = nullptr;
  ::Window root_ = 0;
  unsigned alt_mask_ = Mod1Mask;
  unsigned super_mask_ = Mod4Mask;
  unsigned num_lock_mask_ = Mod2Mask;
  mutable std::mutex mutex_;
  std::vector<Grab> grabs_;
};

}  // namespace

Result<std::shared_ptr<GlobalShortcuts>> make_x11_shortcuts(GtkRuntime& rt) {
  auto service = std::make_shared<X11Shortcuts>(rt);
  // On failure the service is released here, and its destructor returns early because display_ is
  // null.
  if (!service->ok()) return fail("global shortcuts need an X display");
  return std::shared_ptr<GlobalShortcuts>(service);
}

}  // namespace vellora::platform::linux
