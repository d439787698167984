// Shortcut capture with real X key events in WebKitGTK, which reports the
// Super (Command) key only by its own key press: on the next key neither
// metaKey nor getModifierState says it is held.
#include <gmock/gmock.h>

#include "page_test.h"

namespace vellora::testing_support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct CaptureCase {
  const char* name;
  std::vector<std::string> presses;  // `xdotool key` arguments, one press each
  const char* accelerator;           // what set_hotkey receives
};

class ShortcutCaptureTest : public PageTest {};

TEST_F(ShortcutCaptureTest, HeldModifiersGiveTheAcceleratorInFixedOrder) {
  const CaptureCase cases[] = {
      {"Option+Command+D", {"alt+super+d"}, "Alt+Super+KeyD"},
      {"Command+Option+D", {"super+alt+d"}, "Alt+Super+KeyD"},
      {"Command+Shift+K", {"super+shift+k"}, "Super+Shift+KeyK"},
      {"Command+Option+J", {"super+alt+j"}, "Alt+Super+KeyJ"},
      // Shift first turns the Alt key into Meta on X's keymap.
      {"Shift+Option+J", {"shift+alt+j"}, "Alt+Shift+KeyJ"},
      {"right-hand modifiers, all four", {"Super_R+Control_R+Alt_R+Shift_R+1"}, "Alt+Super+Control+Shift+Digit1"},
      {"Shift+Control+F5", {"shift+ctrl+F5"}, "Control+Shift+F5"},
      {"Command+Space", {"super+space"}, "Super+Space"},
      {"a modifier alone and a plain key are passed over", {"super", "k", "ctrl", "alt+super+d"}, "Alt+Super+KeyD"},
      {"Command released before the next press", {"super", "shift+k"}, "Shift+KeyK"},
  };
  auto page = open();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->eval("switchTab('settings')"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->forget_calls();
    ASSERT_TRUE(page->eval("document.getElementById('hotkeyChange').click()"));
    ASSERT_TRUE(page->wait_until("state.capturing"));
    for (const auto& keys : c.presses) ASSERT_TRUE(page->press(keys));
    if (!page->wait_until("!state.capturing")) {
      ADD_FAILURE() << "the capture is still waiting";
      ASSERT_TRUE(page->press("Escape"));
      continue;
    }
    EXPECT_THAT(page->calls("set_hotkey"), ::testing::ElementsAre(json{{"accelerator", c.accelerator}}));
    EXPECT_EQ(js(*page, "document.getElementById('hotkeyInput').dataset.capturing ?? null"), nullptr);
  }
}

TEST_F(ShortcutCaptureTest, EscapeEndsTheCaptureWithoutAChange) {
  auto page = open();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->eval("switchTab('settings'); document.getElementById('hotkeyChange').click()"));
  ASSERT_TRUE(page->wait_until("state.capturing"));
  EXPECT_EQ(js(*page, "document.getElementById('hotkeyInput').value"), "Press keys…");
  ASSERT_TRUE(page->press("super"));
  ASSERT_TRUE(page->press("Escape"));
  ASSERT_TRUE(page->wait_until("!state.capturing"));
  EXPECT_TRUE(page->wait_until("document.getElementById('hotkeyInput').value === '⌥⌘D'"));
  EXPECT_THAT(page->calls("set_hotkey"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vellora::testing_support
