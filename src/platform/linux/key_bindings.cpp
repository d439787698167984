#include "platform/linux/key_bindings.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace vellora::platform::linux {
namespace {

// Whether typing could have written the definition: one or two levels per
// group, of the standard one- and two-level types.
bool written_by_typing(const KeyDefinition& def) {
  if (def.groups() == 0 || def.width > 2) return false;
  for (int g = 0; g < def.groups(); ++g) {
    const unsigned char type = def.types[static_cast<std::size_t>(g)];
    if (type != XkbOneLevelIndex && type != XkbTwoLevelIndex) return false;
  }
  return true;
}

Result<XkbMap> symbol_map(X11Connection& c) {
  if (!has_xkb(c.get())) return fail("the X display has no XKEYBOARD extension to bind characters with");
  XkbMap xkb(XkbGetMap(c.get(), XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb) return fail(c.lost() ? lost_error(c) : Error("cannot read the keyboard mapping"));
  return xkb;
}

// Writes the definitions in one request for the whole range; the keys
// between go back unchanged.
Status change_keys(X11Connection& c, XkbDescPtr xkb, const std::map<KeyCode, KeyDefinition>& keys) {
  if (keys.empty()) return {};
  for (const auto& [code, def] : keys) {
    KeySym* syms = XkbResizeKeySyms(xkb, code, static_cast<int>(def.syms.size()));
    if (syms == nullptr && !def.syms.empty()) return fail("cannot change the keyboard mapping");
    std::copy(def.syms.begin(), def.syms.end(), syms);
    XkbSymMapRec& key = xkb->map->key_sym_map[code];
    std::copy(def.types.begin(), def.types.end(), std::begin(key.kt_index));
    key.group_info = def.group_info;
    key.width = def.width;
  }
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = keys.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
  if (!XkbChangeMap(c.get(), xkb, &changes)) return fail("cannot change the keyboard mapping");
  return {};
}

}  // namespace

void KeyBindings::use_display(const std::string& display) {
  if (display == display_) return;
  *this = KeyBindings();
  display_ = display;
}

std::set<KeyCode> KeyBindings::held() const {
  std::set<KeyCode> out;
  for (const auto& [code, held] : held_) out.insert(code);
  return out;
}

void KeyBindings::take_stock(X11Connection& c, Keymap& keymap, const std::vector<Stroke>& strokes) {
  groups_ = keymap.groups();
  // Bindings someone else has replaced (a new layout, another program) are
  // theirs now; keycodes a new layout left empty are spare again.
  std::erase_if(held_, [&](const auto& entry) { return !(keymap.definition(entry.first) == entry.second.written); });
  std::erase_if(places_, [&](const Place& p) { return !held_.contains(p.code) || p.group >= groups_; });
  reclaim(c, keymap);

  std::set<KeyCode> bound = held();
  bound.insert(others_.begin(), others_.end());
  keymap.set_bound(bound);
  borrowing_.clear();
  unclaimed_.clear();
  // Keycodes another process has bound since the mapping was read are
  // passed over.
  std::vector<KeyCode> spare;
  std::ranges::copy_if(keymap.spare(), std::back_inserter(spare), [&](KeyCode code) { return !others_.contains(code); });
  for (KeyCode code : spare) add_free_places(code, keymap.definition(code));
  if (places_.empty()) (void)borrow(c, keymap, strokes);
}

bool KeyBindings::borrow(X11Connection& c, const Keymap& keymap, const std::vector<Stroke>& strokes) {
  // Borrowed keys get symbols of ours through XKB, which would leave a
  // key's actions in place: only keys without any are taken.
  if (!has_xkb(c.get())) return false;
  XkbMap xkb(XkbGetMap(c.get(), XkbKeyActionsMask, XkbUseCoreKbd));
  if (!xkb) return false;
  bool any = false;
  for (KeyCode code : keymap.borrowable(strokes, others_)) {
    if (XkbKeyHasActions(xkb.get(), code) || held_.contains(code) || unclaimed_.contains(code)) continue;
    borrowing_.insert(code);
    add_free_places(code, keymap.definition(code));
    any = true;
  }
  return any;
}

void KeyBindings::add_free_places(KeyCode code, const KeyDefinition& found) {
  unclaimed_[code] = found;
  add_places(code, {});
}

void KeyBindings::add_places(KeyCode code, const KeyDefinition& bound) {
  for (int group = 0; group < groups_; ++group) {
    for (int level = 0; level < 2; ++level) {
      places_.push_back({code, group, level, bound.sym(group, level), 0, {}});
    }
  }
}

void KeyBindings::give_up(KeyCode code) {
  held_.erase(code);
  unclaimed_.erase(code);
  borrowing_.erase(code);
  std::erase_if(places_, [&](const Place& p) { return p.code == code; });
  others_.insert(code);
}

void KeyBindings::reclaim(X11Connection& c, const Keymap& keymap) {
  others_.clear();
  const std::string mine = mark_ ? mark_->name() : std::string();
  std::vector<BindingRecord> recorded_mine;
  bool dead = false;
  OwnerCheck owners(c);
  for (BindingRecord& r : read_binding_records(c)) {
    if (!mine.empty() && r.owner == mine) {
      recorded_mine.push_back(std::move(r));
      continue;
    }
    if (owners.alive(r.owner)) {
      others_.insert(r.code);
    } else {
      dead = true;
    }
  }
  if (!dead && recorded_mine == records()) return;
  if (!have_mark() && dead) return;  // left for a process that can record what it takes over
  {
    ServerGrab grab(c);
    std::vector<BindingRecord> alive;
    std::vector<BindingRecord> gone;
    others_.clear();
    for (BindingRecord& r : others_records(c)) {
      if (owners.alive(r.owner)) {
        others_.insert(r.code);
        alive.push_back(std::move(r));
      } else {
        gone.push_back(std::move(r));
      }
    }
    // Taken over or dropped: a dead process's record is gone either way.
    for (const BindingRecord& r : gone) (void)take_over(r, keymap);
    write_records(c, std::move(alive));
  }
  (void)c.sync();
  if (held_.empty()) mark_.reset();
}

bool KeyBindings::take_over(const BindingRecord& record, const Keymap& keymap) {
  if (held_.contains(record.code) || others_.contains(record.code)) return false;
  // The key holds the binding recorded, or the one that binding was to
  // replace when the process died before writing it. Back as it was before
  // the first binding, it has nothing to give back.
  const KeyDefinition& now = keymap.definition(record.code);
  const KeyDefinition* bound = nullptr;
  if (now == record.bound) {
    bound = &record.bound;
  } else if (now == record.previous && !(now == record.original)) {
    bound = &record.previous;
  }
  if (bound == nullptr || !written_by_typing(*bound)) return false;
  held_[record.code] = {record.original, *bound, *bound, record.borrowed};
  add_places(record.code, *bound);
  return true;
}

bool KeyBindings::have_mark() {
  if (mark_) return true;
  auto mark = OwnerMark::create(display_);
  if (!mark) return false;  // typing goes on; what it binds is not recorded
  mark_ = std::move(*mark);
  return true;
}

std::vector<BindingRecord> KeyBindings::others_records(X11Connection& c) const {
  std::vector<BindingRecord> out = read_binding_records(c);
  if (mark_) std::erase_if(out, [&](const BindingRecord& r) { return r.owner == mark_->name(); });
  return out;
}

void KeyBindings::write_records(X11Connection& c, std::vector<BindingRecord> others) {
  const auto mine = records();
  others.insert(others.end(), mine.begin(), mine.end());
  write_binding_records(c, others);
}

std::vector<BindingRecord> KeyBindings::records() const {
  std::vector<BindingRecord> out;
  if (!mark_) return out;
  for (const auto& [code, held] : held_) {
    out.push_back({mark_->name(), code, held.borrowed, held.original, held.written, held.previous});
  }
  return out;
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

// Free places first (without Shift before with, so that a key's second
// symbol in a group never stands alone; then those in the group in force),
// then places whose keys have been handled, then the rest; among these the
// least recently used.
std::optional<std::size_t> KeyBindings::pick(const std::vector<bool>& taken, int group) const {
  using Rank = std::tuple<int, int, std::uint64_t>;
  std::optional<std::size_t> best;
  Rank best_rank{};
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (taken[i]) continue;
    const Place& p = places_[i];
    const Rank rank = p.sym == NoSymbol ? Rank{p.level, p.group == group ? 0 : 1, 0}
                                        : Rank{handled(p) ? 2 : 3, 0, p.last_use};
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

KeyBindings::Stretch KeyBindings::plan(const Keymap& keymap, const std::vector<Stroke>& strokes, std::size_t first,
                                       int group) const {
  Stretch out;
  std::vector<bool> taken(places_.size(), false);
  for (out.end = first; out.end < strokes.size(); ++out.end) {
    const Stroke& s = strokes[out.end];
    if (auto key = keymap.find(s, group)) {
      out.keys.push_back(*key);
      group = key->group;
      continue;
    }
    auto place = find(s.keysym, out);
    if (!place) {
      place = pick(taken, group);
      if (!place) break;
      out.rebind.emplace_back(*place, s.keysym);
    }
    if (!taken[*place]) out.used.push_back(*place);
    taken[*place] = true;
    const Place& p = places_[*place];
    out.keys.push_back({p.code, p.group, p.level == 1, true});
    group = p.group;
  }
  return out;
}

std::vector<Delivery> KeyBindings::unhandled_of(const std::vector<std::size_t>& places) const {
  std::vector<Delivery> out;
  for (std::size_t place : places) {
    const Place& p = places_[place];
    if (handled(p)) continue;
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
  auto done = [&](const Delivery& d) { return d.receiver == receiver && d.at <= until; };
  for (Place& p : places_) std::erase_if(p.deliveries, done);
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

// As many groups as the last one with a binding (a key of fewer groups than
// the layout repeats them in the others), each of one level, or two when
// it has a symbol with Shift.
KeyDefinition KeyBindings::definition_of(KeyCode code, const std::vector<std::pair<std::size_t, KeySym>>& rebind) const {
  KeySym syms[XkbNumKbdGroups][2] = {};
  int groups = 0;
  bool two_levels = false;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    const Place& p = places_[i];
    if (p.code != code) continue;
    KeySym sym = p.sym;
    for (const auto& [place, rebound] : rebind) {
      if (place == i) sym = rebound;
    }
    if (sym == NoSymbol) continue;
    syms[p.group][p.level] = sym;
    groups = std::max(groups, p.group + 1);
    two_levels = two_levels || p.level == 1;
  }
  KeyDefinition def;
  def.group_info = static_cast<unsigned char>(XkbSetNumGroups(0, groups));
  def.width = two_levels ? 2 : 1;
  for (int g = 0; g < groups; ++g) {
    def.types[static_cast<std::size_t>(g)] = syms[g][1] != NoSymbol ? XkbTwoLevelIndex : XkbOneLevelIndex;
    def.syms.push_back(syms[g][0]);
    if (two_levels) def.syms.push_back(syms[g][1]);
  }
  return def;
}

Result<bool> KeyBindings::bind(X11Connection& c, const Stretch& stretch) {
  std::map<KeyCode, KeyDefinition> keys;
  for (const auto& [place, sym] : stretch.rebind) {
    const KeyCode code = places_[place].code;
    if (!keys.contains(code)) keys.emplace(code, definition_of(code, stretch.rebind));
  }
  auto written = write(c, keys);
  if (!written || !*written) return written;
  for (const auto& [place, sym] : stretch.rebind) {
    places_[place].sym = sym;
    places_[place].deliveries.clear();
  }
  return true;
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
  std::erase_if(codes, [&](KeyCode code) { return !held_.contains(code); });
  if (codes.empty()) return {};
  Status written;
  {
    ServerGrab grab(c);
    auto xkb = symbol_map(c);
    if (!xkb) return fail(xkb.error());
    // Given back before the records go: a process that dies in between
    // leaves records that match no key, which the next one drops.
    std::map<KeyCode, KeyDefinition> keys;
    for (KeyCode code : codes) {
      const Held& held = held_.at(code);
      if (KeyDefinition::of(xkb->get(), code) == held.written) keys.emplace(code, held.original);
    }
    written = change_keys(c, xkb->get(), keys);
    for (KeyCode code : codes) held_.erase(code);
    std::erase_if(places_, [&](const Place& p) { return codes.contains(p.code); });
    write_records(c, others_records(c));
  }
  if (auto synced = c.sync(); !synced && written) written = synced;
  if (held_.empty()) mark_.reset();
  return written;
}

Result<bool> KeyBindings::write(X11Connection& c, const std::map<KeyCode, KeyDefinition>& keys) {
  if (keys.empty()) return true;
  (void)have_mark();
  bool claimed = true;
  Status written;
  {
    ServerGrab grab(c);
    auto xkb = symbol_map(c);
    if (!xkb) return fail(xkb.error());
    OwnerCheck owners(c);
    std::vector<BindingRecord> others;
    std::set<KeyCode> taken;
    for (BindingRecord& r : others_records(c)) {
      if (keys.contains(r.code) && !held_.contains(r.code)) {
        const auto found = unclaimed_.find(r.code);
        if (owners.alive(r.owner)) {
          taken.insert(r.code);
        } else if (found != unclaimed_.end() && KeyDefinition::of(xkb->get(), r.code) == found->second) {
          continue;  // a dead process's record on a key as this call found it: nothing to take over
        }
      }
      others.push_back(std::move(r));
    }
    // A keycode is ours to write while it holds what this process wrote
    // there, or, not yet held, what the call found and no one else holds.
    bool gave_up_held = false;
    for (const auto& [code, def] : keys) {
      const KeyDefinition now = KeyDefinition::of(xkb->get(), code);
      const auto held = held_.find(code);
      const auto found = unclaimed_.find(code);
      const bool ours = held != held_.end() ? now == held->second.written
                                            : !taken.contains(code) && found != unclaimed_.end() && now == found->second;
      if (ours) continue;
      claimed = false;
      gave_up_held = gave_up_held || held != held_.end();
      give_up(code);
    }
    if (!claimed) {
      if (gave_up_held) write_records(c, std::move(others));
    } else {
      for (const auto& [code, def] : keys) {
        auto [it, first] = held_.try_emplace(code);
        Held& held = it->second;
        if (first) {
          held.original = KeyDefinition::of(xkb->get(), code);
          held.borrowed = borrowing_.contains(code);
          unclaimed_.erase(code);
        }
        held.previous = first ? held.original : held.written;
        held.written = def;
      }
      // Recorded before it is written: a process that dies in between
      // leaves a record whose previous binding the key still holds.
      write_records(c, std::move(others));
      written = change_keys(c, xkb->get(), keys);
    }
  }
  if (auto synced = c.sync(); !synced) return fail(synced.error());
  if (!written) return fail(written.error());
  if (held_.empty()) mark_.reset();
  return claimed;
}

}  // namespace vellora::platform::linux
