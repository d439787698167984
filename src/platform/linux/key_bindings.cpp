#include "platform/linux/key_bindings.h"

#include <algorithm>
#include <memory>
#include <tuple>

namespace vellora::platform::linux {
namespace {

struct XkbMapDeleter {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};
using XkbMap = std::unique_ptr<XkbDescRec, XkbMapDeleter>;

bool has_xkb(Display* d) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  return XkbQueryExtension(d, &opcode, &event, &error, &major, &minor);
}

}  // namespace

std::set<KeyCode> KeyBindings::keycodes(const std::string& display) {
  if (display != display_) {
    *this = KeyBindings();
    display_ = display;
  }
  std::set<KeyCode> out;
  for (const auto& [code, held] : held_) out.insert(code);
  return out;
}

void KeyBindings::take_stock(X11Connection& c, const Keymap& keymap, const std::vector<Stroke>& strokes) {
  // Bindings someone else has replaced (a new layout, another program) are
  // theirs now.
  for (auto it = held_.begin(); it != held_.end();) {
    KeySym want[2] = {NoSymbol, NoSymbol};
    for (const Place& p : places_) {
      if (p.code == it->first) want[p.level] = p.sym;
    }
    const auto [plain, shifted] = keymap.levels(it->first);
    const bool ours = plain == want[0] && (want[1] == NoSymbol || shifted == want[1]);
    it = ours ? std::next(it) : held_.erase(it);
  }
  std::erase_if(places_, [&](const Place& p) { return !held_.contains(p.code); });
  borrowing_.clear();
  add_free_places(keymap.spare());
  if (!places_.empty()) return;

  // Borrowed keys get symbols of ours through XKB, which would leave a
  // key's actions in place: only keys without any are taken.
  if (!has_xkb(c.get())) return;
  XkbMap xkb(XkbGetMap(c.get(), XkbKeyActionsMask, XkbUseCoreKbd));
  if (!xkb) return;
  std::vector<KeyCode> free;
  for (KeyCode code : keymap.borrowable(strokes)) {
    if (!XkbKeyHasActions(xkb.get(), code)) free.push_back(code);
  }
  borrowing_.insert(free.begin(), free.end());
  add_free_places(free);
}

void KeyBindings::add_free_places(const std::vector<KeyCode>& codes) {
  for (KeyCode code : codes) {
    for (int level = 0; level < 2; ++level) places_.push_back({code, level, NoSymbol, 0, {}});
  }
}

bool KeyBindings::handled(const Place& place) const {
  const auto now = Clock::now();
  return std::all_of(place.deliveries.begin(), place.deliveries.end(), [&](const Delivery& d) {
    return !d.receiver.answers_pings && now >= d.at + kHandleTime;
  });
}

std::optional<std::size_t> KeyBindings::find(KeySym sym, const Stretch& stretch) const {
  for (const auto& [place, rebound] : stretch.rebind) {
    if (rebound == sym) return place;
  }
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (places_[i].sym != sym) continue;
    const bool replaced = std::any_of(stretch.rebind.begin(), stretch.rebind.end(),
                                      [&](const auto& r) { return r.first == i; });
    if (!replaced) return i;
  }
  return std::nullopt;
}

// Free places first (without Shift before with, so that a keycode's second
// symbol never stands alone), then places whose keys have been handled, then
// the rest; among these the least recently used.
std::optional<std::size_t> KeyBindings::pick(const std::vector<bool>& taken) const {
  std::optional<std::size_t> best;
  std::tuple<int, std::uint64_t> best_rank{};
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (taken[i]) continue;
    const Place& p = places_[i];
    const std::tuple<int, std::uint64_t> rank =
        p.sym == NoSymbol ? std::tuple<int, std::uint64_t>{p.level, 0}
                          : std::tuple<int, std::uint64_t>{handled(p) ? 2 : 3, p.last_use};
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

KeyBindings::Stretch KeyBindings::plan(const Keymap& keymap, const std::vector<Stroke>& strokes,
                                       std::size_t first) const {
  Stretch out;
  std::vector<bool> taken(places_.size(), false);
  for (out.end = first; out.end < strokes.size(); ++out.end) {
    const Stroke& s = strokes[out.end];
    if (auto key = keymap.find(s)) {
      out.keys.push_back(*key);
      continue;
    }
    auto place = find(s.keysym, out);
    if (!place) {
      place = pick(taken);
      if (!place) break;
      out.rebind.emplace_back(*place, s.keysym);
    }
    if (!taken[*place]) out.used.push_back(*place);
    taken[*place] = true;
    out.keys.push_back({places_[*place].code, places_[*place].level == 1});
  }
  return out;
}

std::vector<Delivery> KeyBindings::unhandled_of(const std::vector<std::size_t>& places) const {
  std::vector<Delivery> out;
  for (std::size_t place : places) {
    const Place& p = places_[place];
    if (p.sym == NoSymbol || handled(p)) continue;
    for (const Delivery& d : p.deliveries) {
      auto same = std::find_if(out.begin(), out.end(), [&](const Delivery& o) { return o.receiver == d.receiver; });
      if (same == out.end()) {
        out.push_back(d);
      } else {
        same->at = std::max(same->at, d.at);
      }
    }
  }
  return out;
}

std::vector<Delivery> KeyBindings::unhandled(const Stretch& stretch) const {
  std::vector<std::size_t> places;
  for (const auto& [place, sym] : stretch.rebind) places.push_back(place);
  return unhandled_of(places);
}

std::vector<Delivery> KeyBindings::unhandled_on(const std::set<KeyCode>& codes) const {
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (codes.empty() || codes.contains(places_[i].code)) places.push_back(i);
  }
  return unhandled_of(places);
}

void KeyBindings::handled(const Receiver& receiver, Clock::time_point until) {
  for (Place& p : places_) {
    std::erase_if(p.deliveries, [&](const Delivery& d) { return d.receiver == receiver && d.at <= until; });
  }
}

void KeyBindings::delivered(const Stretch& stretch, const Receiver& receiver, Clock::time_point at) {
  for (std::size_t place : stretch.used) {
    Place& p = places_[place];
    p.last_use = ++uses_;
    std::erase_if(p.deliveries, [&](const Delivery& d) {
      return d.receiver == receiver || (!d.receiver.answers_pings && at >= d.at + kHandleTime);
    });
    p.deliveries.push_back({receiver, at});
  }
}

KeyBindings::KeyDefinition KeyBindings::definition_of(KeyCode code) const {
  KeySym syms[2] = {NoSymbol, NoSymbol};
  for (const Place& p : places_) {
    if (p.code == code) syms[p.level] = p.sym;
  }
  KeyDefinition def;
  def.group_info = XkbSetNumGroups(0, 1);
  if (syms[1] == NoSymbol) {
    def.types[0] = XkbOneLevelIndex;
    def.width = 1;
    def.syms = {syms[0]};
  } else {
    def.types[0] = XkbTwoLevelIndex;
    def.width = 2;
    def.syms = {syms[0], syms[1]};
  }
  return def;
}

Status KeyBindings::bind(X11Connection& c, const Stretch& stretch) {
  std::set<KeyCode> changed;
  for (const auto& [place, sym] : stretch.rebind) {
    places_[place].sym = sym;
    places_[place].deliveries.clear();
    changed.insert(places_[place].code);
  }
  std::map<KeyCode, KeyDefinition> keys;
  for (KeyCode code : changed) keys.emplace(code, definition_of(code));
  return write(c, keys);
}

std::set<KeyCode> KeyBindings::borrowed() const {
  std::set<KeyCode> out;
  for (const auto& [code, held] : held_) {
    if (held.borrowed) out.insert(code);
  }
  return out;
}

Status KeyBindings::give_back(X11Connection& c, std::set<KeyCode> codes, bool only_handled) {
  if (only_handled) {
    for (const Place& p : places_) {
      if (!handled(p)) codes.erase(p.code);
    }
  }
  std::map<KeyCode, KeyDefinition> keys;
  for (KeyCode code : codes) {
    if (auto it = held_.find(code); it != held_.end()) keys.emplace(code, it->second.original);
  }
  if (keys.empty()) return {};
  auto written = write(c, keys);
  for (const auto& [code, def] : keys) held_.erase(code);
  std::erase_if(places_, [&](const Place& p) { return keys.contains(p.code); });
  return written;
}

Status KeyBindings::write(X11Connection& c, const std::map<KeyCode, KeyDefinition>& keys) {
  if (keys.empty()) return {};
  Display* d = c.get();
  if (!has_xkb(d)) return fail("the X display has no XKEYBOARD extension to bind characters with");
  XkbMap xkb(XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb) return fail(c.lost() ? lost_error(c) : Error("cannot read the keyboard mapping"));
  for (const auto& [code, def] : keys) {
    if (!held_.contains(code)) {
      const XkbSymMapRec& now = xkb->map->key_sym_map[code];
      Held held;
      std::copy(std::begin(now.kt_index), std::end(now.kt_index), held.original.types.begin());
      held.original.group_info = now.group_info;
      held.original.width = now.width;
      const KeySym* syms = XkbKeySymsPtr(xkb.get(), code);
      held.original.syms.assign(syms, syms + XkbKeyNumSyms(xkb.get(), code));
      held.borrowed = borrowing_.contains(code);
      held_.emplace(code, std::move(held));
    }
    KeySym* syms = XkbResizeKeySyms(xkb.get(), code, static_cast<int>(def.syms.size()));
    if (syms == nullptr) return fail("cannot change the keyboard mapping");
    std::copy(def.syms.begin(), def.syms.end(), syms);
    XkbSymMapRec& key = xkb->map->key_sym_map[code];
    std::copy(def.types.begin(), def.types.end(), std::begin(key.kt_index));
    key.group_info = def.group_info;
    key.width = def.width;
  }
  // One request for the whole range; the keys between go back unchanged.
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = keys.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
  if (!XkbChangeMap(d, xkb.get(), &changes)) return fail("cannot change the keyboard mapping");
  return {};
}

}  // namespace vellora::platform::linux
