// settings.json: the exact file text, the strict reading rules, changes
// through update, failed saves, and concurrent writers and readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/settings.h"
#include "support/captures_stderr.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using ::testing::HasSubstr;

// Creates any missing parent folders first, then truncates and writes in binary mode so bytes such
// as NUL, CR or invalid UTF-8 reach the file unchanged. Nothing is checked here, so a failed write
// only shows in the assertions that follow.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// Failures show the record as the window's JSON copy.
void PrintTo(const Settings& s, std::ostream* os) { *os << settings::to_json(s).dump(); }

namespace {

// Starts from a default-constructed record and applies the change, so the result differs from the
// defaults only in the fields the lambda touches. Expected values are built this way throughout.
Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}

// Every field away from its default.
Settings full_record() {
  // The values probe edges as well as non-defaults. stt_model is an empty text, window_y is zero
  // but present (not null), and window_x is negative.
  return with([](Settings& s) {
    s.keep_models = true;
    s.inject_enabled = false;
    s.copy_to_clipboard = true;
    s.lang = "tr";
    s.ui_lang = "de";
    s.theme = "dark";
    s.hotkey = "Control+Shift+F5";
    s.stt_model = "";
    s.llm_model = "off";
    s.autostart = true;
    s.window_x = -1920;
    s.window_y = 0;
    // 4294967295 is the largest 32-bit unsigned value, so the writer and reader must keep width
    // unsigned rather than passing it through a signed 32-bit type.
    s.window_w = 4294967295u;
    s.window_h = 640;
    s.onboarding_done = true;
  });
}

// ---------------------------------------------------------------------------
// The file's exact text

TEST(SettingsFileText, DefaultsAreWrittenInThePrettyFormWithoutAFinalNewline) {
  // settings_path() derives from HOME (see SettingsPath), and a later test writes into
  // home.path()/Library. So TempHome gives each test a fresh, separate settings location.
  TempHome home;
  ASSERT_TRUE(settings::save(Settings::defaults()));
  // Absent window fields are written as null, not left out. Keys come in a fixed order with
  // two-space indentation, and nothing follows the closing brace.
  EXPECT_EQ(read_file(settings::settings_path()),
            "{\n"
            "  \"keep_models\": false,\n"
            "  \"inject_enabled\": true,\n"
            "  \"copy_to_clipboard\": false,\n"
            "  \"lang\": \"auto\",\n"
            "  \"ui_lang\": \"en\",\n"
            "  \"theme\": \"auto\",\n"
            "  \"hotkey\": \"Alt+Super+KeyD\",\n"
            "  \"stt_model\": \"turbo\",\n"
            "  \"llm_model\": \"gemma\",\n"
            "  \"autostart\": false,\n"
            "  \"window_x\": null,\n"
            "  \"window_y\": null,\n"
            "  \"window_w\": null,\n"
            "  \"window_h\": null,\n"
            "  \"onboarding_done\": false\n"
            "}");
}

TEST(SettingsFileText, PresentWindowFieldsAndEscapedTexts) {
  TempHome home;
  Settings s = full_record();
  // Quote, backslash and control characters are escaped (the common ones in
  // their short form); DEL, slash and non-ASCII characters are written as
  // they are.
  s.hotkey = "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f é 日本 😀";
  ASSERT_TRUE(settings::save(s));
  EXPECT_EQ(read_file(settings::settings_path()),
            "{\n"
            "  \"keep_models\": true,\n"
            "  \"inject_enabled\": false,\n"
            "  \"copy_to_clipboard\": true,\n"
            "  \"lang\": \"tr\",\n"
            "  \"ui_lang\": \"de\",\n"
            "  \"theme\": \"dark\",\n"
            "  \"hotkey\": \"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 日本 😀\",\n"
            "  \"stt_model\": \"\",\n"
            "  \"llm_model\": \"off\",\n"
            "  \"autostart\": true,\n"
            "  \"window_x\": -1920,\n"
            "  \"window_y\": 0,\n"
            "  \"window_w\": 4294967295,\n"
            "  \"window_h\": 640,\n"
            "  \"onboarding_done\": true\n"
            "}");
}

TEST(SettingsFileText, InvalidUtf8FromACallerIsWrittenAsReplacementCharacters) {
  TempHome home;
  Settings s;
  // The literal is split in two because \xff directly followed by b would be read as one longer
  // hex escape.
  s.theme = "a\xff" "b";
  ASSERT_TRUE(settings::save(s));
  // The lone 0xFF byte is not valid UTF-8. Reading back gives U+FFFD between a and b, so save
  // replaced it rather than writing a file the strict reader would reject.
  EXPECT_EQ(settings::load().theme, "a\uFFFDb");
}

TEST(SettingsFileText, WindowCopyIsCompactWithNullForAbsentFields) {
  Settings s;
  s.window_x = -5;
  s.window_h = 7;
  // The window copy uses the same key order as the file but no spaces or newlines. Only window_x
  // and window_h carry numbers here; the other two are null.
  EXPECT_EQ(settings::to_json(s).dump(),
            "{\"keep_models\":false,\"inject_enabled\":true,\"copy_to_clipboard\":false,\"lang\":\"auto\","
            "\"ui_lang\":\"en\",\"theme\":\"auto\",\"hotkey\":\"Alt+Super+KeyD\",\"stt_model\":\"turbo\","
            "\"llm_model\":\"gemma\",\"autostart\":false,\"window_x\":-5,\"window_y\":null,\"window_w\":null,"
            "\"window_h\":7,\"onboarding_done\":false}");
}

TEST(SettingsFileText, SavedRecordsReadBackEqual) {
  TempHome home;
  const Settings records[] = {
      Settings::defaults(),
      full_record(),
      with([](Settings& s) {
        // Both ends of the signed range and both ends of the unsigned range, so a round trip
        // cannot lose a sign or a top bit.
        s.window_x = std::numeric_limits<std::int32_t>::min();
        s.window_y = std::numeric_limits<std::int32_t>::max();
        s.window_w = 0;
        s.window_h = std::numeric_limits<std::uint32_t>::max();
      }),
      with([](Settings& s) {
        s.lang = "";
        // The length argument keeps the embedded NUL and the text after it. Construction from a
        // plain char pointer would stop at the NUL.
        s.hotkey = std::string("nul\0inside", 10);
        s.theme = "\"\\\n\x1f";
        s.ui_lang = "العربية";
      }),
  };
  // Each save replaces the previous file, so each load sees only the current record; the file text
  // is printed when they differ.
  for (const Settings& record : records) {
    ASSERT_TRUE(settings::save(record));
    EXPECT_EQ(settings::load(), record) << read_file(settings::settings_path());
  }
}

// ---------------------------------------------------------------------------
// Reading: every rule of the strict reader

struct ReadCase {
  // Becomes the test's name once every non-alphanumeric character is turned into an underscore.
  const char* name;
  std::string text;
  std::optional<Settings> expected;  // none: the read fails (load gives the defaults)
};

// The three keys the object form cannot do without (see the missing-key cases). Their values
// differ from the defaults so that reading them is visible.
const std::string kRequired = R"("keep_models": true, "inject_enabled": false, "lang": "tr")";
// Adds the separating comma only for non-empty extra. For example, object("\"theme\": \"dark\"")
// yields the required keys followed by , "theme": "dark".
std::string object(const std::string& extra) { return "{" + kRequired + (extra.empty() ? "" : ", " + extra) + "}"; }

// What a read of object("") must give: defaults except the three required values.
Settings required_only() {
  return with([](Settings& s) {
    s.keep_models = true;
    s.inject_enabled = false;
    s.lang = "tr";
  });
}
Settings required_and(const std::function<void(Settings&)>& change) {
  Settings s = required_only();
  change(s);
  return s;
}

std::vector<ReadCase> read_cases() {
  // 100000 opening brackets, so skipping an unknown value has to cope with that depth. Closed, the
  // object must read; left unclosed, it must fail.
  const std::string deep(100000, '[');
  // A nullopt case expects parse to give nothing. Some of the cases: a NUL byte after the object
  // still fails, so reading does not stop at NUL. Form feed does not count as white space. The
  // array form maps values to fields by position and takes from four up to fifteen of them.
  return {
      // Whole-text shape
      {"only the three required keys", object(""), required_only()},
      {"white space around the object", " \t\r\n" + object("") + "\n\r\t ", required_only()},
      {"keys in any order", R"({"lang": "tr", "theme": "dark", "inject_enabled": false, "keep_models": true})",
       required_and([](Settings& s) { s.theme = "dark"; })},
      {"empty text", "", std::nullopt},
      {"only white space", " \n\t ", std::nullopt},
      {"a JSON null", "null", std::nullopt},
      {"a JSON number", "1", std::nullopt},
      {"a JSON string", "\"{}\"", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"text after the object", object("") + " x", std::nullopt},
      {"a second object", object("") + "{}", std::nullopt},
      {"a comma after the object", object("") + ",", std::nullopt},
      {"a NUL byte after the object", object("") + std::string(1, '\0'), std::nullopt},
      {"a NUL byte and another object after it", object("") + std::string(1, '\0') + "{}", std::nullopt},
      {"a NUL byte after the array form", R"([true, false, false, "tr"])" + std::string(1, '\0') + "x", std::nullopt},
      {"a trailing comma inside", "{" + kRequired + ",}", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF" + object(""), std::nullopt},
      {"a comment", "// settings\n" + object(""), std::nullopt},
      {"form feed is no white space", "\f" + object(""), std::nullopt},
      {"single quotes", R"({'keep_models': true, 'inject_enabled': false, 'lang': 'tr'})", std::nullopt},
      {"cut off in the middle", object("").substr(0, 30), std::nullopt},
      {"invalid UTF-8 in a text", object(R"("theme": "a)" "\xc3(" R"(")"), std::nullopt},
      {"invalid UTF-8 outside texts", object("") + "\xff", std::nullopt},
      {"a lone surrogate escape", object(R"("theme": "\ud800")"), std::nullopt},
      {"an escaped surrogate pair", object(R"("theme": "\ud83d\ude00")"),
       required_and([](Settings& s) { s.theme = "😀"; })},
      // Required keys
      {"lang missing", R"({"keep_models": true, "inject_enabled": false, "theme": "dark"})", std::nullopt},
      {"keep_models missing", R"({"inject_enabled": false, "lang": "tr", "theme": "dark"})", std::nullopt},
      {"inject_enabled missing", R"({"keep_models": true, "lang": "tr", "theme": "dark"})", std::nullopt},
      // Keys
      {"an unknown key is skipped", object(R"("future": {"a": [1, {"b": null}], "c": "d"})"), required_only()},
      {"an unknown key's value must be valid JSON", object(R"("future": [1,])"), std::nullopt},
      {"a known key given twice", object(R"("lang": "en")"), std::nullopt},
      {"an unknown key given twice", object(R"("x": 1, "x": 2)"), std::nullopt},
      {"key names are case-sensitive", object(R"("Theme": "dark")"), required_only()},
      {"a required key in the wrong case is missing", R"({"Keep_models": true, "inject_enabled": false, "lang": "tr"})",
       std::nullopt},
      {"escapes in key names", R"({"keep\u005fmodels": true, "inject_enabled": false, "l\u0061ng": "tr"})",
       required_only()},
      {"deep nesting inside an unknown key", object("\"x\": " + deep + std::string(100000, ']')), required_only()},
      {"unclosed deep nesting", object("\"x\": " + deep), std::nullopt},
      // Types and ranges
      {"window fields null are absent", object(R"("window_x": null, "window_y": null, "window_w": null, "window_h": null)"),
       required_only()},
      {"window fields at their limits",
       object(R"("window_x": -2147483648, "window_y": 2147483647, "window_w": 0, "window_h": 4294967295)"),
       required_and([](Settings& s) {
         // These are the exact edges. The cases below show that one step past each (2147483648,
         // -2147483649, 4294967296) fails the read.
         s.window_x = std::numeric_limits<std::int32_t>::min();
         s.window_y = std::numeric_limits<std::int32_t>::max();
         s.window_w = 0;
         s.window_h = std::numeric_limits<std::uint32_t>::max();
       })},
      {"x above the signed range", object(R"("window_x": 2147483648)"), std::nullopt},
      {"y below the signed range", object(R"("window_y": -2147483649)"), std::nullopt},
      {"width above the unsigned range", object(R"("window_w": 4294967296)"), std::nullopt},
      {"negative width", object(R"("window_w": -1)"), std::nullopt},
      {"negative height", object(R"("window_h": -640)"), std::nullopt},
      {"a fraction", object(R"("window_h": 10.5)"), std::nullopt},
      {"an integer written with a fraction", object(R"("window_x": 100.0)"), std::nullopt},
      {"an exponent", object(R"("window_x": 1e3)"), std::nullopt},
      {"a huge integer", object(R"("window_x": 123456789012345678901234567890)"), std::nullopt},
      {"a number as text", object(R"("window_x": "100")"), std::nullopt},
      {"a boolean for a window field", object(R"("window_w": true)"), std::nullopt},
      {"null for a boolean", object(R"("autostart": null)"), std::nullopt},
      {"null for a text", object(R"("theme": null)"), std::nullopt},
      {"null for a required boolean", R"({"keep_models": null, "inject_enabled": false, "lang": "tr"})", std::nullopt},
      {"a text where a boolean belongs", object(R"("autostart": "true")"), std::nullopt},
      {"a number where a boolean belongs", object(R"("onboarding_done": 1)"), std::nullopt},
      {"a boolean where a text belongs", object(R"("hotkey": false)"), std::nullopt},
      {"an object for a known key", object(R"("theme": {})"), std::nullopt},
      {"an array for a known key", object(R"("window_x": [1])"), std::nullopt},
      {"texts are stored unchanged", object(R"("theme": "Purple", "ui_lang": "xx", "stt_model": "")"),
       required_and([](Settings& s) {
         // Neither Purple nor xx is checked against any list of themes or languages. Texts, the
         // empty one too, are kept exactly as read.
         s.theme = "Purple";
         s.ui_lang = "xx";
         s.stt_model = "";
       })},
      // The array form: the fifteen fields by position
      {"an array of all fifteen",
       R"([true, false, true, "tr", "de", "dark", "Control+Shift+F5", "", "off", true, -1920, 0, 4294967295, 640, true])",
       full_record()},
      {"an array of the first four", R"([true, false, false, "tr"])", required_only()},
      {"an array with null window fields", R"([true, false, false, "tr", "en", "auto", "Alt+Super+KeyD", "turbo", "gemma",
                                               false, null, null, 5, null])",
       required_and([](Settings& s) { s.window_w = 5; })},
      {"an array of three (lang missing)", R"([true, false, false])", std::nullopt},
      {"an array of one", "[true]", std::nullopt},
      {"an empty array", "[]", std::nullopt},
      {"an array of sixteen",
       R"([true, false, true, "tr", "de", "dark", "k", "", "off", true, 1, 2, 3, 4, true, true])", std::nullopt},
      {"an array with a wrong type", R"([true, false, false, 7])", std::nullopt},
      {"an array holding an object", R"([true, false, false, "tr", {}])", std::nullopt},
      {"an array nested in an array", R"([[true, false, false, "tr"]])", std::nullopt},
  };
}

class SettingsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, FollowsTheStrictRules) {
  const ReadCase& c = GetParam();
  // parse works on text alone, so each case tests the reading rules apart from load's fallback to
  // the defaults.
  auto record = settings::parse(c.text);
  if (c.expected) {
    // ASSERT stops the case before an empty result would be dereferenced.
    ASSERT_TRUE(record) << "should read";
    EXPECT_EQ(*record, *c.expected);
  } else {
    EXPECT_FALSE(record) << "should fail";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRead, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           std::string name;
                           // The cast to unsigned char keeps isalnum defined for bytes above 127.
                           // A name such as "a JSON null" becomes a_JSON_null.
                           for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(SettingsLoad, FileStatesThatGiveTheDefaults) {
  TempHome home;
  const fs::path path = settings::settings_path();
  const Settings defaults = Settings::defaults();

  EXPECT_EQ(settings::load(), defaults) << "no file";

  write_text(path, "");
  EXPECT_EQ(settings::load(), defaults) << "empty file";

  // window_w of -1 fails the whole read, so the valid theme is dropped with it; load never merges
  // fields.
  write_text(path, object(R"("window_w": -1, "theme": "dark")"));
  EXPECT_EQ(settings::load(), defaults) << "no field of a partly valid file survives";

  fs::remove(path);
  // Creating path/inner makes the settings path itself a directory.
  fs::create_directories(path / "inner");
  EXPECT_EQ(settings::load(), defaults) << "a folder in the file's place";

  fs::remove_all(path);
  // An open for reading on a FIFO blocks until some writer opens it. Load returning here shows it
  // does not wait for one.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(settings::load(), defaults) << "a FIFO without a writer must not hang";
}

// ---------------------------------------------------------------------------
// Paths

TEST(SettingsPath, FollowsHome) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/ayse", "/home/ayse/Library/Application Support/Vellora/settings.json"},
      {std::nullopt, "./Library/Application Support/Vellora/settings.json"},
      {"/home/\xff\xfe", "./Library/Application Support/Vellora/settings.json"},  // not valid text
  };
  // ScopedEnv sets or unsets HOME for one iteration and puts it back afterwards.
  for (const Case& c : cases) {
    // An unset HOME and one that is not valid text both fall back to a path relative to the
    // working directory.
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(settings::settings_path().string(), c.expected);
  }
}

TEST(SettingsPath, UnsetHomeUsesTheWorkingDirectory) {
  TempHome home;
  const fs::path previous = fs::current_path();
  // The working directory is moved into the temporary home so the relative path lands there and
  // not in the real working directory.
  fs::current_path(home.path());
  {
    // The inner scope restores HOME before the working directory is put back. The final load then
    // finds the same file through HOME, as home.path()/Library/…
    ScopedEnv no_home("HOME", std::nullopt);
    settings::update([](Settings& s) { s.theme = "light"; });
  }
  fs::current_path(previous);
  EXPECT_EQ(settings::load().theme, "light");
}

// ---------------------------------------------------------------------------
// Changes

class SettingsUpdate : public ::testing::Test, protected testing_support::CapturesStderr {};

TEST_F(SettingsUpdate, FirstChangeWritesACompleteFileOfDefaultsAndTheChange) {
  TempHome home;
  // update returns the changed record as well as saving it, and to_file_text gives exactly the
  // text save writes.
  Settings returned = settings::update([](Settings& s) { s.theme = "dark"; });
  Settings expected = with([](Settings& s) { s.theme = "dark"; });
  EXPECT_EQ(returned, expected);
  EXPECT_EQ(read_file(settings::settings_path()), settings::to_file_text(expected));
}

TEST_F(SettingsUpdate, AnUnreadableFileIsReplacedByDefaultsPlusTheChange) {
  TempHome home;
  // keep_models and lang are missing, so this file fails to read. update starts from the defaults,
  // and the file's theme and autostart are lost.
  write_text(settings::settings_path(), R"({"inject_enabled": false, "theme": "dark", "autostart": true})");
  settings::update([](Settings& s) { s.onboarding_done = true; });
  EXPECT_EQ(settings::load(), with([](Settings& s) { s.onboarding_done = true; }));
}

TEST_F(SettingsUpdate, UnknownKeysAreGoneAfterTheNextSave) {
  TempHome home;
  // legacy is skipped on reading and never written back, because save writes only known fields.
  write_text(settings::settings_path(), object(R"("legacy": [1, 2, 3])"));
  settings::update([](Settings& s) { s.autostart = true; });
  const std::string text = read_file(settings::settings_path());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("legacy")));
  EXPECT_EQ(settings::load(), required_and([](Settings& s) { s.autostart = true; }));
}

TEST_F(SettingsUpdate, AFolderThatCannotBeCreatedIsReportedOnStandardError) {
  TempHome home;
  // A plain file named Library blocks creation of the Library folder, so save fails with ENOTDIR.
  write_text(home.path() / "Library", "a file where the folder belongs");

  auto saved = settings::save(Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), os_error_text(ENOTDIR));
  // The error carries only the OS error text, with no chained causes.
  EXPECT_TRUE(saved.error().causes().empty());

  // From here, stderr is collected so update's failure report can be compared exactly.
  capture_stderr();
  Settings returned = settings::update([](Settings& s) { s.theme = "dark"; });
  EXPECT_EQ(captured_stderr(),
            "[settings] kaydedilemedi: " + os_error_text(ENOTDIR) + "\n");
  EXPECT_EQ(returned.theme, "dark") << "the changed record is returned all the same";
  // Nothing was written, so a later load still gives the defaults.
  EXPECT_EQ(settings::load(), Settings::defaults());
}

TEST_F(SettingsUpdate, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
  TempHome home;
  const Settings old_record = full_record();
  ASSERT_TRUE(settings::save(old_record));
  const std::string old_text = read_file(settings::settings_path());

  // Let no file grow past 64 bytes, so the new text cannot be written whole.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring
  // it makes the write fail with EFBIG instead.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // The defaults text is far longer than 64 bytes, so save must fail partway through.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = settings::save(Settings::defaults());
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), os_error_text(EFBIG));
  // The old text being intact shows that the failed save left settings.json itself untouched.
  EXPECT_EQ(read_file(settings::settings_path()), old_text);
  EXPECT_EQ(settings::load(), old_record);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings::settings_path().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("settings.json"));
}

TEST_F(SettingsUpdate, FileModesFollowTheUmaskAndSurviveLaterSaves) {
  TempHome home;
  // With umask 022 a newly created file gets 0644, as checked below.
  const mode_t previous_umask = ::umask(022);
  ASSERT_TRUE(settings::save(Settings::defaults()));
  struct stat st {};
  ASSERT_EQ(::stat(settings::settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A user who made the file private keeps it private.
  ::chmod(settings::settings_path().c_str(), 0600);
  // After chmod to 0600, an update must keep 0600; the umask alone would give 0644 again.
  settings::update([](Settings& s) { s.theme = "dark"; });
  ASSERT_EQ(::stat(settings::settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(previous_umask);
}

TEST_F(SettingsUpdate, ASymbolicLinkIsReadThroughAndStaysALinkWhenSaved) {
  TempHome home;
  // The real file lives outside the settings folder, and the settings path only links to it.
  const fs::path real = home.path() / "dotfiles/settings.json";
  write_text(real, object(""));
  fs::create_directories(settings::settings_path().parent_path());
  fs::create_symlink(real, settings::settings_path());
  EXPECT_EQ(settings::load(), required_only());

  settings::update([](Settings& s) { s.theme = "dark"; });
  // Saving writes through the link into the target instead of replacing the link with a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(settings::settings_path()));
  EXPECT_EQ(settings::parse(read_file(real)), required_and([](Settings& s) { s.theme = "dark"; }));
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(SettingsConcurrency, WritersLoseNoChangeAndReadersNeverSeeATornFile) {
  TempHome home;
  constexpr int kWriters = 4;
  constexpr int kChangesEach = 40;
  const fs::path path = settings::settings_path();

  // Readers poll until the writers have all joined, so reading covers the whole span of writing.
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::string torn_example;
  std::mutex torn_mutex;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        // Skips the time before the first save creates the file.
        if (!fs::exists(path)) continue;
        std::string text = read_file(path);
        ++reads;
        // Any text that fails the strict reader counts as torn, e.g. a file caught half written.
        if (!settings::parse(text)) {
          ++torn;
          // Both readers may record an example, so the shared string is guarded.
          std::lock_guard lock(torn_mutex);
          torn_example = text;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kChangesEach; ++i) {
        // Each update reads, changes and saves. window_x starts absent, hence value_or(0). It
        // reaches 4 × 40 = 160 only if no update's read-modify-save overlaps another's.
        settings::update([&](Settings& s) {
          s.window_x = s.window_x.value_or(0) + 1;
          // A longer text makes a partly written file more likely to be seen.
          s.hotkey = std::string(2000 + 100 * w, static_cast<char>('a' + w));
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0) << "a reader saw: " << torn_example.substr(0, 200);
  // Guards against readers that never got to read, which would make the torn count say nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(settings::load().window_x, kWriters * kChangesEach) << "changes were lost";
}

}  // namespace
}  // namespace vellora
