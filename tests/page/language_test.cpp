// A switch of the interface language in WebKitGTK: every text the page shows
// follows it, also those the script set from a state (the update line after
// a failed check, notes, the error line, the wizard's card).
#include <gmock/gmock.h>

#include "page_test.h"
#include "shell/i18n.h"

namespace vellora::testing_support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json ui_texts(const std::string& code) { return json::parse(i18n::raw(code))["ui"]; }

// English texts the Turkish document words otherwise; short ones ("Off",
// "Data") could hide inside other words, so only whole phrases count.
json english_only_phrases() {
  const json en = ui_texts("en");
  const json tr = ui_texts("tr");
  json phrases = json::array();
  for (const auto& [key, text] : en.items()) {
    const std::string phrase = text.get<std::string>();
    if (phrase.size() >= 10 && tr.value(key, "") != phrase) phrases.push_back(phrase);
  }
  return phrases;
}

// The English phrases still shown, on each of the three tabs: visible text,
// placeholders and tooltips.
std::string english_left_js(const json& phrases) {
  return R"JS((() => {
    const phrases = )JS" + phrases.dump() + R"JS(;
    const left = new Set();
    const current = document.querySelector('.tab-btn.active-tab').dataset.tab;
    for (const tab of ['dictate', 'models', 'settings']) {
      switchTab(tab);
      const attributes = [...document.querySelectorAll('[placeholder], [title]')]
        .filter((n) => n.closest('[hidden]') === null)
        .map((n) => `${n.placeholder || ''}\n${n.title || ''}`);
      const shown = [document.body.innerText, ...attributes].join('\n');
      for (const p of phrases) if (shown.includes(p)) left.add(p);
    }
    switchTab(current);
    return [...left];
  })())JS";
}

class LanguageTest : public PageTest {};

TEST_F(LanguageTest, TheUpdateLineAndEveryOtherTextFollowTheSettingsLanguageSelect) {
  PageBackend backend;
  backend.update_error = "güncelleme beslemesi okunamadı";
  backend.corrector_available = false;
  auto page = open(backend);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_until("document.getElementById('updateStatus').textContent === 'Update check failed'", 10s))
      << "the silent check 3 s after start-up";
  page->emit("dictation://error", "");
  ASSERT_TRUE(page->wait_until("document.getElementById('error').textContent === 'Unknown error'"));
  const json phrases = english_only_phrases();
  ASSERT_THAT(js(*page, english_left_js(phrases)), ::testing::Not(::testing::IsEmpty()));

  ASSERT_TRUE(page->eval("switchTab('settings'); const s = document.getElementById('uiLang'); s.value = 'tr';"
                         "s.dispatchEvent(new Event('change'))"));
  ASSERT_TRUE(page->wait_for_call("set_ui_lang"));
  EXPECT_THAT(page->calls("set_ui_lang"), ::testing::ElementsAre(json{{"lang", "tr"}}));
  // The service stores the language and tells every window.
  backend.settings["ui_lang"] = "tr";
  page->apply(backend);
  page->emit("ui://language", "tr");

  const json tr = ui_texts("tr");
  EXPECT_TRUE(page->wait_until("document.getElementById('updateStatus').textContent === " +
                               tr["update_check_failed"].dump()))
      << js(*page, "document.getElementById('updateStatus').textContent");
  EXPECT_EQ(js(*page, "document.getElementById('llmNote').textContent"), tr["corrector_unavailable"]);
  EXPECT_EQ(js(*page, "document.getElementById('error').textContent"), tr["error_unknown"]);
  EXPECT_THAT(js(*page, english_left_js(phrases)), ::testing::IsEmpty());
}

TEST_F(LanguageTest, TheWizardsCardFollowsALanguageSwitchFromTheTray) {
  PageBackend backend = new_user();
  auto page = open(backend);
  ASSERT_TRUE(page);
  wizard_to_step(*page, 3);
  // A refused download, then Continue without a model: both said on the card.
  page->reject("download_model", "bilinmeyen model: small");
  click(*page, "#obLight");
  ASSERT_TRUE(page->wait_until("!document.getElementById('obModelError').hidden"));
  click(*page, "#obNext");
  ASSERT_TRUE(page->wait_until("!document.getElementById('obNotice').hidden"));
  EXPECT_EQ(js(*page, "document.getElementById('obNotice').textContent"), "Download a speech model to continue.");

  backend.settings["ui_lang"] = "tr";
  page->apply(backend);
  page->emit("ui://language", "tr");
  const json tr = ui_texts("tr");
  EXPECT_TRUE(page->wait_until("document.getElementById('obTitle').textContent === " + tr["ob_step3_title"].dump()));
  EXPECT_EQ(js(*page, "document.getElementById('obModelError').textContent"), tr["ob_download_failed"]);
  EXPECT_EQ(js(*page, "document.getElementById('obNotice').textContent"), tr["ob_need_model"]);
  EXPECT_EQ(js(*page, "document.getElementById('obNext').textContent"), tr["ob_next"]);
}

}  // namespace
}  // namespace vellora::testing_support
