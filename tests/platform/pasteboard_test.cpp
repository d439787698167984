/*
 * Exercises the clipboard functions against a fresh Xvfb display for each test. Every copy is
 * checked through clipboard_text and from outside, through xclip and the pbpaste tool.
 * ForeignOwner plays another application by running xclip as the selection owner, so tests can
 * hand ownership away, freeze the owner with SIGSTOP, or offer only STRING. SetUp picks the
 * default backend and points DISPLAY at the new server for the whole test, so the calls in each
 * test body reach that server. The last test switches to the headless backend, whose clipboard is
 * an in-memory value, and switches back to the default backend when it ends.
 */
#include "platform/pasteboard.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/system_tools.h"
#include "platform/system_tools.h"
#include "support/clipboard_manager.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/typing_target.h"
#include "support/wait.h"
#include "support/xvfb_server.h"

namespace vellora::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::run_x_tool;
using testing_support::ScopedEnv;
using testing_support::XvfbServer;
using ::testing::HasSubstr;

// A text bigger than one X request, so that it travels in increments.
std::string large_text() {
  // Appends lines until the text holds at least 1,200,000 bytes, so the result ends slightly above
  // that. Each line carries the byte count reached so far, so no two lines are equal and a dropped
  // or repeated increment changes the content. The non-ASCII letters put multi-byte UTF-8
  // sequences throughout the text.
  std::string text;
  while (text.size() < 1'200'000) text += "Satır " + std::to_string(text.size()) + ": çğıöşü ÇĞİÖŞÜ €\n";
  return text;
}

// Another application owning the clipboard (on the display DISPLAY names):
// xclip in the foreground, stopped by PID.
class ForeignOwner {
 public:
  // The text goes through a file in a private temporary folder and reaches xclip on standard
  // input. exec replaces the shell, so the spawned PID is xclip itself, and -quiet keeps xclip in
  // the foreground as that process. SIGSTOP and SIGCONT sent to pid() therefore reach the owner.
  explicit ForeignOwner(const std::string& text, const std::string& target = "UTF8_STRING") {
    // Written in binary mode so the bytes arrive unchanged, which the Latin-1 test needs.
    std::ofstream(dir_.path() / "in", std::ios::binary) << text;
    auto child = testing_support::spawn_test_child(
        "sh", {"-c", "exec xclip -quiet -i -selection clipboard -t " + target + " < '" + (dir_.path() / "in").string() + "'"},
        {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Null});
    // A failed spawn is recorded but does not end the constructor; child_ stays empty and pid()
    // gives -1.
    EXPECT_TRUE(child) << child.error().long_form();
    if (child) child_.emplace(std::move(*child));
    // xclip owns the selection once it has read its input: then it answers
    // with the text.
    const bool owned = testing_support::wait_until(
        [&] {
          // Polls every 20 ms for up to 30 s, reading back with the same target. Only an exact
          // match counts, so a text still held by the previous owner does not end the wait early.
          auto out = process::run("xclip", {"-o", "-selection", "clipboard", "-t", target});
          return out && out->status.success() && out->out == text;
        },
        30s, 20ms);
    EXPECT_TRUE(owned) << "xclip did not take the clipboard";
  }
  // SIGCONT comes first, so an owner that a test froze can run again before stop_child ends it.
  ~ForeignOwner() {
    if (!child_) return;
    ::kill(child_->pid(), SIGCONT);
    testing_support::stop_child(*child_);
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  testing_support::TempDir dir_;
  std::optional<process::Child> child_;
};

class X11PasteboardTest : public ::testing::Test {
 protected:
  // The backend is chosen before anything touches the clipboard. xvfb_ keeps the server alive for
  // the whole test. display_ is declared after xvfb_, so it is destroyed first, and DISPLAY is
  // restored before the server stops.
  void SetUp() override {
    use_backend(default_backend());
    auto xvfb = XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error().long_form();
    xvfb_ = std::move(*xvfb);
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_->display());
  }

  // Passes the fixture's display to xclip explicitly instead of going through DISPLAY, so a test
  // that has moved DISPLAY elsewhere still reads the fixture's server. On failure it records the
  // error and returns an empty string, so the comparison that follows fails too.
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    auto out = run_x_tool(xvfb_->display(), "xclip", {"-o", "-selection", "clipboard", "-t", target});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().long_form());
    return out ? out->out : std::string();
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<ScopedEnv> display_;
};

// The empty string must round-trip like the others. A copied empty text therefore reads back
// successfully, while a clipboard nobody owns is an error (see
// AnEmptyOrSilentClipboardIsAnErrorWithoutHanging).
TEST_F(X11PasteboardTest, CopiedTextReadsBackHereAndInOtherApplications) {
  const std::string texts[] = {
      "Merhaba dünya",
      "ÇĞİÖŞÜ çğıöşü àéîõü € 日本語 🙂",
      " with spaces and a line feed\n",
      "",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(set_clipboard_text(text)) << text;
    EXPECT_EQ(clipboard_text(), text);
    EXPECT_EQ(xclip_out(), text);
    auto pbpaste = run_tool("pbpaste", {});
    ASSERT_TRUE(pbpaste);
    EXPECT_TRUE(pbpaste->status.success());
    EXPECT_EQ(pbpaste->out, text);
  }
}

TEST_F(X11PasteboardTest, AnswersTheUsualTargets) {
  ASSERT_TRUE(set_clipboard_text("çay € ok"));
  // The TARGETS answer is one text listing every offered target, so each expected name is searched
  // for as a substring.
  const std::string targets = xclip_out("TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"}) {
    EXPECT_THAT(targets, HasSubstr(t));
  }
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "çay € ok");
  // STRING is Latin-1: ç stays (one byte), € has no place in it.
  EXPECT_EQ(xclip_out("STRING"), "\xE7" "ay ? ok");
}

TEST_F(X11PasteboardTest, LargeTextsTravelInIncrementsBothWays) {
  const std::string text = large_text();
  ASSERT_TRUE(set_clipboard_text(text));
  // Compared with == inside EXPECT_TRUE, so a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(xclip_out() == text) << "xclip read " << xclip_out().size() << " bytes of " << text.size();

  // One extra leading byte makes the foreign text differ from ours, so reading back our own copy
  // cannot pass for a read from the other owner.
  const std::string theirs = "x" + text;
  ForeignOwner owner(theirs);
  auto read = clipboard_text();
  ASSERT_TRUE(read) << read.error().long_form();
  EXPECT_TRUE(*read == theirs) << "read " << read->size() << " bytes of " << theirs.size();
}

// After the foreign owner goes away, copying again must take ownership back for both our own reads
// and xclip.
TEST_F(X11PasteboardTest, AnotherApplicationTakingOverIsSeenAndOurTextComesBack) {
  ASSERT_TRUE(set_clipboard_text("ours"));
  {
    ForeignOwner owner("theirs ğ");
    EXPECT_EQ(clipboard_text(), "theirs ğ");
  }
  ASSERT_TRUE(set_clipboard_text("ours again"));
  EXPECT_EQ(clipboard_text(), "ours again");
  EXPECT_EQ(xclip_out(), "ours again");
}

TEST_F(X11PasteboardTest, ReadsLatin1FromOwnersThatOnlyOfferString) {
  // The owner offers only STRING. The read must treat its bytes as Latin-1 and return UTF-8: the
  // ASCII byte stays as it is, and each byte above 0x7F becomes a two-byte sequence.
  ForeignOwner owner("\xE7" "a\xFD", "STRING");
  EXPECT_EQ(clipboard_text(), "ça\xC3\xBD");
}

TEST_F(X11PasteboardTest, AnEmptyOrSilentClipboardIsAnErrorWithoutHanging) {
  // A fresh Xvfb server has no selection owner, so this read finds no text. pbpaste then exits
  // with 1 and prints nothing.
  auto empty = clipboard_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the clipboard holds no text");
  auto pbpaste = run_tool("pbpaste", {});
  ASSERT_TRUE(pbpaste);
  EXPECT_EQ(pbpaste->status.code, 1);
  EXPECT_EQ(pbpaste->out, "");

  ForeignOwner owner("frozen");
  ::kill(owner.pid(), SIGSTOP);
  // The stopped xclip still owns the selection but never answers. The read must give up by itself
  // and report the silence in well under 5 s.
  const auto start = std::chrono::steady_clock::now();
  auto silent = clipboard_text();
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error().message(), HasSubstr("did not answer in time"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(X11PasteboardTest, RefusesTextsWithNulOrInvalidUtf8AndKeepsTheOldText) {
  ASSERT_TRUE(set_clipboard_text("kept"));
  // Both a NUL byte and an invalid UTF-8 byte are refused, and each time the earlier text "kept"
  // must remain the clipboard's content.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("a\xFF" "b")}) {
    EXPECT_FALSE(set_clipboard_text(bad));
    EXPECT_EQ(clipboard_text(), "kept");
  }
}

TEST_F(X11PasteboardTest, SurvivesTheServerGoingAwayAndFollowsANewDisplay) {
  ASSERT_TRUE(set_clipboard_text("before"));
  // Stopping the server ends the connection that the owner side holds. The calls that follow must
  // fail, not hang, and the later copy must work on a new server, so the connection is opened
  // again for whatever DISPLAY names at that time.
  xvfb_->stop();
  // The owner's thread sees its connection end meanwhile. Another test's
  // server may take the freed display number at once, so the failing calls
  // go to a number nobody serves.
  std::this_thread::sleep_for(100ms);
  {
    ScopedEnv gone("DISPLAY", ":987");
    EXPECT_FALSE(set_clipboard_text("lost"));
    EXPECT_FALSE(clipboard_text());
  }

  auto next = XvfbServer::start();
  ASSERT_TRUE(next) << next.error().long_form();
  ScopedEnv display("DISPLAY", (*next)->display());
  ASSERT_TRUE(set_clipboard_text("after"));
  EXPECT_EQ(clipboard_text(), "after");
}

// What happens at the end of the process too: the owner stops and hands
// its text to the clipboard manager, so it outlives us.
TEST_F(X11PasteboardTest, TheTextGoesToTheClipboardManagerWhenTheOwnerStops) {
  // The manager runs on the fixture's display. Copying on another display (209) stops this
  // display's owner, which must then hand "kalıcı metin" to the manager. The wait_until result is
  // not checked, because the EXPECT_EQ right after it fails anyway if nothing was saved.
  auto manager = testing_support::ClipboardManager::start(xvfb_->display());
  ASSERT_TRUE(manager) << manager.error().long_form();
  ASSERT_TRUE(set_clipboard_text("kalıcı metin"));

  auto other = XvfbServer::start();
  ASSERT_TRUE(other) << other.error().long_form();
  {
    ScopedEnv elsewhere("DISPLAY", (*other)->display());
    ASSERT_TRUE(set_clipboard_text("elsewhere"));
  }
  testing_support::wait_until([&] { return (*manager)->saved().has_value(); }, 30s, 20ms);
  EXPECT_EQ((*manager)->saved(), "kalıcı metin");
  // Our owner has stopped, so this answer comes from whatever holds the selection now, and it must
  // still be the handed-over text.
  EXPECT_EQ(xclip_out(), "kalıcı metin");
}

// Four threads each copy and read 25 times. Another thread may replace the text between a copy and
// its read, so a read only has to carry the common prefix. failures is atomic because several
// threads increment it at once. The final copy after the joins must still reach xclip.
TEST_F(X11PasteboardTest, CopiesAndReadsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string text = "iş parçacığı " + std::to_string(t) + "/" + std::to_string(i);
        if (!set_clipboard_text(text)) ++failures;
        auto read = clipboard_text();
        if (!read || !read->starts_with("iş parçacığı ")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(set_clipboard_text("son"));
  EXPECT_EQ(xclip_out(), "son");
}

TEST(X11PasteboardWithoutDisplayTest, FailsAtOnceWithAClearCause) {
  use_backend(default_backend());
  // Unsets DISPLAY for this scope. Copying, reading and pbpaste must all fail at once, and the
  // first two with the exact message.
  ScopedEnv display("DISPLAY", std::nullopt);
  auto set = set_clipboard_text("x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "no X display (DISPLAY is not set)");
  auto read = clipboard_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "no X display (DISPLAY is not set)");
  auto pbpaste = run_tool("pbpaste", {});
  ASSERT_TRUE(pbpaste);
  EXPECT_EQ(pbpaste->status.code, 1);
}

TEST(HeadlessPasteboardTest, KeepsTheTextInMemoryAndPbpasteAnswersFromIt) {
  use_backend(headless::backend());
  // The headless clipboard and tool scripts are cleared at the start and again at the end, so no
  // other test's leftovers decide this one's outcome.
  headless::clear_tool_scripts();
  headless::set_clipboard_contents(std::nullopt);
  EXPECT_FALSE(clipboard_text());
  EXPECT_EQ(run_tool("pbpaste", {})->status.code, 1);

  ASSERT_TRUE(set_clipboard_text("bellek ğ"));
  EXPECT_EQ(headless::clipboard_contents(), "bellek ğ");
  EXPECT_EQ(clipboard_text(), "bellek ğ");
  auto pbpaste = run_tool("pbpaste", {});
  ASSERT_TRUE(pbpaste);
  EXPECT_TRUE(pbpaste->status.success());
  EXPECT_EQ(pbpaste->out, "bellek ğ");

  EXPECT_FALSE(set_clipboard_text(std::string("a\0b", 3)));
  EXPECT_EQ(headless::clipboard_contents(), "bellek ğ");

  // A scripted answer wins over the in-memory clipboard.
  headless::script_tool("pbpaste", fail("No such file or directory (os error 2)"));
  // With pbpaste scripted to fail, run_tool returns the scripted error even though the in-memory
  // clipboard still holds text.
  EXPECT_FALSE(run_tool("pbpaste", {}));
  headless::clear_tool_scripts();
  headless::set_clipboard_contents(std::nullopt);
  use_backend(default_backend());
}

}  // namespace
}  // namespace vellora::platform
