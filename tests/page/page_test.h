// The base of the page tests: one private desktop (Xvfb and a session bus)
// for a test program, a fresh home and a fresh page per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "page_backend.h"
#include "page_session.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto desktop = DesktopSession::start();
    ASSERT_TRUE(desktop) << desktop.error().long_form();
    desktop_ = std::move(*desktop);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  // The page with `backend`'s answers, started up; null (and a failure) when
  // it does not come up.
  std::unique_ptr<PageSession> open(const PageBackend& backend = {}) {
    auto page = PageSession::start(backend);
    if (!page) {
      ADD_FAILURE() << page.error().long_form();
      return nullptr;
    }
    return std::move(*page);
  }

  // A JavaScript value of the page; null after a failure (which is reported).
  static nlohmann::json js(PageSession& page, const std::string& expression) {
    auto value = page.eval(expression);
    if (!value) {
      ADD_FAILURE() << expression << ": " << value.error().long_form();
      return nullptr;
    }
    return *value;
  }

  // A click on the element the selector finds, as the page receives it.
  static void click(PageSession& page, const std::string& selector) {
    auto done = page.eval("document.querySelector(" + nlohmann::json(selector).dump() + ").click()");
    if (!done) ADD_FAILURE() << "click on " << selector << ": " << done.error().long_form();
  }

  // A first start: set-up not done, these models installed.
  static PageBackend new_user(std::set<std::string> installed = {}) {
    PageBackend backend;
    backend.settings["onboarding_done"] = false;
    backend.installed = std::move(installed);
    return backend;
  }

  // Waits for the wizard, then Continue until it shows `step`.
  static void wizard_to_step(PageSession& page, int step) {
    if (!page.wait_until("ob.open")) {
      ADD_FAILURE() << "the wizard did not open";
      return;
    }
    for (int next = 2; next <= step; ++next) {
      click(page, "#obNext");
      if (!page.wait_until("ob.step === " + std::to_string(next))) {
        ADD_FAILURE() << "Continue did not lead to step " << next;
        return;
      }
    }
  }

  static inline std::unique_ptr<DesktopSession> desktop_;
  TempHome home_;
};

}  // namespace vellora::testing_support
