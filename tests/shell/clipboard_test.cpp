/*
 * Tests copy and read on the headless pasteboard, where each pbpaste answer is scripted, and once
 * on a real X11 clipboard served by a fresh Xvfb display. Each headless test starts and ends with
 * the clipboard set to none, so no case sees text left behind by another.
 */
#include "shell/clipboard.h"

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/system_tools.h"
#include "platform/pasteboard.h"
#include "platform/system_tools.h"
#include "support/headless_tools.h"
#include "support/scoped_env.h"
#include "support/typing_target.h"
#include "support/xvfb_server.h"

namespace vellora::clipboard {
namespace {

using testing_support::exited;
using testing_support::ScopedEnv;

class HeadlessClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::headless::set_clipboard_contents(std::nullopt); }
  void TearDown() override { platform::headless::set_clipboard_contents(std::nullopt); }

  testing_support::ScopedHeadlessBackend headless_;
};

TEST_F(HeadlessClipboardTest, CopiedTextReadsBackUnchanged) {
  // The strings cover multi-byte UTF-8, leading and trailing spaces, a trailing newline and the
  // empty string, and each must come back byte for byte, so neither copy nor read trims or
  // rewrites text.
  for (const std::string text : {"Merhaba", "çğıöşü ÇĞİÖŞÜ € 🙂", "  spaced  ", "line\n", ""}) {
    copy(text);
    EXPECT_EQ(read(), text);
  }
}

TEST_F(HeadlessClipboardTest, TextWithNulIsNotCopiedAtAll) {
  copy("before");
  // A string holding a NUL is dropped whole: the clipboard keeps "before" rather than a shortened
  // "a".
  copy(std::string("a\0b", 3));
  EXPECT_EQ(platform::headless::clipboard_contents(), "before");
}

TEST_F(HeadlessClipboardTest, ReadGivesNoneWhenPbpasteFailsOrPrintsInvalidUtf8) {
  auto killed = [] {
    process::Output o;
    o.status.signal = 9;
    o.out = "partial";
    return Result<process::Output>(o);
  };
  struct Case {
    const char* label;
    Result<process::Output> answer;
    std::optional<std::string> expected;
  };
  // A tool that cannot start, exits 1, or is killed by signal 9 gives none even though it printed
  // text, and so does output that is not valid UTF-8. An empty output on exit 0 gives an empty
  // string, not none.
  const Case cases[] = {
      {"cannot start", fail("No such file or directory (os error 2)"), std::nullopt},
      {"exit status 1", exited(1, "text", "ignored"), std::nullopt},
      {"killed", killed(), std::nullopt},
      {"invalid UTF-8", exited(0, "a\xFF", "ignored"), std::nullopt},
      {"success", exited(0, "ok\n", "ignored"), "ok\n"},
      {"empty", exited(0, "", "ignored"), ""},
  };
  for (const Case& c : cases) {
    platform::headless::script_tool("pbpaste", c.answer);
    EXPECT_EQ(read(), c.expected) << c.label;
  }
}

TEST(X11ClipboardTest, CopyThenReadGivesTheSameTextHereAndToXclip) {
  platform::use_backend(platform::default_backend());
  auto xvfb = testing_support::XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  // A new Xvfb display has nothing on its clipboard, so read gives none.
  EXPECT_EQ(read(), std::nullopt);

  const std::string text = "Dikte: ÇĞİÖŞÜ çğıöşü € 日本 \n";
  copy(text);
  EXPECT_EQ(read(), text);
  // xclip reads the clipboard selection as a separate X client, so the copied text must be offered
  // to other clients and not only seen by read.
  auto xclip = testing_support::run_x_tool((*xvfb)->display(), "xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(xclip);
  EXPECT_EQ(xclip->out, text);

  // As in the headless test, text with a NUL leaves the earlier clipboard text in place.
  copy(std::string("with\0nul", 8));
  EXPECT_EQ(read(), text);
}

}  // namespace
}  // namespace vellora::clipboard
