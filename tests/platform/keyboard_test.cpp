#include "platform/keyboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/keyboard.h"
#include "support/output_lines.h"
#include "support/scoped_env.h"
#include "support/typing_target.h"
#include "support/typing_texts.h"
#include "support/x11_keyboard.h"
#include "support/xvfb_server.h"

namespace vellora::platform {
namespace {

using testing_support::run_x_tool;
using testing_support::ScopedEnv;
using testing_support::kFiveScriptText;
using testing_support::kTurkishSentence;
using testing_support::TypingTarget;
using testing_support::XvfbServer;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

// The receiving programs: xterm answers no _NET_WM_PING, GTK and Qt do.
enum class Target { Terminal, GtkEntry, QtEditor };

std::string target_name(const ::testing::TestParamInfo<Target>& info) {
  switch (info.param) {
    case Target::Terminal:
      return "Terminal";
    case Target::GtkEntry:
      return "GtkEntry";
    case Target::QtEditor:
      return "QtEditor";
  }
  return "";
}

// One Xvfb with a focused window of each kind for the whole suite: starting
// them costs more than the typing.
class XTestKeyboardTest : public ::testing::TestWithParam<Target> {
 protected:
  struct Desktop {
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<TypingTarget> target;
  };

  static void TearDownTestSuite() { desktops_.clear(); }

  static Result<std::unique_ptr<TypingTarget>> start_target(Target kind, const std::string& display) {
    switch (kind) {
      case Target::Terminal:
        return TypingTarget::start(display);
      case Target::GtkEntry:
        return TypingTarget::start_program(display, GTK_ENTRY_TARGET);
      case Target::QtEditor:
        return TypingTarget::start_program(display, QT_TEXT_TARGET);
    }
    return fail("no such target");
  }

  void SetUp() override {
    use_backend(default_backend());
    Desktop& d = desktops_[GetParam()];
    if (!d.xvfb) {
      auto xvfb = XvfbServer::start();
      ASSERT_TRUE(xvfb) << xvfb.error().long_form();
      d.xvfb = std::move(*xvfb);
      auto target = start_target(GetParam(), d.xvfb->display());
      ASSERT_TRUE(target) << target.error().long_form();
      d.target = std::move(*target);
    }
    ASSERT_NE(d.target, nullptr);
    xvfb_ = d.xvfb.get();
    target_ = d.target.get();
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_->display());
    target_->clear();
    ASSERT_TRUE(target_->focus());
  }

  // Bindings kept from this test would be another test's starting point.
  void TearDown() override { give_back_bound_keys(); }

  bool answers_pings() const { return GetParam() != Target::Terminal; }

  std::string tool(const std::string& name, const std::vector<std::string>& args) {
    auto out = run_x_tool(xvfb_->display(), name, args);
    EXPECT_TRUE(out && out->status.success()) << name << " failed";
    return out ? out->out : std::string();
  }

  // Types with a new synthesiser and answers what the window received.
  std::string type(const std::string& text, std::size_t expected_bytes) {
    auto keyboard = create_keyboard();
    EXPECT_TRUE(keyboard) << keyboard.error().long_form();
    if (!keyboard) return {};
    auto typed = (*keyboard)->type_text(text);
    EXPECT_TRUE(typed) << typed.error().long_form();
    return target_->wait_for_text(expected_bytes);
  }

  std::string type(const std::string& text) { return type(text, text.size()); }

  static inline std::map<Target, Desktop> desktops_;
  XvfbServer* xvfb_ = nullptr;
  TypingTarget* target_ = nullptr;
  std::unique_ptr<ScopedEnv> display_;
};

INSTANTIATE_TEST_SUITE_P(Windows, XTestKeyboardTest,
                         ::testing::Values(Target::Terminal, Target::GtkEntry, Target::QtEditor), target_name);

TEST_P(XTestKeyboardTest, TypesEveryScriptExactlyAndGivesTheKeymapBackAtTheEnd) {
  const std::string keymap_before = tool("xmodmap", {"-pke"});
  const std::string cases[] = {
      "Hello, World! 123 ~`@#$%^&*()_+-=[]{}|;':\",./<>?\\",
      "ÇĞİÖŞÜ çğıöşü",
      "àéîõü ÀÉÎÕÜ ñ ß ø å æ",
      "€ 5 — “quoted” … ½",
      "日本語のテキスト 中文 한국어 🙂",
      " leading and trailing ",
      "İstanbul'da ağır şartlar: 1.500€ Ödendi.",
      kFiveScriptText,
  };
  for (const std::string& text : cases) {
    target_->clear();
    EXPECT_EQ(type(text), text);
  }
  EXPECT_NE(tool("xmodmap", {"-pke"}), keymap_before) << "bindings are kept between calls";
  give_back_bound_keys();
  EXPECT_EQ(tool("xmodmap", {"-pke"}), keymap_before);
}

// A dictation in one language binds its letters once, in one request, and
// then leaves the mapping alone; a text with more foreign characters than
// places binds them a stretch at a time, not one request per character.
TEST_P(XTestKeyboardTest, KeepsBindingsBetweenCallsAndChangesTheMappingInFewRequests) {
  auto changes = testing_support::MappingChanges::watch(xvfb_->display());
  ASSERT_TRUE(changes) << changes.error().long_form();
  EXPECT_EQ(type(kTurkishSentence), kTurkishSentence);
  EXPECT_EQ((*changes)->take(), 1);
  target_->clear();
  EXPECT_EQ(type(kTurkishSentence), kTurkishSentence);
  EXPECT_EQ((*changes)->take(), 0);

  target_->clear();
  EXPECT_EQ(type(kFiveScriptText), kFiveScriptText);
  EXPECT_LE((*changes)->take(), 5);
  give_back_bound_keys();
  EXPECT_EQ((*changes)->take(), 1);
}

// The receiving program is stopped for a moment while keys are on their
// way (SIGSTOP, as a busy or swapped-out program would be): every key is
// still read with the binding it was typed with. A program that answers
// pings is waited for however long it stays stopped (within the limit).
TEST_P(XTestKeyboardTest, TypesExactlyWhileTheReceiverIsStopped) {
  struct Case {
    std::string label;
    const std::string& text;
    std::function<void()> moment;
    std::chrono::milliseconds length;
    bool needs_pings;
  };
  const auto soon_after_the_start = [] { std::this_thread::sleep_for(20ms); };
  const auto once_text_arrives = [this] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (target_->text().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  const Case cases[] = {
      {"Turkish, 300 ms from the start", kTurkishSentence, soon_after_the_start, 300ms, false},
      {"mixed, 300 ms from the start", kFiveScriptText, soon_after_the_start, 300ms, false},
      {"mixed, 300 ms once text arrives", kFiveScriptText, once_text_arrives, 300ms, false},
      {"mixed, 2.5 s once text arrives", kFiveScriptText, once_text_arrives, 2500ms, true},
  };
  for (const Case& c : cases) {
    if (c.needs_pings && !answers_pings()) continue;
    give_back_bound_keys();  // the call binds its letters itself
    target_->clear();
    auto keyboard = create_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error().long_form();
    {
      testing_support::ProcessPause pause(target_->client_pid(), c.moment, c.length);
      auto typed = (*keyboard)->type_text(c.text);
      EXPECT_TRUE(typed) << c.label << ": " << typed.error().long_form();
    }
    EXPECT_EQ(target_->wait_for_text(c.text.size()), c.text) << c.label;
  }
}

// More distinct characters off the keymap than there are spare keycodes:
// the keys are bound and typed in several batches, in order.
TEST_P(XTestKeyboardTest, TypesMoreForeignCharactersThanSpareKeysInOrder) {
  std::string text;
  for (char32_t c = U'\u4E00'; c < U'\u4E00' + 150; ++c) text::append_utf8(text, c);
  text += " ";
  for (char32_t c = U'\u4E00' + 149; c >= U'\u4E00'; --c) text::append_utf8(text, c);
  EXPECT_EQ(type(text), text);
}

TEST_P(XTestKeyboardTest, LineBreaksAndTabsArePressedAsKeysAndOtherControlsAreSkipped) {
  if (GetParam() != Target::Terminal) GTEST_SKIP() << "only the terminal passes on what the keys send";
  // The terminal in raw mode receives Return as CR.
  EXPECT_EQ(type("a\nb\r\nc\td\x01" "e\x7F", 6), "a\rb\rc\tde");
}

TEST_P(XTestKeyboardTest, InvalidUtf8IsTypedAsReplacementCharacter) {
  EXPECT_EQ(type("a\xFF" "b", 5), "a\xEF\xBF\xBD" "b");
}

TEST_P(XTestKeyboardTest, CapsLockDoesNotChangeTheTextAndStaysOn) {
  tool("xdotool", {"key", "Caps_Lock"});
  ASSERT_THAT(tool("xset", {"q"}), HasSubstr("Caps Lock:   on"));
  const std::string text = "abc ABC çÇ";
  EXPECT_EQ(type(text), text);
  EXPECT_THAT(tool("xset", {"q"}), HasSubstr("Caps Lock:   on"));
  tool("xdotool", {"key", "Caps_Lock"});
  EXPECT_THAT(tool("xset", {"q"}), HasSubstr("Caps Lock:   off"));
}

// With a Turkish keymap its letters are on their own keys (legacy keysyms);
// with "us,tr" and the second group locked, the letters of either group are
// found on their keys and typed in their group.
TEST_P(XTestKeyboardTest, FollowsOtherLayoutsAndLockedGroups) {
  const std::string text = "Işık ğüşiöç İĞÜŞÖÇ qwerty";
  tool("setxkbmap", {"tr"});
  EXPECT_EQ(type(text), text);

  target_->clear();
  tool("setxkbmap", {"-layout", "us,tr"});
  ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), 1));
  EXPECT_EQ(type(text), text);
  EXPECT_EQ(testing_support::locked_keyboard_group(xvfb_->display()), 1);
  ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), 0));
  tool("setxkbmap", {"us"});
}

// A user of a two-group layout writes in the letters of either group: each
// is typed with the user's own key in its group, whichever group is locked,
// without changing the mapping. What no group has (the Greek accented
// vowels, typed with a dead key on the layout; the five-script text's
// Turkish, Greek, Japanese and accented letters on "us,ru") is bound by the
// first call after the layout is loaded, with a place in each group, and
// stays bound. The locked group and Caps Lock are given back, and a program
// stopped for the call's first second still gets the exact text, as no key
// is bound anew within the call.
TEST_P(XTestKeyboardTest, TypesEachGroupsLettersWithTheUsersOwnKeys) {
  struct Case {
    std::string layout;
    int locked_group;
    const std::string& text;
    bool caps_lock;
    int first_changes;  // mapping changes of the first call
  };
  const Case cases[] = {
      {"us,ru", 0, testing_support::kRussianParagraph, false, 0},
      {"us,ru", 1, testing_support::kRussianParagraph, true, 0},
      {"ru,us", 0, testing_support::kEnglishParagraph, false, 0},
      {"ru,us", 1, testing_support::kEnglishParagraph, true, 0},
      {"us,gr", 0, testing_support::kGreekParagraph, false, 1},
      {"us,gr", 1, testing_support::kGreekParagraph, true, 1},
      {"us,ru", 0, kFiveScriptText, false, 1},
  };
  auto changes = testing_support::MappingChanges::watch(xvfb_->display());
  ASSERT_TRUE(changes) << changes.error().long_form();
  for (const Case& c : cases) {
    const std::string label = c.layout + ", group " + std::to_string(c.locked_group) + " locked";
    tool("setxkbmap", {"-layout", c.layout});
    ASSERT_THAT(tool("setxkbmap", {"-query"}), HasSubstr("layout:     " + c.layout)) << label;
    ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), c.locked_group));
    if (c.caps_lock) tool("xdotool", {"key", "Caps_Lock"});
    for (bool stopped : {false, true}) {
      target_->clear();
      (void)(*changes)->take();
      auto keyboard = create_keyboard();
      ASSERT_TRUE(keyboard) << keyboard.error().long_form();
      {
        std::optional<testing_support::ProcessPause> pause;
        if (stopped) pause.emplace(target_->client_pid(), [] {}, 1000ms);
        auto typed = (*keyboard)->type_text(c.text);
        EXPECT_TRUE(typed) << label << ": " << typed.error().long_form();
      }
      EXPECT_EQ(target_->wait_for_text(c.text.size()), c.text) << label << (stopped ? ", stopped" : "");
      EXPECT_EQ((*changes)->take(), stopped ? 0 : c.first_changes) << label;
      EXPECT_EQ(testing_support::locked_keyboard_group(xvfb_->display()), c.locked_group) << label;
      EXPECT_THAT(tool("xset", {"q"}), HasSubstr(c.caps_lock ? "Caps Lock:   on" : "Caps Lock:   off")) << label;
    }
    if (c.caps_lock) tool("xdotool", {"key", "Caps_Lock"});
  }
  ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), 0));
  tool("setxkbmap", {"us"});
}

// Qt keeps a keyboard state of its own and starts it afresh (first group,
// no modifier) whenever it hears of a new mapping: a change of the mapping,
// and the core keyboard changing devices between the user's keyboard and
// XTest's. It takes the real state again only from the next change of the
// state. With a group other than the first locked, every call must still
// arrive exactly: the first call after a layout reload, one that binds a key
// and begins in lowercase in the locked group (so no Shift press hides the
// fault), and one after it that binds nothing. The user's own keyboard gives
// the locked group's letter between the calls, after them, and once the
// bindings are given back.
TEST_P(XTestKeyboardTest, KeepsTheLockedGroupForTheReceiverAcrossMappingChanges) {
  struct Case {
    std::string layout;
    int locked_group;
    std::string binding;  // a text with a character no group has
    std::string plain;    // one in the locked group's letters
    std::string key_a;    // what the key of "a" on a US keyboard gives there
  };
  const Case cases[] = {
      {"ru,us", 1, "naïve cafe, ŝ abc", "hello world", "a"},
      {"us,ru", 1, "ŝ привет мир", "до свидания", "ф"},
      {"us,gr", 1, "ŝ καλη νυχτα", "καλημερα", "α"},
      {"de,us,ru", 2, "ŝ ещё раз", "до свидания", "ф"},
  };
  constexpr int kKeyA = 38, kShiftKey = 50;
  auto changes = testing_support::MappingChanges::watch(xvfb_->display());
  ASSERT_TRUE(changes) << changes.error().long_form();
  for (const Case& c : cases) {
    const std::string label = c.layout + ", group " + std::to_string(c.locked_group) + " locked";
    tool("setxkbmap", {"-layout", c.layout});
    ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), c.locked_group));
    // The user's hot-key begins with a modifier.
    ASSERT_TRUE(testing_support::press_users_key(xvfb_->display(), kShiftKey));
    (void)(*changes)->take();
    auto users_key_a = [&](const std::string& when) {
      target_->clear();
      ASSERT_TRUE(testing_support::press_users_key(xvfb_->display(), kKeyA));
      EXPECT_EQ(target_->wait_for_text(c.key_a.size()), c.key_a) << label << ", the user's key " << when;
    };
    for (const std::string* text : {&c.plain, &c.binding, &c.plain}) {
      target_->clear();
      EXPECT_EQ(type(*text), *text) << label;
      users_key_a("after \"" + *text + "\"");
    }
    EXPECT_EQ((*changes)->take(), 1) << label << ": the binding call binds, the others do not";
    give_back_bound_keys();
    users_key_a("after the bindings went back");
    EXPECT_EQ(testing_support::locked_keyboard_group(xvfb_->display()), c.locked_group) << label;
  }
  ASSERT_TRUE(testing_support::lock_keyboard_group(xvfb_->display(), 0));
  tool("setxkbmap", {"us"});
}

// Keycodes whose symbols were set in `before` and differ in `after` (both
// as `xmodmap -pke` prints them): keys of the user's that were changed.
std::vector<std::string> user_keys_changed(const std::string& before, const std::string& after) {
  auto keys = [](const std::string& listing) {
    std::map<std::string, std::string> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  };
  const auto then = keys(before), now = keys(after);
  std::vector<std::string> out;
  for (const auto& [code, syms] : then) {
    auto it = now.find(code);
    if (!syms.empty() && (it == now.end() || it->second != syms)) out.push_back(code + "=" + syms);
  }
  return out;
}

// `count` distinct characters that no keymap has: enough to bind every
// spare keycode.
std::string off_keymap_text(int count) {
  std::string text;
  for (char32_t c = U'\u4E00'; c < U'\u4E00' + static_cast<char32_t>(count); ++c) text::append_utf8(text, c);
  return text;
}

// A new layout loaded between two calls of one process (setxkbmap, or a
// layout switcher uploading a keymap) empties the keycodes typing had bound:
// they are spare again at once, so the next call binds there, in one
// request, and takes none of the user's keys.
TEST_P(XTestKeyboardTest, KeycodesEmptiedByALayoutReloadAreSpareAgain) {
  const std::string every_place = off_keymap_text(40);
  EXPECT_EQ(type(every_place), every_place);
  tool("setxkbmap", {"us"});
  const std::string reloaded = tool("xmodmap", {"-pke"});
  auto changes = testing_support::MappingChanges::watch(xvfb_->display());
  ASSERT_TRUE(changes) << changes.error().long_form();
  target_->clear();
  EXPECT_EQ(type(kTurkishSentence), kTurkishSentence);
  EXPECT_EQ((*changes)->take(), 1) << "bound in one request, no key borrowed and given back";
  EXPECT_THAT(user_keys_changed(reloaded, tool("xmodmap", {"-pke"})), ::testing::IsEmpty());
}

// A typing process that dies (SIGKILL) with every spare keycode bound
// leaves its bindings on the display. The next one takes them over instead
// of borrowing the user's keys, leaves alone a key the user has changed
// since, and its orderly end leaves the keymap as it was before the first.
TEST_P(XTestKeyboardTest, TakesOverTheBindingsOfATypingProcessThatDied) {
  const std::string before = tool("xmodmap", {"-pke"});
  auto start = [](const std::string& text) {
    auto child = testing_support::spawn_test_child(TYPING_PROCESS, {text}, {.out = process::Stdio::Pipe});
    EXPECT_TRUE(child) << child.error().long_form();
    return child;
  };
  const std::string every_place = off_keymap_text(40);
  auto first = start(every_place);
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing_support::OutputLines(first->stdout_fd()).wait_for("typed", 20s));
  EXPECT_EQ(target_->wait_for_text(every_place.size()), every_place);
  ASSERT_TRUE(first->kill());
  ASSERT_TRUE(first->wait());
  const std::string left = tool("xmodmap", {"-pke"});
  ASSERT_NE(left, before) << "the killed process left its bindings";

  // The user gives one of the keys it left a symbol of their own.
  std::string users_key;  // "keycode N ="
  {
    std::istringstream lines(left);
    for (std::string line; std::getline(lines, line) && users_key.empty();) {
      const std::string code = line.substr(0, line.find('=') + 1);
      if (line != code && before.find(code + "\n") != std::string::npos) users_key = code;
    }
  }
  ASSERT_FALSE(users_key.empty());
  tool("xmodmap", {"-e", users_key + " F35"});
  auto keeps_the_users_keys = [&](const std::string& now) {
    EXPECT_THAT(user_keys_changed(before, now), ::testing::IsEmpty());
    EXPECT_THAT(now, HasSubstr(users_key + " F35 NoSymbol F35"));
  };

  target_->clear();
  auto changes = testing_support::MappingChanges::watch(xvfb_->display());
  ASSERT_TRUE(changes) << changes.error().long_form();
  auto second = start(kTurkishSentence);
  ASSERT_TRUE(second);
  ASSERT_TRUE(testing_support::OutputLines(second->stdout_fd()).wait_for("typed", 20s));
  EXPECT_EQ(target_->wait_for_text(kTurkishSentence.size()), kTurkishSentence);
  EXPECT_EQ((*changes)->take(), 1) << "bound in one request, no key borrowed and given back";
  keeps_the_users_keys(tool("xmodmap", {"-pke"}));

  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  auto ended = second->wait();
  ASSERT_TRUE(ended && ended->success());
  keeps_the_users_keys(tool("xmodmap", {"-pke"}));
  tool("xmodmap", {"-e", users_key});
  EXPECT_EQ(tool("xmodmap", {"-pke"}), before);
}

// A typing process started with `args`, its output on a pipe.
std::optional<process::Child> start_typing_process(const std::vector<std::string>& args) {
  auto child = testing_support::spawn_test_child(TYPING_PROCESS, args, {.out = process::Stdio::Pipe});
  EXPECT_TRUE(child) << child.error().long_form();
  if (!child) return std::nullopt;
  return std::move(*child);
}

// The keycodes recorded on the display, each with the owners that recorded
// it (as `xprop -root _VELLORA_TYPING_KEYS` prints the records).
std::map<int, std::set<std::string>> recorded_keycodes(const std::string& xprop) {
  std::map<int, std::set<std::string>> out;
  const auto open = xprop.find('"');
  if (open == std::string::npos) return out;
  std::string text = xprop.substr(open + 1);
  for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string owner;
    int code = 0;
    if (fields >> owner >> code) out[code].insert(owner);
  }
  return out;
}

// Waits until the process has stopped (SIGSTOP), up to 10 s.
bool stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && line.substr(paren + 2, 1) == "T") return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The text a typing process types after one that was killed: in lowercase,
// with letters off the keymap, so that a Shift left down or a binding left
// half written shows.
const std::string kAfterTheKill = "hello world, çağlı ığdı şık.";
// The modifier bits of Shift, Control, and of Num Lock and Super on Xvfb's
// keymap (Mod2, Mod4).
constexpr unsigned kShift = 1, kControl = 4, kNumLock = 0x10, kSuper = 0x40;

// A typing process killed at any point leaves no key held and nothing bound
// for good: the next one types its text exactly, takes over what the first
// left bound (the binding it was about to write included), and its orderly
// end leaves the keymap as it was. The first text fills every place (the
// last 19 with Shift) and then needs one bound anew, after a capital.
TEST_P(XTestKeyboardTest, TheNextProcessRecoversFromATypingProcessKilledAtAnyPoint) {
  struct Case {
    std::string label;
    std::string point;  // typing_process --die-at
    bool shift_held;    // left down by the killed process
  };
  const Case cases[] = {
      // Its ping, for a receiver that answers them; its sleep otherwise.
      {"in the wait before a re-bind", answers_pings() ? "ping:2" : "sleep:1", false},
      {"between recording and writing its first binding", "map-write:1", false},
      {"between recording and writing a re-binding", "map-write:2", false},
      {"in a stretch, with Shift pressed", "shift-press:1", true},
  };
  std::string first_text = off_keymap_text(38) + "A";
  for (char32_t c = U'\u4E00' + 38; c < U'\u4E00' + 40; ++c) text::append_utf8(first_text, c);
  const std::string before = tool("xmodmap", {"-pke"});
  for (const Case& c : cases) {
    auto first = start_typing_process({"--die-at", c.point, first_text});
    ASSERT_TRUE(first) << c.label;
    auto ended = first->wait();
    ASSERT_TRUE(ended) << c.label;
    ASSERT_EQ(ended->signal, SIGKILL) << c.label << ": the process did not get there";
    EXPECT_EQ(testing_support::held_modifiers(xvfb_->display()).value_or(~0u), c.shift_held ? kShift : 0u)
        << c.label;
    (void)target_->wait_for_text(std::string::npos, 300ms);  // what the killed process typed
    target_->clear();

    auto second = start_typing_process({kAfterTheKill});
    ASSERT_TRUE(second) << c.label;
    ASSERT_TRUE(testing_support::OutputLines(second->stdout_fd()).wait_for("typed", 20s)) << c.label;
    EXPECT_EQ(target_->wait_for_text(kAfterTheKill.size()), kAfterTheKill) << c.label;
    EXPECT_EQ(testing_support::held_modifiers(xvfb_->display()).value_or(~0u), 0u) << c.label;
    ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
    auto second_ended = second->wait();
    ASSERT_TRUE(second_ended && second_ended->success()) << c.label;
    EXPECT_EQ(tool("xmodmap", {"-pke"}), before) << c.label;
    EXPECT_THAT(tool("xprop", {"-root", "_VELLORA_TYPING_KEYS"}), HasSubstr("not found")) << c.label;
  }
}

// Two typing processes at once: the first has planned its text on the
// keycodes it found free and is stopped just before it claims them; the
// second binds some of them (or every free one) and types meanwhile. The
// first then claims other keycodes (or borrows keys, as when none is free),
// so both texts arrive exactly, no keycode is recorded twice, and once both
// have ended the keymap is as it was.
TEST_P(XTestKeyboardTest, TwoTypingProcessesAtOnceNeverShareAKeycode) {
  struct Case {
    std::string label;
    std::string second_text;
  };
  const Case cases[] = {
      {"the other takes some of the free keycodes", "zażółć gęślą jaźń"},
      {"the other takes every free keycode", off_keymap_text(38)},
  };
  const std::string first_text = "çağlı ığdı şık ölçü";
  const std::string before = tool("xmodmap", {"-pke"});
  for (const Case& c : cases) {
    target_->clear();
    auto first = start_typing_process({"--pause-at", "grab:1", first_text});
    ASSERT_TRUE(first) << c.label;
    ASSERT_TRUE(stopped(first->pid())) << c.label;
    auto second = start_typing_process({c.second_text});
    ASSERT_TRUE(second) << c.label;
    ASSERT_TRUE(testing_support::OutputLines(second->stdout_fd()).wait_for("typed", 20s)) << c.label;
    ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
    ASSERT_TRUE(testing_support::OutputLines(first->stdout_fd()).wait_for("typed", 20s)) << c.label;

    const std::string both = c.second_text + first_text;
    EXPECT_EQ(target_->wait_for_text(both.size()), both) << c.label;
    for (const auto& [code, owners] : recorded_keycodes(tool("xprop", {"-root", "_VELLORA_TYPING_KEYS"}))) {
      EXPECT_EQ(owners.size(), 1u) << c.label << ": keycode " << code << " recorded by both";
    }
    for (auto* process : {&*first, &*second}) {
      ASSERT_EQ(::kill(process->pid(), SIGTERM), 0);
      auto ended = process->wait();
      EXPECT_TRUE(ended && ended->success()) << c.label;
    }
    EXPECT_EQ(tool("xmodmap", {"-pke"}), before) << c.label;
    EXPECT_THAT(tool("xprop", {"-root", "_VELLORA_TYPING_KEYS"}), HasSubstr("not found")) << c.label;
  }
}

// A key of the user's own keyboard, held from construction until let go
// (at the latest when the object goes).
class HeldKey {
 public:
  HeldKey(std::string display, int keycode) : display_(std::move(display)), keycode_(keycode) {
    held_ = testing_support::hold_users_key(display_, keycode_).has_value();
  }
  ~HeldKey() { let_go(); }
  bool held() const { return held_; }
  void let_go() {
    if (held_) (void)testing_support::let_go_users_key(display_, keycode_);
    held_ = false;
  }

 private:
  std::string display_;
  int keycode_;
  bool held_ = false;
};

// Keycodes on Xvfb's keyboard, as a US layout (and "de") has them.
constexpr int kControlKey = 37, kAltKey = 64, kSuperKey = 133, kShiftKey = 50, kLevel3Key = 92, kKeyH = 43;

// A segment is typed when it closes, and the user may be using the keyboard
// then. While they hold a modifier that would make shortcuts of the typed
// keys (Control, Alt, Super) or change them (Shift; AltGr where the layout's
// letters have a third level), nothing is typed and their key stays down;
// the text arrives whole once they let go. A desktop shortcut on Super+H (a
// passive grab, as window managers hold them) never fires. AltGr changes
// nothing on a layout whose letters have no third level, and the text goes
// through at once. Held past the bound, the call fails naming the key, and
// nothing is typed.
TEST_P(XTestKeyboardTest, TypesNothingWhileTheUserHoldsAModifierThatWouldChangeTheKeys) {
  struct Case {
    std::string label;
    std::string layout;
    int key;     // held on the user's keyboard when the call begins
    bool waits;  // whether the text waits for it
    bool let_go = true;  // after 0.6 s; else held past the bound
  };
  const Case cases[] = {
      {"Control", "us", kControlKey, true},
      {"Alt", "us", kAltKey, true},
      {"Super, with a desktop shortcut on Super+H", "us", kSuperKey, true},
      {"Shift", "us", kShiftKey, true},
      {"AltGr on de, whose letters have a third level", "de", kLevel3Key, true},
      {"AltGr on us, whose letters have none", "us", kLevel3Key, false},
      {"Control, held past the bound", "us", kControlKey, true, false},
  };
  const std::string text = "hello world";
  auto shortcut = testing_support::ShortcutGrab::grab(xvfb_->display(), kKeyH, kSuper);
  ASSERT_TRUE(shortcut) << shortcut.error().long_form();
  for (const Case& c : cases) {
    tool("setxkbmap", {c.layout});
    target_->clear();
    HeldKey held(xvfb_->display(), c.key);
    ASSERT_TRUE(held.held()) << c.label;
    Status typed;
    const auto start = std::chrono::steady_clock::now();
    std::thread typing([&] {
      auto keyboard = create_keyboard();
      typed = keyboard ? (*keyboard)->type_text(text) : Status(fail(keyboard.error()));
    });
    if (c.waits) {
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(target_->text(), "") << c.label << ": typed while the key was held";
    } else {
      EXPECT_EQ(target_->wait_for_text(text.size()), text) << c.label << ": waited for a key that changes nothing";
    }
    EXPECT_NE(testing_support::held_modifiers(xvfb_->display()).value_or(0), 0u) << c.label << ": the key was let go";
    if (c.let_go) held.let_go();
    typing.join();
    if (c.let_go) {
      EXPECT_TRUE(typed) << c.label << ": " << typed.error().long_form();
      EXPECT_EQ(target_->wait_for_text(text.size()), text) << c.label;
    } else {
      ASSERT_FALSE(typed) << c.label;
      EXPECT_EQ(typed.error().message(), "Control_L still held down after 5 s: the rest of the text is not typed");
      EXPECT_GE(std::chrono::steady_clock::now() - start, 5s) << c.label;
      EXPECT_EQ(target_->wait_for_text(1, 200ms), "") << c.label;
    }
  }
  EXPECT_EQ((*shortcut)->fired(), 0);
  tool("setxkbmap", {"us"});
}

// A modifier the user presses in the middle of a text pauses the rest: the
// keys before it arrive as typed, the others once it is let go.
TEST_P(XTestKeyboardTest, PausesTheRestOfATextWhileTheUserHoldsAModifierPressedInTheMiddle) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  // The keyboard state is read at the start of the call and before each
  // batch of keys: the third read comes after the first batch went out.
  auto typist = start_typing_process({"--pause-at", "state:3", text});
  ASSERT_TRUE(typist);
  ASSERT_TRUE(stopped(typist->pid()));
  const std::string first_batch = target_->wait_for_text(1);
  ASSERT_FALSE(first_batch.empty());
  ASSERT_TRUE(text.starts_with(first_batch)) << first_batch;
  HeldKey control(xvfb_->display(), kControlKey);
  ASSERT_TRUE(control.held());
  ASSERT_EQ(::kill(typist->pid(), SIGCONT), 0);
  std::this_thread::sleep_for(600ms);
  // Keys typed with Control would be missing (shortcuts) or control
  // characters; the rest of the first batch may still be on its way.
  const std::string while_held = target_->text();
  EXPECT_TRUE(text.starts_with(while_held) && while_held.size() < text.size()) << while_held;
  control.let_go();
  ASSERT_TRUE(testing_support::OutputLines(typist->stdout_fd()).wait_for("typed", 20s));
  EXPECT_EQ(target_->wait_for_text(text.size()), text);
  ASSERT_EQ(::kill(typist->pid(), SIGTERM), 0);
  EXPECT_TRUE(typist->wait());
}

// Modifiers the user has locked or latched without holding a key (sticky
// keys) would change every typed key, or the first: the call lifts them
// while it types and puts them back at its end, so the user's next key
// still gets the latch.
TEST_P(XTestKeyboardTest, LiftsLockedAndLatchedModifiersForTheCallAndPutsThemBack) {
  namespace ts = testing_support;
  struct Case {
    std::string label;
    std::string layout;
    std::function<Status()> set;
    std::function<void(const ts::ModifierState&)> check_after;
    std::function<Status()> undo;
  };
  const std::string display = xvfb_->display();
  const Case cases[] = {
      {"Control locked", "us", [&] { return ts::lock_modifiers(display, kControl, true); },
       [](const ts::ModifierState& s) { EXPECT_EQ(s.locked, kControl); },
       [&] { return ts::lock_modifiers(display, kControl, false); }},
      {"Control latched", "us", [&] { return ts::latch_modifiers(display, kControl, true); },
       [](const ts::ModifierState& s) { EXPECT_EQ(s.latched, kControl); },
       [&] { return ts::latch_modifiers(display, kControl, false); }},
      {"the second group latched on us,ru", "us,ru", [&] { return ts::latch_group(display, 1); },
       [](const ts::ModifierState& s) { EXPECT_EQ(s.latched_group, 1); },
       [&] { return ts::latch_group(display, -1); }},
  };
  const std::string text = "hello world";
  for (const Case& c : cases) {
    tool("setxkbmap", {"-layout", c.layout});
    target_->clear();
    ASSERT_TRUE(c.set()) << c.label;
    EXPECT_EQ(type(text), text) << c.label;
    auto after = ts::modifier_state(display);
    ASSERT_TRUE(after) << c.label;
    SCOPED_TRACE(c.label);
    c.check_after(*after);
    ASSERT_TRUE(c.undo()) << c.label;
  }
  tool("setxkbmap", {"us"});
}

// Qt starts its own keyboard state afresh whenever the core keyboard
// changes devices; the user's next key after a call would do that, and a
// Qt window would read it in the first group and without locks whatever
// the locks say. So every call that typed from XTest's device hands the
// core keyboard back to the user's keyboard, whatever the locks were: the
// user's keys then follow a lock changed after the call without a key (a
// layout indicator, a desktop's Num Lock setting), and Caps Lock.
TEST_P(XTestKeyboardTest, HandsTheCoreKeyboardBackToTheUsersKeyboardAfterEveryCall) {
  namespace ts = testing_support;
  constexpr int kCapsLockKey = 66, kKeyA = 38, kKeyB = 56, kKeyC = 54, kKeypad1 = 87, kKeypad2 = 88, kKeypad3 = 89;
  const std::string display = xvfb_->display();
  struct Case {
    std::string label;
    std::string layout;
    int users_key_before;  // as the hot-key, or the user's Caps Lock
    std::string text;
    std::function<Status()> after_call;
    std::vector<int> users_keys;
    std::string expected;
    std::function<Status()> undo;
  };
  const auto nothing = [] { return Status(); };
  const Case cases[] = {
      {"us,ru: the second group locked after the call", "us,ru", kShiftKey, "hello",
       [&] { return ts::lock_keyboard_group(display, 1); }, {kKeyA, kKeyB, kKeyC}, "фис",
       [&] { return ts::lock_keyboard_group(display, 0); }},
      {"us,ru: Num Lock locked after the call", "us,ru", kShiftKey, "hello",
       [&] { return ts::lock_modifiers(display, kNumLock, true); }, {kKeypad1, kKeypad2, kKeypad3}, "123",
       [&] { return ts::lock_modifiers(display, kNumLock, false); }},
      {"us: Caps Lock on with the user's key", "us", kCapsLockKey, "hello world", nothing, {kKeyA, kKeyB, kKeyC},
       "ABC", [&] { return ts::press_users_key(display, kCapsLockKey); }},
  };
  for (const Case& c : cases) {
    tool("setxkbmap", {"-layout", c.layout});
    ASSERT_TRUE(ts::lock_keyboard_group(display, 0));
    ASSERT_TRUE(ts::press_users_key(display, c.users_key_before)) << c.label;
    target_->clear();
    EXPECT_EQ(type(c.text), c.text) << c.label;
    ASSERT_TRUE(c.after_call()) << c.label;
    target_->clear();
    for (int key : c.users_keys) ASSERT_TRUE(ts::press_users_key(display, key)) << c.label;
    EXPECT_EQ(target_->wait_for_text(c.expected.size()), c.expected) << c.label;
    ASSERT_TRUE(c.undo()) << c.label;
  }
  tool("setxkbmap", {"us"});
}

// The records on the root window are anyone's to write: lines that do not
// parse, and records of a dead process whose key holds something else now
// (here the user's "a"), are dropped, and typing goes on as usual.
TEST_P(XTestKeyboardTest, DropsDamagedAndStaleRecordsAndLeavesTheUsersKeysAlone) {
  const std::string before = tool("xmodmap", {"-pke"});
  tool("xprop", {"-root", "-f", "_VELLORA_TYPING_KEYS", "8s", "-set", "_VELLORA_TYPING_KEYS",
                 "not a record\n"
                 "0x5000001/gone 300 0 0,0,0,0,0,0: 1,1,0,0,0,0:4e00\n"
                 "0x5000001/gone 251 0 0,0,0,0,0,0: 1,1,0,0,0,0:4e00,4e01\n"
                 "0x5000001/gone 38 0 0,0,0,0,0,0: 1,1,0,0,0,0:1004e00\n"});
  EXPECT_EQ(type(kTurkishSentence), kTurkishSentence);
  EXPECT_THAT(user_keys_changed(before, tool("xmodmap", {"-pke"})), ::testing::IsEmpty());
  EXPECT_THAT(tool("xprop", {"-root", "_VELLORA_TYPING_KEYS"}), ::testing::Not(HasSubstr("gone")));
  give_back_bound_keys();
  EXPECT_EQ(tool("xmodmap", {"-pke"}), before);
  EXPECT_THAT(tool("xprop", {"-root", "_VELLORA_TYPING_KEYS"}), HasSubstr("not found"));
}

// A keymap without a free keycode: a few keys the text does not use are
// borrowed for the length of the call and given back at its end.
TEST_P(XTestKeyboardTest, BorrowsKeysWhenTheKeymapHasNoFreeKeycode) {
  const std::string keymap = tool("xmodmap", {"-pke"});
  std::vector<std::string> fill, empty;
  std::istringstream lines(keymap);
  for (std::string line; std::getline(lines, line);) {
    if (line.back() != '=') continue;
    fill.insert(fill.end(), {"-e", line + " F35"});
    empty.insert(empty.end(), {"-e", line});
  }
  ASSERT_FALSE(fill.empty());
  tool("xmodmap", fill);
  const std::string filled = tool("xmodmap", {"-pke"});

  std::string text = "Borç: ";
  for (char32_t c = U'\u3041'; c < U'\u3041' + 30; ++c) text::append_utf8(text, c);
  EXPECT_EQ(type(text), text);
  EXPECT_EQ(tool("xmodmap", {"-pke"}), filled);
  tool("xmodmap", empty);
}

TEST_P(XTestKeyboardTest, AccessibilityIsTrustedWithXTest) { EXPECT_TRUE(accessibility_trusted()); }

struct NoKeyboardCase {
  std::string label;
  std::optional<std::string> display;
  std::vector<std::string> xvfb_args;
  std::string cause;
};

TEST(XTestKeyboardCreationTest, FailsWithAClearCauseWithoutDisplayOrXTest) {
  use_backend(default_backend());
  auto without_xtest = XvfbServer::start({"-extension", "XTEST"});
  ASSERT_TRUE(without_xtest) << without_xtest.error().long_form();
  const NoKeyboardCase cases[] = {
      {"DISPLAY unset", std::nullopt, {}, "no X display (DISPLAY is not set)"},
      {"DISPLAY empty", "", {}, "no X display (DISPLAY is not set)"},
      {"no server there", ":987", {}, "cannot open X display \":987\""},
      {"no XTest", (*without_xtest)->display(), {}, "has no XTest extension"},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    auto keyboard = create_keyboard();
    ASSERT_FALSE(keyboard) << c.label;
    EXPECT_THAT(keyboard.error().long_form(), HasSubstr(c.cause)) << c.label;
    EXPECT_FALSE(accessibility_trusted()) << c.label;
  }
}

// The trust check keeps its connection between calls, but asks the server
// each time: it follows a server that goes away, a new one, and DISPLAY,
// from several threads at once.
TEST(XTestKeyboardCreationTest, TrustCheckFollowsTheServerFromCallToCall) {
  use_backend(default_backend());
  // The check opens DISPLAY anew once its connection is lost, so the first
  // server's number must stay unserved after it stops.
  auto first = XvfbServer::start_apart();
  ASSERT_TRUE(first) << first.error().long_form();
  {
    ScopedEnv display("DISPLAY", (*first)->display());
    std::vector<std::thread> askers;
    std::atomic<int> untrusted{0};
    for (int t = 0; t < 4; ++t) {
      askers.emplace_back([&] {
        for (int i = 0; i < 25; ++i) untrusted += accessibility_trusted() ? 0 : 1;
      });
    }
    for (auto& a : askers) a.join();
    EXPECT_EQ(untrusted.load(), 0);
    (*first)->stop();
    EXPECT_FALSE(accessibility_trusted()) << "the server went away";
    EXPECT_FALSE(accessibility_trusted());
  }
  auto without_xtest = XvfbServer::start({"-extension", "XTEST"});
  ASSERT_TRUE(without_xtest) << without_xtest.error().long_form();
  auto second = XvfbServer::start();
  ASSERT_TRUE(second) << second.error().long_form();
  for (const auto* server : {second->get(), without_xtest->get(), second->get()}) {
    ScopedEnv display("DISPLAY", server->display());
    EXPECT_EQ(accessibility_trusted(), server == second->get()) << server->display();
  }
  ScopedEnv unset("DISPLAY", std::nullopt);
  EXPECT_FALSE(accessibility_trusted());
}

TEST(XTestKeyboardCreationTest, TypingAfterTheServerWentAwayFailsWithoutCrashing) {
  use_backend(default_backend());
  auto xvfb = XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  auto keyboard = create_keyboard();
  ASSERT_TRUE(keyboard) << keyboard.error().long_form();
  (*xvfb)->stop();
  auto typed = (*keyboard)->type_text("gone");
  ASSERT_FALSE(typed);
  EXPECT_THAT(typed.error().long_form(), HasSubstr("lost the connection to X display"));
}

// A call moves the core keyboard to XTest's device before its first key
// (with a group other than the first locked) and back to the user's keyboard
// at its end, each by letting go of a key that is not down: a web page sees
// no key event for either, only those of the typed keys (each with its
// code), and the text arrives exactly in a textarea and a contenteditable
// element.
// The key events a page logged from byte `from` of its log on, but those of
// Shift.
std::vector<std::string> key_events(const TypingTarget& target, std::size_t from) {
  std::vector<std::string> out;
  std::istringstream lines(target.side_file(".keys").substr(from));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("key":"Shift")") == std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(XTestKeyboardWebTest, MovingTheCoreKeyboardShowsAWebPageNoKey) {
  use_backend(default_backend());
  auto xvfb = XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  const std::string display = (*xvfb)->display();
  ScopedEnv display_env("DISPLAY", display);
  struct Case {
    std::string layout;
    int locked_group;
    std::string text;
  };
  const Case cases[] = {
      {"us", 0, "hello world"},
      {"us,ru", 1, "привет мир"},
  };
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--editable"}}) {
    const std::string element = options.empty() ? "textarea" : "contenteditable element";
    auto target = TypingTarget::start_program(display, CHROMIUM_TEXT_TARGET, options);
    ASSERT_TRUE(target) << target.error().long_form();
    ASSERT_TRUE((*target)->focus());
    for (const Case& c : cases) {
      const std::string label = element + ", " + c.layout + " with group " + std::to_string(c.locked_group) + " locked";
      ASSERT_TRUE(run_x_tool(display, "setxkbmap", {"-layout", c.layout}));
      ASSERT_TRUE(testing_support::lock_keyboard_group(display, c.locked_group));
      ASSERT_TRUE(testing_support::press_users_key(display, kShiftKey));  // the hot-key
      (*target)->clear();
      const std::size_t logged = (*target)->side_file(".keys").size();
      auto keyboard = create_keyboard();
      ASSERT_TRUE(keyboard) << keyboard.error().long_form();
      auto typed = (*keyboard)->type_text(c.text);
      ASSERT_TRUE(typed) << label << ": " << typed.error().long_form();
      EXPECT_EQ((*target)->wait_for_text(c.text.size()), c.text) << label;
      // A keydown and a keyup for each typed key, each with its code, and
      // nothing else (the user's Shift aside, which may be logged late).
      const std::size_t expected = 2 * text::count_chars(c.text);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (key_events(**target, logged).size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(200ms);  // anything more shows up too
      const std::vector<std::string> events = key_events(**target, logged);
      EXPECT_EQ(events.size(), expected) << label << ":\n" << text::join(events, "\n");
      for (const std::string& event : events) EXPECT_THAT(event, ::testing::Not(HasSubstr(R"("code":"")"))) << label;
    }
  }
  ASSERT_TRUE(testing_support::lock_keyboard_group(display, 0));
}

TEST(HeadlessKeyboardTest, RecordsTypedTextsAndFailsWhenUntrustedOrScriptedToFail) {
  use_backend(headless::backend());
  headless::reset_keyboard();
  auto keyboard = create_keyboard();
  ASSERT_TRUE(keyboard);
  ASSERT_TRUE((*keyboard)->type_text(" bir"));
  ASSERT_TRUE((*keyboard)->type_text(" iki "));
  EXPECT_EQ(headless::typed_texts(), (std::vector<std::string>{" bir", " iki "}));
  EXPECT_EQ(headless::keyboards_created(), 1);

  headless::set_typing_error("key stuck");
  auto failed = (*keyboard)->type_text("üç");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "key stuck");
  EXPECT_EQ(headless::typed_texts().size(), 2u);

  headless::set_accessibility_trusted(false);
  EXPECT_FALSE(accessibility_trusted());
  EXPECT_FALSE(create_keyboard());
  headless::set_accessibility_trusted(true);
  EXPECT_TRUE(accessibility_trusted());
  headless::reset_keyboard();
  EXPECT_TRUE(headless::typed_texts().empty());
  use_backend(default_backend());
}

}  // namespace
}  // namespace vellora::platform
