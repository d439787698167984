#include "platform/keyboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/text.h"
#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/keyboard.h"
#include "support/scoped_env.h"
#include "support/typing_target.h"
#include "support/x11_keyboard.h"
#include "support/xvfb_server.h"

namespace vellora::platform {
namespace {

using testing_support::run_x_tool;
using testing_support::ScopedEnv;
using testing_support::TypingTarget;
using testing_support::XvfbServer;
using ::testing::HasSubstr;

enum class Target { Terminal, GtkEntry };

std::string target_name(const ::testing::TestParamInfo<Target>& info) {
  return info.param == Target::Terminal ? "Terminal" : "GtkEntry";
}

// One Xvfb with a focused window of each kind for the whole suite: starting
// them costs more than the typing.
class XTestKeyboardTest : public ::testing::TestWithParam<Target> {
 protected:
  struct Desktop {
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<TypingTarget> target;
  };

  static void TearDownTestSuite() { desktops_.clear(); }

  void SetUp() override {
    use_backend(default_backend());
    Desktop& d = desktops_[GetParam()];
    if (!d.xvfb) {
      auto xvfb = XvfbServer::start();
      ASSERT_TRUE(xvfb) << xvfb.error().long_form();
      d.xvfb = std::move(*xvfb);
      auto target = GetParam() == Target::Terminal ? TypingTarget::start(d.xvfb->display())
                                                   : TypingTarget::start_program(d.xvfb->display(), GTK_ENTRY_TARGET);
      ASSERT_TRUE(target) << target.error().long_form();
      d.target = std::move(*target);
    }
    ASSERT_NE(d.target, nullptr);
    xvfb_ = d.xvfb.get();
    target_ = d.target.get();
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_->display());
    target_->clear();
    ASSERT_TRUE(target_->focus());
  }

  std::string tool(const std::string& name, const std::vector<std::string>& args) {
    auto out = run_x_tool(xvfb_->display(), name, args);
    EXPECT_TRUE(out && out->status.success()) << name << " failed";
    return out ? out->out : std::string();
  }

  // Types with a new synthesiser and answers what the window received.
  std::string type(const std::string& text, std::size_t expected_bytes) {
    auto keyboard = create_keyboard();
    EXPECT_TRUE(keyboard) << keyboard.error().long_form();
    if (!keyboard) return {};
    auto typed = (*keyboard)->type_text(text);
    EXPECT_TRUE(typed) << typed.error().long_form();
    return target_->wait_for_text(expected_bytes);
  }

  static inline std::map<Target, Desktop> desktops_;
  XvfbServer* xvfb_ = nullptr;
  TypingTarget* target_ = nullptr;
  std::unique_ptr<ScopedEnv> display_;
};

INSTANTIATE_TEST_SUITE_P(Windows, XTestKeyboardTest, ::testing::Values(Target::Terminal, Target::GtkEntry),
                         target_name);

TEST_P(XTestKeyboardTest, TypesEveryScriptExactlyAndRestoresTheKeymap) {
  const std::string keymap_before = tool("xmodmap", {"-pke"});
  const std::string cases[] = {
      "Hello, World! 123 ~`@#$%^&*()_+-=[]{}|;':\",./<>?\\",
      "ÇĞİÖŞÜ çğıöşü",
      "àéîõü ÀÉÎÕÜ ñ ß ø å æ",
      "€ 5 — “quoted” … ½",
      "日本語のテキスト 中文 한국어 🙂",
      " leading and trailing ",
      "İstanbul'da ağır şartlar: 1.500€ Ödendi.",
  };
  for (const std::string& text : cases) {
    target_->clear();
    EXPECT_EQ(type(text, text.size()), text);
  }
  EXPECT_EQ(tool("xmodmap", {"-pke"}), keymap_before);
}

// More distinct characters off the keymap than there are spare keycodes:
// the keys are bound and typed in several batches, in order.
TEST_P(XTestKeyboardTest, TypesMoreForeignCharactersThanSpareKeysInOrder) {
  std::string text;
  for (char32_t c = U'\u4E00'; c < U'\u4E00' + 150; ++c) text::append_utf8(text, c);
  text += " ";
  for (char32_t c = U'\u4E00' + 149; c >= U'\u4E00'; --c) text::append_utf8(text, c);
  EXPECT_EQ(type(text, text.size()), text);
}

TEST_P(XTestKeyboardTest, LineBreaksAndTabsArePressedAsKeysAndOtherControlsAreSkipped) {
  if (GetParam() != Target::Terminal) GTEST_SKIP() << "a one-line entry takes neither";
  // The terminal in raw mode receives Return as CR.
  EXPECT_EQ(type("a\nb\r\nc\td\x01" "e\x7F", 6), "a\rb\rc\tde");
}

TEST_P(XTestKeyboardTest, InvalidUtf8IsTypedAsReplacementCharacter) {
  EXPECT_EQ(type("a\xFF" "b", 5), "a\xEF\xBF\xBD" "b");
}

TEST_P(XTestKeyboardTest, CapsLockDoesNotChangeTheTextAndStaysOn) {
  tool("xdotool", {"key", "Caps_Lock"});
  ASSERT_THAT(tool("xset", {"q"}), HasSubstr("Caps Lock:   on"));
  const std::string text = "abc ABC çÇ";
  EXPECT_EQ(type(text, text.size()), text);
  EXPECT_THAT(tool("xset", {"q"}), HasSubstr("Caps Lock:   on"));
  tool("xdotool", {"key", "Caps_Lock"});
  EXPECT_THAT(tool("xset", {"q"}), HasSubstr("Caps Lock:   off"));
}

// With a Turkish keymap its letters are on their own keys (legacy keysyms);
// with a second layout group locked, keys give other symbols unless the
// synthesiser switches back to the first group.
TEST_P(XTestKeyboardTest, FollowsOtherLayoutsAndLockedGroups) {
  const std::string text = "Işık ğüşiöç İĞÜŞÖÇ qwerty";
  tool("setxkbmap", {"tr"});
  EXPECT_EQ(type(text, text.size()), text);

  target_->clear();
  tool("setxkbmap", {"-layout", "us,tr"});
  ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), 1));
  EXPECT_EQ(type(text, text.size()), text);
  EXPECT_EQ(testing_support::locked_keyboard_group(xvfb_->display()), 1);
  ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), 0));
  tool("setxkbmap", {"us"});
}

// A keymap without a free keycode: a few keys the text does not use are
// borrowed for the length of the call and given back.
TEST_P(XTestKeyboardTest, BorrowsKeysWhenTheKeymapHasNoFreeKeycode) {
  const std::string keymap = tool("xmodmap", {"-pke"});
  std::vector<std::string> fill, empty;
  std::istringstream lines(keymap);
  for (std::string line; std::getline(lines, line);) {
    if (line.back() != '=') continue;
    fill.insert(fill.end(), {"-e", line + " F35"});
    empty.insert(empty.end(), {"-e", line});
  }
  ASSERT_FALSE(fill.empty());
  tool("xmodmap", fill);
  const std::string filled = tool("xmodmap", {"-pke"});

  std::string text = "Borç: ";
  for (char32_t c = U'\u3041'; c < U'\u3041' + 30; ++c) text::append_utf8(text, c);
  EXPECT_EQ(type(text, text.size()), text);
  EXPECT_EQ(tool("xmodmap", {"-pke"}), filled);
  tool("xmodmap", empty);
}

TEST_P(XTestKeyboardTest, AccessibilityIsTrustedWithXTest) { EXPECT_TRUE(accessibility_trusted()); }

struct NoKeyboardCase {
  std::string label;
  std::optional<std::string> display;
  std::vector<std::string> xvfb_args;
  std::string cause;
};

TEST(XTestKeyboardCreationTest, FailsWithAClearCauseWithoutDisplayOrXTest) {
  use_backend(default_backend());
  auto without_xtest = XvfbServer::start({"-extension", "XTEST"});
  ASSERT_TRUE(without_xtest) << without_xtest.error().long_form();
  const NoKeyboardCase cases[] = {
      {"DISPLAY unset", std::nullopt, {}, "no X display (DISPLAY is not set)"},
      {"DISPLAY empty", "", {}, "no X display (DISPLAY is not set)"},
      {"no server there", ":987", {}, "cannot open X display \":987\""},
      {"no XTest", (*without_xtest)->display(), {}, "has no XTest extension"},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    auto keyboard = create_keyboard();
    ASSERT_FALSE(keyboard) << c.label;
    EXPECT_THAT(keyboard.error().long_form(), HasSubstr(c.cause)) << c.label;
    EXPECT_FALSE(accessibility_trusted()) << c.label;
  }
}

TEST(XTestKeyboardCreationTest, TypingAfterTheServerWentAwayFailsWithoutCrashing) {
  use_backend(default_backend());
  auto xvfb = XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  auto keyboard = create_keyboard();
  ASSERT_TRUE(keyboard) << keyboard.error().long_form();
  (*xvfb)->stop();
  auto typed = (*keyboard)->type_text("gone");
  ASSERT_FALSE(typed);
  EXPECT_THAT(typed.error().long_form(), HasSubstr("lost the connection to X display"));
}

TEST(HeadlessKeyboardTest, RecordsTypedTextsAndFailsWhenUntrustedOrScriptedToFail) {
  use_backend(headless::backend());
  headless::reset_keyboard();
  auto keyboard = create_keyboard();
  ASSERT_TRUE(keyboard);
  ASSERT_TRUE((*keyboard)->type_text(" bir"));
  ASSERT_TRUE((*keyboard)->type_text(" iki "));
  EXPECT_EQ(headless::typed_texts(), (std::vector<std::string>{" bir", " iki "}));
  EXPECT_EQ(headless::keyboards_created(), 1);

  headless::set_typing_error("key stuck");
  auto failed = (*keyboard)->type_text("üç");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "key stuck");
  EXPECT_EQ(headless::typed_texts().size(), 2u);

  headless::set_accessibility_trusted(false);
  EXPECT_FALSE(accessibility_trusted());
  EXPECT_FALSE(create_keyboard());
  headless::set_accessibility_trusted(true);
  EXPECT_TRUE(accessibility_trusted());
  headless::reset_keyboard();
  EXPECT_TRUE(headless::typed_texts().empty());
  use_backend(default_backend());
}

}  // namespace
}  // namespace vellora::platform
