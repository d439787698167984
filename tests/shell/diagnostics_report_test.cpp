// The diagnostics report: its lines exactly, the models folder summary, and
// the answer when the clipboard cannot take the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/system_tools.h"
#include "platform/pasteboard.h"
#include "platform/system_tools.h"
#include "shell/diagnostics.h"
#include "shell/diagnostics_report.h"
#include "shell/settings.h"
#include "shell/state_flags.h"
#include "support/headless_tools.h"
#include "support/temp_home.h"

namespace vellora::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing_support::exited;
using ::testing::ElementsAre;
using ::testing::EndsWith;

void write_file(const fs::path& path, std::uintmax_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// A home of its own, the working folder inside it (the models folder is
// the relative "models" until the data folder is known), no scripted tools:
// sysctl cannot start, so the device is the fallback one.
class DiagnosticsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::set_clipboard_contents(std::nullopt);
    previous_ = fs::current_path();
    fs::current_path(home_.path());
    state_flags::RECORDING() = false;
    state_flags::LOADING() = false;
  }
  void TearDown() override {
    fs::current_path(previous_);
    state_flags::RECORDING() = false;
    state_flags::LOADING() = false;
  }

  std::string report() {
    (void)copy_diagnostics();
    return platform::headless::clipboard_contents().value_or("(nothing copied)");
  }

  testing_support::ScopedHeadlessBackend headless_;
  testing_support::TempHome home_;
  fs::path previous_;
};

// Runs first in this program, while nothing has been logged: the log section
// then counts 0 and holds one empty line.
TEST_F(DiagnosticsReportTest, AFreshRunGivesTheWholeReportLineByLine) {
  ASSERT_TRUE(recent_logs().empty()) << "this test must run before anything logs";
  platform::headless::script_tool("sw_vers", exited(0, " 14.4.1\n"));
  Settings settings;
  settings.stt_model = "";
  ASSERT_TRUE(settings::save(settings));

  const std::string path = copy_diagnostics();
  EXPECT_EQ(path, log_path().string());
  EXPECT_EQ(platform::headless::clipboard_contents(),
            "Vellora AI — Tanılama Paketi\n"
            "=============================\n"
            "Sürüm          : 0.3.0\n"
            "macOS          : 14.4.1\n"
            "Çip            : Apple Silicon (8 çekirdek, 16 GB RAM)\n"
            "Dikte durumu   : boşta\n"
            "Bellekte model : false\n"
            "Modeller       : (model dizini yok)\n"
            "Ayarlar        : ui_lang=en speech_lang=auto theme=auto keep_models=false inject=true "
            "clipboard=false autostart=false stt=(yok) llm=gemma hotkey=Alt+Super+KeyD\n"
            "\n"
            "--- Son 0 log satırı ---\n"
            "\n"
            "=============================\n"
            "Bu paket ses, metin veya kişisel veri içermez.");
  // Logged after the snapshot, so the next report carries it.
  ASSERT_EQ(recent_logs().size(), 1u);
  EXPECT_THAT(recent_logs()[0], EndsWith("] [diagnostics] tanılama panoya kopyalandı"));
}

TEST_F(DiagnosticsReportTest, TheLogSectionCountsAndListsTheRingsLines) {
  log("[test] bir");
  log("[test] iki");
  const std::vector<std::string> ring = recent_logs();
  const auto lines = lines_of(report());
  ASSERT_EQ(lines.size(), 13u + ring.size());
  EXPECT_EQ(lines[10], "--- Son " + std::to_string(ring.size()) + " log satırı ---");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 11, lines.end() - 2), ring);
  EXPECT_THAT(lines[lines.size() - 3], EndsWith("] [test] iki"));
  EXPECT_EQ(lines[lines.size() - 2], "=============================");
}

TEST_F(DiagnosticsReportTest, StateLinesFollowTheRecordingAndLoadingFlags) {
  struct Case {
    bool recording;
    bool loading;
    const char* state;
    const char* loading_text;
  };
  for (const Case c : {Case{false, false, "boşta", "false"}, Case{true, false, "kayıt", "false"},
                       Case{false, true, "boşta", "true"}, Case{true, true, "kayıt", "true"}}) {
    state_flags::RECORDING() = c.recording;
    state_flags::LOADING() = c.loading;
    const auto lines = lines_of(report());
    EXPECT_EQ(lines[5], std::string("Dikte durumu   : ") + c.state) << c.recording << c.loading;
    EXPECT_EQ(lines[6], std::string("Bellekte model : ") + c.loading_text) << c.recording << c.loading;
  }
}

TEST_F(DiagnosticsReportTest, SystemAndDeviceLinesComeFromTheTools) {
  // No sw_vers: "?"; the device from sysctl (the same scripted answer for
  // every name: "24" is the chip, 24 >> 30 GB and 24 cores).
  platform::headless::script_tool("sysctl", exited(0, "24\n"));
  auto lines = lines_of(report());
  EXPECT_EQ(lines[3], "macOS          : ?");
  EXPECT_EQ(lines[4], "Çip            : 24 (24 çekirdek, 0 GB RAM)");

  // Output with invalid UTF-8 is repaired; white space around it is trimmed.
  platform::headless::script_tool("sw_vers", exited(0, "\t15.0 \xff\n"));
  lines = lines_of(report());
  EXPECT_EQ(lines[3], "macOS          : 15.0 \xEF\xBF\xBD");
}

TEST_F(DiagnosticsReportTest, SettingsLineShowsTheStoredValuesAsTheyAre) {
  Settings s;
  s.ui_lang = "EN";
  s.lang = "de";
  s.theme = "dark";
  s.keep_models = true;
  s.inject_enabled = false;
  s.copy_to_clipboard = true;
  s.autostart = true;
  s.stt_model = "small";
  s.llm_model = "off";
  s.hotkey = "Control+Shift+Digit1";
  ASSERT_TRUE(settings::save(s));
  EXPECT_EQ(lines_of(report())[8],
            "Ayarlar        : ui_lang=EN speech_lang=de theme=dark keep_models=true inject=false clipboard=true "
            "autostart=true stt=small llm=off hotkey=Control+Shift+Digit1");
}

TEST_F(DiagnosticsReportTest, ModelsSummaryListsModelFilesSortedWithTheirMegabytes) {
  EXPECT_EQ(models_summary(), "(model dizini yok)");
  fs::create_directory("models");
  EXPECT_EQ(models_summary(), "(model yok)");

  write_file("models/b.bin", 3u << 20);
  write_file("models/a.gguf", 1048575);
  write_file("models/notes.txt", 5u << 20);
  EXPECT_EQ(models_summary(), "a.gguf (0 MB), b.bin (3 MB)");

  // Extensions count exactly: a partial download does, upper case and a
  // name that only starts with a dot do not.
  write_file("models/c.part", 2u << 20);
  write_file("models/D.BIN", 1u << 20);
  write_file("models/.bin", 1u << 20);
  write_file("models/e.bin.tmp", 1u << 20);
  EXPECT_EQ(models_summary(), "a.gguf (0 MB), b.bin (3 MB), c.part (2 MB)");
  EXPECT_EQ(lines_of(report())[7], "Modeller       : a.gguf (0 MB), b.bin (3 MB), c.part (2 MB)");

  // A file where the folder should be is no folder.
  fs::remove_all("models");
  write_file("models", 10);
  EXPECT_EQ(models_summary(), "(model dizini yok)");
}

TEST_F(DiagnosticsReportTest, AnswersTheLogPathEvenWhenTheClipboardRefusesTheReport) {
  // A NUL in a stored text makes the report uncopyable.
  Settings s;
  s.hotkey = std::string("Alt+\0+KeyD", 10);
  ASSERT_TRUE(settings::save(s));
  ASSERT_EQ(settings::load().hotkey, s.hotkey);
  platform::headless::set_clipboard_contents("before");
  EXPECT_EQ(copy_diagnostics(), log_path().string());
  EXPECT_EQ(platform::headless::clipboard_contents(), "before");
}

}  // namespace
}  // namespace vellora::diagnostics
