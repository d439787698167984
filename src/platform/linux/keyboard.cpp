// Typing through XTest on a connection of the synthesiser's own.
#include "platform/linux/x11_connection.h"  // first: see there

#include <mutex>
#include <span>
#include <thread>

#include "core/text.h"
#include "platform/keyboard.h"
#include "platform/linux/backend.h"
#include "platform/linux/key_bindings.h"
#include "platform/linux/keyboard_state.h"
#include "platform/linux/receiver_sync.h"
#include "platform/linux/typing_keymap.h"

namespace vellora::platform::linux {
namespace {

using namespace std::chrono_literals;

// How long the end of the program waits for receivers to handle the keys
// typed with bindings it gives back; those still unhandled stay bound.
constexpr auto kGiveBackLimit = 2s;
// How long a call waits for the user to let go of a modifier that would
// turn typed keys into shortcuts or other characters; then the rest of its
// text is not typed.
constexpr auto kHeldLimit = 5s;
constexpr auto kHeldPoll = 10ms;
// Keys sent between two looks at what the user holds: a modifier pressed
// while they go out reaches at most these.
constexpr std::size_t kKeysPerLook = 8;

// The bindings typing keeps between calls, for the whole process; one call
// at a time uses them.
struct SharedBindings {
  std::timed_mutex mutex;
  KeyBindings table;
};

// Waits until every receiver in the list has handled its keys, and notes it.
Status wait_handled(ReceiverSync& sync, KeyBindings& bindings, const std::vector<Delivery>& deliveries,
                    std::chrono::milliseconds limit = kAnswerLimit) {
  for (const Delivery& d : deliveries) {
    const auto asked = Clock::now();
    if (auto s = sync.wait_handled(d.receiver, d.at, limit); !s) return s;
    bindings.handled(d.receiver, asked);
  }
  return {};
}

// One type_text call: puts the keyboard into a known state and undoes every
// change it made except the bindings it keeps, also on failure.
class TypingRun {
 public:
  // `state` and `source` (the device the core keyboard followed) as the call
  // found them.
  TypingRun(X11Connection& connection, const Keymap& keymap, KeyBindings& bindings, const KeyboardState& state,
            KeyboardSource source)
      : c_(connection),
        d_(connection.get()),
        keymap_(keymap),
        bindings_(bindings),
        sync_(connection),
        receiver_(sync_.focused()),
        locks_(state.locks),
        group_(state.locks.group),
        // Caps Lock and a locked shortcut modifier (sticky keys) would change
        // every key; they are lifted while typing.
        lifted_locks_((state.locks.caps ? LockMask : 0u) | (state.locks.other_mods & keymap.shortcut_modifiers())),
        kept_locks_(state.locks.other_mods & ~keymap.shortcut_modifiers()),
        source_(source) {}

  ~TypingRun() {
    if (c_.lost()) return;
    release_shift();
    // Borrowed keys go back once the receiver has handled what was typed
    // with them; if it does not, they stay until the next call or the end.
    if (auto borrowed = bindings_.borrowed(); !borrowed.empty()) {
      if (wait_handled(sync_, bindings_, bindings_.unhandled_on(borrowed))) {
        (void)bindings_.give_back(c_, borrowed);
        restate_due_ = true;
      }
    }
    // The user's keyboard gets the core keyboard back, so that their next
    // key does not announce a new keyboard to Qt, which would then read it
    // in the first group and without locks.
    if (begun_ && source_.users()) {
      move_core_keyboard_to(c_, source_.device);
      restate_due_ = true;
    }
    // Lock states apply to the key events the server handles before this
    // point, and each key event carries its group, so they can be put back
    // at once. Each is a change of the state that Qt hears.
    bool changed = false;
    if (begun_ && lifted_locks_ != 0) {
      XkbLockModifiers(d_, XkbUseCoreKbd, lifted_locks_, lifted_locks_);
      changed = true;
    }
    if (group_ != locks_.group) {
      XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(locks_.group));
      changed = true;
    }
    // Latches are put back after the last key, which would have taken them.
    if (latched_mods_ != 0) XkbLatchModifiers(d_, XkbUseCoreKbd, latched_mods_, latched_mods_);
    if (latched_group_ != 0) XkbLatchGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(latched_group_));
    changed = changed || latched_mods_ != 0 || latched_group_ != 0;
    if (restate_due_ && !changed && !locks_.plain()) {
      restate(d_, keymap_.unused_modifier(), locks_.other_mods | (locks_.caps ? LockMask : 0u));
    }
    XSync(d_, False);
  }

  // Stretch by stretch: the places a stretch rebinds are rebound once the
  // keys typed with them have been handled, all in one request, and then
  // its keys are typed, each in its layout group, a few at a time while
  // the user's hands are off the modifiers.
  Status type(const std::vector<Stroke>& strokes) {
    const Receiver& receiver = receiver_;
    std::size_t i = 0;
    while (i < strokes.size()) {
      const KeyBindings::Stretch stretch = bindings_.plan(keymap_, strokes, i, group_);
      if (stretch.end == i) {
        // The keycodes found free were all taken meanwhile.
        if (bindings_.borrow(c_, keymap_, strokes)) continue;
        return fail("the keyboard mapping has no key to type this character with");
      }
      if (!stretch.rebind.empty()) {
        // No key is held while the call waits: what the user types
        // meanwhile is not shifted, and a process killed here leaves none.
        // Qt also loses a Shift held across a change of the mapping.
        release_shift();
        if (auto s = wait_handled(sync_, bindings_, bindings_.unhandled(stretch)); !s) return s;
        auto bound = bindings_.bind(c_, stretch);
        if (!bound) return fail(bound.error());
        if (!*bound) continue;  // another process took a keycode meanwhile: planned anew
        restate_due_ = true;
        // The keys wait until the receiver has the new mapping. Clients
        // that take no pings read the state from each key.
        if (receiver.answers_pings) {
          if (auto s = wait_handled(sync_, bindings_, {{receiver, Clock::now()}}); !s) return s;
        }
      }
      const std::span<const Key> keys(stretch.keys);
      for (std::size_t k = 0; k < keys.size(); k += kKeysPerLook) {
        const auto batch = keys.subspan(k, std::min(kKeysPerLook, keys.size() - k));
        if (auto s = wait_for_free_hands(batch); !s) {
          if (k > 0) bindings_.delivered(stretch, receiver, Clock::now());
          return s;
        }
        if (!begun_) begin();
        for (const Key& key : batch) press(key);
      }
      if (auto s = c_.sync(); !s) return s;
      bindings_.delivered(stretch, receiver, Clock::now());
      i = stretch.end;
    }
    return {};
  }

 private:
  // Just before the first key, once the user's hands are free.
  void begin() {
    begun_ = true;
    // Qt reads keys in the first group, without locked modifiers, after the
    // core keyboard comes to XTest's device (with the first key of ours) and
    // after a layout reload (see keyboard_state.h). Only a change of the
    // state after both sets it right, so the core keyboard moves first.
    if (!typed_as_plain()) {
      if (!source_.xtest) move_core_keyboard_to_xtest(c_);
      if (lifted_locks_ == 0) restate(d_, keymap_.unused_modifier(), kept_locks_);
    }
    if (lifted_locks_ != 0) XkbLockModifiers(d_, XkbUseCoreKbd, lifted_locks_, 0);
  }

  // Waits until the user holds nothing that would change the batch's keys
  // or make shortcuts of them; fails once that takes longer than
  // kHeldLimit. The user's keys are never lifted for them. A latch (sticky
  // keys) is taken off for the call and put back at its end, as the user's
  // next key would have it.
  Status wait_for_free_hands(std::span<const Key> batch) {
    release_shift();  // so that the state shows the user's keys alone
    const auto deadline = Clock::now() + kHeldLimit;
    for (;;) {
      const KeyboardState state = read_state(d_);
      if (c_.lost()) return fail(lost_error(c_));
      if (state.latched_mods != 0) {
        XkbLatchModifiers(d_, XkbUseCoreKbd, state.latched_mods, 0);
        latched_mods_ |= state.latched_mods;
      }
      if (state.latched_group != 0) {
        // A group latch adds to the one in force.
        XkbLatchGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(-state.latched_group));
        latched_group_ += state.latched_group;
      }
      const InTheWay held = keymap_.in_the_way(batch, state.held_mods, state.held_group);
      if (!held.any()) return {};
      if (Clock::now() >= deadline) return fail(held_too_long(held));
      std::this_thread::sleep_for(kHeldPoll);
    }
  }

  Error held_too_long(const InTheWay& held) {
    std::vector<std::string> names;
    for (KeyCode code : held_down(d_, keymap_.keys_setting(held.mods))) {
      const char* name = XKeysymToString(XkbKeycodeToKeysym(d_, code, 0, 0));
      names.push_back(name != nullptr ? name : fmt::format("keycode {}", code));
    }
    if (names.empty()) names.push_back(held.group ? "a group-shift key" : "a modifier key");
    return Error(fmt::format("{} still held down after {} s: the rest of the text is not typed",
                             text::join(names, " + "), std::chrono::seconds(kHeldLimit).count()));
  }

  void press(const Key& key) {
    if (key.group != group_) {
      XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(key.group));
      group_ = key.group;
      restate_due_ = false;
    }
    if (restate_due_) {
      if (!typed_as_plain()) restate(d_, keymap_.unused_modifier(), kept_locks_);
      restate_due_ = false;
    }
    if (key.shift != shift_down_) {
      XTestFakeKeyEvent(d_, keymap_.shift(), key.shift, CurrentTime);
      shift_down_ = key.shift;
    }
    XTestFakeKeyEvent(d_, key.code, True, CurrentTime);
    XTestFakeKeyEvent(d_, key.code, False, CurrentTime);
  }

  // Whether the keys are typed in the state a receiver that started its
  // own afresh assumes.
  bool typed_as_plain() const { return group_ == 0 && kept_locks_ == 0; }

  void release_shift() {
    if (shift_down_) XTestFakeKeyEvent(d_, keymap_.shift(), False, CurrentTime);
    shift_down_ = false;
  }

  X11Connection& c_;
  Display* d_;
  const Keymap& keymap_;
  KeyBindings& bindings_;
  ReceiverSync sync_;
  const Receiver receiver_;  // the window with the keyboard focus
  const Locks locks_;
  int group_;  // locked now
  const unsigned lifted_locks_;  // locked modifiers lifted while typing
  const unsigned kept_locks_;    // the others
  unsigned latched_mods_ = 0;    // latches taken off, to put back at the end
  int latched_group_ = 0;
  bool begun_ = false;  // the first key has gone out (and the locks are lifted)
  bool shift_down_ = false;
  // The mapping has changed since the state last did: a Qt receiver reads
  // keys in the first group, without locked modifiers, until it does.
  bool restate_due_ = false;
  const KeyboardSource source_;  // the device the core keyboard followed before the call
};

class XTestKeyboard : public Keyboard {
 public:
  XTestKeyboard(std::unique_ptr<X11Connection> connection, SharedBindings& bindings)
      : c_(std::move(connection)), bindings_(bindings) {}

  Status type_text(std::string_view text) override {
    if (c_->lost()) return fail(lost_error(*c_));
    const std::vector<Stroke> strokes = strokes_for(text);
    if (strokes.empty()) return {};
    std::lock_guard lock(bindings_.mutex);
    KeyBindings& table = bindings_.table;
    table.use_display(c_->name());
    const KeyboardState state = read_state(c_->get());
    auto keymap = Keymap::read(c_->get(), state.locks.other_mods);
    if (c_->lost()) return fail(lost_error(*c_));
    if (!keymap) return fail(keymap.error());
    // A Shift that a typing process left down when it died would turn
    // letters into capitals (one the user holds is waited for).
    if ((state.held_mods & ShiftMask) != 0) lift_leftover_keys(*c_, keymap->shift_keys());
    const KeyboardSource source = read_keyboard_source(*c_);
    table.take_stock(*c_, *keymap, strokes);
    Status result;
    {
      TypingRun run(*c_, *keymap, table, state, source);
      result = run.type(strokes);
    }
    if (!result) return result;
    return c_->sync();
  }

 private:
  std::unique_ptr<X11Connection> c_;
  SharedBindings& bindings_;
};

Result<std::unique_ptr<X11Connection>> open_with_xtest() {
  auto connection = X11Connection::open();
  if (!connection) return fail(connection.error());
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*connection)->get(), &event, &error, &major, &minor)) {
    return fail(fmt::format("X display \"{}\" has no XTest extension", (*connection)->name()));
  }
  return connection;
}

// The trust check keeps one connection open between calls: the window asks
// every 1.5 s, and connecting costs several times the question itself. Each
// call still asks the server (a round trip), so a server that went away,
// lost its XTest extension or was replaced is noticed at once; a lost
// connection, or one to a display other than DISPLAY's, is opened anew.
class TrustCheck {
 public:
  bool ask() {
    std::lock_guard lock(mutex_);
    const auto display = x11_display_name();
    if (connection_ && (connection_->lost() || !display || connection_->name() != *display)) connection_.reset();
    if (connection_ && has_xtest(*connection_)) return true;
    // Lost on the way (the server went away and may be back) or never open.
    connection_.reset();
    auto opened = open_with_xtest();
    if (!opened) return false;
    connection_ = std::move(*opened);
    return true;
  }

 private:
  static bool has_xtest(X11Connection& c) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(c.get(), &event, &error, &major, &minor) && !c.lost();
  }

  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
};

class XTestKeyboards final : public KeyboardBackend {
 public:
  Result<std::unique_ptr<Keyboard>> create_keyboard() override {
    auto connection = open_with_xtest();
    if (!connection) return fail(connection.error());
    return std::make_unique<XTestKeyboard>(std::move(*connection), *bindings_);
  }

  bool accessibility_trusted() override {
    static TrustCheck* check = new TrustCheck;  // never closed: other threads may ask while the process exits
    return check->ask();
  }

  void give_back_bound_keys() override {
    std::unique_lock lock(bindings_->mutex, std::defer_lock);
    // A call still waiting for a stopped receiver must not hold up the end.
    if (!lock.try_lock_for(kGiveBackLimit)) return;
    KeyBindings& table = bindings_->table;
    if (table.empty()) return;
    auto connection = X11Connection::open();
    if (!connection) return;
    X11Connection& c = **connection;
    table.use_display(c.name());
    auto keymap = Keymap::read(c.get(), 0);
    if (!keymap || c.lost()) return;
    table.take_stock(c, *keymap, {});
    {
      ReceiverSync sync(c);
      (void)wait_handled(sync, table, table.unhandled_on({}), kGiveBackLimit);
    }
    (void)table.give_back(c, table.held(), /*only_handled=*/true);
    // So that the user's own keys give their group's letters in Qt.
    if (const Locks locks = read_locks(c.get()); !locks.plain()) {
      restate(c.get(), keymap->unused_modifier(), locks.other_mods | (locks.caps ? LockMask : 0u));
    }
    (void)c.sync();
  }

 private:
  SharedBindings* bindings_ = new SharedBindings;  // never freed: other threads may type while the process exits
};

}  // namespace

KeyboardBackend& keyboard_backend() {
  static XTestKeyboards keyboards;
  return keyboards;
}

}  // namespace vellora::platform::linux
