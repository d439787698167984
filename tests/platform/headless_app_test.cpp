// The desktop shell's contract, on the headless back-end: hooks on the
// event-loop thread, changes from other threads waiting for the loop,
// windows, tray, shortcuts, commands and launches.
#include "platform/headless/app.h"
#include "platform/backend.h"
#include "platform/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/headless/backend.h"
#include "support/temp_home.h"

namespace vellora::platform {
namespace {

using ::testing::ElementsAre;

// Every platform service of these tests is the headless one.
class HeadlessBackend : public ::testing::Environment {
 public:
  // Runs once before the first test of the binary, so every Builder and App below works against
  // the headless platform services instead of a real desktop.
  void SetUp() override { use_backend(headless::backend()); }
};
// Registering at namespace scope hands the environment to gtest, which owns it and calls its SetUp
// before any test runs.
const auto* const kBackend = ::testing::AddGlobalTestEnvironment(new HeadlessBackend);

// The context each test starts from unless it passes its own: a single hidden window labelled
// "main", 460×640 with a 420×520 minimum, and an identity whose third part names the data folder
// checked in the last test.
Context test_context() {
  Context c;
  c.identity = {"Vellora", "0.3.0", "com.vellorahq.vellora"};
  WindowConfig main;
  main.label = "main";
  main.title = "Vellora";
  main.url = "index.html";
  main.width = 460;
  main.height = 640;
  main.min_width = 420;
  main.min_height = 520;
  main.visible = false;
  c.windows = {main};
  c.updater.endpoints = {"https://example.invalid/updates/latest.json"};
  return c;
}

// A 1×1 opaque image whose only pixel has the given red value, so pixel(1) and pixel(2) compare
// unequal and show which icon a tray holds.
Image pixel(std::uint8_t red) {
  Image i(1, 1);
  i.rgba = {red, 0, 0, 255};
  return i;
}

// Records a non-fatal failure and returns nullptr rather than asserting, so callers follow with
// ASSERT_TRUE; a test that needs to inspect the start error calls headless::App::start itself.
std::unique_ptr<headless::App> start(Builder builder, Context context = test_context()) {
  auto app = headless::App::start(std::move(builder), std::move(context));
  if (!app) {
    ADD_FAILURE() << app.error().long_form();
    return nullptr;
  }
  return std::move(*app);
}

TEST(HeadlessAppTest, SetupRunsOnceOnTheLoopThreadWithWindowsPluginsAndState) {
  struct State {
    int value = 5;
  };
  std::thread::id setup_thread;
  int setups = 0;
  Builder builder;
  builder.plugin(global_shortcut::init())
      .manage(std::make_shared<State>())
      .setup([&](const AppHandle& app) -> Status {
        ++setups;
        setup_thread = std::this_thread::get_id();
        EXPECT_TRUE(app.is_main_thread());
        EXPECT_NE(app.get_window("main"), nullptr);
        EXPECT_NE(app.global_shortcut(), nullptr);
        EXPECT_EQ(app.state<State>().value, 5);
        return {};
      });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  // Read right after start with no synchronisation, so start only returns once the hook has run,
  // and it ran exactly once.
  EXPECT_EQ(setups, 1);
  EXPECT_NE(setup_thread, std::this_thread::get_id());
  // "Main thread" means the event-loop thread, so the same handle answers false when asked from
  // the test thread.
  EXPECT_FALSE(app->handle().is_main_thread());
  auto main = app->window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible) << "hidden at start";
  EXPECT_EQ(main->size, (PhysicalSize{460, 640}));
  EXPECT_EQ(main->title, "Vellora");
  EXPECT_EQ(app->handle().get_window("other"), nullptr);
}

TEST(HeadlessAppTest, AFailedSetupEndsTheRunWithItsError) {
  Builder builder;
  builder.setup([](const AppHandle&) -> Status { return fail(Error("tray kurulamadı").caused_by("no bus")); });
  auto app = headless::App::start(std::move(builder), test_context());
  ASSERT_FALSE(app);
  // The long form joins the fixed prefix, the hook's message and its cause with ": ".
  EXPECT_EQ(app.error().long_form(), "the application could not be set up: tray kurulamadı: no bus");
}

TEST(HeadlessAppTest, ChangesFromOtherThreadsRunOnTheLoopAndHandlersMayChangeThingsInline) {
  Builder builder;
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  auto handle = app->handle();
  std::thread::id loop_thread;
  ASSERT_TRUE(handle.run_on_main_thread([&] { loop_thread = std::this_thread::get_id(); }));

  // A worker shows the window while the loop is busy with something else.
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  // This listener spins until release is set, keeping the loop thread occupied so the worker's
  // show() below has to queue behind it.
  handle.core().listen("busy", [&](const Event&) {
    entered = true;
    while (!release) std::this_thread::yield();
  });
  std::thread busy([&] { (void)handle.run_on_main_thread([&] { (void)handle.emit("busy", nullptr); }); });
  while (!entered) std::this_thread::yield();
  std::thread worker([&] { ASSERT_TRUE(handle.get_window("main")->show()); });
  // The pause gives the worker time to hand show() over; visible must still be false, since only
  // the loop applies the change.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(app->window("main")->visible) << "carried out by the loop, which is busy";
  release = true;
  busy.join();
  // Joining the worker after release means show() returned only once the loop had carried it out,
  // which is why visible is true straight away.
  worker.join();
  EXPECT_TRUE(app->window("main")->visible);

  // On the loop thread a change is made at once (no deadlock).
  ASSERT_TRUE(handle.run_on_main_thread([&] {
    ASSERT_TRUE(handle.get_window("main")->hide());
    ASSERT_TRUE(handle.get_window("main")->set_size({100, 900}));
  }));
  auto main = app->window("main");
  EXPECT_FALSE(main->visible);
  // Each axis is raised to the minimum separately: width 100 becomes 420, while height 900 is
  // already above 520 and stays.
  EXPECT_EQ(main->size, (PhysicalSize{420, 900})) << "kept within the minimum size";
}

TEST(HeadlessAppTest, CommandsGoToTheInvokeHandlerAndUnknownOnesAreRejected) {
  std::thread::id handler_thread;
  Builder builder;
  // Returning true claims the command even if it is answered later or never; returning false makes
  // the shell reject it with "unknown command <name>".
  builder.invoke_handler([&](const AppHandle&, InvokeRequest& request) {
    handler_thread = std::this_thread::get_id();
    if (request.command == "echo") {
      request.reply.resolve(request.args);
    } else if (request.command == "later") {
      // The reply is copied into a detached thread and resolved after the handler has returned;
      // invoke still waits for that answer.
      std::thread([reply = request.reply] { reply.resolve("from a worker"); }).detach();
    } else if (request.command == "fails") {
      request.reply.reject("kısayol boş olamaz");
    } else if (request.command == "dropped") {
    } else {
      return false;
    }
    return true;
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);

  auto echoed = app->invoke("echo", {{"accelerator", "Alt+KeyD"}});
  EXPECT_TRUE(echoed.ok);
  EXPECT_EQ(echoed.value, (nlohmann::json{{"accelerator", "Alt+KeyD"}}));
  // The handler ran on the loop thread, not on the thread that called invoke.
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  auto later = app->invoke("later", nlohmann::json::object());
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.value, "from a worker");

  auto failed = app->invoke("fails", nlohmann::json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "kısayol boş olamaz");

  auto unknown = app->invoke("no_such", nlohmann::json::object());
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "unknown command no_such");

  auto dropped = app->invoke("dropped", nlohmann::json::object());
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.value, "command dropped ended without an answer");
}

TEST(HeadlessAppTest, TrayIsFoundByIdChangedFromAnyThreadAndReportsEnabledItemsOnly) {
  std::vector<std::string> chosen;
  std::shared_ptr<MenuItemHandle> status;
  Builder builder;
  builder.setup([&](const AppHandle& app) -> Status {
    // A live item: later set_text calls, from any thread, change the menu entry with id "status"
    // while this menu is installed.
    status = MenuItemHandle::create("status", "Ready\tv0.3.0", false);
    TrayIconOptions options;
    options.id = "main";
    options.icon = pixel(1);
    options.icon_is_template = true;
    options.tooltip = "Vellora AI";
    options.menu = Menu{{MenuItem::live(status), Separator{}, MenuItem{.id = "start", .text = "Start"},
                         MenuItem{.id = "stop", .text = "Stop", .enabled = false},
                         Submenu{.text = "Models…", .items = {CheckMenuItem{.id = "stt:small", .text = "Small"}}}}};
    options.on_menu_event = [&](const AppHandle& handle, const std::string& id) {
      EXPECT_TRUE(handle.is_main_thread());
      chosen.push_back(id);
    };
    auto tray = app.create_tray(std::move(options));
    if (!tray) return fail(tray.error());
    // A second tray with an id already in use is refused with an error value; the first tray stays
    // in place.
    auto again = app.create_tray(TrayIconOptions{.id = "main"});
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error().message(), "tray icon already exists: main");
    return {};
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  auto handle = app->handle();
  EXPECT_EQ(handle.tray_by_id("other"), nullptr);

  // Every setter is called off the loop; the checks after join see all four changes, so each call
  // returns only once it has been applied.
  std::thread worker([&] {
    auto tray = handle.tray_by_id("main");
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->set_icon(pixel(2)));
    EXPECT_TRUE(tray->set_icon_as_template(false));
    EXPECT_TRUE(tray->set_tooltip("Vellora AI — Recording"));
    EXPECT_TRUE(status->set_text("Recording 0:01\tv0.3.0"));
  });
  worker.join();
  auto tray = app->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->icon, pixel(2));
  EXPECT_FALSE(tray->icon_is_template);
  EXPECT_EQ(tray->tooltip, "Vellora AI — Recording");
  // item_text_changes records one "id=text" entry for each live text change.
  EXPECT_THAT(tray->item_text_changes, ElementsAre("status=Recording 0:01\tv0.3.0"));
  EXPECT_EQ(entry_text(*find_item(*tray->menu, "status")), "Recording 0:01\tv0.3.0");

  EXPECT_TRUE(app->click_menu("main", "start"));
  EXPECT_TRUE(app->click_menu("main", "stt:small"));
  // Disabled items and unknown ids return false and never reach on_menu_event, so chosen holds
  // only the two enabled clicks; a check item counts as a click.
  EXPECT_FALSE(app->click_menu("main", "stop")) << "disabled";
  EXPECT_FALSE(app->click_menu("main", "nothing"));
  EXPECT_THAT(chosen, ElementsAre("start", "stt:small"));

  // A new menu: the old status handle no longer changes what is shown.
  auto fresh = MenuItemHandle::create("status", "Ready\tv0.3.0", false);
  // Installing a new menu detaches the old live handle: its set_text still succeeds but changes
  // nothing and records nothing. Only the fresh handle's text is added, and menu_sets and
  // icon_sets each count the single call made after the tray was created.
  ASSERT_TRUE(handle.tray_by_id("main")->set_menu(Menu{{MenuItem::live(fresh)}}));
  EXPECT_TRUE(status->set_text("stale"));
  EXPECT_TRUE(fresh->set_text("Preparing model…\tv0.3.0"));
  tray = app->tray("main");
  EXPECT_THAT(tray->item_text_changes, ElementsAre("status=Recording 0:01\tv0.3.0", "status=Preparing model…\tv0.3.0"));
  EXPECT_EQ(tray->menu_sets, 1);
  EXPECT_EQ(tray->icon_sets, 1);
}

TEST(HeadlessAppTest, WindowEventsReachTheHookWhichMayPreventTheClose) {
  std::vector<std::string> seen;
  bool prevent = true;
  Builder builder;
  builder.on_window_event([&](Window& window, const WindowEvent& event) {
    EXPECT_TRUE(window.app().is_main_thread());
    switch (event.kind) {
      case WindowEvent::Kind::Moved:
        seen.push_back("moved " + std::to_string(event.position.x) + "," + std::to_string(event.position.y));
        break;
      case WindowEvent::Kind::Resized:
        seen.push_back("resized " + std::to_string(event.size.width) + "x" + std::to_string(event.size.height));
        break;
      case WindowEvent::Kind::ThemeChanged:
        seen.push_back(std::string("theme ") + (event.theme == Theme::Dark ? "dark" : "light"));
        break;
      case WindowEvent::Kind::CloseRequested:
        seen.push_back("close");
        if (prevent) {
          // Preventing the close keeps the window alive; hiding it is this hook's own choice, and
          // request_close then reports true.
          event.prevent_close();
          (void)window.hide();
        }
        break;
    }
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  auto window = app->handle().get_window("main");
  ASSERT_TRUE(window->show());

  // These stand in for the window manager: each one updates the window and fires a Moved or
  // Resized event through the hook, in call order.
  app->move_window("main", {-5, 7});
  app->resize_window("main", {500, 700});
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{-5, 7}));
  EXPECT_EQ(window->outer_size().value(), (PhysicalSize{500, 700}));

  // The system's theme reaches a window that follows it; an explicit theme
  // wins until it is lifted.
  app->set_system_theme(Theme::Dark);
  ASSERT_TRUE(window->set_theme(Theme::Light));
  app->set_system_theme(Theme::Light);
  app->set_system_theme(Theme::Dark);
  EXPECT_EQ(window->theme().value(), Theme::Light);
  ASSERT_TRUE(window->set_theme(std::nullopt));
  EXPECT_EQ(window->theme().value(), Theme::Dark);

  EXPECT_TRUE(app->request_close("main"));
  EXPECT_FALSE(app->window("main")->visible);
  EXPECT_NE(app->handle().get_window("main"), nullptr);

  prevent = false;
  // Without prevention the window closes for good: the handle no longer finds it, and the old
  // Window object refuses further calls.
  EXPECT_FALSE(app->request_close("main"));
  EXPECT_EQ(app->handle().get_window("main"), nullptr) << "closed for good";
  EXPECT_FALSE(window->show()) << "a closed window refuses";

  EXPECT_THAT(seen, ElementsAre("moved -5,7", "resized 500x700", "theme dark", "theme light", "theme dark", "close",
                                "close"));
}

TEST(HeadlessAppTest, MonitorsAreReportedOrFailToBeRead) {
  auto app = start(Builder());
  ASSERT_TRUE(app);
  auto window = app->handle().get_window("main");
  // Positions come back unchanged in physical pixels, negative coordinates and a scale of 2.0
  // included.
  app->set_monitors(std::vector<Monitor>{{"A", {0, 0}, {1920, 1080}, 1.0}, {"B", {1920, -200}, {2560, 1440}, 2.0}});
  auto monitors = window->available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[1].position, (PhysicalPosition{1920, -200}));
  // With no monitor list, reading the monitors fails with an error rather than returning an empty
  // list.
  app->set_monitors(std::nullopt);
  EXPECT_FALSE(window->available_monitors());
}

TEST(HeadlessAppTest, ShortcutsReportPressAndReleaseOnceAndRefusalsAreErrorValues) {
  std::vector<std::string> events;
  Builder builder;
  builder.plugin(global_shortcut::init());
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  auto service = app->handle().global_shortcut();
  ASSERT_NE(service, nullptr);
  auto shortcut = parse_accelerator("Alt+Super+KeyD").value();
  auto handler = [&](const ShortcutEvent& e) {
    EXPECT_TRUE(app->handle().is_main_thread());
    // to_string gives back the canonical accelerator text, so the handler's record matches the
    // string that was parsed.
    events.push_back(e.shortcut.to_string() + (e.state == ShortcutState::Pressed ? " down" : " up"));
  };
  ASSERT_TRUE(service->register_shortcut(shortcut, handler));
  auto twice = service->register_shortcut(shortcut, handler);
  ASSERT_FALSE(twice);
  // Registering the same combination again is refused with an error that carries the accelerator
  // text, and the first handler stays registered.
  EXPECT_EQ(twice.error().debug(), R"(AlreadyRegistered("Alt+Super+KeyD"))");

  app->press_shortcut(shortcut);
  // A press while already held is taken as key repeat, so only the first press and the release
  // reach the handler.
  app->press_shortcut(shortcut);  // held: repeats are not presses
  app->release_shortcut(shortcut);
  app->press_shortcut(parse_accelerator("Alt+KeyD").value());  // not registered
  EXPECT_THAT(events, ElementsAre("Alt+Super+KeyD down", "Alt+Super+KeyD up"));

  auto taken = parse_accelerator("Control+F5").value();
  // Marks the combination as held by another program; registering it then fails with the kind
  // FailedToRegister, not AlreadyRegistered.
  app->refuse_shortcut(taken);
  auto refused = service->register_shortcut(taken, handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "FailedToRegister");

  ASSERT_TRUE(service->unregister_all());
  EXPECT_TRUE(app->shortcuts().empty());
  app->press_shortcut(shortcut);
  // After unregister_all, presses reach no handler, so the count stays at the two events from
  // before.
  EXPECT_EQ(events.size(), 2u);
}

TEST(HeadlessAppTest, ASecondLaunchReachesTheCallbackOnTheLoopThread) {
  std::vector<std::string> seen;
  Builder builder;
  builder.plugin(single_instance::init([&](const AppHandle& app, const std::vector<std::string>& args,
                                           const std::string& cwd) {
    EXPECT_TRUE(app.is_main_thread());
    // The callback receives the second launch's arguments and working folder on the loop thread;
    // this one also shows the hidden window, which the test checks afterwards.
    seen.push_back(nlohmann::json(args).dump() + " in " + cwd);
    (void)app.get_window("main")->show();
  }));
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  app->second_launch({"vellora", "--x"}, "/tmp");
  EXPECT_THAT(seen, ElementsAre(R"(["vellora","--x"] in /tmp)"));
  EXPECT_TRUE(app->window("main")->visible);
}

TEST(HeadlessAppTest, ExitEndsTheLoopWithItsCodeAndLaterChangesFailInsteadOfHanging) {
  std::optional<AppHandle> kept;
  Builder builder;
  builder.setup([&](const AppHandle& app) -> Status {
    kept = app;
    return {};
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  // exit is called on the handle kept from setup; wait_for_exit is bounded so a loop that never
  // stops fails the test instead of hanging.
  kept->exit(3);
  ASSERT_TRUE(app->wait_for_exit(std::chrono::seconds(30)));
  EXPECT_EQ(app->exit_code(), 3);
  // Once the loop has ended, the kept handle finds no windows.
  EXPECT_EQ(kept->get_window("main"), nullptr);
  // Without a running shell the handle still emits, and runs tasks inline.
  bool ran = false;
  // With no loop left, the task runs inline on the calling thread, so ran is already true when the
  // call returns.
  EXPECT_TRUE(kept->run_on_main_thread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(kept->emit("dictation://status", "idle"));
}

TEST(HeadlessAppTest, TheUpdaterPluginRegistersTheBackEndsUpdater) {
  {
    auto app = start(Builder());
    ASSERT_TRUE(app);
    // Without updater_plugin, looking up the updater gives an error value.
    EXPECT_FALSE(updater(app->handle())) << "no plug-in, no updater";
  }
  Builder builder;
  builder.plugin(updater_plugin::init());
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  auto registered = updater(app->handle());
  ASSERT_TRUE(registered) << registered.error().long_form();
  // The headless back-end's updater never reaches the network: nothing newer.
  auto offered = (*registered)->check();
  ASSERT_TRUE(offered);
  EXPECT_FALSE(*offered);
}

TEST(HeadlessAppTest, EventsFromAnyThreadReachListenersAndTheRecord) {
  auto app = start(Builder());
  ASSERT_TRUE(app);
  std::vector<std::string> heard;
  app->handle().listen("ui://tab", [&](const Event& e) { heard.push_back(e.payload); });
  // heard is read right after join with no further wait, so an emit from another thread has
  // reached the listeners before it returns.
  std::thread([h = app->handle()] { (void)h.emit("ui://tab", "settings"); }).join();
  // The payload is recorded as JSON text, so the string settings arrives with its quotes.
  EXPECT_THAT(heard, ElementsAre("\"settings\""));
  EXPECT_THAT(app->payloads("ui://tab"), ElementsAre("\"settings\""));
}

TEST(HeadlessAppTest, DataAndResourceFoldersComeFromTheIdentityAndTheShell) {
  testing_support::TempHome home;
  auto app = start(Builder());
  ASSERT_TRUE(app);
  // The folder comes from TempHome's home folder, the Library/Application Support layout and the
  // identity's third part.
  EXPECT_EQ(app->handle().app_data_dir().value(),
            home.path() / "Library" / "Application Support" / "com.vellorahq.vellora");
  // There is no resource folder until the shell is given one through set_resource_dir.
  EXPECT_FALSE(app->handle().resource_dir());
  app->set_resource_dir(home.path() / "res");
  EXPECT_EQ(app->handle().resource_dir().value(), home.path() / "res");
  EXPECT_TRUE(app->handle().set_activation_policy(ActivationPolicy::Accessory));
}

}  // namespace
}  // namespace vellora::platform
