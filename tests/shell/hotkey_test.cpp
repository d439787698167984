// The global hot-key: registration and its errors, the handler that acts on
// presses only, the toggle with its two workers, and the window's two
// hot-key commands.
#include "shell/hotkey.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/headless/keyboard.h"
#include "shell/icons.h"
#include "shell/settings.h"
#include "shell_app.h"
#include "support/captures_stderr.h"

namespace vellora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::wait_until;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string q(const char* text) { return json(text).dump(); }

platform::Shortcut parsed(const char* text) { return *platform::parse_accelerator(text); }

class HotkeyTest : public testing_support::ShellApp, protected testing_support::CapturesStderr {
 protected:
  bool wait_status(std::vector<std::string> wanted) {
    return wait_until([&] { return statuses() == wanted; });
  }
  // A press and its release, as a person's key stroke.
  void stroke(const char* accelerator = "Alt+Super+KeyD") {
    app_->press_shortcut(parsed(accelerator));
    app_->release_shortcut(parsed(accelerator));
  }

 private:
};

TEST_F(HotkeyTest, RegisteringReplacesTheShortcutAndPrintsItsSymbols) {
  capture_stderr();
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Control+Shift+Digit1"));
  EXPECT_THAT(app_->shortcuts(), ElementsAre(parsed("Control+Shift+Digit1")));
  EXPECT_EQ(captured_stderr(),
            "[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)\n"
            "[hotkey] kayıtlı: Control+Shift+Digit1 (⌃⇧Digit1)\n");
}

TEST_F(HotkeyTest, RegistrationErrorsSayWhatFailedAndWhatIsLeft) {
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));

  // A text the parser refuses leaves the current shortcut in place.
  auto bad = hotkey::register_hotkey(handle(), "Alt+Hyper+KeyD");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(geçersiz kısayol 'Alt+Hyper+KeyD': UnsupportedKey("Hyper"))");
  EXPECT_THAT(app_->shortcuts(), ElementsAre(parsed("Alt+Super+KeyD")));

  // A combination another program holds: the old one is gone too.
  app_->refuse_shortcut(parsed("Alt+KeyK"));
  auto held = hotkey::register_hotkey(handle(), "Alt+KeyK");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            R"(kısayol kaydedilemedi: FailedToRegister("Alt+KeyK is held by another program"))");
  EXPECT_THAT(app_->shortcuts(), IsEmpty());
}

TEST_F(HotkeyTest, PressesToggleDictationAndReleasesDoNothing) {
  const auto model = install_speech_model();
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));
  app_->clear_events();

  app_->press_shortcut(parsed("Alt+Super+KeyD"));
  ASSERT_TRUE(wait_status({q("loading"), q("recording")}));
  EXPECT_THAT(loads(), ElementsAre(std::pair<std::string, std::string>(model.string(), "auto")));
  app_->release_shortcut(parsed("Alt+Super+KeyD"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service().is_running()) << "a release never toggles";
  EXPECT_EQ(statuses().size(), 2u);

  // The stop shows the idle glyph at once, while the session still ends.
  app_->press_shortcut(parsed("Alt+Super+KeyD"));
  EXPECT_FALSE(service().is_running());
  auto tray = app_->tray("main");
  EXPECT_EQ(tray->icon, icons::image_for(tray::State::Idle, tray::DARK_MENU_BAR()));
  EXPECT_EQ(tray->tooltip, "Vellora AI — Ready");
  ASSERT_TRUE(wait_until([&] { return app_->payloads("dictation://cleared").size() == 1; }));
  EXPECT_EQ(statuses().back(), q("idle"));
  app_->release_shortcut(parsed("Alt+Super+KeyD"));
  EXPECT_THAT(app_->payloads("dictation://error"), IsEmpty());
}

TEST_F(HotkeyTest, AStartFailureReachesStandardErrorAndTheTrayOnly) {
  // No model installed: the fallback path goes to the service, which fails.
  whisper_.fail_loads(true);
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));
  app_->clear_events();
  capture_stderr();
  stroke();
  ASSERT_TRUE(wait_status({q("loading"), q("idle")}));
  const std::string err = captured_stderr();
  EXPECT_THAT(err, HasSubstr("[hotkey] başlatılamadı: "));
  EXPECT_THAT(loads(), ElementsAre(std::pair<std::string, std::string>(
                           "../bench/models/ggml-large-v3-turbo-q5_0.bin", "auto")));
  EXPECT_THAT(app_->payloads("dictation://error"), IsEmpty());
  EXPECT_FALSE(state_flags::LOADING().load());
  EXPECT_EQ(app_->tray("main")->tooltip, "Vellora AI — Ready");
}

TEST_F(HotkeyTest, APressWhileModelsStillLoadStartsAgainAndTheServiceIgnoresIt) {
  install_speech_model();
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));
  app_->clear_events();
  whisper_.hold_loads();
  stroke();
  ASSERT_TRUE(whisper_.wait_loading());
  stroke();  // running is still clear: a second start worker
  ASSERT_TRUE(wait_until([&] { return statuses().size() == 2; }));
  whisper_.release_loads();
  ASSERT_TRUE(wait_until([&] { return service().is_running(); }));
  ASSERT_TRUE(wait_status({q("loading"), q("loading"), q("recording")}));
  ASSERT_TRUE(wait_workers_ended());
  EXPECT_EQ(loads().size(), 1u) << "one engine";

  stroke();  // now the flag is set: stop
  ASSERT_TRUE(wait_until([&] { return app_->payloads("dictation://cleared").size() == 1; }));
  EXPECT_FALSE(service().is_running());
}

// A start pressed while the stopped session still decodes its last words
// waits for that session's end and then records until its own stop: the
// stopped session's end and its stop worker touch only their own session.
TEST_F(HotkeyTest, AStartRightAfterAStopRecordsUntilItsOwnStop) {
  install_speech_model();
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));
  auto& mic = scripted_->mic;
  // Each of the stopped session's two last decodes (its partial's and the
  // flush's) takes this long, so that it still winds down at every pause.
  constexpr auto kDecode = 700ms;
  for (const auto pause : {0ms, 250ms, 800ms}) {
    SCOPED_TRACE(fmt::format("start {} ms after the stop", pause.count()));
    app_->clear_events();
    platform::headless::reset_keyboard();
    stroke();
    ASSERT_TRUE(wait_status({q("loading"), q("recording")}));

    // Speech, and the stop in the middle of its partial's decode.
    std::promise<void> decoding;
    const int decodes = whisper_.decodes();
    whisper_.after_decode(decodes + 1, [&] {
      decoding.set_value();
      std::this_thread::sleep_for(kDecode);
    });
    whisper_.after_decode(decodes + 2, [&] { std::this_thread::sleep_for(kDecode); });
    mic.send(testing_support::blocks(16, 0));
    decoding.get_future().wait();
    stroke();
    std::this_thread::sleep_for(pause);
    stroke();

    // The new session records once the old one has ended, and goes on.
    ASSERT_TRUE(wait_until([&] { return mic.opens() == 2 && statuses().back() == q("recording"); }));
    ASSERT_TRUE(wait_workers_ended());
    std::this_thread::sleep_for(2 * kDecode);
    EXPECT_TRUE(service().is_running());
    // From the second press on: loading until the new session records.
    const auto seen = statuses();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_THAT(std::vector(seen.begin() + 2, seen.end() - 1), Each(q("loading")));
    EXPECT_EQ(seen.back(), q("recording"));
    EXPECT_EQ(app_->tray("main")->icon, icons::image_for(tray::State::Recording, tray::DARK_MENU_BAR()));
    EXPECT_EQ(mic.live(), 1);
    EXPECT_EQ(mic.most_live(), 1) << "two sessions recorded at once";
    EXPECT_EQ(whisper_.alive().size(), 1u) << "one engine";

    // Its speech is typed once.
    whisper_.say("");
    whisper_.say("devam ediyorum");
    testing_support::send_utterances(mic, whisper_);
    ASSERT_TRUE(wait_until([&] { return !platform::headless::typed_texts().empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_THAT(platform::headless::typed_texts(), ElementsAre(" devam ediyorum"));

    // Its own stop leaves nothing open and nothing resident.
    stroke();
    ASSERT_TRUE(wait_workers_ended());
    ASSERT_TRUE(wait_until([&] { return mic.live() == 0; }));
    EXPECT_FALSE(service().is_running());
    EXPECT_EQ(statuses().back(), q("idle"));
    EXPECT_FALSE(service().models_resident());
    EXPECT_THAT(whisper_.alive(), IsEmpty());
    mic.reset();
  }
}

TEST_F(HotkeyTest, TheToggleCommandActsLikeAPress) {
  install_speech_model();
  app_->clear_events();
  ASSERT_TRUE(call("toggle_dictation").ok);
  ASSERT_TRUE(wait_status({q("loading"), q("recording")}));
  ASSERT_TRUE(call("toggle_dictation").ok);
  EXPECT_FALSE(service().is_running());
  ASSERT_TRUE(wait_until([&] { return app_->payloads("dictation://cleared").size() == 1; }));
}

TEST_F(HotkeyTest, GetHotkeyAnswersTheStoredTextAndItsSymbols) {
  EXPECT_EQ(call("get_hotkey").text, R"({"accelerator":"Alt+Super+KeyD","display":"⌥⌘D"})");
  Settings s;
  s.hotkey = "Control+Shift+Digit1";
  ASSERT_TRUE(settings::save(s));
  EXPECT_EQ(call("get_hotkey").text, R"({"accelerator":"Control+Shift+Digit1","display":"⌃⇧Digit1"})");
}

TEST_F(HotkeyTest, SetHotkeyRegistersStoresAndShowsItInTheMenuOrChangesNothing) {
  ASSERT_TRUE(hotkey::register_hotkey(handle(), "Alt+Super+KeyD"));
  tray::MODEL_READY() = true;

  struct Rejected {
    const char* text;
    std::string error;
    bool shortcut_kept;
  };
  app_->refuse_shortcut(parsed("Alt+KeyK"));
  for (const Rejected& r : {Rejected{" ", "kısayol boş olamaz", true}, Rejected{"", "kısayol boş olamaz", true},
                            Rejected{"\t\u00a0", "kısayol boş olamaz", true},
                            Rejected{"Alt+Shift", R"(geçersiz kısayol 'Alt+Shift': MissingKey("Alt+Shift"))", true},
                            Rejected{"Alt+KeyK",
                                     R"(kısayol kaydedilemedi: FailedToRegister("Alt+KeyK is held by another program"))",
                                     false}}) {
    SCOPED_TRACE(r.text);
    const auto menus = app_->tray("main")->menu_sets;
    EXPECT_EQ(call("set_hotkey", {{"accelerator", r.text}}).error(), r.error);
    EXPECT_EQ(settings::load().hotkey, "Alt+Super+KeyD");
    EXPECT_EQ(app_->tray("main")->menu_sets, menus);
    EXPECT_EQ(app_->shortcuts().size(), r.shortcut_kept ? 1u : 0u);
  }

  // Passed on as given: the parser takes the blank, and so does the store.
  ASSERT_TRUE(call("set_hotkey", {{"accelerator", " Alt+Super+KeyJ"}}).ok);
  EXPECT_EQ(settings::load().hotkey, " Alt+Super+KeyJ");
  EXPECT_THAT(app_->shortcuts(), ElementsAre(parsed("Alt+Super+KeyJ")));
  const platform::Menu shown = menu();
  const auto* start = platform::find_item(shown, "start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(std::get<platform::MenuItem>(*start).accelerator, " Alt+Super+KeyJ");
}

}  // namespace
}  // namespace vellora
