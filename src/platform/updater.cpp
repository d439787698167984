// What every updater back-end shares: the slot in the application, the
// platform keys and version precedence.
#include "platform/updater.h"

#include <algorithm>
#include <typeindex>

#include "platform/backend.h"

namespace vellora::platform {
namespace {

// The managed-state entry that holds the application's updater.
struct UpdaterSlot {
  // Can hold a null pointer when one was registered; updater() reports that the same as no
  // registration.
  std::shared_ptr<Updater> updater;
};

// True only for a non-empty run of ASCII digits, so an empty part is never a number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A semantic-version identifier: non-empty, made only of ASCII letters, digits and '-'.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always gives at least one part and keeps empty ones: "1..2" gives {"1", "", "2"} and "" gives
// {""}, which the identifier and digit checks then refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Numbers of any length, compared without overflow (no leading zeros).
int compare_numbers(std::string_view a, std::string_view b) {
  // With leading zeros refused, a longer digit string is the larger number ("10" > "9"); at equal
  // length, character order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct Version {
  std::vector<std::string_view> core;  // major, minor, patch
  std::vector<std::string_view> pre;   // empty: a release
};

// Strips in order the "v", build metadata after the first '+', and the pre-release after the first
// '-', so "v1.2.3-rc.1+b.5" gives core {1, 2, 3} and pre {rc, 1}. The views point into `text`, so
// the caller's string must outlive the result.
std::optional<Version> parse(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    for (auto id : v.pre) {
      // "01" is refused as a pre-release identifier, while "0" and "0a" pass.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  v.core = split_dots(text);
  if (v.core.size() != 3) return std::nullopt;
  for (auto n : v.core) {
    if (!is_digits(n) || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  }
  return v;
}

// Chosen at compile time; an architecture not listed stops the build.
std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "no update target for this architecture"
#endif
}

}  // namespace

std::shared_ptr<Updater> make_updater(UpdaterConfig config) { return backend().updater.make_updater(std::move(config)); }

void register_updater(const AppHandle& app, std::shared_ptr<Updater> updater) {
  // Stored under UpdaterSlot's type, the same key updater() looks up.
  app.core().manage(std::type_index(typeid(UpdaterSlot)), std::make_shared<UpdaterSlot>(std::move(updater)));
}

Result<std::shared_ptr<Updater>> updater(const AppHandle& app) {
  auto found = app.core().find_state(std::type_index(typeid(UpdaterSlot)));
  if (!found || !static_cast<UpdaterSlot*>(found.get())->updater) return fail("the updater is not available");
  return static_cast<UpdaterSlot*>(found.get())->updater;
}

std::vector<std::string> update_targets() {
  const std::string base = "linux-" + std::string(architecture());
  // On x86_64 this gives {"linux-x86_64-tar", "linux-x86_64"}, the "-tar" key first.
  return {base + "-tar", base};
}

// Gives -1, 0 or 1 for a below, equal to or above b.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse(a);
  const auto vb = parse(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compare_numbers(va->core[i], vb->core[i]); c != 0) return c;
  }
  // A pre-release comes before its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  // Shared pre-release identifiers decide in turn: "rc.2" is before "rc.10" because both second
  // parts are numeric.
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto x = va->pre[i];
    const auto y = vb->pre[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    int c = 0;
    if (xn && yn) {
      c = compare_numbers(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers sort first
    } else {
      // Plain byte order, so "RC" sorts before "rc".
      c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // Only reached when every shared identifier matched: "alpha" is before "alpha.1".
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

}  // namespace vellora::platform
