// Typing through XTest on a connection of the synthesiser's own.
#include "platform/linux/x11_connection.h"  // first: see there

#include <xkbcommon/xkbcommon.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/text.h"
#include "platform/keyboard.h"
#include "platform/linux/backend.h"

namespace vellora::platform::linux {
namespace {

using namespace std::chrono_literals;

// A client turns a keycode into a character with the mapping it holds when
// it handles the key, and it may learn of a later change as soon as it reads
// it, before handling keys read earlier. So the keymap must not change again
// until the focused client has handled every key typed with the current one.
constexpr auto kSyncLimit = 2000ms;
// Without an answer to wait for: a pause after binding, and one before the
// mapping changes again that grows with the keys still to be handled.
constexpr auto kAfterBind = 15ms;
constexpr auto kBeforeUnbind = 100ms;
constexpr auto kPerKey = 200us;
// Keys of other applications taken over only when the keymap has no free
// keycode at all.
constexpr std::size_t kMaxBorrowed = 8;

// One key stroke to type: a character, or a function key (Return, Tab).
struct Stroke {
  KeySym keysym;
  char32_t ch;  // 0 for a function key
};

KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms are the code point
  return 0x01000000 | c;
}

std::vector<Stroke> strokes_for(std::string_view text) {
  std::vector<Stroke> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::decode_utf8(text, pos).value_or(U'\uFFFD');
    if (c == U'\r') {
      if (pos < text.size() && text[pos] == '\n') continue;  // CR LF is one line break
      out.push_back({XK_Return, 0});
    } else if (c == U'\n') {
      out.push_back({XK_Return, 0});
    } else if (c == U'\t') {
      out.push_back({XK_Tab, 0});
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // Other control characters have no key and no glyph.
    } else {
      out.push_back({keysym_for(c), c});
    }
  }
  return out;
}

struct Key {
  KeyCode code = 0;
  bool shift = false;
  bool any_level = false;  // a temporary binding: the same symbol with or without Shift
};

// The keyboard mapping at the start of a call.
class Keymap {
 public:
  static Result<Keymap> read(Display* display) {
    Keymap m;
    XDisplayKeycodes(display, &m.min_, &m.max_);
    const int count = m.max_ - m.min_ + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(m.min_), count, &m.per_);
    if (syms == nullptr) return fail("cannot read the keyboard mapping");
    m.syms_.assign(syms, syms + static_cast<std::size_t>(count) * m.per_);
    XFree(syms);

    if (XModifierKeymap* mods = XGetModifierMapping(display)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
        if (KeyCode code = mods->modifiermap[i]) {
          m.modifiers_.insert(code);
          if (i < mods->max_keypermod && m.shift_ == 0) m.shift_ = code;  // row 0 is Shift
        }
      }
      XFreeModifiermap(mods);
    }

    // Unshifted symbols win over shifted ones, lower keycodes over higher.
    for (int level = 0; level < std::min(m.per_, 2); ++level) {
      for (int code = m.min_; code <= m.max_; ++code) {
        if (m.modifiers_.contains(static_cast<KeyCode>(code))) continue;
        const KeySym sym = m.sym(code, level);
        if (sym == NoSymbol || IsKeypadKey(sym)) continue;
        const Key key{static_cast<KeyCode>(code), level == 1, false};
        if (level == 1 && m.shift_ == 0) continue;
        m.by_keysym_.try_emplace(sym, key);
        if (const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym))) m.by_char_.try_emplace(c, key);
      }
    }
    for (int code = m.min_; code <= m.max_; ++code) {
      bool empty = true;
      for (int i = 0; i < m.per_ && empty; ++i) empty = m.sym(code, i) == NoSymbol;
      if (empty && !m.modifiers_.contains(static_cast<KeyCode>(code))) m.spare_.push_back(static_cast<KeyCode>(code));
    }
    return m;
  }

  std::optional<Key> find(const Stroke& s) const {
    if (s.ch != 0) {
      auto it = by_char_.find(s.ch);
      if (it != by_char_.end()) return it->second;
      return std::nullopt;
    }
    auto it = by_keysym_.find(s.keysym);
    if (it != by_keysym_.end()) return it->second;
    return std::nullopt;
  }

  // Keycodes free to bind for the length of a call: unused ones, or else a
  // few keys (not modifiers) that the text does not need.
  std::vector<KeyCode> scratch_keys(const std::vector<Stroke>& strokes) const {
    if (!spare_.empty()) return spare_;
    std::set<KeyCode> needed;
    for (const Stroke& s : strokes) {
      if (auto key = find(s)) needed.insert(key->code);
    }
    std::vector<KeyCode> out;
    for (int code = max_; code >= min_ && out.size() < kMaxBorrowed; --code) {
      const auto k = static_cast<KeyCode>(code);
      if (!modifiers_.contains(k) && !needed.contains(k)) out.push_back(k);
    }
    return out;
  }

  KeyCode shift() const { return shift_; }
  int per() const { return per_; }
  std::vector<KeySym> row(KeyCode code) const {
    auto first = syms_.begin() + static_cast<std::ptrdiff_t>(code - min_) * per_;
    return std::vector<KeySym>(first, first + per_);
  }

 private:
  KeySym sym(int code, int index) const { return syms_[static_cast<std::size_t>(code - min_) * per_ + index]; }

  int min_ = 0;
  int max_ = 0;
  int per_ = 0;
  std::vector<KeySym> syms_;
  std::set<KeyCode> modifiers_;
  KeyCode shift_ = 0;
  std::unordered_map<KeySym, Key> by_keysym_;
  std::unordered_map<char32_t, Key> by_char_;
  std::vector<KeyCode> spare_;
};

// Tells when the focused client has handled every event sent to it so far:
// it answers a _NET_WM_PING sent now only after the events queued before
// it. Most toolkits answer pings (GTK, Qt, browsers); xterm and other old
// clients do not, and there a pause has to do.
class FocusSync {
 public:
  // None when the focused window does not take pings.
  static std::unique_ptr<FocusSync> find(X11Connection& c) {
    Display* d = c.get();
    auto sync = look_up(d);
    // A focused window that went away in the meantime is no typing error.
    XSync(d, False);
    (void)c.take_error();
    return sync;
  }

  ~FocusSync() { XSelectInput(d_, DefaultRootWindow(d_), NoEventMask); }

  // Pings the window and waits for the answer, at most `limit`.
  bool wait(X11Connection& c, std::chrono::milliseconds limit) {
    const bool answered = ping(limit);
    XSync(d_, False);
    (void)c.take_error();
    return answered;
  }

 private:
  static std::unique_ptr<FocusSync> look_up(Display* d) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    // The focus may rest on a child of the window that speaks the protocol.
    for (Window w = focus; w != None && w != PointerRoot;) {
      Atom* protocols = nullptr;
      int count = 0;
      if (XGetWMProtocols(d, w, &protocols, &count) != 0) {
        const bool takes_ping = std::find(protocols, protocols + count, ping) != protocols + count;
        XFree(protocols);
        if (takes_ping) return std::unique_ptr<FocusSync>(new FocusSync(d, w, ping));
        return nullptr;
      }
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
      if (children != nullptr) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    return nullptr;
  }

  bool ping(std::chrono::milliseconds limit) {
    const long id = ++serial_;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = protocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(ping_);
    ev.xclient.data.l[1] = id;
    ev.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d_, window_, False, NoEventMask, &ev);
    XFlush(d_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (XPending(d_) > 0) {
        XEvent answer;
        XNextEvent(d_, &answer);
        if (answer.type == ClientMessage && answer.xclient.message_type == protocols_ &&
            static_cast<Atom>(answer.xclient.data.l[0]) == ping_ && answer.xclient.data.l[1] == id) {
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
  }

  FocusSync(Display* d, Window window, Atom ping)
      : d_(d), window_(window), ping_(ping), protocols_(XInternAtom(d, "WM_PROTOCOLS", False)) {
    // The answer goes to the root window, to those who listen for its
    // children's changes.
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  }

  Display* d_;
  Window window_;
  Atom ping_;
  Atom protocols_;
  long serial_ = 0x564C0000;  // any value: the answer echoes it
};

// One type_text call: puts the keyboard into a known state and undoes every
// change it made, also on failure.
class TypingRun {
 public:
  TypingRun(X11Connection& connection, const Keymap& keymap) : c_(connection), d_(connection.get()), keymap_(keymap) {}

  ~TypingRun() {
    if (c_.lost()) return;
    release_shift();
    if (!originals_.empty()) settle();
    restore_bindings();
    // Lock states apply to the key events the server handles before this
    // point, so they can be put back at once.
    if (caps_locked_) XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    if (group_ != 0) XkbLockGroup(d_, XkbUseCoreKbd, group_);
    XSync(d_, False);
  }

  // Caps Lock would turn letters into capitals and another layout group
  // would give other symbols for the same keys.
  void neutral_state() {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d_, &opcode, &event, &error, &major, &minor)) return;
    XkbStateRec state{};
    if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success) return;
    if (state.locked_mods & LockMask) {
      caps_locked_ = true;
      XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
    }
    if (state.locked_group != 0) {
      group_ = state.locked_group;
      XkbLockGroup(d_, XkbUseCoreKbd, 0);
    }
  }

  Status type(const std::vector<Stroke>& strokes) {
    const std::vector<KeyCode> scratch = keymap_.scratch_keys(strokes);
    std::size_t i = 0;
    while (i < strokes.size()) {
      // The next batch: from i up to the first stroke that would need more
      // scratch keys than there are.
      std::unordered_map<KeySym, Key> batch;
      std::size_t end = i;
      for (; end < strokes.size(); ++end) {
        const Stroke& s = strokes[end];
        if (keymap_.find(s) || batch.contains(s.keysym)) continue;
        if (batch.size() == scratch.size()) break;
        if (batch.empty() && !originals_.empty()) settle();
        const KeyCode code = scratch[batch.size()];
        bind(code, s.keysym);
        batch.emplace(s.keysym, Key{code, false, true});
      }
      if (scratch.empty() && end == i) return fail("the keyboard mapping has no key to type this character with");
      if (!batch.empty()) {
        if (auto s = c_.sync(); !s) return s;
        std::this_thread::sleep_for(kAfterBind);
      }
      for (; i < end; ++i) {
        const Stroke& s = strokes[i];
        auto key = keymap_.find(s);
        press(key ? *key : batch.at(s.keysym));
      }
      if (auto s = c_.sync(); !s) return s;
    }
    return {};
  }

 private:
  // Before the mapping changes again: the focused client must have handled
  // the keys typed with the current one.
  void settle() {
    if (!sync_tried_) {
      sync_tried_ = true;
      sync_ = FocusSync::find(c_);
    }
    if (!sync_ || !sync_->wait(c_, kSyncLimit)) std::this_thread::sleep_for(kBeforeUnbind + kPerKey * keys_since_change_);
    keys_since_change_ = 0;
  }

  void bind(KeyCode code, KeySym sym) {
    if (!originals_.contains(code)) originals_.emplace(code, keymap_.row(code));
    std::vector<KeySym> row(static_cast<std::size_t>(keymap_.per()), NoSymbol);
    row[0] = sym;
    if (row.size() > 1) row[1] = sym;
    XChangeKeyboardMapping(d_, code, keymap_.per(), row.data(), 1);
  }

  void restore_bindings() {
    for (auto& [code, row] : originals_) XChangeKeyboardMapping(d_, code, keymap_.per(), row.data(), 1);
    originals_.clear();
  }

  void press(const Key& key) {
    if (!key.any_level && key.shift != shift_down_) {
      XTestFakeKeyEvent(d_, keymap_.shift(), key.shift, CurrentTime);
      shift_down_ = key.shift;
    }
    XTestFakeKeyEvent(d_, key.code, True, CurrentTime);
    XTestFakeKeyEvent(d_, key.code, False, CurrentTime);
    ++keys_since_change_;
  }

  void release_shift() {
    if (shift_down_) XTestFakeKeyEvent(d_, keymap_.shift(), False, CurrentTime);
    shift_down_ = false;
  }

  X11Connection& c_;
  Display* d_;
  const Keymap& keymap_;
  std::unordered_map<KeyCode, std::vector<KeySym>> originals_;
  std::unique_ptr<FocusSync> sync_;
  bool sync_tried_ = false;
  long keys_since_change_ = 0;
  bool shift_down_ = false;
  bool caps_locked_ = false;
  int group_ = 0;
};

class XTestKeyboard : public Keyboard {
 public:
  explicit XTestKeyboard(std::unique_ptr<X11Connection> connection) : c_(std::move(connection)) {}

  Status type_text(std::string_view text) override {
    if (c_->lost()) return fail(lost_error(*c_));
    const std::vector<Stroke> strokes = strokes_for(text);
    if (strokes.empty()) return {};
    auto keymap = Keymap::read(c_->get());
    if (c_->lost()) return fail(lost_error(*c_));
    if (!keymap) return fail(keymap.error());
    Status result;
    {
      TypingRun run(*c_, *keymap);
      run.neutral_state();
      result = run.type(strokes);
    }
    if (!result) return result;
    return c_->sync();
  }

 private:
  std::unique_ptr<X11Connection> c_;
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

class XTestKeyboards final : public KeyboardBackend {
 public:
  Result<std::unique_ptr<Keyboard>> create_keyboard() override {
    auto connection = open_with_xtest();
    if (!connection) return fail(connection.error());
    return std::make_unique<XTestKeyboard>(std::move(*connection));
  }

  bool accessibility_trusted() override { return open_with_xtest().has_value(); }
};

}  // namespace

KeyboardBackend& keyboard_backend() {
  static XTestKeyboards keyboards;
  return keyboards;
}

}  // namespace vellora::platform::linux
