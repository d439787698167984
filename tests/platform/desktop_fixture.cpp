// A small desktop application for the Linux integration test: the real
// window definition, a tray with a menu, a global shortcut and a page that
// exercises the bridge. It reports what happens as "[fixture] …" lines on
// standard output; the test drives it over D-Bus, X and a second launch.
//
//   platform_desktop_fixture [--hotkey TEXT]
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "assets/fixture_page.h"
#include "core/panic.h"
#include "platform/builder.h"
#include "platform/system_tools.h"
#include "platform/updater.h"
#include "shell/context.h"
#include "shell/icons.h"
#include "shell/menu_icons.h"

using namespace vellora;
using namespace std::chrono_literals;

namespace {

// What the desktop prefers, as the system's code reads it.
std::string desktop_theme() {
  // Gives "unknown" when the tool cannot be run. It gives "dark" only when the tool succeeds and
  // prints exactly "Dark\n"; any other result gives "light".
  auto out = platform::run_tool("defaults", {"read", "-g", "AppleInterfaceStyle"});
  if (!out) return "unknown";
  return out->status.success() && out->out == "Dark\n" ? "dark" : "light";
}

// Flushes after each line so a test reading the pipe sees each report at once, not when the buffer
// fills or the process exits.
void say(const std::string& line) {
  std::fputs(("[fixture] " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The status item of the newest menu. `build_menu` replaces it on every call, so "tick" updates
// the item in the menu shown now.
std::shared_ptr<platform::MenuItemHandle> g_status;

// How many window events of each kind came, for a thread that waits for the
// next one.
class WindowEventCounts {
 public:
  // The count is raised under the lock, and waiters are woken after the lock is released.
  void add(platform::WindowEvent::Kind kind) {
    {
      std::lock_guard lock(mutex_);
      ++counts_[kind];
    }
    changed_.notify_all();
  }
  // `operator[]` gives 0 for a kind not seen yet.
  int count(platform::WindowEvent::Kind kind) {
    std::lock_guard lock(mutex_);
    return counts_[kind];
  }
  // Waits (at most 10 s) until more than `before` of them came.
  void wait_past(platform::WindowEvent::Kind kind, int before) {
    std::unique_lock lock(mutex_);
    // Returns once the count passes `before` or after 10 s, whichever comes first; callers do not
    // tell the two apart.
    changed_.wait_for(lock, 10s, [&] { return counts_[kind] > before; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<platform::WindowEvent::Kind, int> counts_;
};
// Filled by `on_window_event` on the event thread and waited on by the geometry worker.
WindowEventCounts g_window_events;

platform::Menu build_menu(const std::string& start_label) {
  // Recreated on each build, so `g_status` follows the newest menu.
  g_status = platform::MenuItemHandle::create("status", "Ready\tv0.3.0", false);
  platform::Menu menu;
  menu.items.push_back(platform::MenuItem::live(g_status));
  menu.items.push_back(platform::Separator{});
  menu.items.push_back(platform::MenuItem{.id = "start",
                                          .text = start_label,
                                          .accelerator = "Alt+Super+KeyD",
                                          .icon = menu_icons::image(0, false)});
  // A disabled item whose accelerator text does not parse, so menu building meets an invalid
  // accelerator.
  menu.items.push_back(platform::MenuItem{.id = "stop", .text = "Stop Dictation", .enabled = false,
                                          .accelerator = "not a shortcut"});
  menu.items.push_back(platform::CheckMenuItem{.id = "check", .text = "Checked item", .checked = true});
  menu.items.push_back(platform::Submenu{
      .text = "Models…",
      .items = {platform::CheckMenuItem{.id = "stt:small", .text = "Small  ·  181 MB", .checked = true},
                platform::CheckMenuItem{.id = "stt:large", .text = "Large  ·  1.0 GB", .enabled = false}}});
  menu.items.push_back(platform::Separator{});
  // Plain items labelled "Do <id>"; `on_menu` acts on these ids.
  for (const char* id : {"tick", "rebuild", "show", "geometry", "dark", "follow", "quit"}) {
    menu.items.push_back(platform::MenuItem{.id = id, .text = std::string("Do ") + id});
  }
  return menu;
}

std::string window_event_text(const platform::WindowEvent& e) {
  switch (e.kind) {
    case platform::WindowEvent::Kind::ThemeChanged:
      return std::string("theme-changed ") + (e.theme == platform::Theme::Dark ? "dark" : "light");
    case platform::WindowEvent::Kind::Moved:
      return fmt::format("moved {},{}", e.position.x, e.position.y);
    case platform::WindowEvent::Kind::Resized:
      return fmt::format("resized {}x{}", e.size.width, e.size.height);
    case platform::WindowEvent::Kind::CloseRequested:
      return "close-requested";
  }
  return "?";
}

// Every click is logged first. The window is looked up on each click, and actions that need it do
// nothing when it is absent.
void on_menu(const platform::AppHandle& app, const std::string& id) {
  say("menu " + id);
  auto window = app.get_window("main");
  if (id == "tick") {
    // From another thread, as the status tick does.
    spawn_detached("tick", [] {
      (void)g_status->set_text("Recording 0:01\tv0.3.0");
      say("ticked");
    });
  } else if (id == "rebuild") {
    // On a worker thread, replaces the tray's icon, template flag, tooltip and whole menu, then
    // reports "rebuilt".
    spawn_detached("rebuild", [app] {
      auto tray = app.tray_by_id("main");
      (void)tray->set_icon(icons::image_for(tray::State::Recording, false));
      (void)tray->set_icon_as_template(false);
      (void)tray->set_tooltip("Vellora AI — Recording");
      (void)tray->set_menu(build_menu("Start Again"));
      say("rebuilt");
    });
  } else if (id == "show" && window) {
    (void)window->show();
    (void)window->set_focus();
  } else if (id == "geometry" && window) {
    spawn_detached("geometry", [window] {
      // Each change is read back once the X server has made it.
      using Kind = platform::WindowEvent::Kind;
      // Each count is read before its change, so the wait is for an event after it. For example,
      // with 2 Resized events so far, it waits for a third before reading the size.
      const int resized = g_window_events.count(Kind::Resized);
      (void)window->set_size({100, 100});
      g_window_events.wait_past(Kind::Resized, resized);
      auto size = window->outer_size();
      const int moved = g_window_events.count(Kind::Moved);
      (void)window->set_position({33, 44});
      g_window_events.wait_past(Kind::Moved, moved);
      auto pos = window->outer_position();
      auto monitors = window->available_monitors();
      std::string m;
      if (monitors) {
        for (const auto& mon : *monitors) {
          m += fmt::format("{},{} {}x{};", mon.position.x, mon.position.y, mon.size.width, mon.size.height);
        }
      }
      // A failed read shows as size 0x0 or position -1,-1.
      say(fmt::format("geometry size={}x{} pos={},{} monitors={}", size ? size->width : 0, size ? size->height : 0,
                      pos ? pos->x : -1, pos ? pos->y : -1, m));
    });
  } else if ((id == "dark" || id == "follow") && window) {
    // "dark" forces the dark theme and "follow" passes nullopt. The line then reports the window's
    // theme and the desktop's.
    spawn_detached("theme", [window, id] {
      (void)window->set_theme(id == "dark" ? std::optional(platform::Theme::Dark) : std::nullopt);
      auto theme = window->theme();
      say(std::string("theme now ") + (theme && *theme == platform::Theme::Dark ? "dark" : "light") +
          " desktop=" + desktop_theme());
    });
  } else if (id == "quit") {
    // `run` then returns 0, which `main` reports as "exit 0".
    app.exit(0);
  }
}

// Returns false for commands it does not know. For known ones it resolves, rejects, or ("dropped")
// leaves the reply unanswered.
bool invoke(const platform::AppHandle& app, platform::InvokeRequest& request) {
  const std::string& cmd = request.command;
  if (cmd == "report") {
    // Shows "?" when the args have no "text".
    say("page " + request.args.value("text", std::string("?")));
    request.reply.resolve(nullptr);
  } else if (cmd == "echo") {
    request.reply.resolve(request.args);
  } else if (cmd == "fail") {
    request.reply.reject("istenen hata");
  } else if (cmd == "dropped") {
    // Handled, but the reply goes without an answer.
  } else if (cmd == "ping_me") {
    // Emitted and answered from another thread.
    spawn_detached("ping", [app, reply = request.reply] {
      (void)app.emit("test://ping", nlohmann::json{{"n", 1}, {"s", "ğüş"}});
      // The reply is resolved only after the event is emitted, so the page gets the event before
      // the answer.
      reply.resolve(nullptr);
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hotkey = "Alt+Super+KeyD";
  // `i + 1 < argc` ignores a `--hotkey` given last with no value; when it is given more than once,
  // the last value wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--hotkey") hotkey = argv[i + 1];
  }

  platform::Builder builder;
  builder
      .plugin(platform::single_instance::init(
          [](const platform::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
            // A second launch reports its arguments and working folder, then shows and focuses the
            // main window.
            say("second launch args=" + nlohmann::json(args).dump() + " cwd=" + cwd);
            if (auto w = app.get_window("main")) {
              (void)w->show();
              (void)w->set_focus();
            }
          }))
      .plugin(platform::global_shortcut::init())
      .plugin(platform::updater_plugin::init())
      .setup([hotkey](const platform::AppHandle& app) -> Status {
        platform::TrayIconOptions options;
        options.id = "main";
        options.icon = icons::image_for(tray::State::Idle, false);
        options.icon_is_template = true;
        options.tooltip = "Vellora AI";
        options.menu = build_menu("Start Dictation");
        options.on_menu_event = on_menu;
        auto tray = app.create_tray(std::move(options));
        // A tray that cannot be created fails setup, and so the run.
        if (!tray) return fail(tray.error());

        // A bad hotkey is reported on a line but does not stop the start-up.
        auto shortcut = platform::parse_accelerator(hotkey);
        if (!shortcut) {
          say(fmt::format("hotkey error: geçersiz kısayol '{}': {:?}", hotkey, shortcut.error()));
        } else {
          auto service = app.global_shortcut();
          (void)service->unregister_all();
          // Earlier registrations are cleared first. The callback reports the canonical shortcut
          // text and whether it was pressed or released.
          auto registered = service->register_shortcut(*shortcut, [](const platform::ShortcutEvent& e) {
            say("hotkey " + e.shortcut.to_string() +
                (e.state == platform::ShortcutState::Pressed ? " pressed" : " released"));
          });
          if (!registered) {
            say(fmt::format("hotkey error: kısayol kaydedilemedi: {:?}", registered.error()));
          }
        }
        auto window = app.get_window("main");
        // Counts as not visible when there is no main window.
        auto visible = window ? window->is_visible() : Result<bool>(false);
        auto updater = platform::updater(app);
        say(fmt::format("ready window={} visible={} updater={} desktop={}", window ? "yes" : "no",
                        visible && *visible, updater ? "yes" : updater.error().message(), desktop_theme()));
        return {};
      })
      .on_window_event([](platform::Window& window, const platform::WindowEvent& event) {
        // Every event is logged and counted before the close is handled.
        say("window " + window.label() + " " + window_event_text(event));
        g_window_events.add(event.kind);
        if (event.kind == platform::WindowEvent::Kind::CloseRequested) {
          // Closing only hides the window, so the app keeps running and "show" can bring it back.
          event.prevent_close();
          (void)window.hide();
        }
      })
      .invoke_handler(invoke);

  // Runs with the fixture page's assets and gives back the exit code, or an error when the run
  // fails.
  auto code = std::move(builder).run(generated_context(assets::fixture_page()));
  if (!code) {
    fmt::print(stderr, "[fixture] run failed: {:#}\n", code.error());
    return 1;
  }
  // Reported on a line and returned as the process status.
  say(fmt::format("exit {}", *code));
  return *code;
}
