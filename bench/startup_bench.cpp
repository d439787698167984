// Start-up of the vellora program on a private desktop (Xvfb and a session
// bus of its own), fresh home, no model: wall time from starting the
// process until its tray is exported and its menu answers over D-Bus (the
// event loop is running and free to serve it), and its resident memory then
// and a second later, with and without WebKit's helper processes.
//
// The benchmark plays the desktop's tray host: it owns the
// StatusNotifierWatcher name, so the program registers its tray icon with
// it the moment the icon is exported, as on a real desktop.
//
//   bench_startup           five starts
//   bench_startup --quick   two starts
//
// Targets: under 1.5 s and under 150 MiB for the program.
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/process_scan.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

using namespace vellora;
using namespace vellora::testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vellora/Menu";

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// The tray host's side of the session bus: who registered an item.
struct Watcher {
  GDBusConnection* bus = nullptr;
  std::optional<std::string> sender;  // unique name of the last registered item

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) self->sender = sender;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  bool start() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return report(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (!node) return report(error);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) return report(error);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (!owned) return report(error);
    g_variant_unref(owned);
    return true;
  }

  static bool report(GError* error) {
    fmt::print(stderr, "session bus: {}\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }

  // Serves the bus until an item registered or the time is up.
  bool wait_for_item(bench::Clock::time_point deadline) {
    while (!sender && bench::Clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(200us);
    }
    return sender.has_value();
  }

  // The number of entries in the item's menu; none when it did not answer.
  std::optional<std::size_t> menu_entries(const std::string& name) {
    GVariant* layout = g_dbus_connection_call_sync(bus, name.c_str(), kMenuPath, "com.canonical.dbusmenu",
                                                   "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!layout) return std::nullopt;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    const std::size_t n = g_variant_n_children(children);
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return n;
  }
};

struct Sample {
  double start_ms = 0;
  long rss_kib = 0;          // the program, when its menu first answered
  long rss_settled_kib = 0;  // the program, one second later
  long pss_kib = 0;          // its proportional share then (shared library pages divided among their users)
  long total_kib = 0;        // the program and its helpers, one second later
};

long total_rss(const std::string& marker) {
  long sum = 0;
  for (const auto& p : processes_with_env(marker)) sum += std::max(0L, resident_kib(p.pid));
  return sum;
}

std::optional<Sample> one_start(const fs::path& program, Watcher& watcher) {
  TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  TempHome home;
  const std::string marker = "HOME=" + home.path().string();
  watcher.sender.reset();

  const auto begun = bench::Clock::now();
  auto child = spawn_test_child(program.string(), {}, {.in = process::Stdio::Null, .out = process::Stdio::Null,
                                                       .err = process::Stdio::Null});
  if (!child) {
    fmt::print(stderr, "cannot start {}: {:#}\n", program.string(), child.error());
    return std::nullopt;
  }
  std::optional<std::size_t> entries;
  if (watcher.wait_for_item(begun + 30s)) {
    while (!entries && bench::Clock::now() - begun < 30s) entries = watcher.menu_entries(*watcher.sender);
  }
  Sample s;
  s.start_ms = bench::micros_since(begun) / 1000.0;
  if (!entries || *entries == 0) {
    fmt::print(stderr, "the tray never answered\n");
    stop_child(*child);
    return std::nullopt;
  }
  s.rss_kib = resident_kib(child->pid());
  std::this_thread::sleep_for(1s);
  s.rss_settled_kib = resident_kib(child->pid());
  s.pss_kib = proportional_kib(child->pid());
  s.total_kib = total_rss(marker);

  // The orderly quit from the tray menu, as a user would end it.
  const std::string name = *watcher.sender;
  if (auto menu = read_dbus_menu(name, kMenuPath)) {
    if (const auto* quit = menu->find_label("Quit Vellora")) (void)click_dbus_menu(name, kMenuPath, quit->id);
  }
  auto ended = child->wait_for(10s);
  if (!ended || !*ended) stop_child(*child);
  wait_processes_gone(marker, 15s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const fs::path program = fs::path(VELLORA_BINARY_DIR) / "vellora";
  if (!fs::exists(program)) {
    fmt::print(stderr, "{} is missing: build the project first\n", program.string());
    return 1;
  }
  auto desktop = DesktopSession::start();
  if (!desktop) {
    fmt::print(stderr, "no private desktop: {:#}\n", desktop.error());
    return 1;
  }
  for (const char* name : {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_LLAMA_SERVER", "VELLORA_CORRECTOR"}) {
    ::unsetenv(name);
  }

  Watcher watcher;
  if (!watcher.start()) return 1;

  const int runs = quick ? 2 : 5;
  std::vector<Sample> samples;
  for (int i = 0; i < runs; ++i) {
    auto s = one_start(program, watcher);
    if (!s) return 1;
    fmt::print("start {}: {:6.1f} ms to the tray exported and answering; resident {:5.1f} MiB, a second later "
               "{:5.1f} MiB (proportional {:5.1f} MiB); with WebKit's helpers {:5.1f} MiB\n",
               i + 1, s->start_ms, s->rss_kib / 1024.0, s->rss_settled_kib / 1024.0, s->pss_kib / 1024.0,
               s->total_kib / 1024.0);
    samples.push_back(*s);
  }
  auto by = [&](auto field) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(s.*field));
    return std::pair{bench::median(v), *std::max_element(v.begin(), v.end())};
  };
  const auto [start_median, start_worst] = by(&Sample::start_ms);
  const auto [rss_median, rss_worst] = by(&Sample::rss_settled_kib);
  const auto [total_median, total_worst] = by(&Sample::total_kib);
  const auto [pss_median, pss_worst] = by(&Sample::pss_kib);
  fmt::print("\nstart-up to tray exported and loop idle: median {:.0f} ms, worst {:.0f} ms (target < 1500 ms) {}\n",
             start_median, start_worst, start_worst < 1500 ? "ok" : "MISSED");
  fmt::print("resident memory of the program after start: median {:.1f} MiB, worst {:.1f} MiB (target < 150 MiB) {}\n",
             rss_median / 1024, rss_worst / 1024, rss_worst < 150 * 1024 ? "ok" : "MISSED");
  fmt::print("its proportional share (shared pages divided among their users): median {:.1f} MiB, worst {:.1f} MiB\n",
             pss_median / 1024, pss_worst / 1024);
  fmt::print("with WebKit's helper processes: median {:.1f} MiB, worst {:.1f} MiB\n", total_median / 1024,
             total_worst / 1024);
  return 0;
}
