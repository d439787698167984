// How the page looks in WebKitGTK at the window's own sizes: the tagline is
// whole, the transcript panel holds still when a recording starts, the
// permission glyphs are drawn strongly enough to see, and messages read at
// 4.5:1 or better in both themes, over the wizard's veil too.
#include <cairo.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "page_test.h"
#include "shell/i18n.h"

namespace vellora::testing_support {
namespace {

using nlohmann::json;

// The contrast of an element's text against what lies under its middle:
// every background stacked there (overlays included), laid on the page's.
constexpr const char* kContrastJs = R"JS(((selector) => {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(',').map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const node = document.querySelector(selector);
  const box = node.getBoundingClientRect();
  const stack = document.elementsFromPoint(box.left + box.width / 2, box.top + box.height / 2)
    .filter((n) => n === node || !node.contains(n));
  let ground = parse(getComputedStyle(document.documentElement).getPropertyValue('--bg').trim().replace(
    /^#(..)(..)(..)$/, (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`));
  for (const layer of stack.reverse()) {
    const bg = parse(getComputedStyle(layer).backgroundColor);
    if (bg && bg.a > 0) ground = over(bg, ground);
  }
  const luminance = ({ r, g, b }) => {
    const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const text = over(parse(getComputedStyle(node).color), ground);
  const [hi, lo] = [luminance(text), luminance(ground)].sort((x, y) => y - x);
  return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
}))JS";

// Fixture for the layout checks; it adds a contrast helper to the page-driving helpers it
// inherits.
class LayoutTest : public PageTest {
 protected:
  // Appends a call of kContrastJs to the selector; dumping it as JSON quotes and escapes it, so
  // any selector becomes a JS string literal. The result is the ratio rounded to two decimals,
  // e.g. 4.5 or 12.63.
  static json contrast(PageSession& page, const std::string& selector) {
    return js(page, std::string(kContrastJs) + "(" + json(selector).dump() + ")");
  }
};

TEST_F(LayoutTest, TheTaglineIsWholeInEveryLanguageAtTheDefaultAndTheSmallestWidth) {
  PageBackend backend;
  auto page = open(backend);
  ASSERT_TRUE(page);
  // Both widths stay strings because they go to xdotool as arguments and into the JS condition as
  // text.
  for (const char* width : {"460", "420"}) {
    ASSERT_TRUE(page->xdotool({"windowsize", std::to_string(page->window_id()), width, "640"}));
    // The resize arrives asynchronously, so this waits for the page to see the new width; on
    // failure the message shows the width it has instead.
    ASSERT_TRUE(page->wait_until(std::string("window.innerWidth === ") + width)) << js(*page, "window.innerWidth");
    for (const auto& [code, name] : i18n::ui_languages()) {
      SCOPED_TRACE(std::string(width) + " px, " + name);
      // The expected text comes straight from that language's raw locale JSON, the same document
      // the backend answers "locale" with.
      const std::string tagline = json::parse(i18n::raw(code))["ui"]["tagline"];
      // The backend is updated and re-applied before the event, so any command the page calls in
      // response already answers with the new language.
      backend.settings["ui_lang"] = code;
      page->apply(backend);
      page->emit("ui://language", code);
      // Measuring only after the text matches keeps the previous language's tagline from being
      // measured.
      ASSERT_TRUE(page->wait_until("document.querySelector('.brand-sub').textContent === " + json(tagline).dump()));
      // Scroll sizes larger than client sizes mean the text overflows its box; the other two
      // fields check that the tagline ends before the pill starts and above where the tabs begin.
      const json box = js(*page, R"JS((() => {
        const sub = document.querySelector('.brand-sub');
        const r = sub.getBoundingClientRect();
        return {
          cut: sub.scrollWidth > sub.clientWidth || sub.scrollHeight > sub.clientHeight,
          clearOfPill: r.right <= document.getElementById('headerPill').getBoundingClientRect().left,
          aboveTabs: r.bottom <= document.getElementById('tabs').getBoundingClientRect().top,
        };
      })())JS");
      // Comparing the whole object makes one failure report all three conditions together.
      EXPECT_EQ(box, (json{{"cut", false}, {"clearOfPill", true}, {"aboveTabs", true}}));
    }
  }
}

TEST_F(LayoutTest, TheTranscriptPanelHoldsStillWhenARecordingStartsAndEnds) {
  auto page = open();
  ASSERT_TRUE(page);
  // Returns top, height and the page's recording flag, so the final comparison also proves the
  // page went back to idle.
  const std::string where = R"JS((() => {
    const r = document.querySelector('.panel.transcript').getBoundingClientRect();
    return [r.top, r.height, state.recording];
  })())JS";
  const json idle = js(*page, where);
  // The answer is set before the event, so an is_dictating call made in response already gets
  // true.
  page->answer("is_dictating", true);
  page->emit("dictation://status", "recording");
  ASSERT_TRUE(page->wait_until("state.recording && !document.getElementById('panelBody').hidden"));
  const json recording = js(*page, where);
  // Top and height are compared separately so that the message names which one moved.
  EXPECT_EQ(recording[0], idle[0]) << "the panel's top moved";
  EXPECT_EQ(recording[1], idle[1]) << "the panel's height changed";
  page->answer("is_dictating", false);
  page->emit("dictation://status", "idle");
  ASSERT_TRUE(page->wait_until("!state.recording"));
  EXPECT_EQ(js(*page, where), idle);
}

// Pixels of a region that stand out from its most common colour by at least
// 3:1, the least a graphic needs to be seen.
int ink_pixels(const std::string& png, const json& box) {
  // On an unreadable file the test gets a non-fatal failure and 0, which also fails the caller's
  // at-least-30 expectation.
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "cannot read " << png;
    return 0;
  }
  // A row can be wider than width × 4 bytes, so rows are stepped by stride.
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  // Relative luminance of a 32-bit pixel: red in bits 16–23, green in 8–15, blue in 0–7; alpha is
  // ignored.
  const auto luminance = [](std::uint32_t argb) {
    const auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(((argb >> 16) & 255) / 255.0) + 0.7152 * lin(((argb >> 8) & 255) / 255.0) +
           0.0722 * lin((argb & 255) / 255.0);
  };
  // Every exact colour is counted; the most frequent one is taken as the background the glyph is
  // drawn on.
  std::map<std::uint32_t, int> counts;
  std::vector<std::uint32_t> pixels;
  // The box is used as pixel coordinates into the snapshot without bounds checks, so it must lie
  // inside the image.
  for (int y = box["y"].get<int>(); y < box["y"].get<int>() + box["h"].get<int>(); ++y) {
    for (int x = box["x"].get<int>(); x < box["x"].get<int>() + box["w"].get<int>(); ++x) {
      // Cairo's 32-bit formats keep each pixel as one native-endian word, so reading it whole
      // makes the shifts above right on any byte order.
      const std::uint32_t argb = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      pixels.push_back(argb);
      ++counts[argb];
    }
  }
  // The data pointer belongs to the surface, which is why the pixels were copied into the vector
  // first.
  cairo_surface_destroy(image);
  // On equal counts the first colour in map order, the smallest value, wins.
  const double ground = luminance(
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  int ink = 0;
  for (auto argb : pixels) {
    const double l = luminance(argb);
    // E.g. a white ground (luminance 1.0) and a pixel of 0.3 give 1.05 / 0.35 = 3.0, which just
    // counts.
    if ((std::max(l, ground) + 0.05) / (std::min(l, ground) + 0.05) >= 3.0) ++ink;
  }
  return ink;
}

TEST_F(LayoutTest, PermissionGlyphsAreDrawnLargeAndStrongEnoughToSee) {
  auto page = open();
  ASSERT_TRUE(page);
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    // Theme and tab change in one evaluation; the wait below then waits for the permission list to
    // render.
    ASSERT_TRUE(page->eval(std::string("applyTheme('") + theme + "'); switchTab('settings')"));
    ASSERT_TRUE(page->wait_until("document.querySelector('#permissions .perm-icon')"));
    for (const char* id : {"microphone", "accessibility"}) {
      SCOPED_TRACE(id);
      const std::string icon = std::string("#permissions [data-id=") + id + "] .perm-icon";
      // The snapshot covers only the visible region, so the icon is scrolled into it first.
      ASSERT_TRUE(page->eval("document.querySelector('" + icon + "').scrollIntoView()"));
      ASSERT_TRUE(page->wait_until_still()) << "colours ease over 0.2 s";
      // Rounded because ink_pixels reads the coordinates as integers.
      const json box = js(*page, "(() => { const r = document.querySelector('" + icon +
                                     "').getBoundingClientRect();"
                                     "return {x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width),"
                                     " h: Math.round(r.height)}; })()");
      // Every pass overwrites the same file.
      const std::string png = (home_.path() / "page.png").string();
      ASSERT_TRUE(page->snapshot(png));
      // In the 28 px chip the font characters 🎙 and ⌖ drew at most 24 such
      // pixels here, none in the light theme; a glyph that reads has more.
      EXPECT_GE(ink_pixels(png, box), 30);
    }
  }
}

TEST_F(LayoutTest, WizardMessagesReadOnTheCardInBothThemes) {
  // A new user without the microphone permission, so Continue on the microphone step cannot go on.
  PageBackend backend = new_user();
  backend.mic_granted = false;
  auto page = open(backend);
  ASSERT_TRUE(page);
  wizard_to_step(*page, 2);
  click(*page, "#obNext");
  ASSERT_TRUE(page->wait_until("!document.getElementById('obNotice').hidden"))
      << "Continue without the microphone says so on the card";
  EXPECT_EQ(js(*page, "document.getElementById('obNotice').textContent"),
            "Microphone permission is required to continue.");
  EXPECT_EQ(js(*page, "document.getElementById('obNotice').closest('.ob-card') !== null"), true);
  // The notice must appear on the card while the page's own error line stays hidden.
  EXPECT_EQ(js(*page, "document.getElementById('error').hidden"), true);
  // An error of the service still comes in the page's error line, over the veil.
  page->emit("dictation://error", "Model indirilemedi: bağlantı kesildi — internet bağlantınızı kontrol edin");
  ASSERT_TRUE(page->wait_until("!document.getElementById('error').hidden"));

  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(page->eval(std::string("applyTheme('") + theme + "')"));
    ASSERT_TRUE(page->wait_until_still()) << "colours ease over 0.2 s";
    // Each message is measured against everything stacked under its middle, veil included, in each
    // theme.
    for (const char* selector : {"#obNotice", "#error"}) {
      const json ratio = contrast(*page, selector);
      // contrast returns whatever the script yields, so a non-number is reported before it is read
      // as a double.
      ASSERT_TRUE(ratio.is_number()) << selector;
      EXPECT_GE(ratio.get<double>(), 4.5) << selector;
    }
  }

  // Once the permission is there, Continue clears the notice and moves on.
  backend.mic_granted = true;
  // The granted permission reaches the page only once the answers are sent again.
  page->apply(backend);
  click(*page, "#obNext");
  ASSERT_TRUE(page->wait_until("ob.step === 3"));
  EXPECT_EQ(js(*page, "document.getElementById('obNotice').hidden"), true);
}

}  // namespace
}  // namespace vellora::testing_support
