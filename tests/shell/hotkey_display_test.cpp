/*
 * Checks that display() turns an accelerator text into its menu-bar symbols, one case per line,
 * each compared with the expected UTF-8 text exactly.
 */
#include <gtest/gtest.h>

#include "shell/hotkey.h"

namespace vellora::hotkey {
namespace {

TEST(HotkeyDisplayTest, Symbols) {
  struct Case {
    const char* accelerator;
    const char* shown;
  };
  // Modifier names match case-sensitively, so "alt" stays as written; Meta and Command both give ⌘
  // and repeats are kept; empty pieces add nothing; "Key" is dropped from the key name, both times
  // in "KeyKeyA".
  for (const Case& c : {
           Case{"Alt+Super+KeyD", "⌥⌘D"},
           Case{"Control+Shift+Digit1", "⌃⇧Digit1"},
           Case{"Cmd+Option+Space", "⌘⌥Space"},
           Case{"Ctrl+Meta+Command+F5", "⌃⌘⌘F5"},
           Case{"alt+KeyD", "altD"},
           Case{"Alt++KeyD", "⌥D"},
           Case{"", ""},
           Case{"KeyKeyA", "A"},
           Case{"Key", ""},
           Case{"Shift+", "⇧"},
       }) {
    EXPECT_EQ(display(c.accelerator), c.shown) << c.accelerator;
  }
}

}  // namespace
}  // namespace vellora::hotkey
