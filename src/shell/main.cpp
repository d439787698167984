// Start-up: the log, the panic hook, the desktop shell with its plug-ins,
// state and hooks, the application context on a thread of its own, the
// event loop; then, once the loop runs, the one-time setup.
#include "shell/main.h"

#include <pthread.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "assets/dist_assets.h"
#include "core/env.h"
#include "core/panic.h"
#include "engine/corrector.h"
#include "shell/app_threads.h"
#include "shell/autostart.h"
#include "shell/child_processes.h"
#include "shell/context.h"
#include "shell/diagnostics.h"
#include "shell/dictation.h"
#include "shell/hotkey.h"
#include "shell/ipc.h"
#include "shell/models.h"
#include "shell/settings.h"
#include "shell/start_inputs.h"
#include "shell/tray.h"
#include "shell/ui_lang.h"
#include "shell/window.h"

namespace vellora {
namespace {

constexpr std::size_t kContextStack = 0x800000;  // 8 MiB

struct ContextJob {
  std::optional<platform::Context> context;
  std::optional<PanicInfo> failure;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    job->context = generated_context(assets::dist_assets());
  } catch (...) {
    job->failure = panic_info_from(std::current_exception());
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits
// for it. A failure to create the thread is fatal; a failure inside it ends
// the process with status 101.
platform::Context generated_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    PanicInfo info = job.failure.value_or(PanicInfo{});
    info.thread = "gen-context";
    report_panic(info);
    fmt::print(stderr, "the generated context failed during its creation: {}\n",
               info.message.value_or("unknown failure"));
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

PanicInfo main_thread_panic(std::exception_ptr failure) {
  PanicInfo info = panic_info_from(failure);
  if (!info.thread) info.thread = "main";
  return info;
}

void register_stored_hotkey(const platform::AppHandle& app) {
  const Settings stored = settings::load();
  auto registered = hotkey::register_hotkey(app, stored.hotkey);
  if (registered) return;
  fmt::print(stderr, "[hotkey] {:#} — varsayılana dönülüyor\n", registered.error());
  auto fallback = hotkey::register_hotkey(app, std::string(hotkey::DEFAULT_ACCELERATOR));
  if (!fallback) {
    fmt::print(stderr, "[hotkey] varsayılan da kaydedilemedi: {:#}\n", fallback.error());
    return;
  }
  settings::update([](Settings& s) { s.hotkey = hotkey::DEFAULT_ACCELERATOR; });
}

}  // namespace

platform::Builder make_builder(std::shared_ptr<AppState> state) {
  auto threads = std::make_shared<AppThreads>();
  platform::Builder builder;
  builder.plugin(platform::single_instance::init(on_second_instance))
      .plugin(platform::global_shortcut::init())
      .plugin(platform::updater_plugin::init())
      .plugin(app_threads::init(threads))
      .manage(std::move(state))
      .manage(std::move(threads))
      .setup(setup_app)
      .on_window_event(on_window_event)
      .invoke_handler(invoke_handler);
  return builder;
}

int run_main() {
  diagnostics::init();
  diagnostics::install_panic_hook();
  corrector::set_log(diagnostics::log);
  // Held here beyond the loop: its servers are ended below, each with its
  // line, not quietly when the application lets go of the state.
  const auto state = std::make_shared<AppState>();
  try {
    platform::Builder builder = make_builder(state);
    platform::Context context = generated_context_on_big_stack();
    auto code = std::move(builder).run(std::move(context));
    // However the loop ended (the tray's quit, a second launch handing over),
    // no server of this run outlives it.
    child_processes::end_before_exit("[quit]");
    if (!code) {
      // The desktop could not be opened (no display, say): a fatal failure
      // the user can mend, reported like a panic and ended with status 1,
      // not with an abort and a core dump.
      const Panic failure(fmt::format("Vellora başlatılamadı: {:#}", code.error()), std::source_location::current());
      report_panic(main_thread_panic(std::make_exception_ptr(failure)));
      return 1;
    }
    return *code;
  } catch (...) {
    // A panic on the main thread before the loop ran, or after it ended:
    // reported, then the status of a thread that failed fatally.
    child_processes::end_before_exit("[quit]");
    report_panic(main_thread_panic(std::current_exception()));
    return 101;
  }
}

void adopt_bundled_llama_server(const platform::AppHandle& app) {
  if (env::get_text("VELLORA_LLAMA_SERVER")) return;
  auto resources = app.resource_dir();
  if (!resources) return;
  const std::filesystem::path program = *resources / "llama" / "llama-server";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return;
  env::set("VELLORA_LLAMA_SERVER", program.string());
  fmt::print(stderr, "[llama] gömülü sunucu: {}\n", program.string());
}

Status setup_app(const platform::AppHandle& app) {
  (void)app.set_activation_policy(platform::ActivationPolicy::Accessory);
  AppThreads& threads = app.state<AppThreads>();
  threads.start("activation_retry_worker", [app](std::stop_token stop) { activation_retry_worker(app, stop); });

  if (auto created = tray::create(app); !created) return created;

  adopt_bundled_llama_server(app);
  diagnostics::log("[startup] setup başladı");

  models::init(app);
  models::apply_env(settings::load());
  const bool model_ready = models::resolve_model().has_value();
  diagnostics::log(fmt::format("[startup] model hazır: {}", model_ready));
  tray::MODEL_READY().store(model_ready);
  tray::refresh_menu(app);
  if (!model_ready) {
    fmt::print(stderr, "[models] whisper modeli bulunamadı — {} klasörüne indirin\n", models::models_dir().string());
  }

  const Settings stored = settings::load();
  auto& service = dictation::service(app);
  service.set_keep_models(stored.keep_models);
  service.set_inject_enabled(stored.inject_enabled);
  if (!env::set("VELLORA_LANG", stored.lang)) {
    // A NUL byte cannot go into the environment; detection is the safe choice.
    fmt::print(stderr, "[settings] dil ortama yazılamadı, auto kullanılıyor: {:?}\n", stored.lang);
    env::set("VELLORA_LANG", "auto");
  }
  apply_ui_lang(stored.ui_lang);
  if (auto window = app.get_window("main")) {
    restore_geometry(*window, stored);
    (void)window->set_theme(theme_of(stored.theme));
  }
  autostart::sync(stored.autostart);
  fmt::print(stderr, "[settings] yüklendi: keep_models={} inject={} lang={}\n", stored.keep_models,
             stored.inject_enabled, stored.lang);

  const bool dark = tray::system_is_dark(app);
  if (tray::DARK_MENU_BAR().exchange(dark) != dark) tray::set_state(app, tray::State::Idle);

  tray::follow_events(app);
  threads.start("status_tick_worker", [app](std::stop_token stop) { status_tick_worker(app, stop); });

  register_stored_hotkey(app);

  if (env::get_text("VELLORA_AUTOSTART") == "1") {
    spawn_detached("startup_dictation_worker", [app] { startup_dictation_worker(app); });
  }
  return {};
}

void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  tray::show_window(app);
}

void activation_retry_worker(const platform::AppHandle& app, const std::stop_token& stop) {
  if (!wait_unless_stopped(stop, std::chrono::milliseconds(600))) return;
  (void)app.set_activation_policy(platform::ActivationPolicy::Accessory);
}

void status_tick_worker(const platform::AppHandle& app, const std::stop_token& stop) {
  // Ends only when the application's loop has ended.
  while (wait_unless_stopped(stop, std::chrono::milliseconds(500))) tray::tick_status(app);
}

void startup_dictation_worker(platform::AppHandle app) {
  // No "loading" before it, and a failure reaches standard error only.
  constexpr dictation::StartPath kLaunch{.failure_line = "[autostart] "};
  (void)dictation::start_as(app, gather_start_inputs(app), kLaunch);
}

}  // namespace vellora
