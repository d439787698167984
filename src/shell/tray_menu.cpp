/*
 * Builds the tray menu from one reading of the settings, flags and transcript, and answers its
 * events. build_menu lays out the status item, start and stop, the models submenu, the window
 * actions and quit. handle_menu routes on item ids: "stt:" and "llm:" ids select models. Start and
 * stop set or clear the recording timer at the click, then hand the slow work to detached threads.
 * Those threads rebuild the menu when they finish, so the enabled items follow the new state.
 */
#include "shell/tray_menu.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/text.h"
#include "shell/clipboard.h"
#include "shell/dictation.h"
#include "shell/i18n.h"
#include "shell/menu_icons.h"
#include "shell/models.h"
#include "shell/quit.h"
#include "shell/settings.h"
#include "shell/start_inputs.h"
#include "shell/state_flags.h"
#include "shell/tray.h"

namespace vellora::tray {
namespace {

using platform::CheckMenuItem;
using platform::MenuEntry;
using platform::MenuItem;
using platform::Separator;

// The transcript's finals joined by one blank.
std::string joined_finals(const platform::AppHandle& app) {
  // This one reading decides both whether "copy_last" is enabled and what is copied, so the item
  // is enabled only when the build found non-blank text.
  return text::join(dictation::service(app).transcript().finals, " ");
}

MenuItem icon_item(std::string id, std::string text, int kind, bool dark, bool enabled,
                   std::optional<std::string> accelerator = std::nullopt) {
  return MenuItem{.id = std::move(id),
                  .text = std::move(text),
                  .enabled = enabled,
                  .accelerator = std::move(accelerator),
                  .icon = menu_icons::image(kind, dark)};
}

void add_models(std::vector<MenuEntry>& items, const std::vector<models::ModelItem>& list, std::string_view prefix) {
  for (const auto& model : list) {
    // The prefix lets handle_menu route the choice, and select_from_menu strips its four
    // characters again. Models that are not installed are still listed, but disabled.
    items.emplace_back(CheckMenuItem{.id = std::string(prefix) + model.id,
                                     .text = model_label(model.id, model.size_bytes),
                                     .enabled = model.installed,
                                     .checked = model.selected});
  }
}

void select_from_menu(const platform::AppHandle& app, std::string_view id) {
  const Settings settings = settings::load();
  // The other kind keeps its saved choice: choosing "stt:small" keeps settings.llm_model. Both
  // prefixes are four characters long, so substr(4) gives the bare id, and "llm:off" gives "off".
  if (id.starts_with("stt:")) {
    models::select_models(app, std::string(id.substr(4)), settings.llm_model);
  } else {
    models::select_models(app, settings.stt_model, std::string(id.substr(4)));
  }
  // Rebuilt so the check marks follow the new selection.
  refresh_menu(app);
}

void emit_tab(const platform::AppHandle& app, const char* tab) { (void)app.emit("ui://tab", tab); }

}  // namespace

std::string size_text(std::uint64_t size_bytes) {
  // Whole MiB by a 20-bit shift. Below 1000 MiB the size shows in MB: 524288000 bytes is 500 MB.
  // From 1000 MiB it shows in GB as MiB/1000 with one decimal: 1610612736 bytes is 1536 MiB, which
  // gives "1.5 GB".
  const std::uint64_t mib = size_bytes >> 20;
  if (size_bytes < 1048576000ULL) return fmt::format("{} MB", mib);
  return fmt::format("{:.1f} GB", static_cast<double>(mib) / 1000.0);
}

std::string model_label(std::string_view id, std::uint64_t size_bytes) {
  return fmt::format("{}  ·  {}", models::display_name(id), size_text(size_bytes));
}

Result<platform::Menu> build_menu(const platform::AppHandle& app, std::string_view language) {
  // All state is read before any item is built, so one menu shows a single moment.
  const std::string hotkey = settings::load().hotkey;
  const bool model_ready = MODEL_READY().load();
  const bool recording = state_flags::RECORDING().load();
  const bool dark = DARK_MENU_BAR().load();
  const bool has_transcript = !text::is_blank(joined_finals(app));

  // The live status item must stay the first entry, because status_item_of takes the first entry
  // for the status tick. It is disabled, so it cannot be chosen.
  auto status = platform::MenuItemHandle::create("status", status_line(language), /*enabled=*/false);
  std::vector<MenuEntry> items;
  items.emplace_back(MenuItem::live(status));
  items.emplace_back(Separator{});
  items.emplace_back(icon_item("start", i18n::menu(language, "dictate_start"), menu_icons::kStart, dark,
                               !recording && model_ready, hotkey));
  // Stop is enabled, and shows the hotkey, only while recording.
  items.emplace_back(icon_item("stop", i18n::menu(language, "dictate_stop"), menu_icons::kStop, dark, recording,
                               recording ? std::optional<std::string>(hotkey) : std::nullopt));
  items.emplace_back(Separator{});

  auto submenu = build_models_menu(app, language);
  // A submenu failure fails the whole build, and refresh_menu then keeps the old menu.
  if (!submenu) return fail(submenu.error());
  items.emplace_back(std::move(*submenu));
  items.emplace_back(Separator{});
  items.emplace_back(icon_item("open", i18n::menu(language, "open_window"), menu_icons::kOpen, dark, true));
  items.emplace_back(icon_item("copy_last", i18n::menu(language, "copy_last"), menu_icons::kCopyLast, dark,
                               has_transcript));
  items.emplace_back(icon_item("settings", i18n::menu(language, "settings"), menu_icons::kSettings, dark, true));
  items.emplace_back(Separator{});
  items.emplace_back(icon_item("quit", i18n::menu(language, "quit"), menu_icons::kQuit, dark, true));
  return platform::Menu{.items = std::move(items)};
}

Result<platform::Submenu> build_models_menu(const platform::AppHandle&, std::string_view language) {
  const Settings settings = settings::load();
  const models::ModelInfo info = models::model_info();

  std::vector<MenuEntry> items;
  items.emplace_back(MenuItem{.id = "hdr_stt", .text = i18n::menu(language, "speech_models"), .enabled = false});
  add_models(items, info.stt, "stt:");
  items.emplace_back(Separator{});
  items.emplace_back(MenuItem{.id = "hdr_llm", .text = i18n::menu(language, "correctors"), .enabled = false});
  // Checked when the saved corrector is "off"; choosing it goes through select_from_menu like any
  // "llm:" id.
  items.emplace_back(CheckMenuItem{.id = "llm:off",
                                   .text = models::display_name("off"),
                                   .enabled = true,
                                   .checked = settings.llm_model == "off"});
  add_models(items, info.llm, "llm:");
  items.emplace_back(Separator{});
  items.emplace_back(MenuItem{.id = "models", .text = i18n::menu(language, "manage_models")});
  return platform::Submenu{.text = i18n::menu(language, "models"), .enabled = true, .items = std::move(items)};
}

void handle_menu(const platform::AppHandle& app, const std::string& id) {
  if (id.starts_with("stt:") || id.starts_with("llm:")) {
    select_from_menu(app, id);
  } else if (id == "copy_last") {
    copy_last_transcript(app);
  } else if (id == "start") {
    // The timer starts at the click, so the status clock runs at once; tray_start_worker clears it
    // when the start fails.
    mark_recording(true);
    spawn_detached("tray_start_worker", [app] { tray_start_worker(app); });
  } else if (id == "stop") {
    // The stop request is taken here on the event-loop thread, before the worker starts, so the
    // worker stops the session current at the click.
    auto request = dictation::service(app).request_stop();
    mark_recording(false);
    spawn_detached("tray_stop_worker", [app, request] { tray_stop_worker(app, request); });
  } else if (id == "open") {
    show_window(app);
  } else if (id == "quit") {
    graceful_quit(app);
  } else if (id == "settings") {
    // The window is shown first, and the tab event then tells it which tab to open.
    show_window(app);
    emit_tab(app, "settings");
  } else if (id == "models") {
    show_window(app);
    emit_tab(app, "models");
  }
}

void show_window(const platform::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

void copy_last_transcript(const platform::AppHandle& app) {
  const std::string text = joined_finals(app);
  if (text::is_blank(text)) {
    fmt::print(stderr, "[tray] kopyalanacak transkript yok\n");
    return;
  }
  clipboard::copy(text);
  // Reads the clipboard back to check the copy; every outcome goes only to standard error.
  const auto read = clipboard::read();
  if (!read) {
    fmt::print(stderr, "[tray] pano okunamadı\n");
  } else if (*read == text) {
    fmt::print(stderr, "[tray] transkript panoya kopyalandı ({} kr)\n", text::count_chars(text));
  } else {
    fmt::print(stderr, "[tray] pano doğrulaması tutmadı (yazılan {} kr, okunan {} kr)\n", text::count_chars(text),
               text::count_chars(*read));
  }
}

void tray_start_worker(const platform::AppHandle& app) {
  constexpr dictation::StartPath kTray{
      .failure_line = "[tray] dikte başlatılamadı: ", .idle_on_failure = true, .error_to_window = true};
  // On failure, the timer set by the click is cleared and the menu rebuilt, so the status line and
  // the start item show idle again.
  if (dictation::start_as(app, gather_start_inputs(app), kTray)) return;
  mark_recording(false);
  refresh_menu(app);
}

void tray_stop_worker(const platform::AppHandle& app, const dictation::StopRequest& request) {
  auto stopped = dictation::service(app).stop(app, request);
  if (!stopped) fmt::print(stderr, "[tray] durdurulamadı: {:#}\n", stopped.error());
  // Rebuilt whether or not the stop succeeded.
  refresh_menu(app);
}

}  // namespace vellora::tray
