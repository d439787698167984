// The tray menu: its items for each state, the models submenu, the size
// labels, and what each item does when chosen.
#include "shell/tray_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/headless/pasteboard.h"
#include "platform/headless/recording_app.h"
#include "platform/headless/system_tools.h"
#include "shell/i18n.h"
#include "shell/menu_icons.h"
#include "shell/settings.h"
#include "shell_app.h"
#include "support/captures_stderr.h"
#include "support/dictation_internals.h"
#include "support/headless_tools.h"

namespace vellora {
namespace {

using Internals = dictation::ServiceInternals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using platform::CheckMenuItem;
using platform::Menu;
using platform::MenuEntry;
using platform::MenuItem;
using testing_support::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Returns text as a JSON string literal, the form event payloads take, so q("idle") is "\"idle\""
// with its quotes.
std::string q(const char* text) { return json(text).dump(); }

// "item:start", "check:stt:small", "separator", "submenu:Models…" for each entry.
std::vector<std::string> outline(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    // A plain item is named by its handle's id when it has a handle, otherwise by its own id
    // field.
    if (auto* item = std::get_if<MenuItem>(&entry)) {
      out.push_back("item:" + (item->handle ? item->handle->id() : item->id));
    } else if (auto* check = std::get_if<CheckMenuItem>(&entry)) {
      out.push_back("check:" + check->id);
    } else if (std::holds_alternative<platform::Separator>(entry)) {
      out.push_back("separator");
    } else {
      out.push_back("submenu:" + std::get<platform::Submenu>(entry).text);
    }
  }
  return out;
}

// Looks the entry up through find_item and throws instead of returning null, so a missing id fails
// the test with its name. std::get throws as well if the entry is a check item.
const MenuItem& item(const Menu& menu, std::string_view id) {
  const MenuEntry* entry = platform::find_item(menu, id);
  if (entry == nullptr) throw std::runtime_error("no item " + std::string(id));
  return std::get<MenuItem>(*entry);
}

// The same lookup for check items. A plain item with that id makes std::get throw.
const CheckMenuItem& check(const Menu& menu, std::string_view id) {
  const MenuEntry* entry = platform::find_item(menu, id);
  if (entry == nullptr) throw std::runtime_error("no item " + std::string(id));
  return std::get<CheckMenuItem>(*entry);
}

// The models submenu is taken as the sixth top-level entry. at() throws if the menu is shorter.
const platform::Submenu& models_submenu(const Menu& menu) { return std::get<platform::Submenu>(menu.items.at(5)); }

// Adds stderr capture to the shell fixture, so a tray action's log line can be compared whole.
class TrayMenuTest : public testing_support::ShellApp, protected testing_support::CapturesStderr {
 protected:

  // Builds a new menu in the given language from the current flags and settings, without
  // installing it on the tray. On an error the test is marked failed and an empty menu is
  // returned.
  Menu build(std::string_view language = "en") {
    auto built = tray::build_menu(handle(), language);
    if (!built) {
      ADD_FAILURE() << built.error().long_form();
      return {};
    }
    return *built;
  }

  // Puts finals into the transcript and rebuilds the menu, as a session's
  // end does.
  void set_finals(const std::string& text) {
    // The copy item's enabled state is fixed when the menu is built, so the menu is rebuilt after
    // each transcript change.
    service().set_transcript(text);
    tray::refresh_menu(handle());
  }

 private:
};

// The light menu bar is set before the rebuild, so every glyph checked next is the light variant.
TEST_F(TrayMenuTest, TheMenuHasItsTwelveEntriesWithTextsAndGlyphs) {
  tray::DARK_MENU_BAR() = false;
  tray::refresh_menu(handle());
  const Menu menu = this->menu();
  EXPECT_THAT(outline(menu.items),
              ElementsAre("item:status", "separator", "item:start", "item:stop", "separator", "submenu:Models…",
                          "separator", "item:open", "item:copy_last", "item:settings", "separator", "item:quit"));
  EXPECT_EQ(platform::entry_text(menu.items[0]), "No speech model installed\tv0.3.0");
  EXPECT_FALSE(platform::entry_enabled(menu.items[0]));
  // The tick thread writes the clock through this handle. It must be the very item of the shown
  // menu, or the time would go to a menu no longer on screen.
  EXPECT_EQ(*tray::status_item().lock(), std::get<MenuItem>(menu.items[0]).handle) << "the tick updates the menu shown";

  struct Expected {
    const char* id;
    const char* text;
    int glyph;
  };
  for (const Expected& e : {Expected{"start", "Start Dictation", menu_icons::kStart},
                            Expected{"stop", "Stop Dictation", menu_icons::kStop},
                            Expected{"open", "Open Transcript Window", menu_icons::kOpen},
                            Expected{"copy_last", "Copy Last Transcript", menu_icons::kCopyLast},
                            Expected{"settings", "Settings…", menu_icons::kSettings},
                            Expected{"quit", "Quit Vellora", menu_icons::kQuit}}) {
    // Each action item carries its English text and the light glyph of its kind.
    const MenuItem& it = item(menu, e.id);
    EXPECT_EQ(it.text, e.text);
    EXPECT_EQ(it.icon, menu_icons::image(e.glyph, false)) << e.id;
  }
  EXPECT_TRUE(item(menu, "open").enabled);
  EXPECT_TRUE(item(menu, "settings").enabled);
  EXPECT_TRUE(item(menu, "quit").enabled);

  // Another language, a dark menu bar.
  tray::DARK_MENU_BAR() = true;
  // In Turkish with a dark bar, texts come from i18n and the quit glyph is the dark variant.
  const Menu tr = build("tr");
  EXPECT_EQ(item(tr, "quit").text, i18n::menu("tr", "quit"));
  EXPECT_EQ(item(tr, "quit").icon, menu_icons::image(menu_icons::kQuit, true));
  EXPECT_EQ(models_submenu(tr).text, i18n::menu("tr", "models"));
}

// Start is enabled only when not recording and the model is ready; the loading case still enables
// it. Stop is enabled exactly when recording, and only then shows the hot-key as its accelerator,
// while start always shows it.
TEST_F(TrayMenuTest, StartAndStopFollowRecordingAndTheModelNotLoading) {
  struct Case {
    bool recording;
    bool model_ready;
    bool loading;
    bool start_enabled;
    bool stop_enabled;
    bool stop_shortcut;
  };
  Settings s;
  s.hotkey = "Control+Shift+Digit1";
  // A saved non-default hot-key lets the accelerator be told apart from the default.
  ASSERT_TRUE(settings::save(s));
  for (const Case& c : {Case{true, true, false, false, true, true}, Case{false, true, false, true, false, false},
                        Case{false, false, false, false, false, false}, Case{false, true, true, true, false, false},
                        Case{true, false, false, false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "recording=" << c.recording << " ready=" << c.model_ready
                                      << " loading=" << c.loading);
    // The three flags are global, so each case sets all of them before building.
    state_flags::RECORDING() = c.recording;
    state_flags::LOADING() = c.loading;
    tray::MODEL_READY() = c.model_ready;
    const Menu menu = build();
    EXPECT_EQ(item(menu, "start").enabled, c.start_enabled);
    EXPECT_EQ(item(menu, "start").accelerator, "Control+Shift+Digit1") << "always";
    EXPECT_EQ(item(menu, "stop").enabled, c.stop_enabled);
    EXPECT_EQ(item(menu, "stop").accelerator,
              c.stop_shortcut ? std::optional<std::string>("Control+Shift+Digit1") : std::nullopt);
  }
}

// Below 1000 MiB the size is shown as whole MB, truncated, so 1048575999 bytes (about 999.99 MiB)
// reads "999 MB". From 1000 MiB on, the MiB count is divided by 1000 with one decimal, so 1536 MiB
// gives 1.536 and reads "1.5 GB".
TEST_F(TrayMenuTest, SizesAreMegabytesBelowAThousandMebibytesElseGigabytesOfAThousand) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c : {Case{0, "0 MB"}, Case{1048575, "0 MB"}, Case{524288000, "500 MB"},
                        Case{1048575999, "999 MB"}, Case{1048576000, "1.0 GB"}, Case{1610612736, "1.5 GB"},
                        Case{1250ull << 20, "1.2 GB"}, Case{1350ull << 20, "1.4 GB"}, Case{2983944288, "2.8 GB"},
                        Case{10000ull << 20, "10.0 GB"}}) {
    EXPECT_EQ(tray::size_text(c.bytes), c.text) << c.bytes;
  }
  // A known id shows its catalogue name and an unknown one its raw id, each joined by "  ·  " to
  // the size text; 574041195 bytes is about 547.4 MiB, hence "547 MB".
  EXPECT_EQ(tray::model_label("turbo", 574041195), "Medium  ·  547 MB");
  EXPECT_EQ(tray::model_label("mystery", 1048576000), "mystery  ·  1.0 GB");
}

TEST_F(TrayMenuTest, TheModelsSubmenuListsEveryCatalogueModelWithItsState) {
  // small installed (3 MiB on disk); turbo selected but not installed.
  const auto small = install_speech_model("small");
  // At 3 MiB the small model's label reads "3 MB", the size of the file on disk.
  fs::resize_file(small, 3u << 20);
  const Menu menu = build();
  const auto& sub = models_submenu(menu);
  EXPECT_TRUE(sub.enabled);
  EXPECT_THAT(outline(sub.items),
              ElementsAre("item:hdr_stt", "check:stt:small", "check:stt:turbo", "check:stt:large", "separator",
                          "item:hdr_llm", "check:llm:off", "check:llm:gemma", "separator", "item:models"));
  EXPECT_EQ(item(menu, "hdr_stt").text, "Speech model");
  EXPECT_FALSE(item(menu, "hdr_stt").enabled);
  EXPECT_EQ(item(menu, "hdr_llm").text, "Corrector");
  EXPECT_FALSE(item(menu, "hdr_llm").enabled);
  EXPECT_EQ(item(menu, "models").text, "Manage models…");
  EXPECT_TRUE(item(menu, "models").enabled);

  struct Row {
    const char* id;
    const char* text;
    bool enabled;
    bool checked;
  };
  // Installed models are enabled. Models not installed are disabled yet can still be checked when
  // selected, as turbo and gemma are. "Off" is enabled.
  for (const Row& r : {Row{"stt:small", "Small  ·  3 MB", true, false}, Row{"stt:turbo", "Medium  ·  547 MB", false, true},
                       Row{"stt:large", "Large  ·  1.0 GB", false, false}, Row{"llm:off", "Off", true, false},
                       Row{"llm:gemma", "LLM  ·  2.8 GB", false, true}}) {
    const CheckMenuItem& c = check(menu, r.id);
    EXPECT_EQ(c.text, r.text) << r.id;
    EXPECT_EQ(c.enabled, r.enabled) << r.id;
    EXPECT_EQ(c.checked, r.checked) << r.id;
  }

  // "off" is checked exactly when the settings say "off".
  for (const char* llm : {"off", "Off", "gemma", ""}) {
    Settings s = settings::load();
    // Case matters: "Off" and the empty string leave the off item unchecked.
    s.llm_model = llm;
    ASSERT_TRUE(settings::save(s));
    const Menu m = build();
    EXPECT_EQ(check(m, "llm:off").checked, std::string_view(llm) == "off") << llm;
    EXPECT_TRUE(check(m, "llm:off").enabled);
  }
}

// Each choice writes its own kind's selection and keeps the other kind's. An id with nothing after
// the colon stores an empty selection. The cases run in sequence, each starting from the settings
// the previous one left.
TEST_F(TrayMenuTest, ChoosingAModelSelectsItKeepsTheOtherKindAndRebuilds) {
  struct Case {
    const char* id;
    const char* stt;
    const char* llm;
  };
  install_speech_model("small");
  for (const Case& c : {Case{"stt:small", "small", "gemma"}, Case{"llm:off", "small", "off"},
                        Case{"stt:", "", "off"}, Case{"llm:", "", ""}}) {
    SCOPED_TRACE(c.id);
    const int menus = app_->tray("main")->menu_sets;
    ASSERT_TRUE(handle().run_on_main_thread([&] { tray::handle_menu(handle(), c.id); }));
    EXPECT_EQ(settings::load().stt_model, c.stt);
    EXPECT_EQ(settings::load().llm_model, c.llm);
    // Every choice installs at least one new menu on the tray, counted by menu_sets.
    EXPECT_GE(app_->tray("main")->menu_sets, menus + 1);
  }
  // The switch runs on its own worker; let it finish with this test's parts.
  EXPECT_TRUE(wait_workers_ended());
}

TEST_F(TrayMenuTest, WindowItemsShowAndFocusBeforeTheTabEvent) {
  struct Case {
    const char* id;
    std::vector<std::string> tabs;
  };
  for (const Case& c : {Case{"open", {}}, Case{"settings", {q("settings")}}, Case{"models", {q("models")}}}) {
    SCOPED_TRACE(c.id);
    // Hiding first makes the click's showing of the window observable.
    ASSERT_TRUE(handle().get_window("main")->hide());
    app_->clear_events();
    std::vector<std::string> seen;  // the window as each tab event found it
    auto id = handle().listen("ui://tab", [&](const platform::Event&) {
      auto w = app_->window("main");
      seen.push_back(w->visible && w->focused ? "shown" : "hidden");
    });
    ASSERT_TRUE(app_->click_menu("main", c.id));
    handle().unlisten(id);
    auto w = app_->window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(app_->payloads("ui://tab"), c.tabs);
    EXPECT_EQ(seen.size(), c.tabs.size());
    for (const auto& s : seen) EXPECT_EQ(s, "shown");
  }
  // Without a window nothing happens.
  platform::headless::RecordingApp bare;
  // A bare application has no main window, and show_window must return without doing anything.
  tray::show_window(bare.handle());
}

TEST_F(TrayMenuTest, CopyLastCopiesTheJoinedFinalsAndCountsCharacters) {
  // With no finals, the copy item starts disabled.
  EXPECT_FALSE(item(menu(), "copy_last").enabled) << "no finals";
  set_finals("   \n\t");
  EXPECT_FALSE(item(menu(), "copy_last").enabled) << "only blanks";

  // Seven letters and five, one of them not ASCII: 13 characters in 14 bytes.
  set_finals("sevgili\ngüzel");
  ASSERT_TRUE(item(menu(), "copy_last").enabled);
  capture_stderr();
  ASSERT_TRUE(app_->click_menu("main", "copy_last"));
  EXPECT_EQ(captured_stderr(), "[tray] transkript panoya kopyalandı (13 kr)\n");
  // The two finals are copied joined by one space.
  EXPECT_EQ(platform::headless::clipboard_contents(), "sevgili güzel");

  // Outer blanks of a final are copied as they are.
  set_finals(" a ");
  capture_stderr();
  ASSERT_TRUE(app_->click_menu("main", "copy_last"));
  EXPECT_EQ(captured_stderr(), "[tray] transkript panoya kopyalandı (3 kr)\n");
  EXPECT_EQ(platform::headless::clipboard_contents(), " a ");
}

// The clipboard is read back after copying. A trailing newline makes 14 characters against the 13
// written and is logged as a mismatch. A failing exit, bytes that are not valid UTF-8, or a tool
// that cannot run are logged as unreadable. None sends an error event to the window.
TEST_F(TrayMenuTest, CopyLastReportsAReadBackThatFailsOrDiffers) {
  set_finals("sevgili\ngüzel");
  struct Case {
    Result<process::Output> pbpaste;
    const char* line;
  };
  const std::vector<Case> cases = {
      {testing_support::exited(0, "sevgili güzel\n"),
       "[tray] pano doğrulaması tutmadı (yazılan 13 kr, okunan 14 kr)\n"},
      {testing_support::exited(1, ""), "[tray] pano okunamadı\n"},
      {testing_support::exited(0, "\xff"), "[tray] pano okunamadı\n"},
      {fail("no pbpaste"), "[tray] pano okunamadı\n"},
  };
  for (const Case& c : cases) {
    platform::headless::script_tool("pbpaste", c.pbpaste);
    capture_stderr();
    ASSERT_TRUE(app_->click_menu("main", "copy_last"));
    EXPECT_EQ(captured_stderr(), c.line);
  }
  EXPECT_THAT(app_->events(), ::testing::Not(::testing::Contains(::testing::Field(&platform::Event::name,
                                                                                  "dictation://error"))));
}

// The item was enabled while "bir" was in the transcript. Clearing after the build leaves it
// enabled, and choosing it only logs and keeps the clipboard's earlier text.
TEST_F(TrayMenuTest, CopyLastWithATranscriptClearedAfterTheBuildCopiesNothing) {
  set_finals("bir");
  service().clear();
  platform::headless::set_clipboard_contents("önceki");
  capture_stderr();
  ASSERT_TRUE(app_->click_menu("main", "copy_last"));
  EXPECT_EQ(captured_stderr(), "[tray] kopyalanacak transkript yok\n");
  EXPECT_EQ(platform::headless::clipboard_contents(), "önceki");
}

// The click starts the tray's timer at once. The worker then loads the installed model with
// language "auto" and publishes only "recording", with no loading status. Stop clears running on
// the event-loop thread right away; "cleared" and "idle" follow from the worker.
TEST_F(TrayMenuTest, StartAndStopItemsRunTheirWorkersWithoutALoadingStatus) {
  const auto model = install_speech_model();
  tray::MODEL_READY() = true;
  tray::refresh_menu(handle());
  app_->clear_events();

  ASSERT_TRUE(app_->click_menu("main", "start"));
  EXPECT_TRUE(tray::recording_since().lock()->has_value()) << "the timer runs from the click";
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{q("recording")}; }));
  EXPECT_THAT(loads(), ElementsAre(std::pair<std::string, std::string>(model.string(), "auto")));
  ASSERT_TRUE(wait_until([&] { return item(menu(), "stop").enabled; }));
  EXPECT_FALSE(item(menu(), "start").enabled);

  ASSERT_TRUE(app_->click_menu("main", "stop"));
  EXPECT_FALSE(service().is_running()) << "cleared on the event-loop thread";
  EXPECT_FALSE(tray::recording_since().lock()->has_value());
  ASSERT_TRUE(wait_until([&] { return app_->payloads("dictation://cleared").size() == 1; }));
  EXPECT_EQ(statuses().back(), q("idle"));
  ASSERT_TRUE(wait_until([&] { return item(menu(), "start").enabled; }));
  EXPECT_THAT(app_->payloads("dictation://error"), IsEmpty());
}

// With every load scripted to fail, the start worker sends the error's long form to the window,
// logs the same text, and resets the timer and status to idle. No model is installed, so the load
// was asked for the relative fallback path.
TEST_F(TrayMenuTest, AFailedStartFromTheTrayReachesTheWindowAndResetsTheTray) {
  tray::MODEL_READY() = true;
  tray::refresh_menu(handle());
  whisper_.fail_loads(true);
  app_->clear_events();
  capture_stderr();
  ASSERT_TRUE(app_->click_menu("main", "start"));
  ASSERT_TRUE(wait_until([&] { return app_->payloads("dictation://error").size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return !tray::recording_since().lock()->has_value(); }));
  // The workers have ended before the captured text is read, so it is complete.
  ASSERT_TRUE(wait_workers_ended());
  const std::string err = captured_stderr();
  const std::string long_form = json::parse(app_->payloads("dictation://error")[0]).get<std::string>();
  EXPECT_THAT(err, HasSubstr("[tray] dikte başlatılamadı: " + long_form + "\n"));
  EXPECT_THAT(statuses(), ElementsAre(q("idle")));
  EXPECT_THAT(loads(), ElementsAre(std::pair<std::string, std::string>(
                           "../bench/models/ggml-large-v3-turbo-q5_0.bin", "auto")))
      << "no installed model: the fallback path";
  EXPECT_TRUE(item(menu(), "start").enabled);
}

// Headers, the status item, the empty id, a different case and near misses change nothing: no
// event, no new menu, no exit.
TEST_F(TrayMenuTest, HeadersAndUnknownIdsDoNothing) {
  const int menus = app_->tray("main")->menu_sets;
  for (const char* id : {"status", "hdr_stt", "hdr_llm", "", "START", "stt", "quit_"}) {
    ASSERT_TRUE(handle().run_on_main_thread([&] { tray::handle_menu(handle(), id); }));
  }
  EXPECT_THAT(app_->events(), IsEmpty());
  EXPECT_EQ(app_->tray("main")->menu_sets, menus);
  EXPECT_FALSE(app_->exit_code().has_value());
}

TEST_F(TrayMenuTest, QuitEndsTheApplicationWithStatusZero) {
  // Marking the service as running lets the test see quit clear it on the way out.
  Internals::running(service()).store(true);  // as if a session were recording
  ASSERT_TRUE(app_->click_menu("main", "quit"));
  // wait_for_exit blocks for up to 30 seconds until the event loop has ended with its code.
  ASSERT_TRUE(app_->wait_for_exit(30s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_FALSE(service().is_running());
  const auto window = app_->window("main");
  ASSERT_TRUE(window) << "the window as the run left it";
  EXPECT_FALSE(window->visible);
}

}  // namespace
}  // namespace vellora
