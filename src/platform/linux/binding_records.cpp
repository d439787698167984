#include "platform/linux/binding_records.h"

#include <unistd.h>

#include <charconv>
#include <random>
#include <sstream>

namespace vellora::platform::linux {
namespace {

constexpr const char* kRecordsProperty = "_VELLORA_TYPING_KEYS";
constexpr const char* kMarkProperty = "_VELLORA_TYPING_OWNER";

// A definition as text: "group_info,width,type,type,type,type:sym,sym,…",
// numbers in hexadecimal.
std::string format_definition(const KeyDefinition& d) {
  std::string out = fmt::format("{:x},{:x}", d.group_info, d.width);
  for (unsigned char t : d.types) out += fmt::format(",{:x}", t);
  out += ':';
  for (std::size_t i = 0; i < d.syms.size(); ++i) out += fmt::format("{}{:x}", i == 0 ? "" : ",", d.syms[i]);
  return out;
}

// Hexadecimal numbers separated by `separator`; none when one is not a
// number.
std::optional<std::vector<unsigned long>> parse_numbers(std::string_view text, char separator) {
  std::vector<unsigned long> out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = std::min(text.find(separator, pos), text.size());
    unsigned long n = 0;
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, n, 16);
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    out.push_back(n);
    if (end == text.size()) return out;
    pos = end + 1;
  }
}

std::optional<KeyDefinition> parse_definition(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto head = parse_numbers(text.substr(0, colon), ',');
  auto syms = parse_numbers(text.substr(colon + 1), ',');
  if (!head || !syms || head->size() != 2 + XkbNumKbdGroups) return std::nullopt;
  for (unsigned long n : *head) {
    if (n > 0xFF) return std::nullopt;
  }
  KeyDefinition d;
  d.group_info = static_cast<unsigned char>((*head)[0]);
  d.width = static_cast<unsigned char>((*head)[1]);
  for (std::size_t g = 0; g < XkbNumKbdGroups; ++g) d.types[g] = static_cast<unsigned char>((*head)[2 + g]);
  if (syms->size() != static_cast<std::size_t>(d.groups()) * d.width) return std::nullopt;
  d.syms.assign(syms->begin(), syms->end());
  return d;
}

// "owner keycode borrowed original bound [previous]"; without `previous`
// (as an earlier version wrote them) the key held `bound` already.
std::optional<BindingRecord> parse_record(const std::string& line) {
  std::istringstream in(line);
  BindingRecord r;
  unsigned code = 0;
  int borrowed = 0;
  std::string original, bound, previous, rest;
  if (!(in >> r.owner >> code >> borrowed >> original >> bound)) return std::nullopt;
  if ((in >> previous) && (in >> rest)) return std::nullopt;
  if (code < 8 || code > 255 || (borrowed != 0 && borrowed != 1)) return std::nullopt;
  auto o = parse_definition(original);
  auto b = parse_definition(bound);
  auto p = previous.empty() ? b : parse_definition(previous);
  if (!o || !b || !p) return std::nullopt;
  r.code = static_cast<KeyCode>(code);
  r.borrowed = borrowed == 1;
  r.original = std::move(*o);
  r.bound = std::move(*b);
  r.previous = std::move(*p);
  return r;
}

// "0x<window>/<token>"
std::optional<std::pair<Window, std::string>> parse_owner(const std::string& owner) {
  const std::size_t slash = owner.find('/');
  if (slash == std::string::npos || !owner.starts_with("0x")) return std::nullopt;
  unsigned long window = 0;
  auto [ptr, ec] = std::from_chars(owner.data() + 2, owner.data() + slash, window, 16);
  if (ec != std::errc() || ptr != owner.data() + slash || window == 0) return std::nullopt;
  return std::pair{static_cast<Window>(window), owner.substr(slash + 1)};
}

// A string property of a window; none when the window or property is not there.
std::optional<std::string> read_string(X11Connection& c, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(c.get(), window, property, 0, 1 << 20, False, XA_STRING, &type, &format,
                                     &count, &after, &data);
  (void)c.take_error();  // a window gone is an answer, not a failure
  std::optional<std::string> out;
  if (got == Success && type == XA_STRING && format == 8) out.emplace(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

Result<std::unique_ptr<OwnerMark>> OwnerMark::create(const std::string& display) {
  auto connection = X11Connection::open(display);
  if (!connection) return fail(connection.error());
  Display* d = (*connection)->get();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                      CWOverrideRedirect, &attributes);
  std::random_device random;
  const std::string token = fmt::format("{:x}-{:08x}{:08x}", ::getpid(), random(), random());
  const Atom property = XInternAtom(d, kMarkProperty, False);
  XChangeProperty(d, window, property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
  if (auto synced = (*connection)->sync(); !synced) return fail(synced.error());
  return std::unique_ptr<OwnerMark>(new OwnerMark(std::move(*connection), fmt::format("0x{:x}/{}", window, token)));
}

std::vector<BindingRecord> read_binding_records(X11Connection& c) {
  std::vector<BindingRecord> out;
  const auto text = read_string(c, DefaultRootWindow(c.get()), XInternAtom(c.get(), kRecordsProperty, False));
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (auto record = parse_record(line)) out.push_back(std::move(*record));
  }
  return out;
}

void write_binding_records(X11Connection& c, const std::vector<BindingRecord>& records) {
  Display* d = c.get();
  const Atom property = XInternAtom(d, kRecordsProperty, False);
  if (records.empty()) {
    XDeleteProperty(d, DefaultRootWindow(d), property);
    return;
  }
  std::string text;
  for (const BindingRecord& r : records) {
    text += fmt::format("{} {} {} {} {} {}\n", r.owner, r.code, r.borrowed ? 1 : 0, format_definition(r.original),
                        format_definition(r.bound), format_definition(r.previous));
  }
  XChangeProperty(d, DefaultRootWindow(d), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

bool OwnerCheck::alive(const std::string& owner) {
  auto [it, first] = answers_.try_emplace(owner, false);
  if (!first) return it->second;
  if (const auto parsed = parse_owner(owner)) {
    // A window of that number may belong to another client by now: only the
    // token tells it is the mark.
    const auto token = read_string(c_, parsed->first, XInternAtom(c_.get(), kMarkProperty, False));
    it->second = token == parsed->second;
  }
  return it->second;
}

ServerGrab::ServerGrab(X11Connection& c) : c_(c) { XGrabServer(c_.get()); }

ServerGrab::~ServerGrab() {
  if (c_.lost()) return;
  XUngrabServer(c_.get());
  XFlush(c_.get());
}

}  // namespace vellora::platform::linux
