// Errors thrown where the page handles the shell's events, in WebKitGTK with
// the shell's own bridge: each reaches the error line as "UI error: …"
// instead of vanishing into the shell's script call.
#include <gmock/gmock.h>

#include "page_test.h"

namespace vellora::testing_support {
namespace {

using nlohmann::json;

struct ErrorCase {
  const char* name;
  const char* setup;  // run in the page first
  const char* event;
  json payload;
  const char* line;  // the error line then
};

class UiErrorsTest : public PageTest {};

TEST_F(UiErrorsTest, ErrorsOfEventHandlersReachTheErrorLine) {
  const ErrorCase cases[] = {
      {"a page handler that throws", "renderLive = () => { throw new Error('görünüm çizilemedi'); }",
       "dictation://final", "Merhaba.", "UI error: görünüm çizilemedi"},
      {"a page handler whose promise is rejected", "refreshModels = async () => { throw new Error('katalog yok'); }",
       "model://ready", "small", "UI error: katalog yok"},
      {"a listener of the bridge that throws an Error",
       "window.__VELLORA__.listen('test://boom', () => { throw new Error('dinleyici patladı'); })", "test://boom",
       nullptr, "UI error: dinleyici patladı"},
      {"a listener of the bridge that throws a text",
       "window.__VELLORA__.listen('test://text', () => { throw 'düz metin'; })", "test://text", 1,
       "UI error: düz metin"},
  };
  auto page = open();
  ASSERT_TRUE(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = page->eval(std::string("clearError(); ") + c.setup + "; null");
    ASSERT_TRUE(ran) << ran.error().long_form();
    page->emit(c.event, c.payload);
    EXPECT_TRUE(page->wait_until("!document.getElementById('error').hidden"));
    EXPECT_EQ(js(*page, "document.getElementById('error').textContent"), c.line);
  }
}

}  // namespace
}  // namespace vellora::testing_support
