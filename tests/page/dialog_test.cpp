// Delete all models asks in the page's own dialog, with the program's title
// and the interface language's texts, and real keys work in it.
#include <gmock/gmock.h>

#include "page_test.h"
#include "shell/i18n.h"

namespace vellora::testing_support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads the dialog's state as one object: whether it shows, its title, its text and the two button
// labels in cancel-then-confirm order. It is compared whole, so a change in any field or in button
// order fails.
constexpr const char* kDialog = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  return {
    shown: !$('confirmDialog').hidden,
    title: $('confirmTitle').textContent,
    text: $('confirmText').textContent,
    buttons: [$('confirmCancel').textContent, $('confirmOk').textContent],
  };
})())JS";

class DialogTest : public PageTest {};

TEST_F(DialogTest, DeleteAllModelsAsksInThePagesOwnDialog) {
  auto page = open();
  ASSERT_TRUE(page);
  // The reset button is on the settings tab, so that tab is opened first.
  ASSERT_TRUE(page->eval("switchTab('settings')"));

  // Escape and the cancelling button send nothing.
  click(*page, "#resetDataBtn");
  ASSERT_TRUE(page->wait_until("!document.getElementById('confirmDialog').hidden"));
  EXPECT_EQ(js(*page, kDialog), (json{{"shown", true},
                                      {"title", "Vellora AI"},
                                      {"text", "Delete all downloaded models?"},
                                      {"buttons", {"Back", "Delete all models"}}}));
  ASSERT_TRUE(page->press("Escape"));
  ASSERT_TRUE(page->wait_until("document.getElementById('confirmDialog').hidden"));
  click(*page, "#resetDataBtn");
  // Return is pressed only once focus is on the cancelling button, so the key acts on that button.
  ASSERT_TRUE(page->wait_until("document.activeElement === document.getElementById('confirmCancel')"));
  ASSERT_TRUE(page->press("Return"));
  ASSERT_TRUE(page->wait_until("document.getElementById('confirmDialog').hidden"));
  // Neither Escape nor the cancelling button may reach the backend's delete call.
  EXPECT_THAT(page->calls("delete_all_models"), ::testing::IsEmpty());

  // Confirming deletes, then the catalogue and the residency are read again.
  page->forget_calls();
  // Calls recorded so far were dropped just before, so the counts below cover only this
  // confirmation.
  click(*page, "#resetDataBtn");
  ASSERT_TRUE(page->wait_until("!document.getElementById('confirmDialog').hidden"));
  click(*page, "#confirmOk");
  // Only models_resident is awaited; the checks below expect delete_all_models and model_info to
  // be recorded by then.
  ASSERT_TRUE(page->wait_for_call("models_resident"));
  EXPECT_THAT(page->calls("delete_all_models"), ::testing::SizeIs(1));
  EXPECT_THAT(page->calls("model_info"), ::testing::Not(::testing::IsEmpty()));
  EXPECT_EQ(js(*page, "document.getElementById('confirmDialog').hidden"), true);
}

TEST_F(DialogTest, TheDialogSpeaksTheInterfaceLanguage) {
  PageBackend backend;
  // With ui_lang set before the page opens, the page starts in Turkish with no switch.
  backend.settings["ui_lang"] = "tr";
  auto page = open(backend);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->eval("switchTab('settings')"));
  click(*page, "#resetDataBtn");
  ASSERT_TRUE(page->wait_until("!document.getElementById('confirmDialog').hidden"));
  // The expected texts come from the Turkish table's ui section, so edits to the translations need
  // no change here. The title stays the program's name in both languages.
  const json tr = json::parse(i18n::raw("tr"))["ui"];
  EXPECT_EQ(js(*page, kDialog), (json{{"shown", true},
                                      {"title", "Vellora AI"},
                                      {"text", tr["confirm_delete_data"]},
                                      {"buttons", {tr["ob_back"], tr["delete_all_data"]}}}));
}

}  // namespace
}  // namespace vellora::testing_support
