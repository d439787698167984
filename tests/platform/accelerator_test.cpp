/*
 * Tests `parse_accelerator`. Valid texts come back in one canonical form with modifiers ordered
 * Control, Alt, Shift, Super, with synonyms, letter case, spaces and repeated modifiers accepted.
 * Invalid texts give an error whose debug form names the error kind and the token at fault. Every
 * code in `known_key_codes` parses back to itself and has an X keysym.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/global_shortcut.h"
#include "platform/linux/keysyms.h"

namespace vellora::platform {
namespace {

struct Valid {
  const char* text;
  const char* canonical;
};

TEST(AcceleratorTest, AcceptsTheWindowsTextsTheirSynonymsAndLenientSpellings) {
  // For example, "Alt+Super+Control+Shift+Digit1" is reordered to Control+Alt+Shift+Super,
  // "Alt+Alt+KeyD" collapses to one Alt, and "a" and "7" get their Key/Digit prefixes.
  const Valid cases[] = {
      {"Alt+Super+KeyD", "Alt+Super+KeyD"},
      {"Alt+Super+Control+Shift+Digit1", "Control+Alt+Shift+Super+Digit1"},
      {"Option+Cmd+Space", "Alt+Super+Space"},
      {"Ctrl+Command+F24", "Control+Super+F24"},
      {"Meta+Shift+ArrowUp", "Shift+Super+ArrowUp"},
      {"alt+super+keyd", "Alt+Super+KeyD"},
      {" Alt + Super +KeyD ", "Alt+Super+KeyD"},
      {"Alt+Alt+KeyD", "Alt+KeyD"},
      {"Shift+a", "Shift+KeyA"},
      {"Alt+7", "Alt+Digit7"},
      {"Alt+Up", "Alt+ArrowUp"},
      {"Control+=", "Control+Equal"},
      {"Control+Esc", "Control+Escape"},
      {"F5", "F5"},
      {"Super+BracketLeft", "Super+BracketLeft"},
      {"Alt+Numpad5", "Alt+Numpad5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().debug();
    EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
  }
}

struct Invalid {
  const char* text;
  const char* debug;
};

TEST(AcceleratorTest, RejectsWithAnErrorWhoseDebuggingFormNamesTheProblem) {
  // `EmptyToken` and `MissingKey` carry the whole text, while `UnsupportedKey` and `MultipleKeys`
  // carry the single token. With "KeyA+KeyB", the token named is the second key.
  const Invalid cases[] = {
      {"", R"(EmptyToken(""))"},
      {"Alt++KeyD", R"(EmptyToken("Alt++KeyD"))"},
      {"Alt+Super+", R"(EmptyToken("Alt+Super+"))"},
      {"Alt+ +KeyD", R"(EmptyToken("Alt+ +KeyD"))"},
      {"Alt+Hyper+KeyD", R"(UnsupportedKey("Hyper"))"},
      {"Alt+F25", R"(UnsupportedKey("F25"))"},
      {"Alt+KeyÄ", R"(UnsupportedKey("KeyÄ"))"},
      {"Alt+Key\"D", R"(UnsupportedKey("Key\"D"))"},
      {"KeyA+KeyB", R"(MultipleKeys("KeyB"))"},
      {"Alt+Shift", R"(MissingKey("Alt+Shift"))"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().debug(), c.debug) << c.text;
  }
  // The error works with fmt: `{:?}` gives the debug form inside a larger message, and `{}` gives
  // the plain message.
  auto error = parse_accelerator("Alt+Hyper+KeyD").error();
  EXPECT_EQ(fmt::format("geçersiz kısayol '{}': {:?}", "Alt+Hyper+KeyD", error),
            R"(geçersiz kısayol 'Alt+Hyper+KeyD': UnsupportedKey("Hyper"))");
  EXPECT_EQ(fmt::format("{}", error), "unsupported key: Hyper");
}

// Every key the parser accepts can be grabbed and shown on Linux.
TEST(AcceleratorTest, EveryKnownKeyParsesToItselfAndHasAnXKeySymbol) {
  // Each code is parsed behind "Alt+" and its `key` must equal the code, so the parser renames no
  // known key.
  for (auto code : known_key_codes()) {
    auto parsed = parse_accelerator(std::string("Alt+") + std::string(code));
    ASSERT_TRUE(parsed) << code;
    EXPECT_EQ(parsed->key, code);
    EXPECT_TRUE(linux::keysym_for(code).has_value()) << code;
  }
  EXPECT_EQ(linux::keysym_for("KeyD"), 0x64u);  // XK_d
  EXPECT_EQ(linux::keysym_for("F1"), 0xffbeu);  // XK_F1
  // `keysym_for` takes only canonical spellings: "Keyd" fails here although the parser accepted
  // "keyd". F0 and F25 fall outside the F1–F24 range that the parser accepts.
  for (const char* no_key : {"F0", "F25", "Fx", "F1x", "Key", "Keyd", "Digit"}) {
    EXPECT_FALSE(linux::keysym_for(no_key)) << no_key;
  }
  EXPECT_FALSE(linux::keysym_for("Hyper"));
}

}  // namespace
}  // namespace vellora::platform
