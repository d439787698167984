/*
 * Checks how type_text turns text into synthetic keystrokes, first on the headless keyboard and
 * then on a real X server. Whitespace-only text succeeds without creating a keyboard or asking for
 * permission. Other text gets one leading space and uses a fresh keyboard on each call. Failures
 * name the step that failed, followed by the synthesiser's cause. On Xvfb, the typed text must
 * reach the focused window, and the keymap changes must stay in place until
 * child_processes::end_before_exit undoes them.
 */
#include "shell/injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/headless/keyboard.h"
#include "platform/keyboard.h"
#include "shell/child_processes.h"
#include "support/headless_tools.h"
#include "support/scoped_env.h"
#include "support/typing_target.h"
#include "support/xvfb_server.h"

namespace vellora::injector {
namespace {

using testing_support::ScopedEnv;
using ::testing::ElementsAre;

// Headless fixture: the fake keyboard's recorded texts, error and creation count, plus the trust
// flag, are reset both before and after each test, so a test that revokes trust cannot leak that
// into the next.
class HeadlessInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::reset_keyboard();
    platform::headless::set_accessibility_trusted(true);
  }
  void TearDown() override {
    platform::headless::reset_keyboard();
    platform::headless::set_accessibility_trusted(true);
  }

  // Held for the fixture's whole lifetime, so every test in it runs on the headless backend.
  testing_support::ScopedHeadlessBackend headless_;
};

TEST_F(HeadlessInjectorTest, BlankTextTypesNothingAndNeedsNoPermission) {
  platform::headless::set_accessibility_trusted(false);
  // The last entry is made only of Unicode space characters that are not ASCII, so "blank" must
  // cover more than ASCII whitespace. All four must succeed even with trust revoked, which means
  // the blank check runs before any keyboard is created.
  for (const char* blank : {"", " ", "\t\n ", "\u00A0\u3000\u2009"}) {
    EXPECT_TRUE(type_text(blank)) << blank;
  }
  EXPECT_EQ(platform::headless::keyboards_created(), 0);
  EXPECT_TRUE(platform::headless::typed_texts().empty());
}

TEST_F(HeadlessInjectorTest, TypesOneSpaceThenTheWholeTextWithANewSynthesiserEachTime) {
  ASSERT_TRUE(type_text("  Merhaba dünya\n"));
  ASSERT_TRUE(type_text("İyi günler."));
  // Each call types one extra space before its text, so "  Merhaba dünya\n" arrives with three
  // leading spaces. Non-ASCII letters and the trailing newline pass through unchanged.
  EXPECT_THAT(platform::headless::typed_texts(), ElementsAre("   Merhaba dünya\n", " İyi günler."));
  EXPECT_EQ(platform::headless::keyboards_created(), 2);
}

TEST_F(HeadlessInjectorTest, NamesTheFailedStepWithTheSynthesisersCause) {
  platform::headless::set_accessibility_trusted(false);
  auto start = type_text("metin");
  ASSERT_FALSE(start);
  // A start failure reads "message (permission hint): cause", with the synthesiser's own reason
  // after the colon.
  EXPECT_EQ(start.error().long_form(),
            "metin enjeksiyonu başlatılamadı (Erişilebilirlik izni gerekli): "
            "the process is not trusted to send keyboard input");

  platform::headless::set_accessibility_trusted(true);
  // With trust restored, the keyboard starts but typing fails. That failure carries a different
  // message and hint, and nothing is recorded as typed.
  platform::headless::set_typing_error("focus lost");
  auto typing = type_text("metin");
  ASSERT_FALSE(typing);
  EXPECT_EQ(typing.error().long_form(), "metin yazılamadı (Erişilebilirlik izni?): focus lost");
  EXPECT_TRUE(platform::headless::typed_texts().empty());
}

TEST(X11InjectorTest, WithoutDisplayBlankTextSucceedsAndOtherTextFails) {
  // Switches away from the headless backend that other tests may have left in place, so the X11
  // code is really exercised.
  platform::use_backend(platform::default_backend());
  // A nullopt value unsets DISPLAY for this scope. Blank text still succeeds, while real text
  // fails at the start step.
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_TRUE(type_text("  \n"));
  auto typed = type_text("merhaba");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().long_form(),
            "metin enjeksiyonu başlatılamadı (Erişilebilirlik izni gerekli): no X display (DISPLAY is not set)");
}

TEST(X11InjectorTest, TypesIntoTheFocusedWindowAndGivesTheKeysBackAtTheEnd) {
  platform::use_backend(platform::default_backend());
  auto xvfb = testing_support::XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  auto target = testing_support::TypingTarget::start((*xvfb)->display());
  ASSERT_TRUE(target) << target.error().long_form();
  ASSERT_TRUE((*target)->focus());

  // Dumps the server's keycode table through xmodmap. On a tool failure it returns an empty
  // string, which makes the comparisons below fail.
  const auto keymap = [&] {
    auto out = testing_support::run_x_tool((*xvfb)->display(), "xmodmap", {"-pke"});
    return out ? out->out : std::string();
  };
  const std::string keymap_before = keymap();
  const std::string text = " Ankara'da ÇĞİÖŞÜ çğıöşü, café € 東京 ";
  ASSERT_TRUE(type_text(text));
  // Waits for the text's byte count plus one, for the leading space the injector adds.
  EXPECT_EQ((*target)->wait_for_text(text.size() + 1), " " + text);

  // The letters stay bound for the next segment; every orderly way out of
  // the program gives them back.
  EXPECT_NE(keymap(), keymap_before);
  // Exiting through this path must restore the keymap captured before typing.
  child_processes::end_before_exit("[quit]");
  EXPECT_EQ(keymap(), keymap_before);
}

}  // namespace
}  // namespace vellora::injector
