// The first-run wizard's package download in WebKitGTK: a download that ends
// without its package (failed once queued, or cancelled) ends the wizard's
// wait, and Restart setup always opens a wizard that works.
#include <gmock/gmock.h>

#include "page_test.h"

namespace vellora::testing_support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The text the wizard puts in its own error box after a download ends without its package; `view`
// compares it character for character.
constexpr const char* kDownloadFailed =
    "Download failed. Your network may block the model server — try another network, or finish setup later.";
constexpr const char* kOffline = "Model indirilemedi: istek gönderilemedi: Could not resolve host: huggingface.co — "
                                 "internet bağlantınızı kontrol edin";

// What the wizard shows.
constexpr const char* kView = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  const shown = [...document.querySelectorAll('.ob-step')].filter((s) => !s.hidden).map((s) => Number(s.dataset.step));
  return {
    open: !$('onboarding').hidden,
    step: shown.length === 1 ? shown[0] : null,
    cards: [$('obFull').disabled ? 'disabled' : 'enabled', $('obLight').disabled ? 'disabled' : 'enabled'],
    next: $('obNext').disabled ? 'disabled' : 'enabled',
    progress: !$('obProgress').hidden,
    message: $('obModelError').hidden ? null : $('obModelError').textContent,
  };
})())JS";

// Builds the object `kView` returns, so the two can be compared as JSON. Both cards always share
// one state, so `cards` is given once and doubled. For example, `view(true, 3, "disabled",
// "disabled", true)` means the wizard is open at step 3, both cards and Continue are disabled,
// progress is shown and there is no message. `message` defaults to null, which matches `kView`
// when `obModelError` is hidden.
json view(bool open, int step, const char* cards, const char* next, bool progress, json message = nullptr) {
  return {{"open", open},         {"step", step},         {"cards", {cards, cards}},
          {"next", next},         {"progress", progress}, {"message", std::move(message)}};
}

class WizardTest : public PageTest {
 protected:
  // Opens the page and presses Continue twice through `wizard_to_step`. A failure there is only
  // reported, and the page is still returned, so the caller's ASSERT checks only that the page
  // came up.
  std::unique_ptr<PageSession> open_at_step3(const PageBackend& backend) {
    auto page = open(backend);
    if (page) wizard_to_step(*page, 3);
    return page;
  }

  // The download worker's events for a model that starts and stops.
  static void download_starts_and_stops(PageSession& page, const std::string& id) {
    // The sequence is queued, then downloading, then one progress event at zero, then an empty
    // queue. The queue empties with no ready event, which is how a download that stopped without
    // its package reaches the page.
    page.emit("model://queue", json::array({{{"id", id}, {"status", "queued"}}}));
    page.emit("model://queue", json::array({{{"id", id}, {"status", "downloading"}}}));
    page.emit("model://progress", {{"downloaded", 0}, {"id", id}, {"percent", 0}, {"total", 190085487}});
    page.emit("model://queue", json::array());
  }
};

// One failure scenario: the models already installed, the card clicked, and the model id that the
// click must request.
struct FailedCase {
  const char* name;
  std::set<std::string> installed;
  const char* card;
  const char* requested;
  int step_after_continue;  // 4 when a speech model is installed
};

// Each case runs the failure twice, to check that the first failure leaves the cards usable for
// another try.
TEST_F(WizardTest, ADownloadFailingOnceQueuedEndsTheWaitWithTheMessage) {
  const FailedCase cases[] = {
      {"light package, nothing installed", {}, "#obLight", "small", 3},
      {"full package, its speech model installed", {"turbo"}, "#obFull", "gemma", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first start (onboarding not done) with this case's models installed, on a fresh page per
    // case.
    PageBackend backend = new_user(c.installed);
    auto page = open_at_step3(backend);
    ASSERT_TRUE(page);
    click(*page, c.card);
    ASSERT_TRUE(page->wait_until("ob.downloading"));
    // The light card asks for "small". The full card, with "turbo" already installed, asks only
    // for "gemma".
    EXPECT_THAT(page->calls("download_model"), ::testing::ElementsAre(json{{"id", c.requested}}));
    // While waiting, both cards and Continue are disabled and the progress bar is shown.
    EXPECT_EQ(js(*page, kView), view(true, 3, "disabled", "disabled", true));

    download_starts_and_stops(*page, c.requested);
    // The error comes after the queue has already emptied.
    page->emit("dictation://error", kOffline);
    ASSERT_TRUE(page->wait_until("!document.getElementById('obModelError').hidden"));
    // The wait ends: cards and Continue are enabled again, progress is hidden and the wizard's
    // message is shown.
    EXPECT_EQ(js(*page, kView), view(true, 3, "enabled", "enabled", false, kDownloadFailed));
    EXPECT_EQ(js(*page, "document.getElementById('error').textContent"), kOffline);

    // The cards work again: a second try waits for its download once more.
    click(*page, c.card);
    EXPECT_TRUE(page->wait_until("ob.downloading && document.getElementById('obModelError').hidden"));
    // No `forget_calls` ran in between, so the first and second requests are both recorded, giving
    // 2.
    EXPECT_EQ(page->calls("download_model").size(), 2u);
    download_starts_and_stops(*page, c.requested);
    page->emit("dictation://error", kOffline);
    ASSERT_TRUE(page->wait_until("!ob.downloading"));
    click(*page, "#obNext");
    // A case with 3 must stay on step 3 and show `obNotice`. A case with 4 moves on, because its
    // speech model is installed.
    EXPECT_TRUE(page->wait_until("ob.step === " + std::to_string(c.step_after_continue) +
                                 (c.step_after_continue == 3 ? " && !document.getElementById('obNotice').hidden" : "")));
  }
}

TEST_F(WizardTest, RestartSetupAfterADownloadCancelledInTheModelsTabOpensAWorkingWizard) {
  PageBackend backend = new_user();
  auto page = open_at_step3(backend);
  ASSERT_TRUE(page);
  click(*page, "#obLight");
  ASSERT_TRUE(page->wait_until("ob.downloading"));
  // Only the downloading status is sent, with no queued status first.
  page->emit("model://queue", json::array({{{"id", "small"}, {"status", "downloading"}}}));
  // Skip closes the wizard while the download is still running.
  click(*page, "#obSkip");
  ASSERT_TRUE(page->wait_until("!ob.open"));

  ASSERT_TRUE(page->eval("switchTab('models')"));
  ASSERT_TRUE(page->wait_until("document.querySelector('#sttList [data-id=small] .m-cancel')"));
  click(*page, "#sttList [data-id=small] .m-cancel");
  // The click's `cancel_download` call reaches the harness asynchronously, so the test waits for
  // it before reading `calls`.
  ASSERT_TRUE(page->wait_for_call("cancel_download"));
  EXPECT_THAT(page->calls("cancel_download"), ::testing::ElementsAre(json{{"id", "small"}}));
  // An empty queue with no error event, as after a cancel.
  page->emit("model://queue", json::array());  // the worker has stopped it

  // The backend now reports onboarding as done. `apply` sends every answer again, so Restart setup
  // starts from a finished setup.
  backend.settings["onboarding_done"] = true;
  page->apply(backend);
  ASSERT_TRUE(page->eval("switchTab('settings')"));
  click(*page, "#restartSetupBtn");
  ASSERT_TRUE(page->wait_until("ob.open && ob.step === 1"));
  EXPECT_THAT(page->calls("restart_onboarding"), ::testing::SizeIs(1));
  // Continue at step 1 must not stay disabled from the cancelled download.
  EXPECT_TRUE(page->wait_until("!document.getElementById('obNext').disabled")) << "Continue is disabled at step 1";
  click(*page, "#obNext");
  ASSERT_TRUE(page->wait_until("ob.step === 2"));
  click(*page, "#obNext");
  ASSERT_TRUE(page->wait_until("ob.step === 3"));
  // With no download pending at step 3, the cards are enabled, there is no progress and no
  // message.
  EXPECT_EQ(js(*page, kView), view(true, 3, "enabled", "enabled", false));
}

}  // namespace
}  // namespace vellora::testing_support
