// The command table through the dispatcher: every command's answer and its
// JSON shape as the page receives it, the argument errors, unknown names,
// error answers, the commands of the start-up module, and the two update
// commands on the asynchronous runtime.
#include "shell/ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "core/env.h"
#include "platform/headless/keyboard.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/system_tools.h"
#include "platform/headless/updater.h"
#include "platform/ipc.h"
#include "platform/updater.h"
#include "shell/autostart.h"
#include "shell/diagnostics.h"
#include "shell/i18n.h"
#include "shell/settings.h"
#include "shell/updater.h"
#include "shell_app.h"
#include "support/files.h"
#include "support/no_audio_devices.h"
#include "support/scoped_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::RawAnswer;
using testing_support::read_file;
using testing_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Registered during static initialisation, so every test here sees no audio input device. This is
// why mic_ok is always false below.
const auto* const kNoDevices = ::testing::AddGlobalTestEnvironment(new testing_support::NoAudioDevices);

// Walks an ordered_json object in insertion order, so key order itself can be compared.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// What an answer must look like.
struct Shape {
  // Rejected is checked against the full error text. Every other kind is checked only by JSON
  // type, and Object also by exact key order.
  enum Kind { Null, Bool, String, Object, Array, Rejected } kind;
  std::vector<std::string> keys{};  // Object: in the order they must come
  std::string error{};              // Rejected: the whole text
};

Shape null_() { return {Shape::Null}; }
Shape boolean() { return {Shape::Bool}; }
Shape string() { return {Shape::String}; }
Shape array() { return {Shape::Array}; }
Shape object(std::vector<std::string> keys) { return {Shape::Object, std::move(keys)}; }
Shape rejected(std::string error) { return {Shape::Rejected, {}, std::move(error)}; }

// One command call: its name, the arguments sent, and the shape the answer must have.
struct Row {
  const char* command;
  json args;
  Shape shape;
};

// Runs against the shell app fixture, which gives access to call, the service, the settings home
// and recorded events.
class IpcTest : public testing_support::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    // Starts fail: the table's toggle must not leave a session behind.
    whisper_.fail_loads(true);
  }

  // Every command in the table must be both handled and answered. A rejection stops after
  // comparing the error, and any success must carry ok before its value is parsed.
  void expect_shape(const RawAnswer& a, const Shape& shape, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.answered);
    if (shape.kind == Shape::Rejected) {
      ASSERT_FALSE(a.ok) << a.text;
      EXPECT_EQ(a.error(), shape.error);
      return;
    }
    ASSERT_TRUE(a.ok) << a.text;
    const ordered_json v = a.value();
    switch (shape.kind) {
      case Shape::Null: EXPECT_TRUE(v.is_null()) << a.text; break;
      case Shape::Bool: EXPECT_TRUE(v.is_boolean()) << a.text; break;
      case Shape::String: EXPECT_TRUE(v.is_string()) << a.text; break;
      case Shape::Array: EXPECT_TRUE(v.is_array()) << a.text; break;
      case Shape::Object:
        ASSERT_TRUE(v.is_object()) << a.text;
        EXPECT_EQ(keys_of(v), shape.keys) << a.text;
        break;
      case Shape::Rejected: break;
    }
  }

  // Waits until no dictation worker of the table is left: the service is
  // idle and its last status was sent.
  void settle() {
    ASSERT_TRUE(wait_workers_ended());
    EXPECT_FALSE(service().is_running());
  }
};

// A scripted updater is registered so that check_update, install_update and update_info answer
// instead of reporting that no updater exists.
TEST_F(IpcTest, EveryCommandOfTheTableAnswersInItsShape) {
  platform::register_updater(handle(), std::make_shared<platform::headless::ScriptedUpdater>());
  const std::vector<std::string> settings_keys = {
      "keep_models", "inject_enabled", "copy_to_clipboard", "lang",     "ui_lang",  "theme",    "hotkey",
      "stt_model",   "llm_model",      "autostart",         "window_x", "window_y", "window_w", "window_h",
      "onboarding_done"};
  // Unknown model ids are rejected by delete_model and download_model, but cancel_download accepts
  // one and answers null. install_update is rejected with "no_update" because the scripted check
  // finds nothing.
  const std::vector<Row> rows = {
      {"locale", json::object(), string()},
      {"app_info", json::object(), object({"version"})},
      {"set_theme", {{"theme", "dark"}}, null_()},
      {"set_ui_lang", {{"lang", "en"}}, null_()},
      {"onboarding_status", json::object(),
       object({"accessibility_ok", "any_stt", "device", "done", "has_model", "llm", "mic_ok", "recommended",
               "speech_lang", "stt", "ui_lang"})},
      {"finish_onboarding", json::object(), null_()},
      {"restart_onboarding", json::object(), null_()},
      {"get_settings", json::object(), object(settings_keys)},
      {"model_info", json::object(),
       object({"device", "stt", "llm", "recommended_stt", "disk_used", "ready", "any_stt_installed"})},
      {"ui_languages", json::object(), array()},
      {"recent_logs", json::object(), array()},
      {"copy_diagnostics", json::object(), string()},
      {"corrector_available", json::object(), boolean()},
      {"models_resident", json::object(), boolean()},
      {"inject_enabled", json::object(), boolean()},
      {"toggle_dictation", json::object(), null_()},
      {"is_dictating", json::object(), boolean()},
      {"start_dictation", json::object(), null_()},
      {"stop_dictation", json::object(), null_()},
      {"get_transcript", json::object(), object({"finals", "stable", "unstable"})},
      {"set_transcript", {{"text", "bir\niki"}}, null_()},
      {"clear_transcript", json::object(), null_()},
      {"set_inject_enabled", {{"enabled", true}}, null_()},
      {"set_keep_models", {{"enabled", false}}, null_()},
      {"set_speech_lang", {{"lang", "auto"}}, null_()},
      {"set_copy_to_clipboard", {{"enabled", false}}, null_()},
      {"open_permission_settings", {{"id", "microphone"}}, null_()},
      {"permission_statuses", json::object(), array()},
      {"select_models", {{"stt", "turbo"}, {"llm", "gemma"}}, null_()},
      {"delete_model", {{"id", "nope"}}, rejected("bilinmeyen model: nope")},
      {"delete_all_models", json::object(), null_()},
      {"download_model", {{"id", "nope"}}, rejected("bilinmeyen model: nope")},
      {"cancel_download", {{"id", "nope"}}, null_()},
      {"open_log_folder", json::object(), null_()},
      {"get_hotkey", json::object(), object({"accelerator", "display"})},
      {"set_hotkey", {{"accelerator", "Alt+Super+KeyD"}}, null_()},
      {"set_autostart", {{"enabled", false}}, null_()},
      {"autostart_enabled", json::object(), boolean()},
      {"check_update", json::object(), object({"available", "current", "latest", "notes"})},
      {"install_update", json::object(), rejected("no_update")},
      {"update_info", json::object(), object({"endpoint", "version"})},
  };
  std::vector<std::string_view> covered;
  for (const Row& row : rows) {
    covered.push_back(row.command);
    expect_shape(call(row.command, row.args), row.shape, row.command);
  }
  // The table above is the command table, in its order.
  EXPECT_THAT(covered, ElementsAreArray(command_names()));
  // A set of the same size as the command count proves that no command appears twice.
  EXPECT_EQ(std::set<std::string_view>(covered.begin(), covered.end()).size(), COMMAND_COUNT);
  // toggle_dictation and start_dictation launch workers whose model loads fail; they must end
  // before the fixture tears down.
  settle();
}

TEST_F(IpcTest, RecordsKeepTheirDeclaredOrderAndEmbeddedRecordsInPlaceAreAlphabetical) {
  // get_settings must equal the serialised stored settings byte for byte. A window position that
  // was never saved comes back as null.
  const ordered_json settings = call("get_settings").value();
  EXPECT_EQ(settings.dump(), settings::to_json(settings::load()).dump());
  EXPECT_TRUE(settings["window_x"].is_null());

  const ordered_json info = call("model_info").value();
  // model_info keeps each record's declared key order, while onboarding_status returns the same
  // kind of records with keys in alphabetical order.
  EXPECT_EQ(keys_of(info["device"]), (std::vector<std::string>{"chip", "ram_gb", "cores"}));
  EXPECT_EQ(keys_of(info["stt"][0]), (std::vector<std::string>{"id", "kind", "size_bytes", "installed", "selected"}));

  const ordered_json onboarding = call("onboarding_status").value();
  EXPECT_EQ(keys_of(onboarding["device"]), (std::vector<std::string>{"chip", "cores", "ram_gb"}));
  EXPECT_EQ(keys_of(onboarding["stt"][0]),
            (std::vector<std::string>{"id", "installed", "kind", "selected", "size_bytes"}));
  EXPECT_EQ(keys_of(onboarding["llm"][0]),
            (std::vector<std::string>{"id", "installed", "kind", "selected", "size_bytes"}));

  const ordered_json permissions = call("permission_statuses").value();
  ASSERT_EQ(permissions.size(), 2u);
  EXPECT_EQ(permissions[0]["id"], "microphone");
  EXPECT_EQ(keys_of(permissions[1]), (std::vector<std::string>{"id", "title", "reason", "granted"}));

  // Exact text checks pin the key order and the escaping of the display glyphs as they reach the
  // page.
  EXPECT_EQ(call("app_info").text, R"({"version":"0.3.0"})");
  EXPECT_EQ(call("update_info").text, updater::update_info().dump());
  EXPECT_EQ(call("get_hotkey").text, R"({"accelerator":"Alt+Super+KeyD","display":"⌥⌘D"})");
  EXPECT_EQ(call("ui_languages").value()[1], ordered_json::array({"tr", "Türkçe"}));
}

// The argument table: each command that takes arguments, with a valid set.
struct ArgSpec {
  const char* command;
  json valid;
  // 't' is required text, 'o' is text that may be absent or null, and 'b' is a required boolean.
  // Only these three codes are handled.
  std::vector<std::pair<const char*, char>> keys;  // key, type: 't' text, 'o' optional text, 'b' boolean
};

const std::vector<ArgSpec> kArgSpecs = {
    {"locale", {{"lang", "de"}}, {{"lang", 'o'}}},
    {"set_theme", {{"theme", "dark"}}, {{"theme", 't'}}},
    {"set_ui_lang", {{"lang", "tr"}}, {{"lang", 't'}}},
    {"start_dictation", {{"lang", "de"}}, {{"lang", 'o'}}},
    {"set_transcript", {{"text", "x"}}, {{"text", 't'}}},
    {"set_inject_enabled", {{"enabled", false}}, {{"enabled", 'b'}}},
    {"set_keep_models", {{"enabled", true}}, {{"enabled", 'b'}}},
    {"set_speech_lang", {{"lang", "de"}}, {{"lang", 't'}}},
    {"set_copy_to_clipboard", {{"enabled", true}}, {{"enabled", 'b'}}},
    {"open_permission_settings", {{"id", "microphone"}}, {{"id", 't'}}},
    {"select_models", {{"stt", "small"}, {"llm", "off"}}, {{"stt", 't'}, {"llm", 't'}}},
    {"delete_model", {{"id", "small"}}, {{"id", 't'}}},
    {"download_model", {{"id", "small"}}, {{"id", 't'}}},
    {"cancel_download", {{"id", "small"}}, {{"id", 't'}}},
    {"set_hotkey", {{"accelerator", "Alt+KeyK"}}, {{"accelerator", 't'}}},
    {"set_autostart", {{"enabled", true}}, {{"enabled", 'b'}}},
};

// Saving once first makes sure the settings file exists, so that any later write would change its
// bytes and be noticed.
TEST_F(IpcTest, ABadArgumentIsRejectedNamingCommandAndKeyAndNothingRuns) {
  const std::string settings_before = settings::to_file_text(settings::load());
  ASSERT_TRUE(settings::save(settings::load()));
  const std::string file_before = read_file(settings::settings_path());
  app_->clear_events();
  platform::headless::clear_tool_scripts();

  for (const ArgSpec& spec : kArgSpecs) {
    for (const auto& [key, type] : spec.keys) {
      struct Variant {
        const char* what;
        std::optional<json> value;  // none: the key is left out
        bool rejected;
      };
      std::vector<Variant> variants;
      // An optional key has no "missing" or "null" cases, because those mean the default. Only
      // wrong JSON types are bad for it.
      if (type == 'o') {
        variants = {{"a number", json(1), true}, {"a boolean", json(true), true}, {"an array", json::array(), true}};
      } else if (type == 't') {
        variants = {{"missing", std::nullopt, true},
                    {"null", json(nullptr), true},
                    {"a number", json(7), true},
                    {"a boolean", json(false), true},
                    {"an object", json::object(), true}};
      } else {
        // A boolean key rejects the string "true" and the number 1, so no value is converted into
        // a boolean.
        variants = {{"missing", std::nullopt, true},
                    {"null", json(nullptr), true},
                    {"the string true", json("true"), true},
                    {"a number", json(1), true}};
      }
      for (const Variant& v : variants) {
        // Starts from the valid set each time and breaks exactly one key, so the error can only
        // come from that key.
        json args = spec.valid;
        if (v.value) {
          args[key] = *v.value;
        } else {
          args.erase(key);
        }
        const std::string what = std::string(spec.command) + " with " + key + " " + v.what;
        const RawAnswer a = call(spec.command, args);
        ASSERT_TRUE(a.handled) << what;
        ASSERT_TRUE(a.answered) << what;
        ASSERT_FALSE(a.ok) << what << ": " << a.text;
        EXPECT_THAT(a.error(), HasSubstr(std::string("`") + key + "` for command `" + spec.command + "`")) << what;
        // argument_error with an empty detail gives the fixed prefix, which the real error must
        // begin with.
        EXPECT_THAT(a.error(), ::testing::StartsWith(platform::argument_error(spec.command, key, ""))) << what;
      }
    }
  }
  // Nothing ran: no event, no tool, the settings file untouched.
  EXPECT_THAT(app_->events(), IsEmpty());
  EXPECT_THAT(platform::headless::tool_calls(), IsEmpty());
  EXPECT_EQ(read_file(settings::settings_path()), file_before);
  EXPECT_EQ(settings::to_file_text(settings::load()), settings_before);
  // Several valid sets would have changed these two flags; both keep their defaults because every
  // call was rejected.
  EXPECT_FALSE(service().keep_models());
  EXPECT_TRUE(service().inject_enabled());
}

TEST_F(IpcTest, ArgumentsAreReadInTheTablesOrderAndExtraKeysAreIgnored) {
  // stt is checked first: with stt of the wrong type, or stt absent while llm is valid, the error
  // names stt. llm is named only once stt is valid.
  EXPECT_THAT(call("select_models", {{"stt", 1}}).error(), HasSubstr("`stt`"));
  EXPECT_THAT(call("select_models", {{"llm", "off"}}).error(), HasSubstr("`stt`"));
  EXPECT_THAT(call("select_models", {{"stt", "small"}}).error(), HasSubstr("`llm`"));
  EXPECT_EQ(settings::load().stt_model, "turbo") << "rejected before the settings were touched";

  // Keys that differ only by case, and unknown keys, are ignored instead of rejected.
  const RawAnswer a = call("set_theme", {{"theme", "light"}, {"Theme", 5}, {"extra", nullptr}});
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(settings::load().theme, "light");

  // An optional language that is null or absent means the default.
  for (const json& args : {json::object(), json{{"lang", nullptr}}}) {
    const RawAnswer l = call("locale", args);
    ASSERT_TRUE(l.ok) << l.text;
    EXPECT_EQ(l.value().get<std::string>(), i18n::raw("en"));
  }
}

TEST_F(IpcTest, UnknownNamesAreLeftToTheShellWhichRejectsThem) {
  // Matching is exact: a case change, a trailing space, an empty name or a near miss is not
  // handled by the dispatcher.
  for (const char* name : {"Locale", "locale ", "", "unknown", "get_settings2", "is_dictatin"}) {
    const RawAnswer a = call(name);
    EXPECT_FALSE(a.handled) << name;
    EXPECT_FALSE(a.answered) << name;
  }
  // The shell itself rejects what the dispatcher left, with "unknown command" and the name, and
  // emits no event.
  const auto answer = app_->invoke("Locale", json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "unknown command Locale");
  EXPECT_THAT(app_->events(), IsEmpty());
}

TEST_F(IpcTest, AFailingCommandAnswersWithTheMessageAloneWithoutItsCauses) {
  // The error handed to the page is only the top message; the chained OS cause is dropped.
  platform::headless::script_tool("open", fail(Error("opener failed").caused_by("No such file (os error 2)")));
  EXPECT_EQ(call("open_permission_settings", {{"id", "microphone"}}).error(), "opener failed");
  EXPECT_EQ(call("open_log_folder").error(), "opener failed");
}

TEST_F(IpcTest, LocaleAnswersTheDocumentOfTheLanguageOrTheInterfaceLanguage) {
  apply_ui_lang("tr");
  struct Case {
    json args;
    const char* document;
  };
  // Absent or null falls back to the interface language set above. An unknown code gets the
  // English document, and so does "DE", so the code must match in exact case.
  for (const Case& c : {Case{json::object(), "tr"}, Case{{{"lang", nullptr}}, "tr"}, Case{{{"lang", "de"}}, "de"},
                        Case{{{"lang", "xx"}}, "en"}, Case{{{"lang", "DE"}}, "en"}}) {
    const RawAnswer a = call("locale", c.args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value().get<std::string>(), i18n::raw(c.document)) << c.args.dump();
  }
}

TEST_F(IpcTest, SetUiLangStoresAsGivenAppliesTheKnownCodeAndTellsTheWindowAndTheTray) {
  struct Case {
    const char* given;
    const char* applied;
    const char* start_label;
  };
  // The text is stored as given, but an unrecognised code such as "pt-BR" applies English. For
  // "tr" the expected start label is looked up from the Turkish menu text.
  for (const Case& c : {Case{"EN", "en", "Start Dictation"}, Case{"tr", "tr", nullptr}, Case{"pt-BR", "en", "Start Dictation"}}) {
    SCOPED_TRACE(c.given);
    app_->clear_events();
    const int menus = app_->tray("main")->menu_sets;
    ASSERT_TRUE(call("set_ui_lang", {{"lang", c.given}}).ok);
    EXPECT_EQ(settings::load().ui_lang, c.given);
    EXPECT_EQ(ui_lang(), c.applied);
    EXPECT_THAT(app_->payloads("ui://language"), ElementsAre(json(c.applied).dump()));
    // Each call rebuilds the tray menu exactly once, even when the applied language does not
    // change.
    EXPECT_EQ(app_->tray("main")->menu_sets, menus + 1) << "the menu was rebuilt";
    const std::string start = platform::entry_text(*platform::find_item(menu(), "start"));
    EXPECT_EQ(start, c.start_label ? c.start_label : i18n::menu("tr", "dictate_start"));
    EXPECT_EQ(call("onboarding_status").value()["ui_lang"], c.given);
  }
}

TEST_F(IpcTest, SetThemeStoresTheTextAndSetsTheWindowsTheme) {
  struct Case {
    const char* theme;
    std::optional<platform::Theme> window;
  };
  // Only the exact texts "dark" and "light" set a window theme. Any other text is still stored,
  // but leaves the window with no override.
  for (const Case& c : {Case{"dark", platform::Theme::Dark}, Case{"light", platform::Theme::Light},
                        Case{"system", std::nullopt}, Case{"Dark", std::nullopt}, Case{"auto", std::nullopt}}) {
    ASSERT_TRUE(call("set_theme", {{"theme", c.theme}}).ok);
    EXPECT_EQ(settings::load().theme, c.theme);
    EXPECT_EQ(app_->window("main")->theme_override, c.window) << c.theme;
  }
}

TEST_F(IpcTest, OnboardingStatusReflectsSettingsModelsAndPermissions) {
  platform::headless::set_accessibility_trusted(false);
  ordered_json status = call("onboarding_status").value();
  EXPECT_EQ(status["done"], false);
  EXPECT_EQ(status["has_model"], false);
  EXPECT_EQ(status["any_stt"], false);
  EXPECT_EQ(status["mic_ok"], false) << "no input device here";
  EXPECT_EQ(status["accessibility_ok"], false);
  EXPECT_EQ(status["speech_lang"], "auto");
  EXPECT_EQ(status["recommended"], models::model_info().recommended_stt);

  platform::headless::set_accessibility_trusted(true);
  // Installing "small" makes any_stt true, while has_model stays false because the selected model,
  // "turbo", is still missing.
  install_speech_model("small");
  ASSERT_TRUE(call("set_speech_lang", {{"lang", "de"}}).ok);
  ASSERT_TRUE(call("finish_onboarding").ok);
  status = call("onboarding_status").value();
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["any_stt"], true);
  EXPECT_EQ(status["has_model"], false) << "the selected turbo is not installed";
  EXPECT_EQ(status["mic_ok"], false);
  EXPECT_EQ(status["accessibility_ok"], true);
  EXPECT_EQ(status["speech_lang"], "de");
  EXPECT_EQ(status["stt"][0]["installed"], true);

  ASSERT_TRUE(call("restart_onboarding").ok);
  EXPECT_EQ(call("onboarding_status").value()["done"], false);
  const auto logs = diagnostics::recent_logs();
  ASSERT_GE(logs.size(), 2u);
  // finish_onboarding and restart_onboarding each log one line, in call order, as the two newest
  // entries.
  EXPECT_THAT(logs[logs.size() - 2], ::testing::EndsWith("] [onboarding] tamamlandı"));
  EXPECT_THAT(logs[logs.size() - 1], ::testing::EndsWith("] [onboarding] yeniden başlatıldı"));
}

TEST_F(IpcTest, PassThroughCommandsAnswerWhatTheirModulesSay) {
  EXPECT_EQ(call("models_resident").value(), false);
  EXPECT_EQ(call("inject_enabled").value(), true);
  service().set_inject_enabled(false);
  EXPECT_EQ(call("inject_enabled").value(), false);

  {
    // corrector_available depends on whether the file named by this variable exists. The stream is
    // a temporary, so the file is written and closed before the next call.
    ScopedEnv server("VELLORA_LLAMA_SERVER", (home_.path() / "llama-server").string());
    EXPECT_EQ(call("corrector_available").value(), false);
    std::ofstream(home_.path() / "llama-server") << "#!/bin/sh\n";
    EXPECT_EQ(call("corrector_available").value(), true);
  }

  diagnostics::log("[test] bir satır");
  const ordered_json logs = call("recent_logs").value();
  ASSERT_FALSE(logs.empty());
  EXPECT_THAT(logs.back().get<std::string>(), ::testing::EndsWith("[test] bir satır"));

  // copy_diagnostics answers the log file's path and puts a diagnostics report on the clipboard.
  EXPECT_EQ(call("copy_diagnostics").value(), diagnostics::log_path().string());
  EXPECT_THAT(platform::headless::clipboard_contents().value_or(""), ::testing::StartsWith("Vellora AI — Tanılama"));
}

TEST_F(IpcTest, TheLoginItemIsStoredOnlyWhenTheFileChangeWorked) {
  ASSERT_TRUE(call("set_autostart", {{"enabled", true}}).ok);
  EXPECT_TRUE(fs::is_regular_file(autostart::agent_path()));
  EXPECT_EQ(call("autostart_enabled").value(), true);
  EXPECT_TRUE(settings::load().autostart);

  ASSERT_TRUE(call("set_autostart", {{"enabled", false}}).ok);
  EXPECT_EQ(call("autostart_enabled").value(), false);
  EXPECT_FALSE(settings::load().autostart);

  // The LaunchAgents folder cannot be made: a file stands in its way.
  fs::remove_all(autostart::agent_path().parent_path());
  std::ofstream(autostart::agent_path().parent_path()) << "in the way";
  const RawAnswer a = call("set_autostart", {{"enabled", true}});
  ASSERT_FALSE(a.ok);
  const auto direct = autostart::set_enabled(true);
  ASSERT_FALSE(direct);
  // The command's error must match a direct set_enabled call, and the stored choice must stay
  // false because the file change failed.
  EXPECT_EQ(a.error(), direct.error().message());
  EXPECT_FALSE(settings::load().autostart) << "the settings keep the previous choice";
}

// An updater whose check waits until the test lets it go.
class HeldUpdater : public platform::Updater {
 public:
  // Records the calling thread and raises checking_, then blocks until release(). All state is
  // guarded by mutex_.
  Result<std::optional<platform::Update>> check() override {
    std::unique_lock lock(mutex_);
    thread_ = std::this_thread::get_id();
    checking_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    platform::Update update;
    update.version = "0.4.0";
    update.notes = "Daha hızlı";
    return std::optional<platform::Update>(update);
  }
  Status download_and_install(const platform::Update&, const platform::ChunkCallback&,
                              const platform::FinishCallback&) override {
    // Every install fails, so install_update's error path can be checked.
    return fail("imza doğrulanamadı");
  }
  Status restart() override { return {}; }

  // Returns false if no check started within 30 seconds, so the test fails instead of hanging.
  bool wait_checking() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return checking_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool checking_ = false;
  bool released_ = false;
  std::thread::id thread_;
};

TEST_F(IpcTest, UpdateCommandsRunOnTheRuntimeAndLeaveTheEventLoopFree) {
  auto updater = std::make_shared<HeldUpdater>();
  platform::register_updater(handle(), updater);

  std::promise<RawAnswer> pending;
  // check_update is issued from a separate thread because its answer is held until the updater is
  // released.
  std::thread caller([&] { pending.set_value(call("check_update")); });
  ASSERT_TRUE(updater->wait_checking());
  // The check waits on the network; the loop still answers the window.
  EXPECT_EQ(call("is_dictating").value(), false);
  std::thread::id loop_thread;
  // Takes the loop's thread id so it can be compared with the id the check recorded.
  ASSERT_TRUE(handle().run_on_main_thread([&] { loop_thread = std::this_thread::get_id(); }));
  // Releasing before waiting on the future is required; otherwise the check never returns and the
  // wait times out.
  updater->release();
  auto answer = pending.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  caller.join();
  const RawAnswer a = answer.get();
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"available":true,"current":"0.3.0","latest":"0.4.0","notes":"Daha hızlı"})");
  // The check ran on a thread other than the event loop's.
  EXPECT_NE(updater->thread(), loop_thread);

  // An install that fails answers with the failure's message.
  EXPECT_EQ(call("install_update").error(), "imza doğrulanamadı");
}

TEST_F(IpcTest, UpdateCommandsWithoutAnUpdaterAnswerItsMessage) {
  // No updater is registered here; both commands must answer with the same message as this direct
  // lookup.
  const auto direct = platform::updater(handle());
  ASSERT_FALSE(direct);
  EXPECT_EQ(call("check_update").error(), direct.error().message());
  EXPECT_EQ(call("install_update").error(), direct.error().message());
}

}  // namespace
}  // namespace vellora
