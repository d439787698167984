/*
 * Checks that the interface language accepts only fixed lowercase codes, rejecting case variants,
 * regions, padding and unknowns as English, and that a broken lock keeps the stored value while
 * answering English.
 */
#include "shell/ui_lang.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(UiLangTest, OnlyTheTenCodesAreTaken) {
  EXPECT_EQ(ui_lang(), "en");
  struct Case {
    const char* stored;
    const char* applied;
  };
  for (const Case& c : {Case{"ja", "ja"}, Case{"tr", "tr"}, Case{"ar", "ar"}, Case{"EN", "en"}, Case{"tr-TR", "en"},
                        Case{"xx", "en"}, Case{"", "en"}, Case{"t", "en"}, Case{"zh ", "en"}}) {
    // Applying "de" first shows that a rejected code becomes "en" rather than keeping the previous
    // value.
    apply_ui_lang("de");
    apply_ui_lang(c.stored);
    EXPECT_EQ(ui_lang(), c.applied) << c.stored;
  }
}

TEST(UiLangTest, BrokenLockKeepsTheValueAndAnswersEnglish) {
  apply_ui_lang("fr");
  UI_LANG().mark_broken();
  apply_ui_lang("de");
  EXPECT_EQ(ui_lang(), "en");
  EXPECT_EQ(*UI_LANG().lock(), "fr");
}

}  // namespace
}  // namespace vellora
